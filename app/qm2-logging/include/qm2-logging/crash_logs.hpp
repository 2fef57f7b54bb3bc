#pragma once

// The current log files attached to the crash report of a fatal failure.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm2::logging {

struct LogAttachment {
  std::string name;     // route folder + "-" + file name, e.g. "app-desktop.log"
  std::string content;  // the file's bytes; its last 2 MiB when longer
  std::string content_type = "text/plain";
};

inline constexpr std::size_t kCrashLogTailBytes = 2'097'152;

// The current log file of every real sub-folder of `logs_dir` (links are skipped), sorted by
// name. What cannot be listed or read is left out.
std::vector<LogAttachment> collect_log_attachments(const std::filesystem::path& logs_dir);

// A handler of the process's fatal failures, given the failure's message. Runs on the failing
// thread from our fatal-error path, never inside a signal handler.
using FatalHandler = std::function<void(std::string_view message)>;
// Hands attachments to the crash-reporting client's current scope.
using AttachmentSink = std::function<void(std::vector<LogAttachment>)>;

// A handler that collects the log files, gives them to `attach` when a client is active
// (`attach` set), then calls `previous` (when set) with the same message.
FatalHandler make_crash_log_hook(std::filesystem::path logs_dir, AttachmentSink attach,
                                 FatalHandler previous);

// Chains make_crash_log_hook in front of the installed process-wide fatal handler.
void install_crash_log_hook(std::filesystem::path logs_dir, AttachmentSink attach);
// Replaces the process-wide fatal handler, returning the previous one. Thread-safe.
FatalHandler set_fatal_handler(FatalHandler handler);
// Runs the installed fatal handler (nothing when none is installed). Thread-safe.
void run_fatal_handler(std::string_view message);

}  // namespace qm2::logging
