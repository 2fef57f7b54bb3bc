#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "facilities/crash/minidump.hpp"

namespace facilities::crash {

// The crash-reporter child: this executable started again with
// "--crash-reporter-server=<socket path>". The socket lies in a 0700 folder of our own; the
// server accepts only its parent process (checked with SO_PEERCRED: pid and uid).
inline constexpr const char* kServerArgument = "--crash-reporter-server";

struct ReporterSettings {
  std::filesystem::path executable;       // the program to start as the server
  std::filesystem::path socket_folder;    // created 0700 when missing
  std::filesystem::path minidump_folder;  // created 0700 when missing
  std::chrono::milliseconds connect_limit{3000};
  std::chrono::milliseconds stale_limit{5000};
};

// The application side: the started server, a connected socket and the installed handler.
struct ReporterConnection {
  pid_t server_pid = -1;
  int socket_fd = -1;
  std::filesystem::path socket_path;
};

// Starts the server child, waits for its socket up to the connect limit, connects, lets the
// child trace this process and installs the native crash handler (alternate stack; SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP). The error says which step failed.
std::expected<ReporterConnection, std::string> start_crash_reporter(const ReporterSettings& s);

// Called by the server once per minidump it wrote, with its bytes and path.
using MinidumpHandler =
    std::function<void(std::span<const std::uint8_t> minidump, const std::filesystem::path& path)>;

// The server side, run by the child: listens on `socket_path`, accepts the parent only, and
// ends when a minidump was handled, the parent disconnected, or the connection was silent
// longer than the stale limit with the parent gone. Returns an error when it could not serve.
std::expected<void, std::string> run_crash_server(const std::filesystem::path& socket_path,
                                                  const std::filesystem::path& minidump_folder,
                                                  std::chrono::milliseconds stale_limit,
                                                  const MinidumpHandler& handler);

// Writes to address zero: a real access violation for the test crash, kept from the
// sanitizers' instrumentation so the native handler sees what a crash looks like.
[[noreturn]] void crash_with_access_violation();

// The text after the last '=' of a server argument.
std::string socket_path_from_argument(std::string_view argument);

// Captures a stopped-by-crash process: every thread's registers (the crashing thread's from
// `crash_registers`) and stack (up to 64 KiB above the stack pointer), the modules and maps
// from /proc/PID/maps. Needs ptrace rights over `pid`.
std::expected<CrashRecord, std::string> capture_process(
    pid_t pid, pid_t crashing_tid, std::uint32_t signal, std::uint32_t code,
    std::uint64_t fault_address, std::span<const std::uint64_t> crash_registers);

// The modules of a maps text: one per file-backed path, from its lowest start to its highest
// end, in address order.
std::vector<ModuleRecord> modules_from_maps(std::string_view maps);

}  // namespace facilities::crash
