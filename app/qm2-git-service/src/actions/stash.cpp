#include "qm2-git-service/actions/stash.hpp"

#include <filesystem>
#include <functional>

#include "qm2-git-service/actions/operations.hpp"
#include "qm2-git/provider/stash.hpp"

namespace qm2::git_service {

namespace {

using Step = std::function<std::expected<void, vcs::VcsErrorKind>(const git::GitRepoHandles&)>;

std::expected<void, vcs::VcsErrorKind> run_stash_step(GitServicePort& service, const Step& step,
                                                      const vcs::OperationContext& control) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  {
    const auto guard = service.service_guard();
    if (auto r = step(service.repo()); !r) return r;
  }
  return service.refresh_git_state(kStashRefreshSections, control);
}

}  // namespace

std::expected<void, vcs::VcsErrorKind> git_stash_save(GitServicePort& service,
                                                      const std::vector<std::string>& paths,
                                                      const std::optional<std::string>& message,
                                                      bool include_untracked,
                                                      const vcs::OperationContext& control) {
  git::StashPushRequest request;
  request.paths.assign(paths.begin(), paths.end());
  request.message = message;
  request.include_untracked = include_untracked;
  request.keep_index = false;
  return run_stash_step(
      service, [&](const git::GitRepoHandles& repo) { return git::stash_push(repo, request); },
      control);
}

std::expected<void, vcs::VcsErrorKind> git_stash_apply(GitServicePort& service, std::uint64_t index,
                                                       const vcs::OperationContext& control) {
  return run_stash_step(
      service, [&](const git::GitRepoHandles& repo) { return git::stash_apply(repo, index); },
      control);
}

std::expected<void, vcs::VcsErrorKind> git_stash_pop(GitServicePort& service, std::uint64_t index,
                                                     const vcs::OperationContext& control) {
  return run_stash_step(
      service, [&](const git::GitRepoHandles& repo) { return git::stash_pop(repo, index); },
      control);
}

}  // namespace qm2::git_service
