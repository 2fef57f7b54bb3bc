#include "desktop/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <facilities/runtime/spawn.hpp>

#include <qm2-operations/app_commands.hpp>

#include "desktop/feedback.hpp"
#include "desktop/region_capture.hpp"
#include "desktop/screenshot.hpp"
#include "desktop/tools_env.hpp"
#include "facilities/json/lossy_dump.hpp"

namespace desktop {

namespace fw = facilities::webview;
using namespace std::chrono_literals;

std::optional<std::uint32_t> parse_quadrant(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

Placement quadrant_placement(std::uint32_t n, fw::PhysicalSize monitor) {
  Placement p;
  p.size = {monitor.width / 2, monitor.height / 2};
  p.position = {n % 2 == 1 ? static_cast<std::int32_t>(monitor.width / 2) : 0,
                n >= 2 ? static_cast<std::int32_t>(monitor.height / 2) : 0};
  return p;
}

std::expected<void, std::string> setup_app(fw::App& app, const StartupValues& values) {
  auto toolchain = resolve_toolchain(app);
  auto mediainfo = resolve_mediainfo_dir(app);
  auto state = init_app_state(std::move(toolchain), std::move(mediainfo));
  if (!state) return std::unexpected("failed to initialize app state: " + state.error());
  app.manage(*state);
  app.manage(std::make_shared<RegionCaptureSlot>());
  auto telemetry = values.telemetry ? values.telemetry : std::make_shared<Telemetry>();
  app.manage(telemetry);
  auto elapsed = std::chrono::steady_clock::now() - values.process_start;
  auto cold_start_ms =
      elapsed.count() < 0
          ? std::uint64_t{0}
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  qm2::telemetry::telemetry_track(*telemetry, "app_started", {{"cold_start_ms", cold_start_ms}});
  auto auth = std::make_shared<qm2::operations::AuthChangedListener>(values.install_id, *telemetry);
  app.listen("auth-changed", [auth](const nlohmann::json& payload, const std::string&) {
    auth->on_auth_changed(facilities::json::dump_lossy(payload));
  });
  app.manage(std::make_shared<VideoServerSlot>());
  auto vorn_auth = std::make_shared<VornAuthState>(&app);
  install_vorn_sign_in(vorn_auth, std::make_shared<ShellHandle>(app));
  app.manage(vorn_auth);
  set_main_window_capture([](fw::App* shell) -> std::expected<std::string, std::string> {
    auto png = capture_main_window_png(shell);
    if (!png) return std::unexpected(png.error());
    return std::string(png->begin(), png->end());
  });

  if (const char* q = std::getenv("QM2_TEST_WINDOW_QUADRANT")) {
    auto n = parse_quadrant(q);
    auto window = app.get_window(kMainWindowLabel);
    auto monitor = app.primary_monitor();
    if (n && window && monitor) {
      auto p = quadrant_placement(*n, monitor->size);
      (void)window->set_size(p.size);
      (void)window->set_position(p.position);
    }
  }
  if (auto window = app.get_window(kMainWindowLabel)) (void)window->set_decorations(false);
  return {};
}

void shutdown_notice_thread(facilities::runtime::OneshotReceiver<bool> signal, fw::App* app,
                            std::string label, std::chrono::milliseconds wait) {
  auto first = signal.recv_until(facilities::runtime::Clock::now() + wait);
  if (!first && first.error() == facilities::runtime::RecvError::TimedOut) {
    app->emit(kShutdownFlushingEvent, nullptr);
    (void)signal.recv();
  }
  // A destroy, not a close request: no new close event is raised.
  app->post([app, label] {
    if (auto w = app->get_window(label)) (void)w->destroy();
  });
}

void RunEvents::operator()(fw::App& app, fw::RunEvent& event) {
  using Kind = fw::RunEvent::Kind;
  switch (event.kind()) {
    case Kind::CloseRequested: {
      if (app.window_labels().size() >= 2) return;
      event.prevent();
      bool expected = false;
      if (!shutdown_started_.compare_exchange_strong(expected, true)) return;
      auto [sender, receiver] = facilities::runtime::oneshot<bool>();
      std::thread(shutdown_notice_thread, std::move(receiver), &app, event.label(),
                  options_.notice_wait)
          .detach();
      std::thread([shutdown = options_.shutdown_vorn, done = vorn_done_,
                   sender = std::move(sender)]() mutable {
        if (shutdown) shutdown();
        done->store(true);
        (void)sender.send(true);
      }).detach();
      return;
    }
    case Kind::Destroyed:
      on_window_destroyed(app, event.label());
      if (auto state = app.state<AppState>()) {
        facilities::runtime::spawn(facilities::runtime::default_pool(), [state,
                                                                         label = event.label()] {
          release_window_prompts(*state, label);
        }).detach();
      }
      if (!app.window_labels().empty()) return;
      last_window_gone(app);
      return;
    case Kind::ExitRequested:
      if (app.window_labels().empty()) return;
      if (event.exit_code() == kRestartExitCode) return;
      event.prevent();
      return;
    case Kind::Exit: {
      bool expected = false;
      if (shutdown_started_.compare_exchange_strong(expected, true) && options_.shutdown_vorn)
        options_.shutdown_vorn();
      // The last flush of the analytics, bounded by the client (2 s).
      if (auto telemetry = app.state<Telemetry>()) qm2::telemetry::telemetry_shutdown(*telemetry);
      return;
    }
  }
}

std::size_t save_project_snapshots(AppState& state, std::FILE* errors) {
  std::size_t written_count = 0;
  auto projects = state.open_projects.read();
  for (const auto& [id, service] : *projects) {
    if (service->service() == nullptr) continue;
    auto path = qm2::core::vcs_cache_path(state.data_dir, id, service->kind);
    auto written = write_snapshot(capture_snapshot(*service), path);
    if (written) {
      ++written_count;
      continue;
    }
    std::fprintf(errors, "failed to save snapshot for %s: %s\n", service->project_text.c_str(),
                 written.error().c_str());
  }
  return written_count;
}

void RunEvents::last_window_gone(fw::App& app) {
  auto state = app.state<AppState>();
  if (!state) return;
  save_project_snapshots(*state, stderr);
  stop_project_tasks(*state, options_.task_stop_limit);
  close_all_terminal_sessions(state->terminals);
}

}  // namespace desktop
