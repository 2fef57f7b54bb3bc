#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm2-git/provider.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// Index and working-tree resets of caller paths. Paths reach git as literal names
// (GIT_LITERAL_PATHSPECS=1), never as patterns. Blocking; thread-safe.

// Paths above this many go through a paths file instead of the command line.
inline constexpr std::size_t kPathsOnCommandLine = 20;

// A paths file in the repository's git folder, removed when released (also when the operation
// that wrote it is abandoned).
class PathspecFile {
 public:
  PathspecFile() = default;
  explicit PathspecFile(std::filesystem::path p) : path_(std::move(p)) {}
  PathspecFile(PathspecFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PathspecFile& operator=(PathspecFile&& o) noexcept;
  PathspecFile(const PathspecFile&) = delete;
  PathspecFile& operator=(const PathspecFile&) = delete;
  ~PathspecFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the paths NUL-separated (git reads them with "--pathspec-file-nul") into a file
// created new, readable by the owner only, in the folder "rev-parse --git-dir" names (a linked
// worktree's ".git" is a file): `stem`, a random part, ".tmp". Io error when it cannot.
std::expected<PathspecFile, vcs::VcsErrorKind> write_pathspec_file(
    const GitRepoHandles& repo, const std::vector<std::filesystem::path>& paths,
    std::string_view stem);

// The arguments that pass `paths` to git: "--" and the paths, or the paths file's two options.
std::vector<std::string> pathspec_args(const std::vector<std::filesystem::path>& paths,
                                       const PathspecFile* file);

// Index entries back to HEAD ("reset HEAD"). An empty list succeeds without running git.
std::expected<void, vcs::VcsErrorKind> unstage_paths(
    const GitRepoHandles& repo, const std::vector<std::filesystem::path>& paths);
// Index and working files of the paths as at `revision`. An empty list succeeds without git.
std::expected<void, vcs::VcsErrorKind> checkout_paths(
    const GitRepoHandles& repo, std::string_view revision,
    const std::vector<std::filesystem::path>& paths, const vcs::CancelToken& token);
// Moves the current branch to `target`, "--hard" or "--soft".
std::expected<void, vcs::VcsErrorKind> reset_head_to(const GitRepoHandles& repo,
                                                     std::string_view target, bool hard);

struct SubmoduleUpdate {
  std::vector<std::filesystem::path> paths;
  bool init = false;
  bool recursive = false;
  bool force = false;
};
// "submodule update" as a streaming run: git's progress goes to `control`'s relay.
std::expected<void, vcs::VcsErrorKind> submodule_update(const GitRepoHandles& repo,
                                                        const SubmoduleUpdate& request,
                                                        const vcs::OperationContext& control);
// The argument list of a submodule update.
std::vector<std::string> submodule_update_args(const SubmoduleUpdate& request);

}  // namespace qm2::git
