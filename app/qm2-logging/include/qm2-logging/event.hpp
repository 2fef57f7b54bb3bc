#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qm2::logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "trace", "debug", "info", "warn" or "error".
std::string_view level_name(Level level);

// A value that only has a debug or display form (128-bit integers, byte strings, error
// values): written as text everywhere, also in the log files.
struct DebugText {
  std::string text;
};

// One named field value of an event. Texts are copied, so an event may outlive its inputs.
class FieldValue {
 public:
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, DebugText>;

  FieldValue(std::string_view s) : v_(std::string(s)) {}
  FieldValue(const std::string& s) : v_(s) {}
  FieldValue(std::string&& s) : v_(std::move(s)) {}
  FieldValue(const char* s) : v_(std::string(s)) {}
  FieldValue(bool b) : v_(b) {}
  FieldValue(double d) : v_(d) {}
  FieldValue(float d) : v_(static_cast<double>(d)) {}
  FieldValue(DebugText d) : v_(std::move(d)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>) FieldValue(I i)
      : v_(static_cast<std::int64_t>(i)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
      FieldValue(I i)
      : v_(static_cast<std::uint64_t>(i)) {}

  const Storage& storage() const { return v_; }

  // The value as text: texts as they are, integers in decimal, floats in their shortest
  // round-trip decimal form without exponent ("inf", "-inf", "NaN"), "true"/"false".
  std::string to_text() const;

 private:
  Storage v_;
};

struct Field {
  std::string name;
  FieldValue value;
};

// One structured event as the outputs see it: target, level, the fields in declared order
// (the message is the field named "message") and the capture time.
struct Event {
  std::string_view target;
  Level level;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
  // The fields' texts after redaction, one per field, when the pipeline computed them once
  // for all its outputs; empty when an output must redact for itself.
  std::span<const std::string> redacted = {};

  // The redacted text of field `i`.
  std::string redacted_text(std::size_t i) const;
};

// Hands an event to the installed pipeline (see init_logging). Before a pipeline is installed
// events are dropped. Never fails and never blocks on I/O. Thread-safe.
void emit(std::string_view target, Level level, std::span<const Field> fields);
inline void emit(std::string_view target, Level level, std::initializer_list<Field> fields) {
  emit(target, level, std::span<const Field>(fields.begin(), fields.size()));
}

// The plain interface for code that logs a level and a text only: an event with the single
// field "message" under `target`, through the same filters as every other event.
void log_text(Level level, std::string_view target, std::string_view message);

// One output of the pipeline: a level filter by target prefix and an event hook.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void on_event(const Event& event) = 0;
};

// Target filter: an event passes when its target begins with one of the prefixes and its
// level is at least that prefix's level (the first matching prefix decides).
struct TargetFilter {
  struct Entry {
    std::string prefix;
    Level min_level;
  };
  std::vector<Entry> entries;
  bool accepts(std::string_view target, Level level) const;
};

}  // namespace qm2::logging
