/*
 * Creates, deletes and renames branches and creates tags, by running git and then refreshing the
 * cached state the command may have changed. Each operation refuses while the service is still
 * loading. Local branch and tag changes hold the service guard in an inner scope, so it is
 * released before the refresh starts. Renaming builds on the other pieces: it can push the new
 * name and then delete the old remote branch, or undo the local rename when the push fails.
 */
#include "qm2-git-service/actions/branches.hpp"

#include "qm2-git-service/actions/operations.hpp"
#include "qm2-git/provider/branches_tags.hpp"
#include "qm2-git/provider/queries.hpp"

namespace qm2::git_service {

using S = VcsStateSection;

std::expected<void, vcs::VcsErrorKind> delete_remote_branch(GitServicePort& service,
                                                            std::string_view branch) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  if (auto r = git::delete_remote_branch_run(service.repo(), branch); !r) return r;
  return service.refresh_git_state({S::branches}, vcs::OperationContext{});
}

std::expected<void, vcs::VcsErrorKind> create_branch(GitServicePort& service, std::string_view name,
                                                     const std::optional<std::string>& start_point,
                                                     bool checkout) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  {
    auto guard = service.service_guard();
    if (auto r = git::create_branch_run(service.repo(), name, start_point); !r) return r;
    if (checkout)
      if (auto r = git::switch_to_branch(service.repo(), name); !r) return r;
  }
  // Creating alone changes only the branch list. Switching also moves HEAD, so the working tree,
  // history and pull state have to be read again too.
  if (!checkout) return service.refresh_git_state({S::branches}, vcs::OperationContext{});
  return service.refresh_git_state(
      {S::branches, S::repo_info, S::changes, S::tree, S::history, S::pull_state},
      vcs::OperationContext{});
}

std::expected<void, vcs::VcsErrorKind> delete_local_branch(GitServicePort& service,
                                                           std::string_view name, bool force) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  {
    auto guard = service.service_guard();
    if (auto r = git::delete_local_branch_run(service.repo(), name, force); !r) return r;
  }
  return service.refresh_git_state({S::branches}, vcs::OperationContext{});
}

// Only a leading "origin/" is cut: "origin/feature/x" gives "feature/x", while "upstream/x" comes
// back unchanged.
std::string remote_branch_name(std::string_view name) {
  constexpr std::string_view prefix = "origin/";
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  return std::string(name);
}

std::expected<void, vcs::VcsErrorKind> rename_branch(GitServicePort& service,
                                                     std::string_view old_name,
                                                     std::string_view new_name,
                                                     bool push_to_remote) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  // Only a branch that tracks its own name on "origin" takes that remote branch along: one
  // that tracks another name (or another remote) must not lose an unrelated "origin" branch.
  bool tracks_own_name = false;
  // Read before the rename, while the list still holds the old name. Without a cached list the
  // flag stays false and the remote branch is left alone.
  if (auto branches = service.cached_branch_list()) {
    const std::string own = "origin/" + std::string(old_name);
    for (const auto& b : *branches)
      if (!b.is_remote && b.name == old_name && b.upstream == own) tracks_own_name = true;
  }
  {
    auto guard = service.service_guard();
    if (auto r = git::rename_local_branch(service.repo(), old_name, new_name); !r) return r;
  }
  if (auto r = service.refresh_git_state({S::branches}, vcs::OperationContext{}); !r) return r;
  if (!push_to_remote) return {};
  auto pushed = push_operation(service, std::nullopt, std::string(new_name), false, true,
                               vcs::OperationContext{});
  if (pushed) {
    // The old remote branch goes only after the new name has been pushed, so a failed push cannot
    // leave the remote without the branch. A failing delete is ignored and the rename still counts
    // as done.
    if (tracks_own_name) (void)delete_remote_branch(service, old_name);
    return {};
  }
  {
    // The push failed, so the old local name is put back. The caller then gets the push error,
    // unless the refresh itself fails first.
    auto guard = service.service_guard();
    (void)git::rename_local_branch(service.repo(), new_name, old_name);
  }
  if (auto r = service.refresh_git_state({S::branches}, vcs::OperationContext{}); !r) return r;
  return pushed;
}

std::expected<void, vcs::VcsErrorKind> create_tag_body(GitServicePort& service,
                                                       std::string_view name,
                                                       std::string_view commit,
                                                       const vcs::OperationContext& control) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  {
    auto guard = service.service_guard();
    if (auto r = git::create_tag_run(service.repo(), name, commit); !r) return r;
  }
  // Without an "origin" remote the tag stays local and the operation still succeeds.
  if (git::remote_url(service.repo(), "origin"))
    if (auto r = git::push_tag_run(service.repo(), name); !r) return r;
  return service.refresh_git_state({S::history}, control);
}

}  // namespace qm2::git_service
