#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-git/command.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::project_service {

// What every git run of project creation is built with: the context (executable, environment)
// and the run lock that a run holds while its process runs.
struct GitRunContext {
  std::shared_ptr<const git::GitContext> context;
  git::GitRunLock run_lock;
};

struct GitCloneOptions {
  std::optional<std::string> branch;   // none: the remote's default
  std::optional<std::uint32_t> depth;  // none: the whole history
  bool sparse = false;                 // a sparse working copy holding the top level and ".qm"
  bool pull_lfs = false;               // download the LFS content after a full clone
};

// The clone's arguments: "clone", "--progress", the depth, branch and sparse options, then "--"
// so that neither the URL nor the folder name is ever read as an option, the URL and the
// target's last component (U+FFFD for ill-formed bytes; empty when there is none).
std::vector<std::string> git_clone_args(const GitCloneOptions& options, std::string_view url,
                                        const std::filesystem::path& target);

// Clones `url` into `target` and prepares the working copy: the clone (progress 0-10 %, LFS
// content skipped), for a sparse clone the narrowing to ".qm", the repository's own LFS hooks,
// for a full clone with `pull_lfs` the LFS pull (10-90 %) and an index refresh, then the
// submodules (95-100 %). A failed clone or narrowing is returned classified; later steps fail
// only when cancelled. Cancellation through ctx.token ends the running git. Removes nothing.
// Blocking.
std::expected<void, vcs::VcsErrorKind> clone_git_project(const GitCloneOptions& options,
                                                         const GitRunContext& git,
                                                         std::string_view url,
                                                         const std::filesystem::path& target,
                                                         const vcs::OperationContext& ctx);

// "init", "--", and the folder's last component, run in its parent ("." when it has none; the
// whole path as the argument when it has no last component). Classified on failure. Blocking.
std::expected<void, vcs::VcsErrorKind> init_git_project(const GitRunContext& git,
                                                        const std::filesystem::path& target,
                                                        const vcs::OperationContext& ctx);

}  // namespace qm2::project_service
