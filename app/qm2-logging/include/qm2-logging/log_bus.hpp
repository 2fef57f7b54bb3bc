#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "facilities/runtime/broadcast.hpp"
#include "qm2-logging/event.hpp"

namespace qm2::logging {

// One captured event. Every text in it has passed scrub().
struct LogRecord {
  std::string target;
  std::string message;  // the "message" field, empty when the event had none
  std::uint64_t id = 0;
  std::int64_t ts_ms = 0;                     // capture time, ms since the Unix epoch (UTC)
  std::map<std::string, std::string> fields;  // every other field, by name in byte order
  Level level = Level::Info;
};

// {"id","ts_ms","level","target","message","fields"} in this order.
nlohmann::ordered_json log_record_json(const LogRecord& record);
// The live-stream form: {"kind":"record", then the members above}.
nlohmann::ordered_json log_record_stream_json(const LogRecord& record);
// What the live stream sends when its receiver missed records: {"kind":"lagged"}.
nlohmann::ordered_json log_lagged_stream_json();

// The most recent records of the process in memory (5000) plus a live feed (1024 deep).
// Thread-safe.
class LogBus {
 public:
  static constexpr std::size_t kRingCapacity = 5000;
  static constexpr std::size_t kBroadcastCapacity = 1024;

  LogBus();
  LogBus(const LogBus&) = delete;
  LogBus& operator=(const LogBus&) = delete;

  // The process-wide bus, created on first call and never torn down.
  static LogBus& instance();

  // Builds a record from the event (values as text, redacted), numbers it and stores it,
  // evicting the oldest beyond 5000, and offers a copy to the subscribers. Never fails.
  void capture(const Event& event);

  // Copies of every record held, oldest first.
  std::vector<LogRecord> snapshot() const;
  // Drops every record; ids continue where they were.
  void clear();
  // A receiver of every record published after this call, in id order. A receiver more than
  // 1024 behind gets a Lagged error with the count skipped, then the oldest still held.
  facilities::runtime::BroadcastReceiver<LogRecord> subscribe() const;

 private:
  mutable std::mutex mutex_;
  std::deque<LogRecord> ring_;
  std::uint64_t next_id_ = 1;
  facilities::runtime::BroadcastSender<LogRecord> sender_;
};

// The capture output of the pipeline: hands each accepted event to a bus.
class LogBusLayer final : public EventSink {
 public:
  explicit LogBusLayer(LogBus& bus = LogBus::instance()) : bus_(bus) {}
  void on_event(const Event& event) override { bus_.capture(event); }

 private:
  LogBus& bus_;
};

}  // namespace qm2::logging
