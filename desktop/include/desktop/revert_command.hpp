#pragma once

#include "desktop/cmd_log.hpp"

namespace desktop {

class Call;

// revert_files: throws away the working-copy changes of the chosen files (staged changes
// unstaged, changed and deleted files brought back from the last commit, new files deleted,
// chosen Git submodules reset). The selection is resolved first ("all" narrowed by the filter,
// then less the excluded paths); when it names anything, the user is asked ("revertConfirm",
// "Revert Files", "This cannot be undone.") before any operation exists, and any answer but
// "continue" fails the call with the cancelled error's failure text. Then "Revert Files" (icon
// "undo", cancelable on Git) runs the service's revert; the Vorn side announces
// "vcs://state/changes" and "vcs://state/tree" (payload null) before the operation ends.
// Answers null.
CommandResult body_revert_files(Call& call);

}  // namespace desktop
