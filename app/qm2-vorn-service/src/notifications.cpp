/*
 * Keeps a repository's cached changes, history, branches and remote heads in step with what the
 * server announces. A loop probes the server, checks the token, then subscribes on a detached task
 * that sends notifications back through a channel. Each batch taken from the channel first updates
 * the remote heads, then runs one reload and tells the listeners. When the stream ends, the loop
 * waits by a growing backoff, reloads to cover the gap and subscribes again, until it is
 * cancelled.
 */
#include "qm2-vorn-service/notifications.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "facilities/text/white_space.hpp"
#include "qm2-logging/event.hpp"
#include "qm2-operations/folder_probe.hpp"
#include "qm2-vcs/vcs_kind.hpp"
#include "qm2-vorn-service/connection.hpp"
#include "qm2-vorn-service/remote_heads.hpp"

namespace qm2::vorn_service {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;
namespace vb = vorn_backend;
using facilities::text::trim_white_space;
using logging::Level;

namespace {

constexpr std::string_view kIdentityKey = "identity";

// Newline is missing from the set because the caller has already split the text at newlines.
bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// One log line of the loop, with the repository path.
void note(const VornProjectService& service, Level level, std::string_view message,
          std::initializer_list<logging::Field> fields = {}) {
  std::vector<logging::Field> out = {
      {"message", message},
      {"repo", facilities::text::path_to_utf8_lossy(service.state()->root())}};
  out.insert(out.end(), fields.begin(), fields.end());
  logging::emit("app", level, std::span<const logging::Field>(out));
}

std::string error_text(const vcs::VcsErrorKind& error) { return vcs::display_vcs_error(error); }

// Both refresh functions announce this same set, so listeners see no difference between a notified
// refresh and a catch-up one.
const std::vector<VcsStateSection> kNotifiedSections = {
    VcsStateSection::changes, VcsStateSection::history, VcsStateSection::pull_state,
    VcsStateSection::branches};

// Both ready: either may go first.
bool coin() {
  // One generator per thread, so that callers on different threads share no state and need no
  // lock.
  thread_local std::minstd_rand random{std::random_device{}()};
  return (random() & 1u) != 0;
}

// A failure is logged and swallowed: the caller goes on to its reload with the heads it already
// had.
void refresh_heads(VornProjectService& service, const NotificationLoopSeams& seams,
                   std::string_view failure) {
  auto done = seams.refresh_remote_heads ? seams.refresh_remote_heads(service)
                                         : refresh_remote_heads(service);
  if (!done) note(service, Level::Warn, failure, {{"error", error_text(done.error())}});
}

}  // namespace

// Scans line by line, and the first line holding the whole key decides. For example, identity =
// "a1" gives a1: the key is cut off, the space and equals sign are skipped, then the quotes are
// stripped from both ends. An empty result means that no value was found or that the value itself
// is empty.
std::string identity_from_config(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim_white_space(text.substr(0, end));
    // A last line without a newline leaves an empty view, which ends the loop after this pass.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() < kIdentityKey.size() || !line.starts_with(kIdentityKey)) continue;
    std::string_view rest = line.substr(kIdentityKey.size());
    // The key matches whole: "identity_token = x" is another key.
    if (!rest.empty() && rest.front() != '=' && !is_white_space(rest.front())) continue;
    rest = trim_white_space(rest);
    // The key without an equals sign ends the search; later lines are not tried.
    if (!rest.starts_with('=')) return {};
    std::string_view value = trim_white_space(rest.substr(1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

// A missing marker folder, a file that cannot be opened and bytes that are not valid UTF-8 all
// give an empty identity, so the caller has one case to handle and no error.
std::string read_notification_identity(const fs::path& root) {
  const auto folder = vcs::find_workspace_marker(root);
  if (!folder) return {};
  std::ifstream in(*folder / "config.toml", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  if (!facilities::text::is_valid_utf8(bytes)) return {};
  return identity_from_config(bytes);
}

// Changes and history must load, or the error goes back before any listener is told. A branches
// failure is merely logged, and the sections are still announced.
Result notification_refresh(VornProjectService& service) {
  if (auto loaded = service.load_changes(true); !loaded) return loaded;
  if (auto loaded = service.load_history(); !loaded) return loaded;
  if (auto loaded = service.load_branches_throttled(); !loaded)
    note(service, Level::Warn, "vorn-notify: load_branches failed",
         {{"error", error_text(loaded.error())}});
  service.state()->notify_state_sections(kNotifiedSections);
  return {};
}

// Unlike notification_refresh, no failure stops this one: each load is tried and the sections are
// announced whatever happened. It runs between subscriptions, where there is no caller to act on
// an error.
void bridge_refresh(VornProjectService& service) {
  if (auto loaded = service.load_changes(true); !loaded)
    note(service, Level::Warn, "vorn-notify: bridge load_changes failed",
         {{"error", error_text(loaded.error())}});
  if (auto loaded = service.load_history(); !loaded)
    note(service, Level::Warn, "vorn-notify: bridge load_history failed",
         {{"error", error_text(loaded.error())}});
  if (auto loaded = service.load_branches_throttled(); !loaded)
    note(service, Level::Warn, "vorn-notify: bridge load_branches failed",
         {{"error", error_text(loaded.error())}});
  service.state()->notify_state_sections(kNotifiedSections);
}

namespace {

// What one notification changes in the caches before the refresh.
void apply_notification(VornProjectService& service, const vb::RepositoryNotification& notification,
                        const NotificationLoopSeams& seams) {
  if (std::holds_alternative<vb::SubscriptionStart>(notification)) {
    // The value is the one probe() sets for a server that answered. The heads are then fetched
    // afresh, because this notification says nothing of pushes made before the stream opened.
    service.set_server_connection_state(1);
    refresh_heads(service, seams, "vorn-notify: refresh_remote_heads failed");
  } else if (const auto* pushed = std::get_if<vb::BranchPushed>(&notification)) {
    // Recorded once for the batch it came in (record_remote_heads).
    service.state()->set_remote_head(pushed->branch, pushed->revision, false);
  } else if (std::holds_alternative<vb::BranchCreated>(notification)) {
    // Only a push is applied from its own branch and revision; a created or deleted branch has the
    // whole list fetched again.
    refresh_heads(service, seams, "vorn-notify: refresh_remote_heads after branch_created failed");
  } else {
    refresh_heads(service, seams, "vorn-notify: refresh_remote_heads after branch_deleted failed");
  }
}

}  // namespace

// Handles a single notification from start to finish. The order matters: the head is set in memory
// first, then recorded, then the reload announces the result. The loop takes the same steps, but
// records and reloads once per batch.
Result process_notification(VornProjectService& service,
                            const vb::RepositoryNotification& notification,
                            const NotificationLoopSeams& seams) {
  apply_notification(service, notification, seams);
  service.state()->record_remote_heads();
  return notification_refresh(service);
}

namespace {

using Duration = rt::Clock::duration;

// Clamped at zero before the cast, since a negative count would turn into a huge unsigned number.
// Fractions are cut: 1.9 ms gives 1.
std::uint64_t whole_ms(Duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Holds the state of one run. The backoff position lives on across subscriptions, while the start
// time and the event flag are reset before each one, so health is judged per subscription. The
// subscription task receives its own copies and reaches this object through the channel alone.
class NotificationLoop {
 public:
  NotificationLoop(std::shared_ptr<VornProjectService> service,
                   std::shared_ptr<operations::SignInNotifier> token_refreshed,
                   rt::CancellationToken cancel, NotificationLoopSeams seams)
      : service_(std::move(service)),
        token_refreshed_(std::move(token_refreshed)),
        cancel_(std::move(cancel)),
        seams_(std::move(seams)),
        clock_(*seams_.clock) {}

  void run() {
    // Read once per run and used just for log text, so a later edit of the config shows up with
    // the next run.
    identity_ = read_notification_identity(service_->state()->root());
    note(*service_, Level::Info, "vorn-notify: starting",
         {{"identity_loaded", !identity_.empty()}});
    for (;;) {
      if (cancel_.is_cancelled()) {
        note(*service_, Level::Info, "vorn-notify: cancelled, exiting loop");
        return;
      }
      if (!probe()) return;
      // A failed check skips the subscription but not the backoff: with no event seen, the pass
      // counts as unhealthy and the wait grows.
      const bool checked = token_check();
      started_ = clock_.now();
      saw_event_ = false;
      if (checked && !subscribed()) return;
      // A cancel can also close the stream, which subscribed() reports as an ordinary end, so it
      // is checked again before any backoff.
      if (cancel_.is_cancelled()) return;
      const bool healthy =
          saw_event_ && clock_.now() - started_ >= std::chrono::seconds(kHealthySubscription);
      // A healthy run needs both an event and enough running time. With a long enough table, three
      // short runs in a row wait by entries 1, 2 and 3, and further ones stay at the last entry.
      // Entry 0 is used after a healthy run.
      attempt_ = healthy ? 0 : std::min<std::size_t>(attempt_ + 1, kReconnectBackoff.size() - 1);
      const Duration wait = kReconnectBackoff[attempt_];
      note(*service_, Level::Info, "vorn-notify: reconnecting", {{"wait_ms", whole_ms(wait)}});
      if (!reconnect_wait(wait)) return;
      // Catches up on what changed while no stream was open, before the next attempt to subscribe.
      bridge_refresh(*service_);
    }
  }

 private:
  // Records whether the server answers; false when cancelled meanwhile.
  bool probe() {
    const auto remote = seams_.remote_url
                            ? seams_.remote_url(service_->state()->root())
                            : operations::read_vorn_remote_url(service_->state()->root());
    // With no remote, or with the local machine as remote, there is nothing to probe and the
    // connection state stays as it was.
    if (!remote || *remote == kLocalMachineRemote) return true;
    const auto answer = seams_.probe ? seams_.probe(*remote, cancel_)
                                     : vb::probe_server_reachability(*remote, cancel_, clock_);
    if (answer == vb::Reachability::Cancelled) return false;
    service_->set_server_connection_state(answer == vb::Reachability::Reachable ? 1 : 2);
    return true;
  }

  // Without a hook there is no token to check and the subscription goes ahead.
  bool token_check() {
    const auto hook = service_->auth_hook();
    if (!hook) return true;
    note(*service_, Level::Debug, "vorn-notify: ensure-fresh before subscribe");
    if (auto fresh = (*hook)(false); !fresh) {
      note(*service_, Level::Warn, "vorn-notify: ensure-fresh failed; skipping subscribe attempt",
           {{"error", fresh.error()}});
      return false;
    }
    return true;
  }

  // One subscription until its stream closes; false when the run ends here.
  bool subscribed() {
    note(*service_, Level::Debug, "vorn-notify: subscribing");
    auto [sender, receiver] = rt::unbounded_channel<vb::RepositoryNotification>();
    const std::string repo = facilities::text::path_to_utf8_lossy(service_->state()->root());
    auto subscribe = seams_.subscribe;
    if (!subscribe)
      subscribe = [](std::string path, vb::NotificationSender items, rt::CancellationToken c) {
        vb::notification_subscription_task(std::move(path), std::move(items), std::move(c));
      };
    // The task is detached and may outlive this call, so it owns the path, the sender and a child
    // token instead of referring to the loop. Cancelling the run reaches it through that child
    // token.
    rt::spawn_blocking([subscribe, repo, items = std::move(sender),
                        child = cancel_.child_token()]() mutable {
      subscribe(repo, std::move(items), std::move(child));
    }).detach();
    // Set by the first keepalive failure and kept for the rest of this subscription, so that a
    // lasting failure does not fill the log with warnings.
    bool warned = false;
    auto next_tick = clock_.now() + seams_.keepalive;
    for (;;) {
      const auto now = clock_.now();
      const rt::WaitSource sources[] = {receiver.wait_source()};
      // A tick already overdue skips the sleep. Otherwise the sleep gives true when the time ran
      // out and false when the channel became ready first.
      bool tick = now >= next_tick;
      if (!tick) tick = clock_.sleep_until_ready(next_tick - now, sources);
      // When a tick and a notification are both due, chance decides, so neither a steady stream of
      // events nor the ticks can starve the other.
      if (tick && receiver.wait_source().ready() && coin()) tick = false;
      if (tick) {
        if (cancel_.is_cancelled()) return false;
        // Counted from now and not from the missed time, so late ticks do not pile up. It is set
        // before the hook is looked at, or a missing hook would make the loop spin.
        next_tick = clock_.now() + seams_.keepalive;
        const auto hook = service_->auth_hook();
        if (!hook) continue;
        if (auto fresh = (*hook)(false); !fresh) {
          if (warned) {
            note(*service_, Level::Debug, "vorn-notify: keepalive ensure-fresh failed again",
                 {{"error", fresh.error()}});
          } else {
            warned = true;
            note(*service_, Level::Warn,
                 "vorn-notify: keepalive ensure-fresh failed (further failures at debug)",
                 {{"error", fresh.error()}});
          }
        }
        continue;
      }
      auto item = receiver.try_recv();
      if (!item) {
        // An empty channel that is still open means there was nothing to take after all, so the
        // loop goes back to waiting.
        if (item.error() != rt::RecvError::Closed) continue;
        note(*service_, Level::Info, "vorn-notify: stream closed",
             {{"saw_event", saw_event_}, {"ran_ms", whole_ms(clock_.now() - started_)}});
        return true;
      }
      // The notifications queued behind this one share its refresh: a burst would otherwise
      // run one changes-and-history reload each and fall ever further behind.
      // They also share one write of the known heads, made off the heads' lock.
      for (;;) {
        // Heads applied earlier in this batch are still recorded on cancel; the reload is skipped.
        if (cancel_.is_cancelled()) {
          service_->state()->record_remote_heads();
          return false;
        }
        saw_event_ = true;
        note(*service_, Level::Debug, "vorn-notify: event",
             {{"kind", notification_log_text(*item, identity_)}});
        apply_notification(*service_, *item, seams_);
        item = receiver.try_recv();
        // Empty and closed both end the batch. A close is noticed on the next pass of the outer
        // loop, after this batch has had its refresh.
        if (!item) break;
      }
      service_->state()->record_remote_heads();
      // A failed reload is logged and the subscription stays open; the next batch tries again.
      if (auto done = notification_refresh(*service_); !done) {
        note(*service_, Level::Error, "vorn-notify: process_notification failed",
             {{"error", error_text(done.error())}});
      } else {
        note(*service_, Level::Info, "vorn-notify: refresh fired");
      }
    }
  }

  // False when cancelled during the wait.
  bool reconnect_wait(Duration wait) {
    // The array has a fixed size of two, so without a notifier the cancel source simply fills both
    // places.
    const rt::WaitSource sources[] = {cancel_.wait_source(), token_refreshed_
                                                                 ? token_refreshed_->wait_source()
                                                                 : cancel_.wait_source()};
    if (clock_.sleep_until_ready(wait, sources)) return true;
    const bool cancelled = cancel_.is_cancelled();
    const bool refreshed = token_refreshed_ && sources[1].ready();
    // With a cancel and a new token both ready, chance picks. If the token wins, the loop reloads
    // once more and then stops at its cancel check.
    if (cancelled && (!refreshed || coin())) return false;
    // The signal may already be gone when it is taken; the wait then ends early without resetting
    // the backoff, unless the run was cancelled.
    if (token_refreshed_ && token_refreshed_->try_take()) {
      attempt_ = 0;
      note(*service_, Level::Info, "vorn-notify: woken by a new token, reconnecting now");
      return true;
    }
    return !cancelled;
  }

  std::shared_ptr<VornProjectService> service_;
  std::shared_ptr<operations::SignInNotifier> token_refreshed_;
  rt::CancellationToken cancel_;
  NotificationLoopSeams seams_;
  // Refers to the clock held by seams_, so it must be declared after seams_, and the clock must
  // not be null.
  rt::SleepClock& clock_;
  std::string identity_;
  std::size_t attempt_ = 0;
  rt::Clock::time_point started_{};
  bool saw_event_ = false;
};

}  // namespace

// Blocks the calling thread until the run is cancelled.
void run_notification_loop(std::shared_ptr<VornProjectService> service,
                           std::shared_ptr<operations::SignInNotifier> token_refreshed,
                           rt::CancellationToken cancel, NotificationLoopSeams seams) {
  NotificationLoop(std::move(service), std::move(token_refreshed), std::move(cancel),
                   std::move(seams))
      .run();
}

}  // namespace qm2::vorn_service
