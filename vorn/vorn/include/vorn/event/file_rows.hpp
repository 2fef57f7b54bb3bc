/*
 * Declares the row lookups through which the codec handles the file, clone and commit records,
 * leaving each field list to the source file that defines get(). The macro comes from
 * common_rows.hpp, as do the rows of the nested count records.
 */
#pragma once

// The rows of the file-operation records (file information, history, dump, dependencies,
// reset, filter, stage, unstage, stored fragments), of the clone's begin, progress and end, and of
// the records that carry the unstage and commit counts.

#include "vorn/event/common_rows.hpp"

namespace vorn::event {

// Declaring a row does not by itself get an event checked: event_row must also return it, or the
// data is only tested for being well-formed JSON. For fileInfo, position 80 of kEventFieldCounts
// asks for 14 fields.
VORN_EVENT_ROW(VornFileInfoEventData);
VORN_EVENT_ROW(VornFileDiffEventData);
VORN_EVENT_ROW(VornFileHashEventData);
VORN_EVENT_ROW(VornFileHistoryEventData);
VORN_EVENT_ROW(VornFileWriteEventData);
VORN_EVENT_ROW(VornFileObliterateEventData);
VORN_EVENT_ROW(VornFileDumpEventData);
VORN_EVENT_ROW(VornFileDependencyAddBeginEventData);
VORN_EVENT_ROW(VornFileDependencyAddEntryEventData);
VORN_EVENT_ROW(VornFileDependencyAddEndEventData);
VORN_EVENT_ROW(VornFileDependencyRemoveBeginEventData);
VORN_EVENT_ROW(VornFileDependencyRemoveEntryEventData);
VORN_EVENT_ROW(VornFileDependencyRemoveEndEventData);
VORN_EVENT_ROW(VornFileDependencyListBeginEventData);
VORN_EVENT_ROW(VornFileDependencyListFileEventData);
VORN_EVENT_ROW(VornFileDependencyListEntryEventData);
VORN_EVENT_ROW(VornFileDependencyListFileEndEventData);
VORN_EVENT_ROW(VornFileDependencyListEndEventData);
VORN_EVENT_ROW(VornFileResetBeginEventData);
VORN_EVENT_ROW(VornFileResetProgressEventData);
VORN_EVENT_ROW(VornFileResetEndEventData);
VORN_EVENT_ROW(VornFileResetFileEventData);
VORN_EVENT_ROW(VornFilterExcludeEventData);
VORN_EVENT_ROW(VornFileStageBeginEventData);
VORN_EVENT_ROW(VornFileStageProgressEventData);
VORN_EVENT_ROW(VornFileStageEndEventData);
VORN_EVENT_ROW(VornFileStageFileEventData);
VORN_EVENT_ROW(VornFileUnstageProgressEventData);
VORN_EVENT_ROW(VornFileUnstageEndEventData);
VORN_EVENT_ROW(VornFileUnstageFileEventData);
VORN_EVENT_ROW(VornFragmentWriteEventData);
VORN_EVENT_ROW(VornRepositoryCloneProgressEventData);
// The order of these declarations has no effect on the wire, since an event's tag is its position
// in kEventNames; this lock record can therefore stand among the clone records.
VORN_EVENT_ROW(VornLockFileStatusEventData);
VORN_EVENT_ROW(VornRepositoryCloneBeginEventData);
VORN_EVENT_ROW(VornRepositoryCloneEndEventData);
VORN_EVENT_ROW(VornRevisionCommitBeginEventData);
VORN_EVENT_ROW(VornRevisionCommitProgressEventData);
VORN_EVENT_ROW(VornRevisionCommitEndEventData);
VORN_EVENT_ROW(VornRevisionCommitRevisionEventData);

}  // namespace vorn::event
