#pragma once

#include <cstddef>
#include <string>

#include "desktop/cmd_log.hpp"

namespace desktop {

class Call;

// The commands that make or move commits (commit, tag, dissolve, checkout and restore of a
// commit): each runs in the history frame (command-log
// records, project look-up), refuses what its project kind cannot do before any operation
// exists, asks its question (where it has one) before registering, and runs its body as the
// registered operation. Git state events come from the project's state listener after each
// refresh of the bodies.

// "Commit" (icon "pencil"; cancelable on Git): the selection resolved first, then the commit;
// "changes_committed" with the file-count bucket, or "operation_failed".
CommandResult body_commit(Call& call);
// "Creating tag <name>" (icon "tag", cancelable): the tag, its push to "origin" when there is
// one, the history refresh. Git only.
CommandResult body_create_tag(Call& call);
// Asks "Dissolve Commit(s)" with the number of commits that go (all above the oldest's
// parent, listed or not), then "Dissolve" (icon "undo"): true, or false when declined or
// given no commit. Git only.
CommandResult body_dissolve_commits(Call& call);
// Asks "Checkout Commit" (with "All your changed files will be lost." when files changed; on
// Vorn "Checkout Revision" with what the move drops), then "Checkout" (icon "undo", cancelable
// on Git): true, or false when declined.
CommandResult body_checkout_commit(Call& call);
// The commit's non-deleted files narrowed by the selection, then "Restore Files" (icon
// "restore", cancelable on Git): {"restored","skipped"}.
CommandResult body_restore_commit_files(Call& call);

// The question of a dissolve of `count` commits: title and description.
struct DissolveQuestion {
  std::string title;
  std::string description;
};
DissolveQuestion dissolve_question(std::size_t count);

// The Git checkout question's description, with or without changed files.
std::string checkout_commit_description(bool has_changes);

}  // namespace desktop
