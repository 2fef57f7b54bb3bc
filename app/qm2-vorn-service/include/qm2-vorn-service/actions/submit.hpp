#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm2-vorn-service/service.hpp"
#include "qm2-vorn/ops/branch_info.hpp"

// The service's actions that write a revision and send it: the commit of a selection, the
// push of a branch, and the submit that does one after the other.
namespace qm2::vorn_service {

// The commit's revision metadata key for the signed-in user's name.
inline constexpr std::string_view kUserMetadataKey = "Quillmarrow-User";

// Makes the staged set exactly `selection` (paths absolute or relative to the root) and
// commits it with `message`. In order: an empty selection is NothingToCommit at once (nothing
// touched); the branch status (scanned) refuses a merge in progress or a conflicted file
// anywhere with MergeInProgress; every hook's `before`, the first failure ending the commit
// as CommandFailed status 1 with its text and no class; then, under the service's operation
// guard, "unstage-all", "stage" (each path made absolute, no scan) and a store flush, the
// stage's failure returned after it; a second status with nothing staged is NothingToCommit;
// "commit" (with the trimmed signed-in user's name under kUserMetadataKey, always in this
// process, when there is one; the plain revision commit otherwise) and a store flush; the
// revision from its events. The guard is dropped before after_commit (hooks told the staged
// paths of the second status), whose failure is the result although the revision exists.
// Progress: unstaging fills 0 to 0.05 of the operation, staging 0.05 to 0.80, the commit 0.80
// to 1. Nothing is rolled back on a failure. A selected path that the scanned status names as
// one no commit can take (its name the store cannot hold) is not staged; it and every such
// path below a selected folder go to `left_out` (when given), also when that leaves nothing
// to commit. Blocking.
std::expected<std::string, vcs::VcsErrorKind> commit_changes(
    VornProjectService& service, const OpContext& ctx, const std::string& message,
    const std::vector<std::string>& selection,
    std::vector<vorn_backend::RefusedPath>* left_out = nullptr);

// A revision the server took in a push: its signature (64 lower-case hex digits), its number.
struct PushedRevision {
  std::string signature;
  std::uint64_t number = 0;
  friend bool operator==(const PushedRevision&, const PushedRevision&) = default;
};
struct PushOutcome {
  std::vector<PushedRevision> revisions;
  bool fast_forward_merged = false;
  friend bool operator==(const PushOutcome&, const PushOutcome&) = default;
};
// One revision per "branchPushRevisionPushEnd" event, in order; merged when any says so.
PushOutcome push_outcome_from_events(const vorn_backend::EventList& events);

// Pushes `branch` (none: the current one) under with_auth_retry with both hooks; a final
// error goes through explain_error. One attempt: the pull state loaded first (a load that
// leaves it absent is Internal "pull_state not loaded after load_changes"); the "push" call
// under the operation guard, then a store flush whatever it gave (a cancel included); its
// failure is returned with nothing refreshed. After a push: the pushed head laid over the
// server's answer last heard (VornProjectService::note_pushed), the cancelable update false and
// "Updating workspace…"; the remote heads (a failure only a WARN "vorn: refresh_remote_heads
// after push failed"), the changes (scanned) and the history (each failure the result), the
// branches (a failure one line on the standard error stream). Blocking.
std::expected<PushOutcome, vcs::VcsErrorKind> push_changes(VornProjectService& service,
                                                           const OpContext& ctx,
                                                           const std::optional<std::string>& branch,
                                                           bool fast_forward_merge);

// What a submit did, as the front end receives it (see submit_outcome_json).
struct SubmitOutcome {
  struct Pushed {
    std::string commit_id;
  };
  struct FastForwardMerged {
    std::string commit_id;
    std::string server_revision;  // the last pushed revision; empty when none was reported
  };
  struct CommittedNotPushed {
    std::string commit_id;
    std::string error;  // the push's error, its display text
  };
  struct NothingToCommit {};
  std::variant<Pushed, FastForwardMerged, CommittedNotPushed, NothingToCommit> value;
  // The selected paths the commit could not take, with why (commit_changes' `left_out`).
  std::vector<vorn_backend::RefusedPath> left_out;
};
// {"type":"pushed","commit_id":...}, {"type":"fastForwardMerged","commit_id":...,
// "server_revision":...}, {"type":"committedNotPushed","commit_id":...,"error":...},
// {"type":"nothingToCommit"}; with paths left out, each variant ends with "left_out": an array
// of {"path":...,"reason":...}.
nlohmann::ordered_json submit_outcome_json(const SubmitOutcome& outcome);

// Emits one front-end event with a null payload; its failure is ignored by the caller.
using NullEventEmitter = std::function<void(const std::string& event)>;

// commit_changes, then push_changes of the branch the commit wrote to (named by its id, so a
// switch of the copy in between does not change what is pushed) with `fast_forward_merge`,
// both on `ctx`. Nothing to commit (either kind) is NothingToCommit with no push and no event;
// another commit failure is returned; a push failure never fails the submit (CommittedNotPushed).
// After a commit, pushed or not, `emit` gets "vcs://state/history", "vcs://state/changes",
// "vcs://state/tree" and "vcs://state/pull_state" in this order. Blocking.
std::expected<SubmitOutcome, vcs::VcsErrorKind> submit_changes(
    VornProjectService& service, const OpContext& ctx, const std::string& message,
    const std::vector<std::string>& selection, bool fast_forward_merge,
    const NullEventEmitter& emit);

}  // namespace qm2::vorn_service
