/*
 * Watches a project folder and calls back once per burst of relevant changes. The recursive
 * watcher hands its events to a filter, which drops them while a pause is held or when they touch
 * only unwatched metadata; what passes raises a ChangeSignal. A separate task waits on that
 * signal, lets the burst settle and runs the callback. Many raises collapse into one pending flag,
 * and closing the signal is what ends the task.
 */
#include "qm2-vcs/project_watcher.hpp"

#include <stdlib.h>

#include "facilities/runtime/spawn.hpp"
#include "facilities/text/utf8_lossy.hpp"

namespace qm2::vcs {

namespace fs = std::filesystem;
namespace fw = facilities::watch;
using Clock = std::chrono::steady_clock;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// `path` relative to `folder` when it lies in it (component-wise), else none.
std::optional<std::string> relative_inside(const fs::path& path, const fs::path& folder) {
  // This compares text, so both paths need the same spelling. The slash test keeps "/a/bc" from
  // counting as inside "/a/b".
  const std::string& p = path.native();
  const std::string& f = folder.native();
  if (p == f) return std::string();
  if (p.size() > f.size() && p.compare(0, f.size(), f) == 0 &&
      (p[f.size()] == '/' || f.ends_with('/')))
    return facilities::text::path_to_utf8_lossy(
        fs::path(p.substr(f.size() + (f.ends_with('/') ? 0 : 1))));
  return std::nullopt;
}

fs::path canonical_or_given(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return p;
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace

// A count instead of a flag lets pauses overlap: events pass again when the last guard is gone.
WatchPauseGuard::WatchPauseGuard(PauseCount count) : count_(std::move(count)) {
  if (count_) count_->fetch_add(1);
}

WatchPauseGuard::~WatchPauseGuard() {
  if (count_) count_->fetch_sub(1);
}

bool change_matters(const WatchFilter& filter, const fs::path& path) {
  auto rel = relative_inside(path, filter.vcs_dir);
  if (!rel) return true;
  for (char& c : *rel)
    if (c == '\\') c = '/';
  const std::string lower = ascii_lower(*rel);
  for (const auto& name : filter.watched_names)
    if (ascii_lower(name) == lower) return true;
  for (const auto& prefix : filter.watched_prefixes)
    if (lower.starts_with(ascii_lower(prefix))) return true;
  return false;
}

// Events during a pause are dropped, not kept for later. An overflow counts as a change without
// looking at paths, since the events that would name them may be lost.
bool filter_watch_event(const WatchFilter& filter, const std::atomic<std::uint64_t>& pause,
                        const fw::WatchEvent& event) {
  if (pause.load() != 0) return false;
  if (event.kind == fw::EventKind::Overflow) return true;
  for (const auto& p : event.paths)
    if (change_matters(filter, p)) return true;
  return false;
}

void ChangeSignal::raise() {
  raise_after([] {});
}

// The step runs with the mutex held, so a waiter cannot wake between the step and the raised flag.
// It runs even after close.
void ChangeSignal::raise_after(const std::function<void()>& step) {
  std::lock_guard lock(mutex_);
  step();
  if (closed_) return;
  pending_ = true;
  cv_.notify_all();
  armed_.cancel();
}

void ChangeSignal::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
  armed_.cancel();
}

bool ChangeSignal::wait() {
  std::unique_lock lock(mutex_);
  ++untimed_waiters_;
  cv_.wait(lock, [&] { return pending_ || closed_; });
  --untimed_waiters_;
  // Closing wins over a pending raise, which then goes unanswered.
  if (closed_) return false;
  pending_ = false;
  return true;
}

ChangeSignal::Wake ChangeSignal::wait_until(Clock::time_point deadline,
                                            facilities::runtime::SleepClock& clock) {
  for (;;) {
    facilities::runtime::CancellationToken woken;
    Clock::duration left{};
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Wake::Closed;
      if (pending_) {
        pending_ = false;
        return Wake::Raised;
      }
      const auto now = clock.now();
      if (now >= deadline) return Wake::TimedOut;
      left = deadline - now;
      // Armed under the same lock as the pending_ check: a raise that slips in before the sleep
      // begins cancels this token, so the wake-up is not lost. There is one armed_, hence room for
      // one timed waiter at a time.
      armed_ = woken;
    }
    clock.sleep_for(left, woken);
  }
}

bool ChangeSignal::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::size_t ChangeSignal::untimed_waiters() const {
  std::lock_guard lock(mutex_);
  return untimed_waiters_;
}

// Each raise pushes the quiet deadline back, while the hard one stays fixed from the start of the
// burst. If the quiet period were 10 and the maximum delay 30, raises at 0, 8, 16 and 24 would
// move the quiet deadline to 34, and the callback would run at 30. A close during the burst
// returns without the callback.
void debounce_changes(ChangeSignal& signal, const std::function<void()>& on_change,
                      facilities::runtime::SleepClock& clock) {
  while (signal.wait()) {
    Clock::time_point quiet = clock.now() + kWatchQuietPeriod;
    const Clock::time_point hard = clock.now() + kWatchMaxDelay;
    for (;;) {
      const auto wake = signal.wait_until(std::min(quiet, hard), clock);
      if (wake == ChangeSignal::Wake::Closed) return;
      if (wake == ChangeSignal::Wake::TimedOut) break;
      quiet = clock.now() + kWatchQuietPeriod;
      if (clock.now() >= hard) break;
    }
    // A raise during the callback stays pending and starts the next round at once.
    on_change();
  }
}

ProjectWatcher::~ProjectWatcher() {
  // Close comes first, or join would wait on a task still blocked in wait(). Events that arrive
  // before the watcher is gone find the signal closed and have no effect.
  if (signal_) signal_->close();
  if (debounce_.valid()) (void)debounce_.join();
  watcher_.reset();
}

std::size_t ProjectWatcher::watch_count() const { return watcher_ ? watcher_->watch_count() : 0; }

std::expected<ProjectWatcher, std::string> start_project_watcher(const fs::path& root,
                                                                 WatchFilter filter,
                                                                 std::function<void()> on_change,
                                                                 PauseCount pause_count) {
  if (!pause_count) pause_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Root and metadata folder are both resolved, because relative_inside would miss a match between
  // a link and its target.
  const fs::path canonical_root = canonical_or_given(root);
  filter.vcs_dir = canonical_or_given(filter.vcs_dir);
  auto signal = std::make_shared<ChangeSignal>();
  auto shared_filter = std::make_shared<const WatchFilter>(std::move(filter));
  // Below the metadata folder, only folders that a watched name or prefix can reach.
  auto descend = [shared_filter](const fs::path& folder) {
    auto rel = relative_inside(folder, shared_filter->vcs_dir);
    if (!rel || rel->empty()) return true;
    const std::string lower = ascii_lower(*rel) + "/";
    for (const auto& name : shared_filter->watched_names)
      if (ascii_lower(name).starts_with(lower)) return true;
    // Both directions count: for prefix "a/b/", folder "a" leads towards it and folder "a/b/c"
    // lies below it.
    for (const auto& prefix : shared_filter->watched_prefixes) {
      const std::string p = ascii_lower(prefix);
      if (p.starts_with(lower) || lower.starts_with(p)) return true;
    }
    return false;
  };
  auto on_event = [shared_filter, pause_count, signal](const fw::WatchEvent& event) {
    if (filter_watch_event(*shared_filter, *pause_count, event)) signal->raise();
  };
  auto watcher = fw::RecursiveWatcher::start(canonical_root, on_event, {}, descend);
  // A failed start returns before the debounce task exists, so there is no task to stop.
  if (!watcher) return std::unexpected(watcher.error().text);
  ProjectWatcher out;
  out.watcher_ = std::move(*watcher);
  out.pause_ = pause_count;
  out.signal_ = signal;
  out.debounce_ = facilities::runtime::spawn_blocking(
      [signal, on_change = std::move(on_change)] { debounce_changes(*signal, on_change); });
  return out;
}

}  // namespace qm2::vcs
