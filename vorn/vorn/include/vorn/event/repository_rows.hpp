#pragma once

// The rows of the repository dump and status records and of the working-tree update of a sync.

#include "vorn/event/common_rows.hpp"

namespace vorn::event {

VORN_EVENT_ROW(VornRepositoryDumpBeginEventData);
VORN_EVENT_ROW(VornRepositoryDumpEndEventData);
VORN_EVENT_ROW(VornRepositoryStateDumpEventData);
VORN_EVENT_ROW(VornRepositoryStateDumpNodeEventData);
VORN_EVENT_ROW(VornRepositoryStatusRevisionEventData);
VORN_EVENT_ROW(VornRepositoryStatusFileEventData);
VORN_EVENT_ROW(VornRevisionSyncFileEventData);

}  // namespace vorn::event
