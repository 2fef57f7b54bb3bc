#pragma once

#include "desktop/cmd_log.hpp"

namespace desktop {

class Call;

// The read commands of a project view: they change nothing, write no command-log records and
// emit no events. A Git project answers through its Git service; an error answers the shared
// error's display text.

// The working copy's state: {"entries","branch","is_detached","is_unborn","in_progress",
// "is_merging","is_rebasing","conflict_metadata","conflict_side_revs","needs_sync"}.
CommandResult body_working_copy_status(Call& call);
// Concludes the operation whose conflicts are resolved: true when concluded, false when there
// was nothing to conclude or conflicts remain.
CommandResult body_finalize_if_resolved(Call& call);
// One commit: {"sha","author","date","message","branch"}.
CommandResult body_get_commit_info(Call& call);

// One timeline page of 50 after `skip` commits.
CommandResult body_get_timeline_commits(Call& call);
// One page of the local or remote section (Git only).
CommandResult body_get_timeline_section(Call& call);
// The lane sets of the history graph, or null.
CommandResult body_get_lane_sets(Call& call);
// The id a revision expression names.
CommandResult body_resolve_ref(Call& call);
// One page of the parent lane.
CommandResult body_get_parent_lane(Call& call);
// One page of the commits a merge brought in.
CommandResult body_get_merge_commits(Call& call);
// The branch a merge brought in, or null.
CommandResult body_get_merge_source_branch(Call& call);
// The pull preview.
CommandResult body_get_pull_state(Call& call);

}  // namespace desktop
