#include "vorn/event/revision_writers.hpp"

#include "vorn-revision/event_record_writers.hpp"
#include "vorn/event/codec.hpp"
#include "vorn/event/file_rows.hpp"
#include "vorn/event/repository_rows.hpp"

namespace vorn::event {

namespace {

template <class T>
std::optional<std::string> write(const T& record) {
  auto text = encode_record(record);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::string> write_status_file_record(
    const base::VornRepositoryStatusFileEventData& record) {
  return write(record);
}

std::optional<std::string> write_commit_progress_record(
    const base::VornRevisionCommitProgressEventData& record) {
  return write(record);
}

void install_revision_record_writers() {
  revision::install_event_record_writers(
      {&write_status_file_record, &write_commit_progress_record});
}

}  // namespace vorn::event
