/*
 * Sends crash and error reports to the Sentry server named by the configured DSN.
 * init_crash_reporting comes first: depending on the arguments, the process either serves as the
 * crash server, which reports minidumps and then exits, or starts the reporter and receives a
 * guard. The page bridge and fatal_error take that guard and send nothing when it holds no client.
 * Events share one release and environment, and are packed into an envelope just before sending.
 */
#include "desktop/crash_reporting.hpp"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <facilities/text/hex.hpp>
#include <facilities/text/uuid.hpp>

#include <qm2-logging/crash_logs.hpp>

#include "desktop/builtin_commands.hpp"
#include "facilities/json/lossy_dump.hpp"

#ifndef QM_CRASH_DSN
#define QM_CRASH_DSN ""
#endif

namespace desktop {

namespace fs = std::filesystem;
namespace fc = facilities::crash;

const std::string& crash_release_name() {
  static const std::string name = std::string("qm2-desktop@") + kProductVersion;
  return name;
}

std::string crash_dsn_setting() {
  // A variable that is set wins even when it is empty, and init_crash_reporting then leaves
  // reporting off.
  if (const char* t = std::getenv("QM2_TEST_CRASH_DSN")) return t;
  return QM_CRASH_DSN;
}

namespace {

fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  // A relative or empty TMPDIR is ignored. Reading the first character of an empty value gives the
  // terminator, so no length test is needed.
  return fs::path(t && *t == '/' ? t : "/tmp");
}

fs::path socket_folder() {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/')
    return fs::path(r) / "quillmarrow-crash";
  // The temporary folder can be shared between users, so the user id keeps their socket folders
  // apart, as in /tmp/quillmarrow-crash-1000.
  return temp_dir() / ("quillmarrow-crash-" + std::to_string(getuid()));
}

std::string event_id() {
  auto u = facilities::text::uuid_v4();
  return facilities::text::hex_encode(u.bytes);
}

// An unreadable file and one holding only whitespace both mean no user. Otherwise the ends are
// trimmed: for " ab\n" b is 1 and e is 2, so substr takes 2 - 1 + 1 = 2 characters.
std::optional<std::string> crash_user(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return std::nullopt;
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// The recent log files, as the logging layer collects them for crash reports.
std::vector<fc::Attachment> log_attachments(const fs::path& logs_dir) {
  std::vector<fc::Attachment> out;
  for (auto& log : qm2::logging::collect_log_attachments(logs_dir))
    out.push_back({log.name, log.content_type, "event.attachment",
                   std::vector<std::uint8_t>(log.content.begin(), log.content.end())});
  return out;
}

fc::CrashEvent base_event() {
  fc::CrashEvent e;
  e.release = crash_release_name();
  e.environment = "stable";
  return e;
}

}  // namespace

// Called from the crash server's callback in init_crash_reporting. It sends on the calling thread
// with a five-second limit, and a failed send is only printed, with no retry here.
void report_minidump(const fc::Dsn& dsn, const fs::path& logs_dir, const fs::path& crash_user_file,
                     std::span<const std::uint8_t> minidump, const fs::path& path) {
  auto event = base_event();
  // No "event.process" tag: the event describes the application process, not this one.
  event.user_id = crash_user(crash_user_file);
  std::string name = path.filename().string();
  event.attachments.push_back({name.empty() ? "minidump.dmp" : name, "", "event.minidump",
                               std::vector<std::uint8_t>(minidump.begin(), minidump.end())});
  for (auto& a : log_attachments(logs_dir)) event.attachments.push_back(std::move(a));
  auto envelope = fc::build_envelope(dsn, event, event_id(), std::chrono::system_clock::now());
  auto sent = fc::send_envelope(dsn, envelope, std::chrono::seconds(5));
  if (!sent) std::fprintf(stderr, "%s\n", sent.error().c_str());
}

CrashReportGuard init_crash_reporting(const fs::path& data_dir,
                                      const std::vector<std::string>& args) {
  CrashReportGuard guard;
  std::string dsn_text = crash_dsn_setting();
  auto first = dsn_text.find_first_not_of(" \t\r\n");
  // A blank setting returns a guard without a client, quietly; a malformed one does the same
  // below, but with a message.
  if (first == std::string::npos) return guard;
  auto dsn = fc::parse_dsn(dsn_text);
  if (!dsn) {
    std::fprintf(stderr, "crash reporting disabled: invalid Sentry DSN: %s\n", dsn.error().c_str());
    return guard;
  }
  // Set before the reporter starts, so page errors and fatal errors can still be sent when the
  // reporter fails to start.
  guard.client = *dsn;
  guard.logs_dir = data_dir / "logs";
  // Only the last path component is swapped, giving data_dir/crash-user; application.ini is not
  // opened here.
  auto crash_user_file = (data_dir / "application.ini").replace_filename("crash-user");
  fs::path minidumps = temp_dir() / "Crashes";
  for (const auto& a : args) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (a.rfind(fc::kServerArgument, 0) != 0) continue;
    // The callback may capture locals by reference because this frame does not return once a
    // server argument is found: both outcomes below end in exit.
    auto served = fc::run_crash_server(
        fc::socket_path_from_argument(a), minidumps, std::chrono::milliseconds(5000),
        [&](std::span<const std::uint8_t> bytes, const fs::path& path) {
          report_minidump(*dsn, guard.logs_dir, crash_user_file, bytes, path);
        });
    if (!served) {
      // A crash server that cannot serve ends here: it must not become a second application.
      std::fprintf(stderr, "crash reporter failed to start: %s\n", served.error().c_str());
      std::exit(1);
    }
    std::exit(0);
  }
  std::error_code ec;
  // Resolves to the running executable. The error_code overload keeps a failed read from throwing.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  fc::ReporterSettings settings{exe, socket_folder(), minidumps, std::chrono::milliseconds(3000),
                                std::chrono::milliseconds(5000)};
  auto started = fc::start_crash_reporter(settings);
  if (!started)
    std::fprintf(stderr, "crash reporter failed to start: %s\n", started.error().c_str());
  else
    guard.reporter = *started;
  return guard;
}

// Accepts "--force-crash 5" and "--force-crash=5"; the first such flag decides and later ones are
// ignored. A missing, non-numeric or overflowing delay becomes 42 seconds, so "--force-crash
// --other" still crashes, after 42. One leading plus is allowed: "+7" gives 7. No flag at all
// gives an empty result.
std::optional<std::uint64_t> force_crash_delay(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string text;
    if (args[i] == "--force-crash") {
      if (i + 1 < args.size()) text = args[i + 1];
    } else if (args[i].rfind("--force-crash=", 0) == 0) {
      text = args[i].substr(14);
    } else {
      continue;
    }
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 42;
    std::uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return 42;
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. With n at
      // 1844674407370955161, a last digit of 5 gives exactly UINT64_MAX and passes, while 6 makes
      // the bound 1844674407370955160 and is refused.
      if (n > (UINT64_MAX - d) / 10) return 42;
      n = n * 10 + d;
    }
    return n;
  }
  return std::nullopt;
}

void check_force_crash(const std::vector<std::string>& args) {
  auto delay = force_crash_delay(args);
  if (!delay) return;
  std::fprintf(stderr, "--force-crash: native crash in %llus\n",
               static_cast<unsigned long long>(*delay));
  // The wait happens on a detached thread, so startup carries on meanwhile. The delay is copied in
  // because the local is gone by the time the thread wakes.
  std::thread([d = *delay] {
    std::this_thread::sleep_for(std::chrono::seconds(d));
    std::fprintf(stderr, "ERROR qm2_desktop::crash_reporting: --force-crash: crashing now\n");
    fc::crash_with_access_violation();
  }).detach();
}

namespace {

// The page's breadcrumbs, the newest 100, carried by its next error report.
struct FrontEndCrumbs {
  // Guards crumbs; hold it both when adding a crumb and when copying the list.
  std::mutex mutex;
  std::deque<nlohmann::json> crumbs;
};
constexpr std::size_t kMaxCrumbs = 100;

// A field of the wrong type counts as missing, so a badly formed report still becomes an event
// with default values.
std::optional<std::string> text_field(const nlohmann::json& report, const char* key) {
  auto it = report.find(key);
  if (it == report.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The stack is appended to the message after a line break rather than sent as a field of its own.
// Breadcrumbs travel as a JSON attachment, left out when there are none.
fc::CrashEvent front_end_event(const nlohmann::json& report, const nlohmann::json& breadcrumbs) {
  auto event = base_event();
  event.level = text_field(report, "level").value_or("error");
  std::string message = text_field(report, "message").value_or("front-end error");
  if (auto stack = text_field(report, "stack")) message += "\n" + *stack;
  event.message = message;
  event.tags["origin"] = "frontend";
  if (auto window = text_field(report, "window")) event.tags["window"] = *window;
  if (auto url = text_field(report, "url")) event.tags["url"] = *url;
  if (!breadcrumbs.empty()) {
    auto body = facilities::json::dump_lossy(breadcrumbs);
    event.attachments.push_back({"breadcrumbs.json", "application/json", "event.attachment",
                                 std::vector<std::uint8_t>(body.begin(), body.end())});
  }
  return event;
}

void add_crash_bridge(facilities::webview::AppConfig& config, const CrashReportGuard& guard) {
  if (!guard.client) return;
  config.plugins.insert(config.plugins.begin(), "sentry");
  auto crumbs = std::make_shared<FrontEndCrumbs>();
  // The callback outlives this function, so it owns a copy of the DSN and a share of the crumb
  // list instead of referring to the guard.
  config.front_end_reports = [dsn = *guard.client, crumbs](const nlohmann::json& report) {
    if (report.value("kind", "") == "breadcrumb") {
      std::lock_guard lock(crumbs->mutex);
      crumbs->crumbs.push_back(report);
      // The 101st crumb pushes out the oldest, which keeps the list at 100.
      if (crumbs->crumbs.size() > kMaxCrumbs) crumbs->crumbs.pop_front();
      return;
    }
    nlohmann::json trail = nlohmann::json::array();
    {
      // Copies the crumbs under the lock and builds the event after releasing it. The list is not
      // cleared, so a later error carries the same crumbs again if they are still among the
      // newest.
      std::lock_guard lock(crumbs->mutex);
      for (auto& c : crumbs->crumbs) trail.push_back(c);
    }
    auto event = front_end_event(report, trail);
    // Called on the main thread: the send goes to a thread of its own.
    std::thread([dsn, event = std::move(event)] {
      auto envelope = fc::build_envelope(dsn, event, event_id(), std::chrono::system_clock::now());
      auto sent = fc::send_envelope(dsn, envelope, std::chrono::seconds(5));
      if (!sent) std::fprintf(stderr, "%s\n", sent.error().c_str());
    }).detach();
  };
}

// Does not return. The send runs on the calling thread because exit would cut off a detached one,
// and its two-second limit bounds how long a dead connection can delay the exit.
void fatal_error(const CrashReportGuard& guard, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  if (guard.client) {
    auto event = base_event();
    event.message = message;
    event.attachments = log_attachments(guard.logs_dir);
    auto envelope =
        fc::build_envelope(*guard.client, event, event_id(), std::chrono::system_clock::now());
    (void)fc::send_envelope(*guard.client, envelope, std::chrono::seconds(2));
  }
  std::exit(101);
}

}  // namespace desktop
