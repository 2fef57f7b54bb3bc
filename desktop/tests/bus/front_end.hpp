#pragma once

// Calls commands as the page does: through the invoke handler, with the managed values that
// set-up registers, tasks on threads of their own, channels that record what they get. Log
// records reach the process's log bus, which the tests read.

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <facilities/webview/managed_values.hpp>
#include <nlohmann/json.hpp>
#include <qm2-logging/log_bus.hpp>
#include <testing/recording_app_handle.hpp>
#include <testing/temp_dir.hpp>

#include "desktop/app_state.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/managed.hpp"
#include "desktop/vorn_service_access.hpp"

namespace desktop::test {

// Installs (once) a log pipeline that takes every record into the process's log bus.
void route_logs_to_bus();

// The records of the bus from `first_id` on with this target (every target when empty).
std::vector<qm2::logging::LogRecord> records_since(std::uint64_t first_id,
                                                   const std::string& target = "");
// The id the next record will get.
std::uint64_t next_record_id();
// The command-log records of one command since `mark`: "start", "end:ok" or "end:fail".
std::vector<std::string> command_log(std::uint64_t mark, const std::string& cmd);

// An analytics client whose flush task has ended and whose host never answers: what it is
// given stays queued, where telemetry_queued() counts it.
std::shared_ptr<Telemetry> queued_analytics();

// Messages a channel received, as parsed JSON, in order. Thread-safe.
class ChannelLog {
 public:
  bool deliver(const std::string& text);
  std::vector<nlohmann::ordered_json> messages() const;
  // Waits until `pred(messages)` holds or `seconds` pass; returns whether it held.
  bool wait_until(const std::function<bool(const std::vector<nlohmann::ordered_json>&)>& pred,
                  int seconds = 20) const;
  // Once set, every delivery fails (the page's channel is gone).
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Waits until a delivery waits in hold().
  bool wait_for_held_delivery(int seconds = 20) const;
  // While held, deliveries wait (a slow page).
  void hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<nlohmann::ordered_json> messages_;
  bool closed_ = false;
  bool held_ = false;
  int waiting_ = 0;
};

struct Outcome {
  bool ok = false;
  nlohmann::ordered_json value;
};

class FrontEnd {
 public:
  FrontEnd();
  // With a sign-in record whose outside questions go through `auth_seams`.
  explicit FrontEnd(VornAuthSeams auth_seams);
  ~FrontEnd();

  // Dispatches and waits for the reply. Channel arguments "__CHANNEL__:<n>" go to channel(n).
  Outcome call(const std::string& name, nlohmann::json args = nlohmann::json::object());
  std::shared_ptr<ChannelLog> channel(std::uint64_t id);

  testing_support::TempDir data{"data"};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<Telemetry> telemetry = std::make_shared<Telemetry>();
  std::shared_ptr<VornAuthState> vorn_auth = std::make_shared<VornAuthState>(nullptr);
  std::shared_ptr<testing_support::RecordingAppHandle> events =
      std::make_shared<testing_support::RecordingAppHandle>();

 private:
  facilities::webview::ManagedValues managed_;
  DispatchContext context_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::map<std::uint64_t, std::shared_ptr<ChannelLog>> channels_;
};

// Points `fe` at the data folder `data` of another run of the program (a test's child process):
// its projects database, and the program's Vorn starter, as the program opens them.
void use_data_folder(FrontEnd& fe, const std::filesystem::path& data);

// Registers the Vorn working copy `opening.root` as the open project `opening.project`, its
// service opened as the desktop opens one (its section events go to `fe.events` unless the
// opening names another handle).
std::shared_ptr<qm2::vorn_service::VornProjectService> open_vorn_project(
    FrontEnd& fe, VornProjectOpening opening);

}  // namespace desktop::test
