// The desktop program's entry: start-up in order, then the shell's run loop.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <facilities/webview/app.hpp>
#include <qm2-core/projects.hpp>
#include <qm2-settings/settings.hpp>
#include <qm2-telemetry/telemetry.hpp>
#include <vorn-base/shutdown.hpp>

#include "desktop/builtin_commands.hpp"
#include "desktop/command_pool.hpp"
#include "desktop/command_table.hpp"
#include "desktop/crash_reporting.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/frontend.hpp"
#include "desktop/self_test.hpp"
#include "desktop/startup.hpp"
#include "desktop/thread_stack.hpp"

int main(int argc, char** argv) {
  auto process_start = std::chrono::steady_clock::now();
  // Developer option: "--self-test" answers the page's round trip, prints its report and
  // closes the window by itself; "--self-test=hold" waits for a line on stdin before closing.
  bool self_test = false;
  bool hold = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--self-test") == 0) self_test = true;
    if (std::strcmp(argv[i], "--self-test=hold") == 0) self_test = hold = true;
  }

  // Every thread of the runtime (its workers and its blocking pool) runs on 8 MiB of stack.
  if (auto stacks = desktop::set_default_thread_stack(desktop::kThreadStackSize); !stacks)
    desktop::fatal_error({}, "building the async runtime failed: " + stacks.error());

  std::vector<std::string> args(argv, argv + argc);
  // Crash reporting first: in the crash-reporter child this serves and ends the process.
  auto data_dir = qm2::core::data_dir();
  auto settings = qm2::settings::application_settings_from_ini(data_dir / "application.ini");
  desktop::CrashReportGuard crash;
  // Only an explicit false switches crash reporting off.
  if (settings.crash_reports != false) crash = desktop::init_crash_reporting(data_dir, args);
  desktop::check_force_crash(args);

  auto [telemetry, install_id] = qm2::telemetry::init_telemetry(
      data_dir, desktop::kProductVersion, "linux", qm2::telemetry::analytics_build_config());
  desktop::StartupValues values{install_id, process_start,
                                std::make_shared<desktop::Telemetry>(telemetry)};

  // The shell's configuration embeds the front end; it is built on a thread of its own with a
  // large stack, not on the main thread.
  std::optional<facilities::webview::AppConfig> config;
  auto made =
      desktop::run_on_new_thread("generate-context", desktop::kThreadStackSize, [&config, &crash] {
        config = desktop::shell_config();
        desktop::add_crash_bridge(*config, crash);
      });
  if (!made)
    desktop::fatal_error(crash, "unable to create thread with 8MiB stack: " + made.error());
  if (!config) {
    std::fputs("the generated application context failed during creation\n", stderr);
    return 101;
  }
  auto app = facilities::webview::App::create(std::move(*config));
  if (!app) desktop::fatal_error(crash, "building the application failed: " + app.error());
  facilities::webview::App& shell = **app;

  desktop::DispatchContext dispatch{&shell.managed(), &shell, desktop::spawn_command, nullptr,
                                    desktop::spawn_waiting_command};
  shell.set_invoke_handler([dispatch](facilities::webview::InvokeRequest& r) {
    return desktop::run_invoke_handler(dispatch, r);
  });

  std::shared_ptr<desktop::SelfTest> test;
  if (self_test) test = std::make_shared<desktop::SelfTest>(shell, hold);
  shell.set_setup_hook([values, test, &crash](facilities::webview::App& a) {
    auto ok = desktop::setup_app(a, values);
    if (!ok) desktop::fatal_error(crash, ok.error());
    if (test) test->attach();
    return ok;
  });

  desktop::RunEvents::Options options;
  options.shutdown_vorn = [test] {
    vorn::base::runtime_shutdown();
    if (test) test->wait_for_flushing_ack();
  };
  desktop::RunEvents events(std::move(options));
  return shell.run(
      [&events](facilities::webview::App& a, facilities::webview::RunEvent& e) { events(a, e); });
}
