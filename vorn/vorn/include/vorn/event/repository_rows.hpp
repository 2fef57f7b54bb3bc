#pragma once

// The rows of the repository create, dump, status and verify records, of dependency
// resolution, and of the target, working-tree update and counts of a sync.

#include "vorn/event/common_rows.hpp"

namespace vorn::event {

VORN_EVENT_ROW(VornRepositoryDumpBeginEventData);
VORN_EVENT_ROW(VornRepositoryDumpEndEventData);
VORN_EVENT_ROW(VornRepositoryStateDumpEventData);
VORN_EVENT_ROW(VornRepositoryStateDumpNodeEventData);
VORN_EVENT_ROW(VornRepositoryStatusRevisionEventData);
VORN_EVENT_ROW(VornRepositoryStatusFileEventData);
VORN_EVENT_ROW(VornRevisionSyncFileEventData);
VORN_EVENT_ROW(VornRepositoryCreateEventData);
VORN_EVENT_ROW(VornDependencyResolveItemEventData);
VORN_EVENT_ROW(VornRepositoryVerifyFragmentMatchEventData);
VORN_EVENT_ROW(VornRepositoryVerifyFragmentEventData);
VORN_EVENT_ROW(VornRevisionSyncTargetEventData);
VORN_EVENT_ROW(VornRevisionSyncProgressEventData);

}  // namespace vorn::event
