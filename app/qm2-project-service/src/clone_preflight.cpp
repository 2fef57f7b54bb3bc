#include "qm2-project-service/clone_preflight.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-core/url_match.hpp"
#include "qm2-logging/event.hpp"
#include "qm2-project-service/clone_attempt.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/op_frame.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "qm2-vorn/ops/file_content.hpp"
#include "qm2-vorn/ops/state_dump.hpp"
#include "qm2-vorn/ops/store_flush.hpp"
#include "vorn/repository_clone.hpp"

namespace qm2::project_service {

namespace fs = std::filesystem;
namespace lg = qm2::logging;
namespace vb = qm2::vorn_backend;

namespace {

void warn(const std::string& message) { lg::emit("app", lg::Level::Warn, {{"message", message}}); }

// A new private folder in the system's temporary folder, removed with everything in it (links
// removed, not followed) when released.
class ScratchFolder {
 public:
  static std::expected<ScratchFolder, std::string> make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/.tmpXXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      return std::unexpected("scratch folder: " + std::string(std::strerror(errno)));
    ScratchFolder out;
    out.path_ = pattern;
    return out;
  }
  ScratchFolder(ScratchFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  ScratchFolder() = default;
  fs::path path_;
};

// A repository path that names something inside the target: relative, with no empty, "." or
// ".." part. What a server lists otherwise is passed over.
bool stays_inside(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  while (true) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool is_unset_revision(const std::string& revision) {
  return revision.empty() ||
         (revision.size() == 64 && revision.find_first_not_of('0') == std::string::npos);
}

std::expected<void, vcs::VcsErrorKind> clone_call(vb::BackendOpKey key, vorn::VornCallGlobals g,
                                                  std::string_view url, bool bare) {
  vorn::VornRepositoryCloneArgs args;
  args.repository_url = std::string(url);
  args.bare = bare ? 1 : 0;
  args.use_shared_store = 2;
  auto done = vb::run_backend_op(key, std::move(g), std::move(args), vb::fresh_op_context());
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The files of the repository's current branch, listed from a bare clone in `scratch`.
std::expected<std::vector<std::string>, vcs::VcsErrorKind> list_repository_files(
    std::string_view url, const fs::path& scratch, const std::string& identity) {
  const fs::path tree = scratch / "tree";
  if (auto cloned =
          clone_call("clone-preflight-tree", vb::new_call_globals(tree, identity), url, true);
      !cloned)
    return std::unexpected(std::move(cloned.error()));
  auto branches = vb::branch_list(tree, identity, vb::fresh_op_context());
  if (!branches) return std::unexpected(std::move(branches.error()));
  std::vector<std::string> files;
  for (const auto& b : *branches) {
    if (!b.current) continue;
    if (!is_unset_revision(b.latest)) {
      // A bare clone holds little of the tree: what the dump cannot find locally it asks
      // the server for.
      auto dump = vb::dump_tree_at_rev(tree, identity, b.latest, vb::fresh_op_context());
      if (!dump) return std::unexpected(std::move(dump.error()));
      for (const auto& entry : *dump)
        if (entry.is_file()) files.push_back(entry.path);
    }
    break;
  }
  vb::store_flush(tree);
  return files;
}

}  // namespace

std::vector<std::string> run_clone_preflight(std::string_view url, const fs::path& target,
                                             const fs::path& marker_dir,
                                             const EnsureFresh& ensure_fresh) {
  if (!core::is_vorn_remote_address(url)) return {};
  {
    std::error_code ec;
    fs::directory_iterator it(target, ec);
    if (ec || it == fs::directory_iterator()) return {};
  }
  if (ensure_fresh) {
    if (auto fresh = ensure_fresh(url); !fresh)
      warn("vorn ensure_fresh before clone preflight failed (continuing): " + fresh.error());
  }
  // A new environment's identity text is empty.
  const std::string identity;
  std::vector<std::string> listed;
  {
    auto scratch = ScratchFolder::make();
    if (!scratch) {
      warn("vorn clone preflight could not run (continuing): " + scratch.error());
      return {};
    }
    auto files = list_repository_files(url, scratch->path(), identity);
    if (!files) {
      warn("vorn clone preflight could not run (continuing): " +
           vcs::display_vcs_error(files.error()));
      return {};
    }
    listed = std::move(*files);
  }
  std::erase_if(listed, [](const std::string& path) { return !stays_inside(path); });
  std::vector<std::string> kept;
  for (const auto& path : listed) {
    std::error_code ec;
    if (fs::symlink_status(target / path, ec).type() != fs::file_type::not_found && !ec)
      kept.push_back(path);
  }
  if (kept.empty()) return {};
  {
    // The dry run writes nothing of its own into the target (it takes back the state folder
    // it holds its stores in); the attempt keeps a clone into the folder out meanwhile.
    auto attempt = CloneAttempt::begin(marker_dir, target);
    if (!attempt) {
      warn("vorn clone preflight could not run (continuing): " +
           vcs::display_vcs_error(attempt.error()));
      return {};
    }
    vorn::VornCallGlobals dry = vb::new_call_globals(target, identity);
    dry.dry_run = 1;
    const bool clean =
        clone_call("clone-preflight-dry-run", std::move(dry), url, false).has_value();
    if (clean) return {};
  }
  for (auto& path : kept) {
    path = facilities::text::utf8_lossy(path);
    for (char& c : path)
      if (c == '\\') c = '/';
  }
  return kept;
}

}  // namespace qm2::project_service
