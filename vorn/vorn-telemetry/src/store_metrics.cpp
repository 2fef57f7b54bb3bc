#include "vorn-telemetry/store_metrics.hpp"

#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace vorn::telemetry {
namespace {

struct Holder {
  std::shared_mutex mutex;
  std::shared_ptr<MeterProvider> provider = MeterProvider::create_without_readers();
};

Holder& holder() {
  static Holder* h = new Holder;  // lives for the whole process, exit included
  return *h;
}

std::string full_name(std::string_view short_name) {
  std::string name(kStoreScope);
  name += '.';
  name += short_name;
  return name;
}

}  // namespace

std::shared_ptr<MeterProvider> global_meter_provider() {
  Holder& h = holder();
  std::shared_lock lock(h.mutex);
  return h.provider;
}

Meter store_meter() { return global_meter_provider()->meter(kStoreScope); }

StoreMetrics new_store_metrics() {
  const Meter meter = store_meter();
  return StoreMetrics{
      meter.f64_histogram(
          full_name("operation_duration"), "milliseconds",
          std::vector<double>(std::begin(kDurationBoundaries), std::end(kDurationBoundaries))),
      meter.u64_gauge(full_name("compaction_target_size")),
      meter.u64_gauge(full_name("compaction_total_size")),
      meter.u64_gauge(full_name("compaction_group_target_size")),
      meter.u64_counter(full_name("compaction_group_evicted_count")),
      meter.u64_gauge(full_name("compaction_group_evicted_size")),
      meter.u64_gauge(full_name("compaction_group_final_total_size")),
      meter.u64_gauge(full_name("compaction_final_size")),
  };
}

Attributes duration_attributes(std::string_view context) {
  static const KeyValue kStore{"store", std::string("local")};
  return Attributes{kStore, KeyValue{"context", std::string(context)}};
}

}  // namespace vorn::telemetry
