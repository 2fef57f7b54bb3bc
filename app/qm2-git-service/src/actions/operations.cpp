/*
 * Runs a push or a pull together with the checks, hooks and state refresh around it. Both start in
 * check_ready, which renews the repository record and refuses states in which the command makes no
 * sense. A push may go through try_recover and be sent once more. A pull first compares incoming
 * paths with local changes and file locks, then downloads LFS content, and only then runs git
 * under the service guard. Both end by refreshing the cached state that the command changed.
 */
#include "qm2-git-service/actions/operations.hpp"

#include <unordered_set>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git/lfs_prune.hpp"
#include "qm2-git/provider/queries.hpp"
#include "qm2-git/writability.hpp"

namespace qm2::git_service {

namespace {

using E = vcs::VcsErrorKind;

// The order decides which error is reported. A merge stopped on conflicts sets two flags: with
// check_conflicts it gives ConflictsInIndex, without it MergeInProgress, so a push is refused in
// either case.
std::optional<E> repo_state_error(const RepoInfoFlags& f, bool check_conflicts) {
  if (f.is_detached) return E{E::DetachedHead{}};
  if (check_conflicts && f.has_conflicts) return E{E::ConflictsInIndex{}};
  if (f.is_merging) return E{E::MergeInProgress{}};
  if (f.is_rebasing) return E{E::RebaseInProgress{}};
  return std::nullopt;
}

// Readiness, the repository record refresh and its checks.
std::expected<void, E> check_ready(GitServicePort& service, bool check_conflicts,
                                   const vcs::OperationContext& control) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  if (auto r = service.refresh_git_state({VcsStateSection::repo_info}, control); !r)
    return std::unexpected(std::move(r.error()));
  // With no repository record after the refresh there is nothing to judge, and the operation goes
  // ahead.
  if (auto info = service.git_repo_info())
    if (auto e = repo_state_error(*info, check_conflicts)) return std::unexpected(std::move(*e));
  return {};
}

}  // namespace

std::expected<void, E> push_operation(GitServicePort& service,
                                      const std::optional<std::string>& remote,
                                      const std::optional<std::string>& branch, bool force,
                                      bool set_upstream, const vcs::OperationContext& control) {
  if (auto ready = check_ready(service, false, control); !ready) return ready;
  const PushHookContext hook_context{service.repo().repo_dir, remote, force};
  auto pushed = git::git_push(service.repo(), remote, branch, force, set_upstream, control);
  if (!pushed) {
    // Recovery is tried once. If the second push fails too, its error is returned without another
    // prompt.
    if (try_recover(service, pushed.error(), control) != RecoveryOutcome::Retry) return pushed;
    pushed = git::git_push(service.repo(), remote, branch, force, set_upstream, control);
    if (!pushed) return pushed;
  }
  // A hook that returns false stops the hooks after it; the push still counts as done.
  for (const auto& hook : service.hooks())
    if (!hook->after_push(hook_context)) break;
  git::start_background_lfs_prune(service.repo());
  return service.refresh_git_state(
      {VcsStateSection::pull_state, VcsStateSection::history, VcsStateSection::branches}, control);
}

std::expected<PullOperationOutcome, E> pull_operation(GitServicePort& service,
                                                      const std::optional<std::string>& target,
                                                      std::optional<vcs::PullStateInfo> preview,
                                                      vcs::PullStrategy mode,
                                                      const vcs::OperationContext& control) {
  if (auto ready = check_ready(service, true, control); !ready)
    return std::unexpected(std::move(ready.error()));
  const auto& repo = service.repo();
  const PullHookContext hook_context{repo.repo_dir, target, mode};
  for (const auto& hook : service.hooks()) {
    // A before_pull error aborts the pull while nothing has been touched yet. This differs from
    // after_pull, whose false only ends the loop.
    if (auto r = hook->before_pull(hook_context); !r)
      return std::unexpected(E{E::CommandFailed{1, std::move(r.error()), nullptr}});
  }
  if (!preview) {
    // A failed status does not stop the pull: the pull state is then computed without the entries.
    auto status = git::git_status(repo, control.token);
    preview = git::compute_pull_state(repo, status ? &status->entries : nullptr);
  }

  std::vector<std::string> local;
  if (auto tree = service.git_change_tree()) {
    for (const auto& node : *tree)
      if (node.kind == git::GitEntryKind::File) local.push_back(node.path);
  }
  if (auto status = git::git_status(repo, control.token)) {
    using C = git::GitFileStatus::Code;
    for (const auto& e : status->entries) {
      // Entries that are unchanged, or merely untracked in the worktree, are left out. A file
      // staged and then left alone has a changed index code, so it is still counted as local work.
      const bool quiet =
          e.index_status.code == C::Unchanged &&
          (e.worktree_status.code == C::Unchanged || e.worktree_status.code == C::Untracked);
      if (!quiet) local.push_back(e.path);
    }
  }
  // One shared path is enough to hand the decision back to the caller, along with the preview it
  // was based on.
  auto overlap = git::collect_path_intersection(preview->files_to_pull, local);
  if (!overlap.empty())
    return PullOperationOutcome{
        PullOperationOutcome::PotentialConflicts{std::move(overlap), std::move(*preview)}};

  const auto& incoming = preview->files_to_pull;
  if (!incoming.empty()) {
    std::vector<std::filesystem::path> paths(incoming.begin(), incoming.end());
    std::string locked;
    for (const auto& issue : git::check_writability(repo.repo_dir, paths)) {
      if (issue.kind != git::WritabilityIssueKind::InUse) continue;
      if (!locked.empty()) locked += ", ";
      locked += facilities::text::path_to_utf8_lossy(issue.path);
    }
    if (!locked.empty())
      return std::unexpected(
          E{E::Internal{"Cannot pull \u2014 files are locked by another application: " + locked}});
  }

  // The download fills 0 to 80 % of the progress and the pull itself 80 to 100 %.
  const auto scope = vcs::progress_scope_full(control);
  const auto prefetch_control =
      vcs::spawn_progress_forwarder(vcs::progress_scope_sub(scope, 0.0f, 0.8f), control.token);
  const auto pull_control =
      vcs::spawn_progress_forwarder(vcs::progress_scope_sub(scope, 0.8f, 0.2f), control.token);
  if (!incoming.empty()) {
    std::vector<std::filesystem::path> paths(incoming.begin(), incoming.end());
    git::lfs_prefetch_paths(repo, paths, prefetch_control);
  }
  git::PullOutcome outcome;
  {
    // The guard spans the pull and the repair of conflicted LFS files, so both finish under one
    // hold. It is released before the hooks and the refresh run.
    const auto guard = service.service_guard();
    auto pulled = git::git_pull(repo, target, std::nullopt, mode, pull_control);
    if (!pulled) return std::unexpected(std::move(pulled.error()));
    outcome = *pulled;
    git::restore_conflicted_lfs_files(repo, outcome.used_rebase);
  }
  for (const auto& hook : service.hooks())
    if (!hook->after_pull(hook_context)) break;
  if (auto r = service.refresh_git_state(
          {VcsStateSection::history, VcsStateSection::changes, VcsStateSection::tree,
           VcsStateSection::pull_state, VcsStateSection::repo_info},
          control);
      !r)
    return std::unexpected(std::move(r.error()));
  return PullOperationOutcome{PullOperationOutcome::Pulled{outcome}};
}

}  // namespace qm2::git_service
