#pragma once

// The record rows' writers of the payloads the revision library emits per file or per tick,
// installed at library start (`vorn::start_library`).

#include <optional>
#include <string>

#include "vorn-base/vorn_event_records.hpp"

namespace vorn::event {

std::optional<std::string> write_status_file_record(
    const base::VornRepositoryStatusFileEventData& record);
std::optional<std::string> write_commit_progress_record(
    const base::VornRevisionCommitProgressEventData& record);

// Installs both into the revision library.
void install_revision_record_writers();

}  // namespace vorn::event
