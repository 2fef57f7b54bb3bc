#pragma once

// The rows of the records every call may emit (progress, error, complete, metadata, log,
// end, maintenance), of the error detail and trace location that `complete` carries, of the
// count records of the long file, commit and clone operations, and of the nested storage
// records.

#include "vorn-base/vorn_event_records.hpp"
#include "vorn/event/record_row.hpp"

namespace vorn::event {

#define VORN_EVENT_ROW(T)          \
  template <>                      \
  struct RowFor<base::T> {         \
    static const RecordRow& get(); \
  }

VORN_EVENT_ROW(VornErrorDetail);
VORN_EVENT_ROW(VornEntry);  // a trace location: file, line, column, context
VORN_EVENT_ROW(VornFragment);
VORN_EVENT_ROW(VornInstanceId);
VORN_EVENT_ROW(VornFileStageCountData);
VORN_EVENT_ROW(VornFileResetCountData);
VORN_EVENT_ROW(VornFileUnstageCountData);
VORN_EVENT_ROW(VornRevisionCommitCountData);
VORN_EVENT_ROW(VornRepositoryCloneCountData);
VORN_EVENT_ROW(VornProgressEventData);
VORN_EVENT_ROW(VornErrorEventData);
VORN_EVENT_ROW(VornCompleteEventData);
VORN_EVENT_ROW(VornMetadataEventData);
VORN_EVENT_ROW(VornLogEventData);
VORN_EVENT_ROW(VornEndEventData);
VORN_EVENT_ROW(VornMaintenanceEventData);

}  // namespace vorn::event
