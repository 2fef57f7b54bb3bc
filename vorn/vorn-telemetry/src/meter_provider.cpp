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
void Instrument::accept(const Attributes&) const {
  state_->measurements.fetch_add(1, std::memory_order_relaxed);
}

void U64Counter::add(std::uint64_t, const Attributes& attributes) const { accept(attributes); }
void U64Gauge::record(std::uint64_t, const Attributes& attributes) const { accept(attributes); }
void F64Histogram::record(double, const Attributes& attributes) const { accept(attributes); }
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
