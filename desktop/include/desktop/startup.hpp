#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <facilities/runtime/oneshot.hpp>
#include <facilities/webview/app.hpp>

#include "desktop/app_state.hpp"
#include "desktop/managed.hpp"

namespace desktop {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kShutdownFlushingEvent = "app://shutdown/flushing";
inline constexpr int kRestartExitCode = 2147483647;

// The values the entry hands to the set-up hook.
struct StartupValues {
  std::string install_id;
  std::chrono::steady_clock::time_point process_start;
  std::shared_ptr<Telemetry> telemetry;
};

// The test placement number of QM2_TEST_WINDOW_QUADRANT: an optional "+" and decimal digits,
// at most 4294967295; anything else is none.
std::optional<std::uint32_t> parse_quadrant(std::string_view text);

struct Placement {
  facilities::webview::PhysicalSize size;
  facilities::webview::PhysicalPosition position;
};
// A quarter of the monitor: x = W/2 when n is odd, y = H/2 when n >= 2.
Placement quadrant_placement(std::uint32_t n, facilities::webview::PhysicalSize monitor);

// The set-up hook: tool discovery, application state, managed values, "app_started", the
// "auth-changed" listener, the test placement and the frameless main window.
std::expected<void, std::string> setup_app(facilities::webview::App& app,
                                           const StartupValues& values);

// Waits on `signal` up to `wait`; when it runs out first, tells the front end
// "app://shutdown/flushing" and waits on without limit; then destroys window `label`.
void shutdown_notice_thread(facilities::runtime::OneshotReceiver<bool> signal,
                            facilities::webview::App* app, std::string label,
                            std::chrono::milliseconds wait);

// Writes the snapshot of every open project to its vcs-cache file; a project that cannot be
// saved gets one line "failed to save snapshot for {project}: {error}" on `errors` and the
// others are still saved. Returns how many were written.
std::size_t save_project_snapshots(AppState& state, std::FILE* errors);

// The run-event handler: the close of the only window runs the ordered shutdown.
class RunEvents {
 public:
  struct Options {
    std::function<void()> shutdown_vorn;  // shuts the Vorn library down; blocks until done
    std::chrono::milliseconds notice_wait{1000};
    std::chrono::milliseconds task_stop_limit{5000};
  };
  explicit RunEvents(Options options) : options_(std::move(options)) {}
  void operator()(facilities::webview::App& app, facilities::webview::RunEvent& event);
  bool shutdown_started() const { return shutdown_started_.load(); }

 private:
  void last_window_gone(facilities::webview::App& app);
  Options options_;
  std::shared_ptr<std::atomic<bool>> vorn_done_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> shutdown_started_{false};
};

}  // namespace desktop
