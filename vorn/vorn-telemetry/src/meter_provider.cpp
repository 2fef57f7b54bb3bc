#include "vorn-telemetry/meter_provider.hpp"

namespace vorn::telemetry {

namespace detail {

struct ProviderState {
  std::atomic<std::uint64_t> instruments{0};
};

struct InstrumentState {
  std::string name;
  std::string unit;
  std::string description;
  std::vector<double> boundaries;
  std::atomic<std::uint64_t> measurements{0};
};

}  // namespace detail

namespace {

std::shared_ptr<detail::InstrumentState> make_state(detail::ProviderState& provider,
                                                    std::string name, std::string unit,
                                                    std::vector<double> boundaries = {}) {
  auto s = std::make_shared<detail::InstrumentState>();
  s->name = std::move(name);
  s->unit = std::move(unit);
  s->boundaries = std::move(boundaries);
  provider.instruments.fetch_add(1, std::memory_order_relaxed);
  return s;
}

}  // namespace

const std::string& Instrument::name() const { return state_->name; }
const std::string& Instrument::unit() const { return state_->unit; }
const std::string& Instrument::description() const { return state_->description; }
std::uint64_t Instrument::measurements() const {
  return state_->measurements.load(std::memory_order_relaxed);
}
namespace {
// The recorder while one lives; its pointer changes under the mutex, so a measurement never
// reaches a recorder that is going away.
std::atomic<bool> g_recording{false};
std::mutex g_recorder_mu;
MeasurementRecorder* g_recorder = nullptr;
}  // namespace

void Instrument::accept(double value, const Attributes& attributes) const {
  state_->measurements.fetch_add(1, std::memory_order_relaxed);
  if (!g_recording.load(std::memory_order_acquire)) return;
  std::lock_guard l(g_recorder_mu);
  if (g_recorder) g_recorder->keep(state_.get(), state_->name, value, attributes);
}

void U64Counter::add(std::uint64_t value, const Attributes& attributes) const {
  accept(static_cast<double>(value), attributes);
}
void U64Gauge::record(std::uint64_t value, const Attributes& attributes) const {
  accept(static_cast<double>(value), attributes);
}
void F64Histogram::record(double value, const Attributes& attributes) const {
  accept(value, attributes);
}

MeasurementRecorder::MeasurementRecorder() {
  std::lock_guard l(g_recorder_mu);
  g_recorder = this;
  g_recording.store(true, std::memory_order_release);
}

MeasurementRecorder::~MeasurementRecorder() {
  std::lock_guard l(g_recorder_mu);
  if (g_recorder == this) {
    g_recorder = nullptr;
    g_recording.store(false, std::memory_order_release);
  }
}

void MeasurementRecorder::keep(const void* source, const std::string& name, double value,
                               const Attributes& attributes) {
  std::lock_guard l(mu_);
  kept_.push_back({source, {name, value, attributes}});
}

std::vector<MeasurementRecorder::Measurement> MeasurementRecorder::of(
    const Instrument& instrument) const {
  std::vector<Measurement> out;
  std::lock_guard l(mu_);
  for (const Kept& k : kept_) {
    if (k.source == instrument.state_.get()) out.push_back(k.m);
  }
  return out;
}
const std::vector<double>& F64Histogram::boundaries() const { return state_->boundaries; }

U64Counter Meter::u64_counter(std::string name, std::string unit) const {
  return U64Counter(make_state(*provider_, std::move(name), std::move(unit)));
}
U64Gauge Meter::u64_gauge(std::string name, std::string unit) const {
  return U64Gauge(make_state(*provider_, std::move(name), std::move(unit)));
}
F64Histogram Meter::f64_histogram(std::string name, std::string unit,
                                  std::vector<double> boundaries) const {
  return F64Histogram(
      make_state(*provider_, std::move(name), std::move(unit), std::move(boundaries)));
}

MeterProvider::MeterProvider() : state_(std::make_shared<detail::ProviderState>()) {}

std::shared_ptr<MeterProvider> MeterProvider::create_without_readers() {
  return std::shared_ptr<MeterProvider>(new MeterProvider());
}

Meter MeterProvider::meter(std::string_view scope) const {
  return Meter(state_, std::string(scope));
}

std::uint64_t MeterProvider::instruments_created() const {
  return state_->instruments.load(std::memory_order_relaxed);
}

}  // namespace vorn::telemetry
