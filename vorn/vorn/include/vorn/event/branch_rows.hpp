#pragma once

// The rows of the sign-in records and of the branch records (create, archive, protect,
// listings, branch information, branch heads, instances on a branch, switch and reset), and of
// the nested branch point (a branch's `stack`) and switch data.

#include "vorn-base/vorn_branch_event_records.hpp"
#include "vorn-error-set/wire_enums.hpp"
#include "vorn/event/common_rows.hpp"

namespace vorn::event {

inline constexpr ValueSet kBranchLocationSet{
    error_set::WireNames<error_set::VornBranchLocation>::names};

VORN_EVENT_ROW(VornAuthUrlEventData);
VORN_EVENT_ROW(VornAuthUserInfoEventData);
VORN_EVENT_ROW(VornAuthUserTokenEventData);
VORN_EVENT_ROW(VornAuthIdentityEventData);
VORN_EVENT_ROW(VornBranchPoint);
VORN_EVENT_ROW(VornBranchCreateEventData);
VORN_EVENT_ROW(VornBranchMultipleInstanceEventData);
VORN_EVENT_ROW(VornBranchArchiveEventData);
VORN_EVENT_ROW(VornBranchListBeginEventData);
VORN_EVENT_ROW(VornBranchListEntryEventData);
VORN_EVENT_ROW(VornBranchListEndEventData);
VORN_EVENT_ROW(VornBranchInfoEventData);
VORN_EVENT_ROW(VornBranchLatestListEntryEventData);
VORN_EVENT_ROW(VornBranchProtectEventData);
VORN_EVENT_ROW(VornBranchUnprotectEventData);
VORN_EVENT_ROW(VornBranchSwitchData);
VORN_EVENT_ROW(VornBranchResetEventData);
VORN_EVENT_ROW(VornBranchSwitchBeginEventData);
VORN_EVENT_ROW(VornBranchSwitchEndEventData);

}  // namespace vorn::event
