/*
 * Turns paths given by a user into slash-separated paths relative to the working tree. The work is
 * done on the text of the paths alone, so symbolic links are not followed and the files need not
 * exist.
 */
#include "vorn-revision/repository/user_paths.hpp"

#include "facilities/text/utf8_lossy.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace fs = std::filesystem;

RepositoryResult<std::string> repository_relative_path(const fs::path& worktree,
                                                       std::string_view path,
                                                       std::string_view working_directory) {
  std::string text(path);
  // Backslashes count as separators on every platform, so a file whose name contains one cannot be
  // named here.
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  const fs::path root = worktree.lexically_normal();
  fs::path p(text);
  if (p.is_relative()) {
    // With working directory "/w/a" in the tree "/w", the input "../b" becomes "/w/b" and gives
    // "b".
    p = (working_directory.empty() ? root : fs::path(std::string(working_directory))) / p;
  }
  p = p.lexically_normal();
  const fs::path rel = p.lexically_relative(root);
  std::string out = rel.generic_string();
  // The tree's root gives an empty string, not an error. Testing for "../" with its slash lets a
  // name such as "..x" through as inside the tree.
  if (rel.empty() || out == "." || out == ".." || out.starts_with("../")) {
    if (p == root || out == ".") return std::string();
    return std::unexpected(es::traced_error_from_string<es::RepositoryError>(
        "path " + std::string(path) + " is outside the repository working tree"));
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out == ".") out.clear();
  return out;
}

RepositoryResult<std::vector<std::string>> resolve_input_paths(
    const fs::path& worktree, const std::vector<std::string>& paths,
    std::string_view working_directory) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto r = repository_relative_path(worktree, p, working_directory);
    // The first path outside the tree fails the whole list, and no partial result is returned.
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace vorn::revision
