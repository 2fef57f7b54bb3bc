/*
 * Gathers the tails of the current log files when the process fails and passes them on ahead of
 * the earlier fatal handler. The hook captures its folder, sink and predecessor by value, and
 * installing it again chains another in front. One mutex guards the handler slot, but handlers run
 * outside it.
 */
#include "qm2-logging/crash_logs.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "qm2-logging/log_files.hpp"

namespace qm2::logging {

namespace fs = std::filesystem;

std::vector<LogAttachment> collect_log_attachments(const fs::path& logs_dir) {
  std::vector<LogAttachment> out;
  std::error_code ec;
  // The error_code overloads keep listing errors from throwing: a missing folder gives an empty
  // result, and an error midway ends the loop with what was gathered so far.
  for (fs::directory_iterator route(logs_dir, ec), end; !ec && route != end; route.increment(ec)) {
    std::error_code st_ec;
    // symlink_status: a link to a folder is not a real folder and is skipped.
    if (!fs::is_directory(route->symlink_status(st_ec))) continue;
    std::error_code list_ec;
    for (fs::directory_iterator f(route->path(), list_ec); !list_ec && f != end;
         f.increment(list_ec)) {
      const std::string file = f->path().filename().string();
      if (!is_current_log_file(file)) continue;
      std::error_code type_ec;
      // Unlike for the route folders, status() follows links here, so a link to a regular file is
      // read.
      if (fs::is_directory(f->status(type_ec))) continue;
      std::ifstream in(f->path(), std::ios::binary);
      if (!in) continue;
      std::stringstream ss;
      ss << in.rdbuf();
      if (in.bad()) continue;
      std::string bytes = ss.str();
      // Keeps the end of the file, where the newest lines are: of 3,000,000 bytes the first
      // 902,848 go, so the text may begin in the middle of a line.
      if (bytes.size() > kCrashLogTailBytes) bytes.erase(0, bytes.size() - kCrashLogTailBytes);
      out.push_back(
          {route->path().filename().string() + "-" + file, std::move(bytes), "text/plain"});
    }
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const LogAttachment& a, const LogAttachment& b) { return a.name < b.name; });
  return out;
}

FatalHandler make_crash_log_hook(fs::path logs_dir, AttachmentSink attach, FatalHandler previous) {
  return [logs_dir = std::move(logs_dir), attach = std::move(attach),
          previous = std::move(previous)](std::string_view message) {
    std::vector<LogAttachment> files = collect_log_attachments(logs_dir);
    if (attach) attach(std::move(files));
    if (previous) previous(message);
  };
}

namespace {
std::mutex g_fatal_mutex;
FatalHandler& fatal_slot() {
  // Never deleted, so the slot stays usable while static objects are destroyed at exit.
  static auto* slot = new FatalHandler();
  return *slot;
}
}  // namespace

FatalHandler set_fatal_handler(FatalHandler handler) {
  std::lock_guard lock(g_fatal_mutex);
  return std::exchange(fatal_slot(), std::move(handler));
}

void install_crash_log_hook(fs::path logs_dir, AttachmentSink attach) {
  std::lock_guard lock(g_fatal_mutex);
  // Taking the old handler and storing the new one happen under one lock, so a handler set by
  // another thread cannot get lost in between. Calling set_fatal_handler here would lock the same
  // mutex twice.
  FatalHandler previous = std::move(fatal_slot());
  fatal_slot() = make_crash_log_hook(std::move(logs_dir), std::move(attach), std::move(previous));
}

void run_fatal_handler(std::string_view message) {
  FatalHandler handler;
  {
    std::lock_guard lock(g_fatal_mutex);
    // A copy is run after the lock is released, so a handler may itself replace the handler
    // without deadlock.
    handler = fatal_slot();
  }
  if (handler) handler(message);
}

}  // namespace qm2::logging
