#pragma once

#include <expected>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace desktop {

class Call;

// The history-changing commands of the frame (history_frame.hpp).
//
// sync ("Sync", icon "refresh", cancelable; Git only, the change list loaded first on either
// kind): commits the selection, pulls what came in and pushes, answering {"type":"success"},
// {"type":"mergeConflicts"}, {"type":"pullConflicts","conflictingPaths":[..]} (a pull refused
// before or after the commit: nothing was pushed), {"type":"nothingToCommit"} or
// {"type":"committedSyncFailed","commitId","syncError"}. "changes_pushed" (source "sync")
// after a success, "operation_failed" after a sync error or a failed operation.
std::expected<nlohmann::ordered_json, std::string> body_sync(Call& call);
// push ("Push", icon "upload"; cancelable on Git): "push origin [--set-upstream] [branch]"
// with the service's recovery; after a success with setUpstream "vcs://state/branches" and
// "vcs://state/pull_state" (payload null) before the operation ends. "changes_pushed" or
// "operation_failed".
std::expected<nlohmann::ordered_json, std::string> body_push(Call& call);
// vorn_submit ("Submit", icon "upload", not cancelable; Vorn projects only): the selection
// committed and pushed with the "server_merge_on_push" setting of "application.ini" read
// afresh (unset: true); the submit's outcome ({"type": ...}); after a commit the four state
// events (payload null) before the operation ends.
std::expected<nlohmann::ordered_json, std::string> body_vorn_submit(Call& call);
// undo_commits ("Undo", icon "undo"; cancelable on Git): after the confirmation prompt, the
// reverts without commit on Git; on Vorn (an empty selection false at once) the plan's refusal
// before any question, the question with what the plan would overwrite, then the files reset
// group by group. true, or false when the prompt is not confirmed (no operation then).
std::expected<nlohmann::ordered_json, std::string> body_undo_commits(Call& call);
// delete_tag ("Deleting tag <name>", icon "tag", cancelable; Git only).
std::expected<nlohmann::ordered_json, std::string> body_delete_tag(Call& call);
// vorn_sync_working_copy ("Sync", icon "download", not cancelable; Vorn only: "this operation
// is Vorn-only"): the working copy brought to the server head of its branch without a commit.
// {"type":"alreadyCurrent"} when the status is not behind or the server's head of the branch is
// the working copy's revision (nothing changed);
// {"type":"conflicts","paths":[..]} when locally changed paths (status order) are also changed
// on the way to the server head, with nothing touched; else everything unstaged, the service's
// sync, and {"type":"syncedWithConflicts","conflicted":n} or {"type":"synced"} (staged files
// the sync left are unstaged again), followed by "vcs://state/history", "changes", "tree" and
// "pull_state" (payload null) before the operation ends. A conflicted file outside a recorded
// merge fails it with MergeInProgress. No usage events.
std::expected<nlohmann::ordered_json, std::string> body_vorn_sync_working_copy(Call& call);

// The undo confirmation's texts for `count` ids: {title, description} on Git or Vorn.
std::pair<std::string, std::string> undo_prompt_texts(std::size_t count, bool vorn);

}  // namespace desktop
