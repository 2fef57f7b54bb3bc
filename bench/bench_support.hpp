#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "facilities/process/run.hpp"

namespace bench {

// A folder for this run's data under $TMPDIR (else /tmp), named by `prefix` and the pid. A run
// that ended early (a failed set-up step, a kill) never removed its folder, and a full-size run
// leaves gigabytes: the folders of `prefix` whose process is gone are removed first.
inline std::filesystem::path temp_work_root(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base(tmp && *tmp ? tmp : "/tmp");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(digits));
    if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code gone;
    std::filesystem::remove_all(entry.path(), gone);
  }
  auto p = base / (prefix + std::to_string(::getpid()));
  std::filesystem::create_directories(p);
  return p;
}

// Ends the program after a failed set-up step, saying `what`: no figure after it would mean
// anything.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Runs `script` under sh in `cwd` with a fixed locale and returns its output; a failing set-up
// step ends the program, since no figure after it would mean anything.
inline std::string sh(const std::string& script, const std::filesystem::path& cwd,
                      const char* what = "set-up failed") {
  facilities::process::Command c("sh");
  c.args = {"-c", script};
  c.cwd = cwd;
  c.set_env("LC_ALL", "C.UTF-8");
  auto r = facilities::process::run(c);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "%s: %s\n%s\n", what, script.c_str(),
                 r ? r->err.c_str() : r.error().message.c_str());
    std::exit(1);
  }
  return r->out;
}

// Turns off the background housekeeping git starts by itself after a command that left many
// loose objects (a set-up commit of thousands of files): detached, it would run on beside the
// timed phases of both sides. Run in the repository right after its `git init`.
inline constexpr const char* kGitNoHousekeeping =
    "git config gc.auto 0 && git config maintenance.auto false";

// Writes (or, with extra " --mutate N", edits N% of) an art tree of `mib` MiB at `at` with the
// shared folder's generator; a missing generator or a failed run ends the program.
inline void art_tree(const std::filesystem::path& tools, const std::filesystem::path& at, int mib,
                     const std::string& extra, const std::filesystem::path& cwd) {
  const std::filesystem::path tool = tools / "art-tree";
  if (!std::filesystem::is_regular_file(tool)) {
    std::fprintf(stderr, "art-tree generator not found at %s\n", tool.c_str());
    std::exit(1);
  }
  sh("python3 " + tool.string() + " " + at.string() + " " + std::to_string(mib) + extra, cwd,
     "art-tree failed");
}

// The bytes of the regular files below `p` (0 when it cannot be walked).
inline std::uint64_t folder_bytes(const std::filesystem::path& p) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
       !ec && it != std::filesystem::end(it); it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

// Seconds that `f` takes.
inline double timed(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Keeps the fastest of the iterations under `key` (the machine is shared).
inline void keep_fastest(std::map<std::string, double>& seconds, const std::string& key, double s) {
  auto it = seconds.find(key);
  if (it == seconds.end() || s < it->second) seconds[key] = s;
}

// A line of /proc/self/status in KiB ("VmRSS:" now, "VmHWM:" the peak so far); 0 when it
// cannot be read.
inline long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

// The peak resident size of this process so far, in KiB (VmHWM), 0 when unreadable.
inline long peak_rss_kib() { return status_kib("VmHWM:"); }

// One line comparing two measured cells against a target ratio (a / b <= target), when both
// ran: the figures are printed whether the target is met or missed.
inline void print_target_ratio(std::map<std::string, double>& seconds, const char* what,
                               const char* a, const char* b, double target) {
  if (!seconds.count(a) || !seconds.count(b) || seconds[b] <= 0) return;
  const double r = seconds[a] / seconds[b];
  std::printf("%s: %.2f s vs %.2f s = %.2fx (target <= %.2fx: %s)\n", what, seconds[a], seconds[b],
              r, target, r <= target ? "met" : "missed");
}

}  // namespace bench
