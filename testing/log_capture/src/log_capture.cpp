/*
 * Keeps log events in memory for tests. The installed pipeline hands events to one process-wide
 * sink, which copies them into a list under a mutex, and take_captured_events moves that list out
 * and leaves it empty. The pipeline must be installed first, or the sink receives nothing from it.
 */
#include "testing/log_capture.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "qm2-logging/pipeline.hpp"

namespace testing_support {

namespace {
class CaptureSink final : public qm2::logging::EventSink {
 public:
  void on_event(const qm2::logging::Event& ev) override {
    CapturedEvent c{std::string(ev.target), ev.level, {}};
    for (const auto& f : ev.fields) c.fields.emplace_back(f.name, f.value);
    std::lock_guard lock(mu);
    events.push_back(std::move(c));
  }
  std::mutex mu;
  std::vector<CapturedEvent> events;
};

CaptureSink& sink() {
  // The heap-held pointer is never deleted, so the sink outlives static destruction and events
  // logged during exit still have a target.
  static auto* s = new std::shared_ptr<CaptureSink>(std::make_shared<CaptureSink>());
  return **s;
}
}  // namespace

std::vector<std::string> CapturedEvent::names() const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields) out.push_back(n);
  return out;
}

const qm2::logging::FieldValue* CapturedEvent::find(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::string CapturedEvent::text(std::string_view name) const {
  const auto* v = find(name);
  return v ? v->to_text() : "<absent>";
}

void install_log_capture() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto pipeline = std::make_shared<qm2::logging::Pipeline>();
    using qm2::logging::Level;
    // The shared_ptr shares an empty owner and only points at the sink, so destroying the pipeline
    // does not delete it.
    pipeline->add(qm2::logging::TargetFilter{{{"", Level::Trace}}},
                  std::shared_ptr<qm2::logging::EventSink>(std::shared_ptr<void>(), &sink()));
    qm2::logging::install_pipeline(pipeline);
  });
}

std::vector<CapturedEvent> take_captured_events() {
  std::lock_guard lock(sink().mu);
  return std::exchange(sink().events, {});
}

}  // namespace testing_support
