/*
 * Reports the progress of long operations as periodic JSON events. A task on the main runtime's
 * blocking pool repeatedly reads the shared counters, formats them and emits the text, while the
 * operation updates the counters elsewhere. The returned ProgressReporter owns that task:
 * stopping, replacing or destroying it cancels the task and waits for its end.
 */
#include <chrono>
#include <string>

#include "vorn-base/runtime.hpp"
#include "vorn-revision/event_record_writers.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/progress_reporting.hpp"
#include "vorn-storage/read.hpp"

namespace vorn::revision {

namespace rt = facilities::runtime;

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(100);

// Builds the {"count":{...}} text piece by piece. The first field must be a number, because only
// that overload writes the opening; the bool overload starts with a comma. Adding a=1 and b=true
// gives {"count":{"a":1,"b":true}}. Names are written without escaping.
struct Fields {
  std::string out;
  void add(const char* name, std::uint64_t v) {
    out += out.empty() ? "{\"count\":{" : ",";
    out += '"';
    out += name;
    out += "\":" + std::to_string(v);
  }
  void add(const char* name, bool v) {
    out += ",\"";
    out += name;
    out += v ? "\":true" : "\":false";
  }
  std::string done() { return out + "}}"; }
};

// Sends `snapshot()` at once and at every tick of a 100 ms period until cancelled.
template <class Snapshot>
ProgressReporter start_reporter(const char* event, rt::SleepClock& clock, Snapshot snapshot) {
  // The clock is captured by reference and the event name as a bare pointer, so both must outlive
  // the task; the snapshot is owned by it.
  auto body = [event, &clock, snapshot = std::move(snapshot)](const rt::CancellationToken& token) {
    const rt::Clock::time_point start = clock.now();
    for (std::uint64_t tick = 1; !token.is_cancelled(); ++tick) {
      emit_context_event(event, snapshot());
      // Ticks are counted from the start, so the time spent emitting does not add up as drift. If
      // the first event ends at 30 ms, the sleep is 70 ms; if it ends at 250 ms, ticks 1 and 2 are
      // already past and the loop sends without sleeping until it can wait for 300 ms.
      const rt::Clock::time_point next = start + tick * kPeriod;
      const rt::Clock::time_point now = clock.now();
      // A sleep that returns false ends the task at once, with no closing event, so the last event
      // sent may lag behind the final counters.
      if (next > now && !clock.sleep_for(next - now, token)) return;
    }
  };
  return ProgressReporter(base::main_runtime_handle().spawn_blocking(std::move(body)));
}

}  // namespace

// Each counter is loaded on its own, so one snapshot can mix values from slightly different
// moments while the clone runs.
CloneCountData clone_progress_snapshot(const CloneCounters& c) {
  CloneCountData d;
  d.file_complete = c.file_complete.load();
  d.file_retain = c.file_retain.load();
  d.file_replace = c.file_replace.load();
  d.file_count = c.file_count.load();
  d.file_inflight = c.file_inflight.load();
  // This figure is asked of the storage layer, not of the clone's counters, and the query names no
  // particular clone.
  d.fragment_inflight = storage::remote_fetches_in_progress();
  d.bytes_transferred = c.bytes_transferred.load();
  d.bytes_total = c.bytes_total.load();
  d.discovery_complete = c.discovery_complete.load();
  return d;
}

CommitCountData commit_progress_snapshot(std::shared_ptr<const CommitCounters> counters) {
  const CommitCounters& c = *counters;
  CommitCountData d;
  d.directory_count = c.directory_count.load();
  d.directory_total = c.directory_total.load();
  d.file_count = c.file_count.load();
  d.file_total = c.file_total.load();
  d.directory_delete_count = c.directory_delete_count.load();
  d.file_modify_count = c.file_modify_count.load();
  d.file_delete_count = c.file_delete_count.load();
  d.bytes_transferred = c.bytes_transferred.load();
  d.bytes_total = c.bytes_total.load();
  d.discovery_complete = c.discovery_complete.load();
  return d;
}

std::string clone_progress_payload(const CloneCountData& d) {
  Fields f;
  f.add("fileComplete", d.file_complete);
  f.add("fileRetain", d.file_retain);
  f.add("fileReplace", d.file_replace);
  f.add("fileCount", d.file_count);
  f.add("fileInflight", d.file_inflight);
  f.add("fragmentInflight", d.fragment_inflight);
  f.add("bytesTransferred", d.bytes_transferred);
  f.add("bytesTotal", d.bytes_total);
  f.add("discoveryComplete", d.discovery_complete);
  return f.done();
}

std::string commit_progress_payload(const CommitCountData& d) {
  // An installed writer has precedence; if there is none, or it yields no text, the payload is
  // built by hand below.
  if (const auto writer = event_record_writers().commit_progress) {
    base::VornRevisionCommitProgressEventData r;
    // Filled by position: the order here must follow the field order of the record's count.
    r.count = {d.directory_count,   d.directory_total,        d.file_count,
               d.file_total,        d.directory_delete_count, d.file_modify_count,
               d.file_delete_count, d.bytes_transferred,      d.bytes_total,
               d.discovery_complete};
    if (auto text = writer(r)) return std::move(*text);
  }
  Fields f;
  f.add("directoryCount", d.directory_count);
  f.add("directoryTotal", d.directory_total);
  f.add("fileCount", d.file_count);
  f.add("fileTotal", d.file_total);
  f.add("directoryDeleteCount", d.directory_delete_count);
  f.add("fileModifyCount", d.file_modify_count);
  f.add("fileDeleteCount", d.file_delete_count);
  f.add("bytesTransferred", d.bytes_transferred);
  f.add("bytesTotal", d.bytes_total);
  f.add("discoveryComplete", d.discovery_complete);
  return f.done();
}

ProgressReporter& ProgressReporter::operator=(ProgressReporter&& other) noexcept {
  // Without this check a self-assignment would cancel the reporter's own running task.
  if (this != &other) {
    // The current task is ended and joined before its handle is overwritten, so its events do not
    // overlap with those of the new owner's later work.
    stop();
    task_ = std::move(other.task_);
  }
  return *this;
}

ProgressReporter::~ProgressReporter() { stop(); }

// Cancel has to come before the join, since the reporting loop runs until its token is cancelled.
// The join then waits for an event being built or sent to finish. A reporter without a task
// returns at once.
void ProgressReporter::stop() {
  if (!task_.valid()) return;
  task_.cancel();
  (void)task_.join();
}

ProgressReporter start_clone_progress_reporter(std::shared_ptr<const CloneCounters> counters,
                                               rt::SleepClock& clock) {
  // The lambda's copy of the shared pointer keeps the counters alive for as long as the task may
  // read them.
  return start_reporter("repositoryCloneProgress", clock, [counters] {
    return clone_progress_payload(clone_progress_snapshot(*counters));
  });
}

ProgressReporter start_commit_progress_reporter(std::shared_ptr<const CommitCounters> counters,
                                                rt::SleepClock& clock) {
  return start_reporter("revisionCommitProgress", clock, [counters] {
    return commit_progress_payload(commit_progress_snapshot(counters));
  });
}

// The payload function runs on a pool thread, once per event, so whatever it reads must be fit for
// use from there until the reporter has stopped.
ProgressReporter start_progress_reporter(const char* event, std::function<std::string()> payload,
                                         rt::SleepClock& clock) {
  return start_reporter(event, clock, std::move(payload));
}

ProgressReporter start_push_fragment_progress_reporter(
    std::shared_ptr<const PushProgressCounters> progress, rt::SleepClock& clock) {
  // This payload is flat, unlike the clone and commit ones: "count" is the total number here, not
  // a nested object.
  return start_reporter("branchPushFragmentProgress", clock, [progress = std::move(progress)] {
    return "{\"complete\":" + std::to_string(progress->completed.load()) +
           ",\"count\":" + std::to_string(progress->total.load()) +
           ",\"bytesTransferred\":" + std::to_string(progress->bytes_transferred.load()) +
           ",\"bytesTotal\":" + std::to_string(progress->bytes_total.load()) + "}";
  });
}

}  // namespace vorn::revision
