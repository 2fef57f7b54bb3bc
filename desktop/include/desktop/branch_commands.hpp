#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <facilities/text/uuid.hpp>
#include <qm2-operations/app_handle.hpp>
#include <qm2-vcs/progress.hpp>
#include <qm2-vcs/vcs_error.hpp>

#include "desktop/cmd_log.hpp"

namespace qm2::vorn_service {
class VornProjectService;
enum class MergeStartOutcome : std::uint8_t;
}  // namespace qm2::vorn_service

namespace desktop {

class Call;

// The branch commands of the table. They run under the command-log records only (no
// operation); an error answers the shared error's display text.

// `git branch` (at `startPoint` when given), the checkout when `checkout`, the refresh; after a
// checkout also "vcs://state/branches", "changes", "history", "tree" and "pull_state" with the
// project id, after the listener's own. A Vorn project refuses a start point; with `checkout`
// it creates the branch inside the operation "Create Branch" (kind "checkout_branch", icon
// "gitBranch", not cancelable) and sends the same five events, without it creates the branch
// directly and sends "vcs://state/branches" only.
CommandResult body_create_branch(Call& call);
// The body of the Vorn create with checkout: the create on `service` with the operation's
// context; the service and the name are let go before it answers.
std::expected<void, qm2::vcs::VcsErrorKind> create_branch_task(
    std::shared_ptr<qm2::vorn_service::VornProjectService> service,
    const qm2::vcs::OperationContext& context, std::string name);
// A Vorn project's branch switch inside the operation "Switch Branch" (kind "checkout_branch",
// icon "gitBranch", not cancelable), then "vcs://state/changes", "history", "tree",
// "pull_state" and "branches" with the project id; answers {"stashPopError": null,
// "fastForwarded": null}. A Git project answers the command's unavailable text.
CommandResult body_checkout_branch(Call& call);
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
// "Merge Branch" (icon "mergeBranch"): {"hasConflicts","upToDate"} ("merge" or "rebase"). A
// Vorn project merges only ("merge"), online when its row has a server address, and after a
// merge that did not fail sends "vcs://state/changes", "history", "tree", "pull_state" and
// "branches" with the project id.
CommandResult body_merge_branch(Call& call);
// The body of the Vorn merge: the merge start on `service` with the operation's context; the
// service and the source are let go before it answers.
std::expected<qm2::vorn_service::MergeStartOutcome, qm2::vcs::VcsErrorKind> merge_branch_task(
    std::shared_ptr<qm2::vorn_service::VornProjectService> service,
    const qm2::vcs::OperationContext& context, std::string source, bool online);
// "Removing worktree" (icon "trash"): "complete" or "leftovers_on_disk".
CommandResult body_remove_worktree(Call& call);

// Sends "vcs://state/<name>" with the project id as its payload; a failed send is dropped.
void emit_project_state_event(qm2::operations::AppHandle& app, std::string_view section,
                              const facilities::text::Uuid& project);

}  // namespace desktop
