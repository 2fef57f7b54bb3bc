#pragma once

#include <memory>
#include <string_view>

#include <vorn-telemetry/meter_provider.hpp>

namespace vorn::telemetry {

// The instrumentation scope of the local immutable store.
inline constexpr std::string_view kStoreScope = "hvc.store.immutable.local";

// The process-wide provider, created on first use with no readers and no views and never
// replaced. Thread-safe.
std::shared_ptr<MeterProvider> global_meter_provider();

// The meter of kStoreScope from the process-wide provider. Thread-safe.
Meter store_meter();

// The local immutable store's instruments; each full name is kStoreScope + "." + the short
// name, none has a description. A store builds one set each time it is opened.
struct StoreMetrics {
  F64Histogram operation_duration;  // "milliseconds", boundaries kDurationBoundaries
  U64Gauge compaction_target_size;
  U64Gauge compaction_total_size;
  U64Gauge compaction_group_target_size;
  U64Counter compaction_group_evicted_count;   // attribute "group"
  U64Gauge compaction_group_evicted_size;      // attribute "group"
  U64Gauge compaction_group_final_total_size;  // attribute "group"
  U64Gauge compaction_final_size;
};

// The "operation_duration" bucket boundaries, in milliseconds.
inline constexpr double kDurationBoundaries[] = {
    10, 30, 50, 100, 200, 300, 400, 500, 1200, 2000, 5000, 10000, 15000, 20000, 30000, 60000};

// Builds a StoreMetrics from store_meter(). Cannot fail. Thread-safe.
StoreMetrics new_store_metrics();

// "store" = "local" (built once per process) followed by "context" = `context`; the caller
// appends "success".
Attributes duration_attributes(std::string_view context);

}  // namespace vorn::telemetry
