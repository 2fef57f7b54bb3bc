/*
 * Commits the selected files and brings the branch level with its remote in one go: an optional
 * early pull, the commit, a second pull if one is needed, then the push. Once the commit exists,
 * later failures no longer come back as plain errors. They are wrapped in an outcome that carries
 * the commit id, so the caller can tell that the commit was made.
 */
#include <algorithm>

#include "qm2-git-service/actions/operations.hpp"
#include "qm2-git/provider/queries.hpp"

namespace qm2::git_service {

// An explicit path list is returned unchanged. For All, with changes a, b, c, where b is excluded
// and c is sparse, the result is just a.
std::vector<std::string> resolve_commit_selection(const std::vector<ChangedFile>& changes,
                                                  const CommitSelection& selection) {
  if (const auto* p = std::get_if<CommitSelection::Paths>(&selection.value)) return p->paths;
  const auto& excluded = std::get<CommitSelection::All>(selection.value).excluded;
  std::vector<std::string> out;
  for (const auto& c : changes) {
    if (c.is_sparse) continue;
    if (std::find(excluded.begin(), excluded.end(), c.path) != excluded.end()) continue;
    out.push_back(c.path);
  }
  return out;
}

namespace {

// Status entries are passed on when available; a failed status still gives a preview, computed
// without them.
vcs::PullStateInfo fresh_preview(GitServicePort& service, const vcs::OperationContext& control) {
  auto status = git::git_status(service.repo(), control.token);
  return git::compute_pull_state(service.repo(), status ? &status->entries : nullptr);
}

}  // namespace

std::expected<GitSyncOutcome, vcs::VcsErrorKind> sync_changes(
    GitServicePort& service, const std::string& message, const std::vector<std::string>& paths,
    std::optional<vcs::PullStateInfo> pull_state, vcs::PullStrategy mode,
    const CommitOperation& commit, const vcs::OperationContext& control) {
  using Out = GitSyncOutcome;
  if (service.is_loading()) return std::unexpected(still_loading_error());
  auto preview = fresh_preview(service, control);
  // When the branch is only behind and no pending change is in the way, pulling before the commit
  // allows a fast-forward and avoids a merge commit. With local commits to push, this step is
  // skipped.
  if (preview.commits_to_pull > 0 && preview.commits_to_push == 0 &&
      !preview.has_conflicting_pending_changes) {
    auto early = pull_operation(service, std::nullopt, preview, mode, control);
    if (!early) return std::unexpected(std::move(early.error()));
    // pull_operation makes its own check against local paths and can still refuse. Nothing has
    // been committed at this point.
    if (auto* refused = std::get_if<PullOperationOutcome::PotentialConflicts>(&early->value))
      return Out{Out::PullConflicts{std::move(refused->conflicting_paths),
                                    std::move(refused->pull_state)}};
  }

  const auto scope = vcs::progress_scope_full(control);
  const auto commit_control =
      vcs::spawn_progress_forwarder(vcs::progress_scope_sub(scope, 0.0f, 0.2f), control.token);
  // This covers 20 to 100 % of the whole, and its halves put the pull at 20 to 60 % and the push
  // at 60 to 100 %.
  const auto rest = vcs::progress_scope_sub(scope, 0.2f, 0.8f);
  auto committed = commit(message, paths, commit_control);
  if (!committed) {
    // An empty commit is an ordinary outcome, not an error, but it ends the sync without a push.
    if (committed.error().is<vcs::VcsErrorKind::NothingToCommit>())
      return Out{Out::NothingToCommit{}};
    return std::unexpected(std::move(committed.error()));
  }
  const std::string id = *committed;
  auto failed = [&](vcs::VcsErrorKind e) {
    return Out{Out::CommittedSyncFailed{id, std::move(e)}};
  };

  // Readiness is tested again because the commit may have taken a while; by now the refusal has to
  // carry the commit id.
  if (service.is_loading()) return failed(still_loading_error());
  auto second = pull_state ? std::move(*pull_state) : fresh_preview(service, control);
  const auto pull_control =
      vcs::spawn_progress_forwarder(vcs::progress_scope_sub(rest, 0.0f, 0.5f), control.token);
  const auto push_control =
      vcs::spawn_progress_forwarder(vcs::progress_scope_sub(rest, 0.5f, 0.5f), control.token);
  bool pulled = false;
  if (second.commits_to_pull > 0) {
    auto r = pull_operation(service, std::nullopt, second, mode, pull_control);
    if (!r) return failed(std::move(r.error()));
    if (auto* refused = std::get_if<PullOperationOutcome::PotentialConflicts>(&r->value))
      return Out{Out::Committed{
          id, AfterCommit{AfterCommit::PullRefused{std::move(refused->conflicting_paths),
                                                   std::move(refused->pull_state)}}}};
    pulled = true;
    // A pull can succeed and still leave conflicts. The push is then held back and the unmerged
    // paths go to the caller.
    if (auto conflicts = git::list_conflicts(service.repo()); conflicts && !conflicts->empty()) {
      std::vector<std::string> unmerged;
      for (const auto& c : *conflicts) unmerged.push_back(c.path);
      return Out{Out::Committed{id, AfterCommit{AfterCommit::MergeConflicts{std::move(unmerged)}}}};
    }
  }
  if (auto r = push_operation(service, std::nullopt, std::nullopt, false, false, push_control); !r)
    return failed(std::move(r.error()));
  return Out{Out::Committed{id, AfterCommit{AfterCommit::Pushed{pulled}}}};
}

}  // namespace qm2::git_service
