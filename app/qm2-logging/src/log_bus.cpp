/*
 * Keeps recent events in a ring and feeds them to live subscribers. capture() turns an event into
 * a record, then numbers, stores and sends it under one mutex, which the snapshot, clear and
 * subscribe calls share. The JSON functions render a record for listings or for the stream.
 */
#include "qm2-logging/log_bus.hpp"

#include <chrono>

#include "qm2-logging/scrub.hpp"

namespace qm2::logging {

namespace rt = facilities::runtime;

namespace {
rt::BroadcastSender<LogRecord> make_sender() {
  auto [tx, rx] = rt::broadcast_channel<LogRecord>(LogBus::kBroadcastCapacity);
  return tx;  // the first receiver goes with rx: until somebody subscribes nobody listens
}
}  // namespace

LogBus::LogBus() : sender_(make_sender()) {}

LogBus& LogBus::instance() {
  static LogBus* bus = new LogBus();  // never destroyed: capture may run during exit
  return *bus;
}

void LogBus::capture(const Event& event) {
  LogRecord rec;
  for (std::size_t i = 0; i < event.fields.size(); ++i) {
    const Field& f = event.fields[i];
    std::string text = event.redacted_text(i);
    if (f.name == "message") {
      rec.message = std::move(text);
    } else {
      // Of several fields with the same name the last one wins, as it does for "message".
      rec.fields.insert_or_assign(f.name, std::move(text));
    }
  }
  rec.ts_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(event.time.time_since_epoch()).count();
  rec.target = std::string(event.target);
  rec.level = event.level;

  // The record is built before locking to keep the lock short. Numbering, storing and sending
  // share one lock, so ring and feed both follow id order.
  std::lock_guard lock(mutex_);
  rec.id = next_id_++;
  // Evicts before adding, so the ring never exceeds its capacity: with ids 1 to 5000 held, record
  // 5001 pushes out id 1.
  if (ring_.size() >= kRingCapacity) ring_.pop_front();
  // Without receivers the record is moved and no copy is made. subscribe() takes the same mutex,
  // so no receiver can join between this check and the send.
  if (sender_.receiver_count() > 0) {
    ring_.push_back(rec);
    sender_.send(ring_.back());
  } else {
    ring_.push_back(std::move(rec));
  }
}

std::vector<LogRecord> LogBus::snapshot() const {
  std::lock_guard lock(mutex_);
  return std::vector<LogRecord>(ring_.begin(), ring_.end());
}

void LogBus::clear() {
  std::lock_guard lock(mutex_);
  // next_id_ is left alone, so ids stay unique across a clear.
  ring_.clear();
}

rt::BroadcastReceiver<LogRecord> LogBus::subscribe() const {
  std::lock_guard lock(mutex_);
  return sender_.subscribe();
}

namespace {
// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output.
void put_members(nlohmann::ordered_json& j, const LogRecord& r) {
  j["id"] = r.id;
  j["ts_ms"] = r.ts_ms;
  j["level"] = std::string(level_name(r.level));
  j["target"] = r.target;
  j["message"] = r.message;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  for (const auto& [k, v] : r.fields) fields[k] = v;
  j["fields"] = std::move(fields);
}
}  // namespace

nlohmann::ordered_json log_record_json(const LogRecord& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put_members(j, record);
  return j;
}

nlohmann::ordered_json log_record_stream_json(const LogRecord& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Set before the shared members so that "kind" comes first in the output.
  j["kind"] = "record";
  put_members(j, record);
  return j;
}

nlohmann::ordered_json log_lagged_stream_json() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = "lagged";
  return j;
}

}  // namespace qm2::logging
