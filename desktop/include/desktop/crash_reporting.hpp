#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <facilities/crash/envelope.hpp>
#include <facilities/crash/reporter.hpp>
#include <facilities/webview/app.hpp>
#include <nlohmann/json.hpp>

namespace desktop {

// "qm2-desktop@1.0.0".
const std::string& crash_release_name();

// The crash-report service address: the build setting QM_CRASH_DSN (empty by default, so
// nothing is set up); a test may point it at a loopback endpoint with QM2_TEST_CRASH_DSN.
std::string crash_dsn_setting();

struct CrashReportGuard {
  std::optional<facilities::crash::Dsn> client;
  std::optional<facilities::crash::ReporterConnection> reporter;
  std::filesystem::path logs_dir;
};

// Sets crash reporting up. In a process whose arguments carry "--crash-reporter-server" this
// runs the crash server and ends the process: status 0 when it served, 1 when it could not
// (it never goes on to start a second application).
CrashReportGuard init_crash_reporting(const std::filesystem::path& data_dir,
                                      const std::vector<std::string>& args);

// The delay of "--force-crash N" / "--force-crash=N": none when neither is present, 42 for a
// delay that is missing or not a plain unsigned decimal (an optional "+" allowed).
std::optional<std::uint64_t> force_crash_delay(const std::vector<std::string>& args);

// Starts the test-crash thread when asked for (writes "--force-crash: native crash in Ns").
void check_force_crash(const std::vector<std::string>& args);

// Sends one fatal event with the minidump and the log files; at most 5 s.
void report_minidump(const facilities::crash::Dsn& dsn, const std::filesystem::path& logs_dir,
                     const std::filesystem::path& crash_user_file,
                     std::span<const std::uint8_t> minidump, const std::filesystem::path& path);

// With a crash-report client: the "sentry" plugin first among the shell's plugins, and the
// page's reports forwarded: breadcrumbs kept (the newest 100), each error sent as an event
// tagged "origin" = "frontend" with the breadcrumbs before it attached. Without a client the
// configuration stays as it is.
void add_crash_bridge(facilities::webview::AppConfig& config, const CrashReportGuard& guard);

// The event of one front-end error report ("level", "message", "stack", "window", "url").
facilities::crash::CrashEvent front_end_event(const nlohmann::json& report,
                                              const nlohmann::json& breadcrumbs);

// The fatal-error path: the message to stderr, a fatal event with the message (and the recent
// log files) when crash reporting is set up, then exit status 101.
[[noreturn]] void fatal_error(const CrashReportGuard& guard, const std::string& message);

}  // namespace desktop
