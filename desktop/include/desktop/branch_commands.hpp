#pragma once

#include <string_view>

#include <facilities/text/uuid.hpp>
#include <qm2-operations/app_handle.hpp>

#include "desktop/cmd_log.hpp"

namespace desktop {

class Call;

// The branch commands of the table. They run under the command-log records only (no
// operation); an error answers the shared error's display text.

// `git branch` (at `startPoint` when given), the checkout when `checkout`, the refresh; after a
// checkout also "vcs://state/branches", "changes", "history", "tree" and "pull_state" with the
// project id, after the listener's own. A Vorn project refuses a start point.
CommandResult body_create_branch(Call& call);
// The local branch ("-d", or "-D" with `force`) and then the branch on "origin" (the name
// without an "origin/" prefix); the local failure stops before the remote.
CommandResult body_delete_branch(Call& call);
// The local rename and, with `pushToRemote`, its publication (rolled back when the push fails).
// A Vorn project: "Vorn branches cannot be renamed.".
CommandResult body_rename_branch(Call& call);

// What a merge of `source` would bring: {"modified","added","deleted","renamed","to_merge",
// "potential_conflicts","staged_paths"}; only the status query can fail it (with the failure
// text, as an operation's error reads).
CommandResult body_get_merge_preview(Call& call);
// Reloads the branch list; on Git a failed refresh is dropped (no log records).
CommandResult body_refresh_branches(Call& call);
// The cached branch records (empty before the first refresh), nothing loaded.
CommandResult body_list_branches(Call& call);
// The branch the timeline shows (null: the current one), then history and tree refreshed.
CommandResult body_set_viewed_branch(Call& call);
// "Merge Branch" (icon "mergeBranch"): {"hasConflicts","upToDate"} ("merge" or "rebase").
CommandResult body_merge_branch(Call& call);
// "Removing worktree" (icon "trash"): "complete" or "leftovers_on_disk".
CommandResult body_remove_worktree(Call& call);

// Sends "vcs://state/<name>" with the project id as its payload; a failed send is dropped.
void emit_project_state_event(qm2::operations::AppHandle& app, std::string_view section,
                              const facilities::text::Uuid& project);

}  // namespace desktop
