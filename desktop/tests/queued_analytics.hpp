#pragma once

#include <memory>
#include <string>

#include <facilities/runtime/cancellation_token.hpp>
#include <qm2-telemetry/telemetry.hpp>

namespace desktop::test {

// An analytics client whose flush task has ended and whose host never answers: what it is
// given stays queued, where telemetry_queued() counts it.
inline std::shared_ptr<qm2::telemetry::Telemetry> make_queued_analytics() {
  qm2::telemetry::TelemetryConfig c;
  c.api_key = "phc_" + std::string(44, 'k');
  c.host = "http://127.0.0.1:9";
  c.app_version = "1.0.0";
  c.os = "linux";
  c.distinct_id = "anon";
  c.flush_interval_ms = 3'600'000;
  facilities::runtime::CancellationToken stopped;
  stopped.cancel();
  return std::make_shared<qm2::telemetry::Telemetry>(
      qm2::telemetry::telemetry_new(c, qm2::telemetry::TelemetryOptions{nullptr, stopped}));
}

}  // namespace desktop::test
