#pragma once

// The usage-analytics client: events are queued in memory (at most 1,000) and sent as one
// batch request at a fixed rate and once more at exit. Nothing here fails or slows a caller;
// what cannot be queued or sent is dropped and at most logged as a warning (target "app").

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/clock.hpp"
#include "facilities/text/uuid.hpp"

namespace qm2::telemetry {

struct TelemetryConfig {
  std::optional<std::string> api_key;  // absent or empty: no client
  std::string host;                    // base URL of the ingestion endpoint
  std::string app_version;
  std::string channel = "stable";
  std::string os;
  std::string distinct_id;
  std::uint64_t flush_interval_ms = 10'000;
  bool enabled = true;
};

struct TelemetryEvent {
  std::string name;
  std::string distinct_id;
  facilities::text::Uuid uuid;  // version 7
  nlohmann::json properties = nlohmann::json::object();
};

struct TelemetrySendError {
  enum class Kind { Connection, Serialization, BadRequest, RateLimited, Server };
  Kind kind;
  std::string text;  // "Connection Error: ...", "Bad Request: ...", "Rate limited", ...
};

namespace detail {
struct TelemetryState;
}

// A handle on the client, or empty when analytics could not be set up: every operation on an
// empty handle does nothing. Copies share one client. Thread-safe.
class Telemetry {
 public:
  Telemetry() = default;
  bool empty() const { return state_ == nullptr; }
  const std::shared_ptr<detail::TelemetryState>& state() const { return state_; }
  explicit Telemetry(std::shared_ptr<detail::TelemetryState> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<detail::TelemetryState> state_;
};

// Test seams of the client: the clock of the flush task and the exit deadline, and a token
// that ends the flush task (nothing ends it in the application).
struct TelemetryOptions {
  facilities::runtime::SleepClock* clock = nullptr;  // system clock when null
  facilities::runtime::CancellationToken stop;
};

// Builds the client and starts its flush task (first flush at once, then every interval;
// 0 counts as 1 ms). An absent or empty key gives an empty handle silently; a host the HTTP
// client refuses logs "telemetry disabled: bad client options" and gives an empty handle.
Telemetry telemetry_new(const TelemetryConfig& config, TelemetryOptions options = {});

void telemetry_track(const Telemetry& t, std::string_view name, const nlohmann::json& properties);
void telemetry_identify(const Telemetry& t, const std::string& account_id,
                        const std::optional<std::string>& email,
                        const std::optional<std::string>& name);
void telemetry_alias(const Telemetry& t, const std::string& previous_id,
                     const std::string& account_id);
void telemetry_set_enabled(const Telemetry& t, bool enabled);
bool telemetry_enabled(const Telemetry& t);
void telemetry_set_distinct_id(const Telemetry& t, std::string id);

// Takes the whole queue and sends it in one request when it is not empty and analytics is
// on; a failure logs "telemetry flush failed" with `error`. Events are never put back.
void telemetry_flush(const Telemetry& t);
// One request for `events`.
std::expected<void, TelemetrySendError> telemetry_send_batch(const Telemetry& t,
                                                             std::vector<TelemetryEvent> events);
// The exit flush, bounded by 2 seconds of the options' clock; on time-out logs
// "telemetry shutdown flush timed out, dropping buffered events" and returns.
void telemetry_shutdown(const Telemetry& t);

// Events queued now (tests).
std::size_t telemetry_queued(const Telemetry& t);
// Copies of the events queued now, oldest first (tests).
std::vector<TelemetryEvent> telemetry_queued_events(const Telemetry& t);

// "conflict", "auth", "network" or "other" for an error message.
std::string_view telemetry_error_category(std::string_view message);
// "<1s", "1-5s", "5-30s", "30s+".
std::string_view duration_bucket(std::chrono::milliseconds d);
// "0", "1-10", "11-100", "101-1000", "1000+".
std::string_view file_count_bucket(std::uint64_t files);

// Start-up: reads "application.ini" in `data_dir`, makes the install id when missing, notes a
// version change, writes the settings back and builds the client; tracks "app_updated" when
// the version changed and the save succeeded. Returns the handle and the install id.
struct AnalyticsBuildConfig {
  std::string api_key;
  std::string host;
};
// The key and host the build was configured with (both empty by default).
AnalyticsBuildConfig analytics_build_config();
std::pair<Telemetry, std::string> init_telemetry(const std::filesystem::path& data_dir,
                                                 std::string_view app_version, std::string_view os,
                                                 const AnalyticsBuildConfig& build,
                                                 TelemetryOptions options = {});

}  // namespace qm2::telemetry
