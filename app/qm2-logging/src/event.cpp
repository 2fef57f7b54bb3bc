/*
 * Carries an event from emit() through the installed pipeline to its sinks. The pipeline turns the
 * field values into text and redacts them once, then calls each accepting sink in turn on the
 * emitting thread. Installation happens once under a mutex, while emitters read an atomic pointer
 * and take no lock.
 */
#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

#include "qm2-logging/event.hpp"
#include "qm2-logging/pipeline.hpp"
#include "qm2-logging/scrub.hpp"

namespace qm2::logging {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "info";
}

namespace {
std::string double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest double has 309 digits and tiny ones need over 320
  // characters, which 400 bytes hold.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string FieldValue::to_text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return double_text(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const DebugText& d) const { return d.text; }
  };
  return std::visit(Visitor{}, v_);
}

// The first matching prefix settles it, so longer prefixes must come first: with "app" at Info
// before "app-x" at Debug, a Debug event of "app-x" is refused. An empty prefix matches every
// target, and an empty list refuses everything.
bool TargetFilter::accepts(std::string_view target, Level level) const {
  for (const Entry& e : entries) {
    if (target.starts_with(e.prefix)) return level >= e.min_level;
  }
  return false;
}

std::string Event::redacted_text(std::size_t i) const {
  if (i < redacted.size()) return redacted[i];
  return scrub(fields[i].value.to_text());
}

// Takes no lock, so stages must be added before other threads dispatch; sinks are later called in
// the order added.
void Pipeline::add(TargetFilter filter, std::shared_ptr<EventSink> sink) {
  stages_.push_back(Stage{std::move(filter), std::move(sink)});
}

bool Pipeline::enabled(std::string_view target, Level level) const {
  for (const Stage& s : stages_) {
    if (s.filter.accepts(target, level)) return true;
  }
  return false;
}

void Pipeline::dispatch(std::string_view target, Level level, std::span<const Field> fields) const {
  // Leaves before the costly formatting and redaction when no sink would take the event.
  if (!enabled(target, level)) return;
  // Redact once for every output: the bus and the files see the same texts.
  std::vector<std::string> redacted;
  redacted.reserve(fields.size());
  for (const Field& f : fields) {
    const auto& v = f.value.storage();
    // Numbers and booleans skip the pattern search; just the two text forms go through scrub().
    const bool text =
        std::holds_alternative<std::string>(v) || std::holds_alternative<DebugText>(v);
    redacted.push_back(text ? scrub(f.value.to_text()) : f.value.to_text());
  }
  // The event borrows the target, the fields and the redacted texts. They last until dispatch
  // returns, so a sink that keeps anything must copy it.
  Event ev{target, level, fields, std::chrono::system_clock::now(), redacted};
  for (const Stage& s : stages_) {
    if (s.filter.accepts(target, level)) s.sink->on_event(ev);
  }
}

namespace {
// Written once under the mutex, then only read; the shared_ptr keeps it alive for good.
std::mutex g_install_mutex;
std::shared_ptr<const Pipeline> g_pipeline_owner;
std::atomic<const Pipeline*> g_pipeline{nullptr};
}  // namespace

bool install_pipeline(std::shared_ptr<const Pipeline> pipeline) {
  std::lock_guard lock(g_install_mutex);
  if (g_pipeline_owner) return false;
  g_pipeline_owner = std::move(pipeline);
  // The release store pairs with the acquire load in emit(): a thread that sees the pointer also
  // sees the finished stages.
  g_pipeline.store(g_pipeline_owner.get(), std::memory_order_release);
  return true;
}

void emit(std::string_view target, Level level, std::span<const Field> fields) {
  if (const Pipeline* p = g_pipeline.load(std::memory_order_acquire))
    p->dispatch(target, level, fields);
}

void log_text(Level level, std::string_view target, std::string_view message) {
  const Field f{"message", FieldValue(message)};
  emit(target, level, std::span<const Field>(&f, 1));
}

}  // namespace qm2::logging
