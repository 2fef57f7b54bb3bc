/*
 * Tells from the state directories in a folder which version control system it belongs to, finds
 * the Vorn state folder, and derives the name for a restored copy of a file. The probes use the
 * error_code overload, so a directory that cannot be examined counts as absent and nothing is
 * thrown.
 */
#include "qm2-vcs/vcs_kind.hpp"

#include "facilities/text/utf8_lossy.hpp"

namespace qm2::vcs {

namespace fs = std::filesystem;

// The order decides when several directories exist: a root with both .vorn and .git is Vorn.
std::expected<VcsKind, VcsErrorKind> detect_vcs(const fs::path& root) {
  std::error_code ec;
  if (fs::is_directory(root / ".vorn", ec)) return VcsKind::Vorn;
  if (fs::is_directory(root / ".hvc", ec)) return VcsKind::Vorn;
  if (fs::is_directory(root / ".git", ec)) return VcsKind::Git;
  return std::unexpected(VcsErrorKind{
      VcsErrorKind::Internal{"no recognized VCS state directory (.git/ or .vorn/) at " +
                             facilities::text::path_to_utf8_lossy(root)}});
}

// An existing .hvc wins even beside .vorn. The .vorn answer is not checked for existence, which is
// why find_workspace_marker tests the result again.
fs::path vorn_state_folder(const fs::path& root) {
  std::error_code ec;
  if (fs::is_directory(root / ".hvc", ec)) return root / ".hvc";
  return root / ".vorn";
}

std::optional<fs::path> find_workspace_marker(const fs::path& root) {
  fs::path folder = vorn_state_folder(root);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

fs::path restored_copy_path(const fs::path& path) {
  if (!path.has_filename()) return path;
  const std::string name = path.filename().string();
  std::string renamed;
  auto dot = name.rfind('.');
  // A leading dot starts a name, not an extension: ".env" becomes ".env_restored", while
  // "a.tar.gz" becomes "a.tar_restored.gz".
  if (dot == std::string::npos || dot == 0) {
    renamed = name + "_restored";
  } else {
    renamed = name.substr(0, dot) + "_restored." + name.substr(dot + 1);
  }
  return path.has_parent_path() ? path.parent_path() / renamed : fs::path(renamed);
}

}  // namespace qm2::vcs
