#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/join_handle.hpp"
#include "facilities/watch/recursive_watcher.hpp"

namespace qm2::vcs {

// Which changes of a project folder matter: everything outside the repository metadata folder
// `vcs_dir`; inside it only the files named in `watched_names` and the paths starting with one
// of `watched_prefixes` (paths relative to `vcs_dir` with "/", ASCII case ignored).
struct WatchFilter {
  std::filesystem::path vcs_dir;
  std::vector<std::string> watched_names;
  std::vector<std::string> watched_prefixes;
};

// While above zero, the watcher drops every change. Shared between the project's opening, its
// service and the watcher.
using PauseCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// Held while the project's own operation writes into the project; lowers the count when
// released. Holds its own share of the count, so it may outlive the watcher.
class WatchPauseGuard {
 public:
  explicit WatchPauseGuard(PauseCount count);
  WatchPauseGuard(WatchPauseGuard&& other) noexcept = default;
  WatchPauseGuard& operator=(WatchPauseGuard&&) = delete;
  WatchPauseGuard(const WatchPauseGuard&) = delete;
  WatchPauseGuard& operator=(const WatchPauseGuard&) = delete;
  ~WatchPauseGuard();

 private:
  PauseCount count_;
};

// What the project's Vorn service pauses the watcher through. Safe for concurrent use.
class WatchPauseHook {
 public:
  explicit WatchPauseHook(PauseCount count) : count_(std::move(count)) {}
  WatchPauseGuard pause() const { return WatchPauseGuard(count_); }

 private:
  PauseCount count_;
};

// Whether a change at `path` matters under `filter` (its `vcs_dir` already canonical).
bool change_matters(const WatchFilter& filter, const std::filesystem::path& path);
// Whether one facility event matters: a create, modify or remove with one path that matters,
// or an overflow (anything may have changed), and no pause held.
bool filter_watch_event(const WatchFilter& filter, const std::atomic<std::uint64_t>& pause,
                        const facilities::watch::WatchEvent& event);

// Change signals, coalesced: any number of raises before a wait count as one. Thread-safe.
class ChangeSignal {
 public:
  enum class Wake { Raised, TimedOut, Closed };
  void raise();
  // Runs `step` under the signal's lock, then raises: a waiter that `step` wakes (a test moving
  // its clock to the instant of the signal) sees the raise together with the wake-up.
  void raise_after(const std::function<void()>& step);
  void close();
  // Waits for a raise (consuming it); false once closed.
  bool wait();
  // Waits for a raise (consuming it), closing, or `deadline` on `clock`; a raise or close that
  // is already there wins over a deadline that has passed.
  Wake wait_until(std::chrono::steady_clock::time_point deadline,
                  facilities::runtime::SleepClock& clock);
  // A raise not yet consumed; threads in wait() right now. What a test reads to know that the
  // burst loop is parked.
  bool pending() const;
  std::size_t untimed_waiters() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
  std::size_t untimed_waiters_ = 0;
  // What a timed wait sleeps on; raise and close cancel it.
  facilities::runtime::CancellationToken armed_;
};

inline constexpr std::chrono::milliseconds kWatchQuietPeriod{300};
inline constexpr std::chrono::milliseconds kWatchMaxDelay{2000};

// The burst loop: one `on_change` per burst of signals, when 300 ms pass without a signal or
// when a signal comes at or after 2 s from the burst's first signal (or that instant passes
// quietly); ends when the signal closes (a burst in progress is not fired). Times are read on
// `clock`. Blocking.
void debounce_changes(ChangeSignal& signal, const std::function<void()>& on_change,
                      facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());

// The running watcher of an open project. Releasing it stops the burst loop first (a burst in
// progress is dropped), then the file watch.
class ProjectWatcher {
 public:
  ProjectWatcher(ProjectWatcher&&) noexcept = default;
  ProjectWatcher& operator=(ProjectWatcher&&) noexcept = default;
  ~ProjectWatcher();

  const PauseCount& pause_count() const { return pause_; }
  // Folders watched now.
  std::size_t watch_count() const;

 private:
  friend std::expected<ProjectWatcher, std::string> start_project_watcher(
      const std::filesystem::path&, WatchFilter, std::function<void()>, PauseCount);
  ProjectWatcher() = default;
  std::unique_ptr<facilities::watch::RecursiveWatcher> watcher_;
  PauseCount pause_;
  std::shared_ptr<ChangeSignal> signal_;
  facilities::runtime::JoinHandle<void> debounce_;
};

// Watches the project folder `root` (canonical form, else as given) with the filter (its
// `vcs_dir` made canonical the same way). Below `vcs_dir` only the folders that a watched
// prefix can reach are watched. Each burst of changes that matter calls `on_change` once, on a
// task of its own; `on_change` must return quickly. Error: the facility's text when the folder
// cannot be watched (no task is left running then).
std::expected<ProjectWatcher, std::string> start_project_watcher(const std::filesystem::path& root,
                                                                 WatchFilter filter,
                                                                 std::function<void()> on_change,
                                                                 PauseCount pause_count);

}  // namespace qm2::vcs
