/*
 * Collects usage events in a bounded in-memory queue and posts them in batches from a background
 * task. Building the client checks the host, fills the shared state and starts that task, which
 * holds its own handle and flushes at a steady rate until its token is cancelled. Tracking stamps
 * an event with the current id and queues it; a flush swaps the queue out and sends it without
 * holding a lock. Start-up ties this to the settings file, which supplies the install id, the
 * on/off choice and the last version run. Failures end as a warning or an error value, and events
 * once taken from the queue are not put back.
 */
#include "qm2-telemetry/telemetry.hpp"

#include <httplib.h>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-logging/event.hpp"
#include "qm2-settings/settings.hpp"

namespace qm2::telemetry {

namespace rt = facilities::runtime;
namespace text = facilities::text;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace detail {
// Shared by the copies of a handle and by the detached flush tasks. The key, host, common
// properties and clock are filled in before the first task starts and then read without a lock, so
// they must not change later. The id and the queue each have their own mutex, and no function here
// holds both at once.
struct TelemetryState {
  std::string api_key;
  std::string host;  // trailing '/' removed
  // Merged into tracked events only; identify and alias events go without it.
  ordered_json common = ordered_json::object();
  std::atomic<bool> enabled{true};
  std::shared_mutex id_mutex;
  std::string distinct_id;
  std::mutex queue_mutex;
  std::vector<TelemetryEvent> queue;
  // Not owned, and used unchecked by the flush task and the shutdown, so it has to be set and must
  // outlive both.
  rt::SleepClock* clock = nullptr;
};
}  // namespace detail

namespace {

constexpr std::size_t kQueueLimit = 1000;
constexpr const char* kLibName = "qm2-telemetry";
constexpr int kLibMajor = 1, kLibMinor = 0, kLibPatch = 0;

void warn(std::string_view message, std::optional<std::string> error = std::nullopt) {
  if (error) {
    logging::emit("app", logging::Level::Warn, {{"message", message}, {"error", *error}});
  } else {
    logging::emit("app", logging::Level::Warn, {{"message", message}});
  }
}

// The size check and the push share one lock, which keeps the limit exact with several callers.
// With 1,000 events queued the new one is dropped and the older ones stay.
void enqueue(detail::TelemetryState& s, TelemetryEvent ev) {
  std::lock_guard lock(s.queue_mutex);
  if (s.queue.size() >= kQueueLimit) {
    warn("telemetry queue full, dropping event");
    return;
  }
  s.queue.push_back(std::move(ev));
}

// The id is made when the event is created, not when it is sent, and a version 7 UUID starts with
// its creation time.
TelemetryEvent make_event(std::string_view name, std::string distinct_id) {
  return TelemetryEvent{std::string(name), std::move(distinct_id), text::uuid_v7(), json::object()};
}

std::string trim_slashes(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

std::string status_body(const httplib::Response& res) { return text::utf8_lossy(res.body); }

}  // namespace

Telemetry telemetry_new(const TelemetryConfig& config, TelemetryOptions options) {
  if (!config.api_key || config.api_key->empty()) return Telemetry();
  const std::string host = trim_slashes(config.host);
  // The HTTP client throws for a scheme it does not support; that is a refused option here.
  std::string refusal;
  try {
    // Built only to check the host and then discarded; each batch creates its own client.
    httplib::Client probe(host);
    if (!probe.is_valid()) refusal = "unsupported or malformed host: " + host;
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  if (!refusal.empty()) {
    warn("telemetry disabled: bad client options", refusal);
    return Telemetry();
  }
  auto state = std::make_shared<detail::TelemetryState>();
  state->api_key = *config.api_key;
  state->host = host;
  state->common["app_version"] = config.app_version;
  state->common["channel"] = config.channel;
  state->common["os"] = config.os;
  state->enabled.store(config.enabled);
  state->distinct_id = config.distinct_id;
  state->clock = options.clock ? options.clock : &rt::system_clock();
  Telemetry handle(state);

  const auto period =
      std::chrono::milliseconds(std::max<std::uint64_t>(config.flush_interval_ms, 1));
  // The captured handle keeps the state alive after the caller has dropped its copies, so only the
  // stop token ends this task.
  auto task = rt::spawn_blocking([handle, period, stop = options.stop] {
    rt::SleepClock& clock = *handle.state()->clock;
    auto next = clock.now();
    while (!stop.is_cancelled()) {
      telemetry_flush(handle);
      // Advances from the planned time, not from the end of the flush, so the rate does not drift.
      // With a 10 s period and a 3 s flush the sleep is 7 s. After a 25 s flush, two more run at
      // once until the plan reaches 30 s.
      next += period;
      const auto now = clock.now();
      // An interrupted sleep returns false, which ends the task without a last flush; that is the
      // job of the shutdown.
      if (next > now && !clock.sleep_for(next - now, stop)) return;
    }
  });
  task.detach();
  return handle;
}

void telemetry_track(const Telemetry& t, std::string_view name, const json& properties) {
  auto* s = t.state().get();
  if (!s || !s->enabled.load(std::memory_order_relaxed)) return;
  std::string id;
  {
    // Readers share this lock, and it is released before the queue's mutex is taken.
    std::shared_lock lock(s->id_mutex);
    id = s->distinct_id;
  }
  TelemetryEvent ev = make_event(name, std::move(id));
  // Common properties go in first, so a caller's property of the same name replaces them below.
  // Properties that are not an object are ignored, but the event is still queued.
  for (const auto& [k, v] : s->common.items()) ev.properties[k] = v;
  if (properties.is_object()) {
    for (const auto& [k, v] : properties.items()) ev.properties[k] = v;
  }
  enqueue(*s, std::move(ev));
}

void telemetry_identify(const Telemetry& t, const std::string& account_id,
                        const std::optional<std::string>& email,
                        const std::optional<std::string>& name) {
  auto* s = t.state().get();
  // While analytics is off the id is left alone too, so an account identified then is not
  // remembered.
  if (!s || !s->enabled.load(std::memory_order_relaxed)) return;
  json set = json::object();
  if (email) set["email"] = *email;
  if (name) set["name"] = *name;
  TelemetryEvent ev = make_event("$identify", account_id);
  ev.properties["$set"] = std::move(set);
  enqueue(*s, std::move(ev));
  // The id changes even when a full queue dropped the event. Events queued earlier keep the id
  // they were made with.
  std::unique_lock lock(s->id_mutex);
  s->distinct_id = account_id;
}

void telemetry_alias(const Telemetry& t, const std::string& previous_id,
                     const std::string& account_id) {
  auto* s = t.state().get();
  if (!s || !s->enabled.load(std::memory_order_relaxed)) return;
  // Sent under the old id with the new one as a property; the id used for later events is not
  // changed here.
  TelemetryEvent ev = make_event("$create_alias", previous_id);
  ev.properties["alias"] = account_id;
  enqueue(*s, std::move(ev));
}

void telemetry_set_enabled(const Telemetry& t, bool enabled) {
  // Switching off leaves the queue in place. The next flush throws those events away, unless
  // analytics is on again by then.
  if (auto* s = t.state().get()) s->enabled.store(enabled, std::memory_order_relaxed);
}

bool telemetry_enabled(const Telemetry& t) {
  auto* s = t.state().get();
  return s && s->enabled.load(std::memory_order_relaxed);
}

void telemetry_set_distinct_id(const Telemetry& t, std::string id) {
  auto* s = t.state().get();
  // Unlike identify, this works while analytics is off and queues no event.
  if (!s) return;
  std::unique_lock lock(s->id_mutex);
  s->distinct_id = std::move(id);
}

std::size_t telemetry_queued(const Telemetry& t) {
  auto* s = t.state().get();
  if (!s) return 0;
  std::lock_guard lock(s->queue_mutex);
  return s->queue.size();
}

std::vector<TelemetryEvent> telemetry_queued_events(const Telemetry& t) {
  auto* s = t.state().get();
  if (!s) return {};
  std::lock_guard lock(s->queue_mutex);
  return s->queue;
}

// Sends even an empty list and does not look at the on/off flag; the flush checks both beforehand.
// An empty handle counts as success.
std::expected<void, TelemetrySendError> telemetry_send_batch(const Telemetry& t,
                                                             std::vector<TelemetryEvent> events) {
  using K = TelemetrySendError::Kind;
  auto* s = t.state().get();
  if (!s) return {};
  std::string body;
  try {
    ordered_json batch = ordered_json::array();
    for (TelemetryEvent& ev : events) {
      json& p = ev.properties;
      // The library fields only fill gaps, so values set by the event win. The major number stands
      // for all three version parts: if it is present, none of them is added.
      if (!p.contains("$lib")) p["$lib"] = kLibName;
      if (!p.contains("$lib_version")) {
        p["$lib_version"] = std::to_string(kLibMajor) + "." + std::to_string(kLibMinor) + "." +
                            std::to_string(kLibPatch);
      }
      if (!p.contains("$lib_version__major")) {
        p["$lib_version__major"] = kLibMajor;
        p["$lib_version__minor"] = kLibMinor;
        p["$lib_version__patch"] = kLibPatch;
      }
      ordered_json e = ordered_json::object();
      e["api_key"] = s->api_key;
      e["uuid"] = text::uuid_to_string(ev.uuid);
      e["event"] = ev.name;
      e["$distinct_id"] = ev.distinct_id;
      // Going through text converts the sorted json into the ordered type used for the request. A
      // parse failure lands in the catch below.
      e["properties"] = ordered_json::parse(facilities::json::dump_lossy(p));
      e["timestamp"] = nullptr;
      batch.push_back(std::move(e));
    }
    ordered_json root = ordered_json::object();
    root["api_key"] = s->api_key;
    root["historical_migration"] = false;
    root["batch"] = std::move(batch);
    body = facilities::json::dump_lossy(root);
  } catch (const std::exception& e) {
    return std::unexpected(
        TelemetrySendError{K::Serialization, std::string("Serialization Error: ") + e.what()});
  }

  // An optional lets the result be created inside the try block and read after it.
  std::optional<httplib::Result> sent;
  try {
    httplib::Client cli(s->host);
    // Seconds per phase, not for the whole request, so a send can far outlast the 2 seconds that
    // the shutdown waits.
    cli.set_connection_timeout(30);
    cli.set_read_timeout(30);
    cli.set_write_timeout(30);
    sent.emplace(cli.Post("/batch/", body, "application/json"));
  } catch (const std::exception& e) {
    return std::unexpected(
        TelemetrySendError{K::Connection, std::string("Connection Error: ") + e.what()});
  }
  httplib::Result& res = *sent;
  if (!res) {
    return std::unexpected(
        TelemetrySendError{K::Connection, "Connection Error: " + httplib::to_string(res.error())});
  }
  const int status = res->status;
  if (status >= 200 && status <= 299) return {};
  if (status == 400 || status == 413) {
    return std::unexpected(TelemetrySendError{K::BadRequest, "Bad Request: " + status_body(*res)});
  }
  if (status == 429) return std::unexpected(TelemetrySendError{K::RateLimited, "Rate limited"});
  if (status >= 500 && status <= 599) {
    return std::unexpected(TelemetrySendError{
        K::Server, "Server Error (HTTP " + std::to_string(status) + "): " + status_body(*res)});
  }
  // Whatever is left, such as 302 or 404, is reported with the Connection kind although the server
  // did answer.
  return std::unexpected(
      TelemetrySendError{K::Connection, "Connection Error: Unexpected HTTP status " +
                                            std::to_string(status) + ": " + status_body(*res)});
}

void telemetry_flush(const Telemetry& t) {
  auto* s = t.state().get();
  if (!s) return;
  std::vector<TelemetryEvent> taken;
  {
    std::lock_guard lock(s->queue_mutex);
    // Swapping keeps the lock short: callers can queue new events while the request is on its way.
    taken.swap(s->queue);
  }
  // Checked after the swap, so events queued before analytics was switched off are discarded, not
  // kept for later.
  if (taken.empty() || !s->enabled.load(std::memory_order_relaxed)) return;
  if (auto r = telemetry_send_batch(t, std::move(taken)); !r)
    warn("telemetry flush failed", r.error().text);
}

void telemetry_shutdown(const Telemetry& t) {
  if (t.empty()) return;
  // Both copies of the token share one state: the task's cancel ends the sleep early, so a flush
  // of 0.3 s delays the exit by about that long. After a time-out the detached task is simply left
  // running.
  rt::CancellationToken done;
  auto task = rt::spawn_blocking([t, done] {
    telemetry_flush(t);
    done.cancel();
  });
  task.detach();
  (void)t.state()->clock->sleep_for(std::chrono::seconds(2), done);
  if (!done.is_cancelled()) warn("telemetry shutdown flush timed out, dropping buffered events");
}

std::string_view telemetry_error_category(std::string_view message) {
  std::string lower(message);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The first match wins, so the order matters: "connect failed: 401" is "auth" because "401"
  // comes before "connect". Matching is by substring, so "author" counts as "auth" too.
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"conflict", "conflict"}, {"401", "auth"},        {"403", "auth"},
      {"unauthorized", "auth"}, {"auth", "auth"},       {"timed out", "network"},
      {"timeout", "network"},   {"connect", "network"}, {"network", "network"},
      {"dns", "network"}};
  for (const auto& [needle, category] : kTable) {
    if (lower.find(needle) != std::string::npos) return category;
  }
  return "other";
}

// Lower bounds are inclusive: 999 ms is "<1s", 1000 ms is "1-5s" and 30000 ms is "30s+".
std::string_view duration_bucket(std::chrono::milliseconds d) {
  if (d.count() < 1000) return "<1s";
  if (d.count() < 5000) return "1-5s";
  if (d.count() < 30000) return "5-30s";
  return "30s+";
}

std::string_view file_count_bucket(std::uint64_t files) {
  if (files == 0) return "0";
  if (files <= 10) return "1-10";
  if (files <= 100) return "11-100";
  // Exactly 1000 files still belongs here; "1000+" starts at 1001.
  if (files <= 1000) return "101-1000";
  return "1000+";
}

AnalyticsBuildConfig analytics_build_config() { return {QM_ANALYTICS_API_KEY, QM_ANALYTICS_HOST}; }

std::pair<Telemetry, std::string> init_telemetry(const std::filesystem::path& data_dir,
                                                 std::string_view app_version, std::string_view os,
                                                 const AnalyticsBuildConfig& build,
                                                 TelemetryOptions options) {
  const auto path = data_dir / "application.ini";
  settings::ApplicationSettings s = settings::application_settings_from_ini(path);
  // Only a missing id is replaced; one that is present but empty is kept.
  if (!s.install_id) s.install_id = text::uuid_to_string(text::uuid_v4());
  std::optional<std::string> previous;
  // A first run has no stored version, so it does not count as an update. With "1.0.0" stored and
  // "1.1.0" running, "1.0.0" is kept for the event.
  if (s.last_run_version && *s.last_run_version != app_version) previous = s.last_run_version;
  s.last_run_version = std::string(app_version);
  const bool enabled = s.telemetry.value_or(true);
  if (auto r = settings::application_settings_to_ini(s, path); !r) {
    warn("telemetry: settings save failed", r.error().message);
    // The file still names the old version after a failed save, so the next start would report the
    // same update again.
    previous.reset();
  }
  TelemetryConfig config;
  config.api_key = build.api_key;
  config.host = build.host;
  config.app_version = std::string(app_version);
  config.os = std::string(os);
  config.distinct_id = *s.install_id;
  config.enabled = enabled;
  Telemetry t = telemetry_new(config, std::move(options));
  // The first flush may already have run by now; the event then waits for the next interval. With
  // an empty handle the call does nothing.
  if (previous) {
    telemetry_track(t, "app_updated",
                    json{{"from_version", *previous}, {"to_version", std::string(app_version)}});
  }
  return {t, *s.install_id};
}

}  // namespace qm2::telemetry
