#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::telemetry {

// One attribute of a measurement.
using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;
struct KeyValue {
  std::string key;
  AttributeValue value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};
using Attributes = std::vector<KeyValue>;

class MeasurementRecorder;

namespace detail {
struct ProviderState;
struct InstrumentState;
}  // namespace detail

// The instruments. Copies share one instrument. Recording is safe from any thread; with no
// reader attached to the provider a measurement is accepted and goes nowhere.
class Instrument {
 public:
  const std::string& name() const;
  const std::string& unit() const;
  const std::string& description() const;
  // Measurements accepted so far (all instruments count, whether or not anything reads them).
  std::uint64_t measurements() const;

 protected:
  friend class MeasurementRecorder;
  explicit Instrument(std::shared_ptr<detail::InstrumentState> state) : state_(std::move(state)) {}
  void accept(double value, const Attributes& attributes) const;
  std::shared_ptr<detail::InstrumentState> state_;
};

class U64Counter : public Instrument {
 public:
  void add(std::uint64_t value, const Attributes& attributes = {}) const;

 private:
  friend class Meter;
  using Instrument::Instrument;
};

class U64Gauge : public Instrument {
 public:
  void record(std::uint64_t value, const Attributes& attributes = {}) const;

 private:
  friend class Meter;
  using Instrument::Instrument;
};

class F64Histogram : public Instrument {
 public:
  void record(double value, const Attributes& attributes = {}) const;
  const std::vector<double>& boundaries() const;

 private:
  friend class Meter;
  using Instrument::Instrument;
};

// Keeps every measurement made while it lives, with its value and attributes, so tests can
// check what an operation recorded (instruments themselves keep only their count). At most
// one lives at a time. Thread-safe; measurements made on other threads are kept as well.
class MeasurementRecorder {
 public:
  struct Measurement {
    std::string instrument;  // the instrument's full name
    double value = 0;        // counters and gauges as their u64 value
    Attributes attributes;
  };

  MeasurementRecorder();
  ~MeasurementRecorder();
  MeasurementRecorder(const MeasurementRecorder&) = delete;
  MeasurementRecorder& operator=(const MeasurementRecorder&) = delete;

  // The measurements of `instrument` (this very instrument, not others of its name), in the
  // order made.
  std::vector<Measurement> of(const Instrument& instrument) const;

 private:
  friend class Instrument;
  struct Kept {
    const void* source;
    Measurement m;
  };
  void keep(const void* source, const std::string& name, double value,
            const Attributes& attributes);
  mutable std::mutex mu_;
  std::vector<Kept> kept_;
};

// Creates instruments under one instrumentation scope. Copyable; keeps its provider alive.
class Meter {
 public:
  const std::string& scope_name() const { return scope_; }

  U64Counter u64_counter(std::string name, std::string unit = {}) const;
  U64Gauge u64_gauge(std::string name, std::string unit = {}) const;
  F64Histogram f64_histogram(std::string name, std::string unit,
                             std::vector<double> boundaries) const;

 private:
  friend class MeterProvider;
  Meter(std::shared_ptr<detail::ProviderState> provider, std::string scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}
  std::shared_ptr<detail::ProviderState> provider_;
  std::string scope_;
};

// A meter provider with no readers and no views. Thread-safe.
class MeterProvider {
 public:
  static std::shared_ptr<MeterProvider> create_without_readers();

  // The meter of `scope` (no version, no schema address).
  Meter meter(std::string_view scope) const;
  // Instruments created through this provider's meters, ever.
  std::uint64_t instruments_created() const;

 private:
  MeterProvider();
  std::shared_ptr<detail::ProviderState> state_;
};

}  // namespace vorn::telemetry
