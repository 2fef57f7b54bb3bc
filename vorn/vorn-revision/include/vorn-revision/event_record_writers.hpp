#pragma once

// Writers of event payloads that the client API installs from its record rows, so that the
// library's emitters send exactly the records the rows define. With none installed (the
// library driven without the client API, as its own tests do) the emitters' own builders write
// them: the same texts. A writer answers nullopt where it cannot write the record (a path that
// is not UTF-8); the builder then writes it, with replacement characters.

#include <optional>
#include <string>

#include "vorn-base/vorn_event_records.hpp"

namespace vorn::revision {

using StatusFileWriter =
    std::optional<std::string> (*)(const base::VornRepositoryStatusFileEventData&);
using CommitProgressWriter =
    std::optional<std::string> (*)(const base::VornRevisionCommitProgressEventData&);

struct EventRecordWriters {
  StatusFileWriter status_file = nullptr;
  CommitProgressWriter commit_progress = nullptr;
};

// Replaces the installed writers (a null member goes back to the builder).
void install_event_record_writers(EventRecordWriters writers);
EventRecordWriters event_record_writers();

}  // namespace vorn::revision
