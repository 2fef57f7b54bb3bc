// The server-notification loop on a real working copy, its time on a manual clock: the test holds
// each subscription's sending end (what the subscription task would feed), closes it to end the
// stream, and steps the clock through keepalive ticks and reconnect waits.
#include "qm2-vorn-service/notifications.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <thread>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-vcs/vcs_kind.hpp"
#include "qm2-vorn-service/actions/branches.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "testing/log_capture.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-notification/client.hpp"
#include "vorn-notification/wire.hpp"
#include "vorn/notification/notification.pb.h"
#include "vorn_repo.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;
namespace vb = vorn_backend;
using namespace std::chrono_literals;

// Each row is a config text and the identity read from it. The key has to match whole, so
// identity_token and identityx are passed over and the scan goes on. A first identity line without
// an equals sign ends the scan with an empty answer, although a later line is well formed. Quotes,
// blanks and a trailing carriage return are stripped from the value.
TEST(NotificationIdentity, TheWholeKeyIdentityIsRead) {
  struct Case {
    const char* text;
    const char* identity;
  };
  const std::vector<Case> cases = {
      {"identity = \"u-42\"\n", "u-42"},
      {"  identity=u-42  \r\n", "u-42"},
      {"identity_token = x\nidentity = \"u-42\"\n", "u-42"},
      {"identityx = y\nidentity = z", "z"},
      {"remote_url = \"vorn://h/p\"\n", ""},
      {"identity \"u-42\"\nidentity = later", ""},
      {"identity = \"\"\"\n", ""},
      {"ident = a\nidentity =\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(identity_from_config(c.text), c.identity) << c.text;

  // The same reading through a real file. The first write appends, so the key is found after
  // whatever config the working copy already has. The second truncates, leaving a lone 0xff byte
  // as the value, which cannot occur in UTF-8. A directory without a working copy also gives the
  // empty identity instead of an error.
  vb::test::VornRepo repo;
  const auto config = *vcs::find_workspace_marker(repo.root()) / "config.toml";
  std::ofstream(config, std::ios::binary | std::ios::app) << "\nidentity = \"u-42\"\n";
  EXPECT_EQ(read_notification_identity(repo.root()), "u-42");
  std::ofstream(config, std::ios::binary | std::ios::trunc) << "identity = \"\xff\"\n";
  EXPECT_EQ(read_notification_identity(repo.root()), "") << "not UTF-8";
  EXPECT_EQ(read_notification_identity(repo.root() / "nowhere"), "");
}

// One subscription as the loop started it: the test's end of its channel and its token.
struct Subscription {
  // Optional so that close() can destroy the sender: the loop sees the end of the stream once the
  // sending end is gone, after it has taken what was still queued.
  std::optional<vb::NotificationSender> items;
  rt::CancellationToken cancel;
  void close() { items.reset(); }
};

// Runs the loop against a fake subscribe seam. The loop's thread hands each new subscription to
// the test through the deque, and the test follows the loop's progress by its log lines and by the
// number of sleepers on the clock, so no test here depends on real time passing.
class NotificationLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::install_log_capture();
    clear_revision_details_for_tests();
    repo.write("scene/a.txt", "one");
    repo.write("notes.txt", "two");
    repo.stage({"scene", "notes.txt"});
    repo.commit("first");
    ServiceSeams service_seams;
    // An empty but successful branch list, so a refresh can ask for the server's heads without a
    // server.
    service_seams.remote_branches = [](const fs::path&, const OpContext&) {
      return std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind>{};
    };
    service = open_vorn_service(repo.root(), nullptr, std::move(service_seams));
    // The loop's own announcements (the loaders announce what they renewed besides).
    service->state()->set_section_listener([this](const std::vector<VcsStateSection>& s) {
      // The count is raised under the lock, as the announcement comes from the loop's thread.
      // Tests read it without the lock, but not before the loop has returned or been joined.
      std::lock_guard lock(mu);
      if (s == kFour) ++announced;
    });
    (void)testing_support::take_captured_events();
    seams.clock = &clock;
    // Without a remote the loop skips its probe, so a connection state seen in these tests comes
    // from the subscription's events, unless a test sets its own remote.
    seams.remote_url = [](const fs::path&) { return std::optional<std::string>(); };
    // Called by the loop for each attempt. Keeping the sender alive in the deque is what keeps the
    // stream open; if it were dropped here, the stream would end at once.
    seams.subscribe = [this](std::string, vb::NotificationSender items, rt::CancellationToken c) {
      auto sub = std::make_shared<Subscription>();
      sub->items = std::move(items);
      sub->cancel = std::move(c);
      std::lock_guard lock(mu);
      subscriptions.push_back(std::move(sub));
    };
  }
  // Also cleans up after a failed ASSERT that left the loop running: destroying a joinable
  // std::thread would terminate the whole test program. Cancelling comes before closing, so that a
  // loop woken by the end of its stream finds the cancel and does not start another wait.
  void TearDown() override {
    cancel.cancel();
    {
      std::lock_guard lock(mu);
      for (auto& s : subscriptions) s->close();
    }
    if (loop.joinable()) loop.join();
  }

  // The thread works on the fixture's own members, so a test has to set its seams, hooks and
  // config file before this call, and the thread has to be joined before the fixture goes away.
  void start() {
    loop = std::thread([this] { run_notification_loop(service, token_refreshed, cancel, seams); });
  }
  // The loop's lines (message, then every further field but repo), as they came.
  std::vector<std::vector<std::string>> lines() {
    // Taking the events empties the capture, so they are added to log and every call returns the
    // history since the start, or since a test cleared log. The repo field is checked here for
    // each line and then left out, which keeps the expected lines short.
    for (auto& e : testing_support::take_captured_events()) {
      if (e.target != "app" || !e.text("message").starts_with("vorn-notify")) continue;
      EXPECT_EQ(e.text("repo"), facilities::text::path_to_utf8_lossy(repo.root()));
      std::vector<std::string> line = {e.text("message")};
      for (const auto& [name, value] : e.fields)
        if (name != "message" && name != "repo") line.push_back(name + "=" + value.to_text());
      log.push_back(std::move(line));
    }
    return log;
  }
  // Counts over the whole history, not just over the lines that are new since the last call.
  std::size_t count(std::string_view message) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l[0] == message;
    return n;
  }
  // As the count is cumulative, waiting for a second occurrence needs n = 2; with n = 1 it would
  // return at once on the first one. There is no time limit, so a message that never comes hangs
  // the test.
  void wait_for(std::string_view message, std::size_t n = 1) {
    while (count(message) < n) std::this_thread::yield();
  }
  // Waits for the subscription with this index, in the order the loop started them. The lock is
  // dropped before yielding, or the loop's thread could not add the one being waited for.
  std::shared_ptr<Subscription> subscription(std::size_t index) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (subscriptions.size() > index) return subscriptions[index];
      }
      std::this_thread::yield();
    }
  }
  // Advances a held clock once the loop sleeps on it.
  void advance_parked(rt::Clock::duration by) {
    while (clock.sleepers() != 1) std::this_thread::yield();
    // An advance made before the loop sleeps would only move the time its sleep starts from, and
    // the loop would then wait for a step the test never takes.
    clock.advance(by);
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l[0]);
    return out;
  }

  vb::test::VornRepo repo;
  std::shared_ptr<VornProjectService> service;
  // Sleeps on this clock hold until a test advances it. The tests that run the loop on their own
  // thread use a default ManualClock instead, whose sleeps do not hold, as nobody would be there
  // to advance it.
  rt::ManualClock clock{rt::ManualClock::SleepMode::UntilAdvanced};
  rt::CancellationToken cancel;
  std::shared_ptr<operations::SignInNotifier> token_refreshed =
      std::make_shared<operations::SignInNotifier>();
  NotificationLoopSeams seams;
  // Guards subscriptions and announced, which the loop's side writes while the test's thread is
  // running.
  std::mutex mu;
  std::deque<std::shared_ptr<Subscription>> subscriptions;
  // The sections of one refresh in the order the loop announces them; the listener compares the
  // whole list, so another order or a shorter list does not count.
  const std::vector<VcsStateSection> kFour = {VcsStateSection::changes, VcsStateSection::history,
                                              VcsStateSection::pull_state,
                                              VcsStateSection::branches};
  std::size_t announced = 0;
  std::vector<std::vector<std::string>> log;
  std::thread loop;
};

// The loop runs on the test's own thread. Each failed check is followed by one wait, and the wait
// grows up to 60 s and stays there, which the second 60 s shows.
TEST_F(NotificationLoop, AFailingTokenCheckBacksOffTwoFiveFifteenThirtySixtySixty) {
  rt::ManualClock instant;
  seams.clock = &instant;
  int checks = 0;
  service->set_auth_hook(
      std::make_shared<const AuthHook>([&](bool force) -> operations::HookResult {
        EXPECT_FALSE(force);
        // The seventh check cancels and still fails, so its failure is logged but no wait follows:
        // seven failures, six waits.
        if (++checks == 7) cancel.cancel();
        return std::unexpected(std::string("no token stored"));
      }));
  run_notification_loop(service, token_refreshed, cancel, seams);
  // The clock records the waits asked for, so the back-off can be checked exactly although no time
  // passes.
  EXPECT_EQ(instant.sleeps(), (std::vector<rt::Clock::duration>{2s, 5s, 15s, 30s, 60s, 60s}));
  const auto got = lines();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(),
            (std::vector<std::string>{"vorn-notify: starting", "identity_loaded=false"}));
  EXPECT_EQ(got[1], (std::vector<std::string>{"vorn-notify: ensure-fresh before subscribe"}));
  EXPECT_EQ(got[2], (std::vector<std::string>{
                        "vorn-notify: ensure-fresh failed; skipping subscribe attempt",
                        "error=no token stored"}));
  EXPECT_EQ(got[3], (std::vector<std::string>{"vorn-notify: reconnecting", "wait_ms=2000"}));
  EXPECT_EQ(count("vorn-notify: ensure-fresh failed; skipping subscribe attempt"), 7u);
  EXPECT_EQ(count("vorn-notify: reconnecting"), 6u);
  EXPECT_EQ(count("vorn-notify: subscribing"), 0u);
  EXPECT_EQ(count("vorn-notify: cancelled, exiting loop"), 0u) << "cancelled before the back-off";
  EXPECT_TRUE(subscriptions.empty());
  // Every reconnect wait was followed by the catch-up refresh and its four sections.
  EXPECT_EQ(announced, 6u);
}

// Three subscriptions in a row: one that counts as healthy, one that closes a second too early for
// that, and one started by a new token. The wait logged after each shows where the back-off count
// stood.
TEST_F(NotificationLoop, AHealthySubscriptionResetsTheBackOffAndANewTokenEndsTheWait) {
  start();
  // Open 30 s after its start: healthy, the next wait is 1 s.
  auto first = subscription(0);
  ASSERT_TRUE(first->items->try_send(vb::SubscriptionStart{}));
  // The event has to be handled before the clock moves; otherwise the stream could be closed at 30
  // s without the loop having dealt with it yet.
  wait_for("vorn-notify: refresh fired");
  // No probe ran, so it is the confirmed subscription that set the state to 1.
  EXPECT_EQ(service->server_connection_state(), 1);
  // Half of the 60 s keepalive interval, so the loop's sleeper stays parked and no keepalive tick
  // comes between. The 30 s are the exact limit: together with an event they make the subscription
  // healthy.
  advance_parked(30s);
  first->close();
  wait_for("vorn-notify: reconnecting");
  advance_parked(1s);
  // 29 s: not healthy, 2 s.
  auto second = subscription(1);
  ASSERT_TRUE(second->items->try_send(vb::SubscriptionStart{}));
  wait_for("vorn-notify: refresh fired", 2);
  // The time is measured from the second subscription's own start, so the 31 s already on the
  // clock do not count.
  advance_parked(29s);
  second->close();
  wait_for("vorn-notify: reconnecting", 2);
  // A new token during the wait: at once, and the count starts over (no event: 2 s again).
  while (clock.sleepers() != 1) std::this_thread::yield();
  // Sent only once the loop sleeps, and the clock is not advanced, so nothing but the token can
  // end the 2 s wait.
  token_refreshed->notify_one();
  auto third = subscription(2);
  // Closed without an event and with the clock standing still. Had the count not started over, the
  // wait after this one would be the next step, 5 s.
  third->close();
  wait_for("vorn-notify: reconnecting", 3);
  cancel.cancel();
  loop.join();

  // The full order of the messages. No auth hook is set, so there is no ensure-fresh line before a
  // subscribe. The catch-up refresh after a reconnect wait writes no "refresh fired" line either;
  // that message belongs to received events.
  const std::vector<std::string> expected = {
      "vorn-notify: starting",      "vorn-notify: subscribing",
      "vorn-notify: event",         "vorn-notify: refresh fired",
      "vorn-notify: stream closed", "vorn-notify: reconnecting",
      "vorn-notify: subscribing",   "vorn-notify: event",
      "vorn-notify: refresh fired", "vorn-notify: stream closed",
      "vorn-notify: reconnecting",  "vorn-notify: woken by a new token, reconnecting now",
      "vorn-notify: subscribing",   "vorn-notify: stream closed",
      "vorn-notify: reconnecting",
  };
  EXPECT_EQ(messages(), expected) << "cancelling during the wait logs nothing";
  std::vector<std::vector<std::string>> details;
  for (const auto& l : lines())
    if (l[0] == "vorn-notify: reconnecting" || l[0] == "vorn-notify: stream closed" ||
        l[0] == "vorn-notify: event")
      details.push_back(l);
  // The manual clock makes ran_ms exact: 30000 with an event leads to a 1 s wait, 29000 with an
  // event to 2 s.
  const std::vector<std::vector<std::string>> fields = {
      {"vorn-notify: event", "kind=subscription_start"},
      {"vorn-notify: stream closed", "saw_event=true", "ran_ms=30000"},
      {"vorn-notify: reconnecting", "wait_ms=1000"},
      {"vorn-notify: event", "kind=subscription_start"},
      {"vorn-notify: stream closed", "saw_event=true", "ran_ms=29000"},
      {"vorn-notify: reconnecting", "wait_ms=2000"},
      {"vorn-notify: stream closed", "saw_event=false", "ran_ms=0"},
      {"vorn-notify: reconnecting", "wait_ms=2000"},
  };
  EXPECT_EQ(details, fields);
}

// The first failed keepalive check of a subscription is logged with the warning text, later ones
// with the "again" text, and the next subscription starts over with the warning.
TEST_F(NotificationLoop, KeepaliveFailuresWarnOncePerSubscription) {
  std::mutex hook_mu;
  // Answers in the order the loop asks: the check before the first subscription, its three
  // keepalive ticks, the check before the second subscription, and that one's single tick.
  std::deque<bool> answers = {true, false, false, false, true, false};
  service->set_auth_hook(std::make_shared<const AuthHook>([&](bool) -> operations::HookResult {
    std::lock_guard lock(hook_mu);
    // Once the script is used up the check succeeds, so a further tick would add no keepalive line
    // to the expected four.
    const bool ok = answers.empty() || answers.front();
    if (!answers.empty()) answers.pop_front();
    if (ok) return {};
    return std::unexpected(std::string("expired"));
  }));
  start();
  auto first = subscription(0);
  for (int i = 1; i <= 3; ++i) {
    advance_parked(60s);
    // Waits for the i-th failure before the next minute is stepped, so that each advance makes one
    // tick and uses one answer. Both texts are added up because the first failure uses one and the
    // later ones the other.
    while (count("vorn-notify: keepalive ensure-fresh failed (further failures at debug)") +
               count("vorn-notify: keepalive ensure-fresh failed again") <
           static_cast<std::size_t>(i))
      std::this_thread::yield();
  }
  first->close();
  wait_for("vorn-notify: reconnecting");
  // The first step of the back-off is 2 s, so this much ends the wait.
  advance_parked(2s);
  auto second = subscription(1);
  advance_parked(60s);
  wait_for("vorn-notify: keepalive ensure-fresh failed (further failures at debug)", 2);
  // Cancelled while subscribed: the subscription's token ends it, the stream closes, and the
  // loop ends without another line.
  cancel.cancel();
  // The token handed to the subscription follows the loop's own token. The fake subscription does
  // not act on it, so the test closes the stream itself, as the loop goes on only when the stream
  // ends.
  EXPECT_TRUE(second->cancel.is_cancelled());
  second->close();
  loop.join();
  std::vector<std::vector<std::string>> keepalive;
  for (const auto& l : lines())
    if (l[0].starts_with("vorn-notify: keepalive")) keepalive.push_back(l);
  const std::string warn = "vorn-notify: keepalive ensure-fresh failed (further failures at debug)";
  const std::string again = "vorn-notify: keepalive ensure-fresh failed again";
  EXPECT_EQ(keepalive, (std::vector<std::vector<std::string>>{{warn, "error=expired"},
                                                              {again, "error=expired"},
                                                              {again, "error=expired"},
                                                              {warn, "error=expired"}}));
  EXPECT_EQ(messages().back(), "vorn-notify: stream closed");
}

// Sends 10001 notifications while the loop is running, and checks that none is lost, that the last
// head of each branch stays, and that the refreshes are far fewer than the events.
TEST_F(NotificationLoop, ABurstOfPushesKeepsTheLastHeadsAndSharesItsRefreshes) {
  const std::string self = "u-42";
  // Written before start(), as the loop loads the identity when it starts and says so in its first
  // line.
  std::ofstream(*vcs::find_workspace_marker(repo.root()) / "config.toml",
                std::ios::binary | std::ios::app)
      << "\nidentity = \"" << self << "\"\n";
  start();
  auto sub = subscription(0);
  // A 32-character branch id whose last digit is i % 10, so the pushes go round ten branches.
  auto branch = [](int i) { return std::string(31, 'a') + static_cast<char>('0' + i % 10); };
  auto revision = [](int i) {
    // A 64-character revision with the push's number at its end: push 42 gives 62 times c and then
    // 42.
    std::string r = std::to_string(i);
    return std::string(64 - r.size(), 'c') + r;
  };
  const int kPushes = 10000;
  // Odd pushes come from the configured identity, even ones from somebody else. Each send has to
  // be accepted, however far the loop is behind.
  for (int i = 0; i < kPushes; ++i)
    ASSERT_TRUE(sub->items->try_send(vb::BranchPushed{i % 2 ? self : "other", branch(i),
                                                      revision(i), static_cast<std::uint64_t>(i)}));
  // An all-zero revision is no head.
  ASSERT_TRUE(sub->items->try_send(vb::BranchPushed{"other", branch(0), std::string(64, '0'), 1}));
  // Closing does not discard what is queued: the loop takes the remaining pushes before it logs
  // the closed stream.
  sub->close();
  wait_for("vorn-notify: stream closed");
  cancel.cancel();
  loop.join();

  // The last ten pushes, 9990 to 9999, hold the final heads: branch 3 ends at push 9993, which is
  // one of the user's own, so own pushes set heads too. Branch 0 still has push 9990, as the
  // all-zero revision sent after it was ignored.
  for (int b = 0; b < 10; ++b)
    EXPECT_EQ(service->state()->remote_head(branch(b)), revision(kPushes - 10 + b));
  EXPECT_EQ(count("vorn-notify: event"), static_cast<std::size_t>(kPushes + 1));
  const auto refreshes = count("vorn-notify: refresh fired");
  EXPECT_GE(refreshes, 1u);
  EXPECT_LE(refreshes, 5u) << "queued notifications share one refresh";
  // No catch-up refresh is mixed in: the clock stands still, so the reconnect wait can end only by
  // the cancel.
  EXPECT_EQ(announced, refreshes);
  std::vector<std::string> kinds;
  for (const auto& l : lines())
    if (l[0] == "vorn-notify: event" && kinds.size() < 2) kinds.push_back(l[1]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"kind=branch_pushed (rev=0, self=false)",
                                             "kind=branch_pushed (rev=1, self=true)"}));
  EXPECT_EQ(lines().front(),
            (std::vector<std::string>{"vorn-notify: starting", "identity_loaded=true"}));
}

// A burst taken in a few batches leaves the file holding its last heads (each batch records
// them once), as a new state opened on the repository reads them.
TEST_F(NotificationLoop, ABurstOfPushesIsRecordedAsItsLastHeads) {
  auto branch = [](int i) { return std::string(31, 'b') + static_cast<char>('0' + i % 10); };
  auto revision = [](int i) {
    std::string r = std::to_string(i + 1);
    return std::string(64 - r.size(), 'c') + r;
  };
  // The whole burst is queued as the subscription starts.
  const int kPushes = 2000;
  // The pushes are sent inside the subscribe call, before the loop reads the stream. The sender is
  // this function's own parameter, so it goes away on return and ends the stream without a close
  // from the test.
  seams.subscribe = [&](std::string, vb::NotificationSender items, rt::CancellationToken) {
    for (int i = 0; i < kPushes; ++i)
      if (!items.try_send(
              vb::BranchPushed{"other", branch(i), revision(i), static_cast<std::uint64_t>(i)}))
        ADD_FAILURE() << "not queued: " << i;
  };
  start();
  wait_for("vorn-notify: stream closed");
  cancel.cancel();
  loop.join();
  // Opened after the join, so the loop's thread no longer touches the file. Branch 0 should hold
  // push 1990, whose revision ends in 1991.
  VornServiceState reopened(repo.root());
  for (int b = 0; b < 10; ++b)
    EXPECT_EQ(reopened.remote_head(branch(b)), revision(kPushes - 10 + b)) << b;
}

// The known heads' file is written off the heads' lock: a write that cannot go on (here its
// partial file is a FIFO nobody reads) keeps no reader of the heads waiting.
TEST(KnownRemoteHeads, AStalledWriteOfTheFileKeepsNoReaderWaiting) {
  vb::test::VornRepo repo;
  VornServiceState state(repo.root());
  auto path = *known_remote_heads_path(repo.root());
  auto partial = path;
  partial += ".partial";
  // Takes the name of the partial file before the writer does. Opening a FIFO for writing blocks
  // until somebody opens it for reading, which stalls the write for as long as the test wants.
  ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0);
  const std::string branch(32, 'b'), revision(64, 'c');
  // Decides who lets the writer go on: whichever side first turns it to true is the one that opens
  // the reading end.
  std::atomic<bool> released{false};
  std::thread writer([&] { state.set_remote_head(branch, revision); });
  // Lets the write go on after a long while, so a reader that waits for it fails instead of
  // hanging the test.
  std::thread release([&] {
    // Up to 300 steps of 100 ms, so about 30 s, left early once the test has set the flag.
    for (int i = 0; i < 300 && !released; ++i) std::this_thread::sleep_for(100ms);
    if (released.exchange(true)) return;
    const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char sink[256];
      // Reads to the end of the stream, so the writer can finish before the descriptor is closed.
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    }
  });
  while (state.remote_head(branch) != revision) std::this_thread::yield();
  EXPECT_FALSE(released.load()) << "the reader waited for the file's write";
  EXPECT_EQ(state.remote_heads_snapshot().size(), 1u);
  // Claims the flag for the test, so that the release thread leaves without opening the FIFO.
  EXPECT_FALSE(released.exchange(true));
  // Now nobody else opens the FIFO: the writer's open waits for this reader.
  const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // With O_NONBLOCK the reading end opens at once, whether or not the writer has reached its own
  // open. It stays open until the writer is joined, since writing to a FIFO without a reader fails
  // with SIGPIPE or EPIPE.
  ASSERT_GE(fd, 0);
  writer.join();
  ::close(fd);
  release.join();
}

TEST_F(NotificationLoop, TheProbeSetsTheStatusExceptForNoRemoteAndTheLocalMachine) {
  struct Case {
    std::optional<std::string> remote;
    vb::Reachability answer;
    std::uint8_t status;
    bool probed;
  };
  // The probe is a fake that gives the row's answer, so no address is contacted. State 1 stands
  // for reachable and 2 for unreachable; 0 is the initial state, which has to stay when there is
  // nothing to probe.
  const std::vector<Case> cases = {
      {"grpc://127.0.0.1:9/team/project", vb::Reachability::Reachable, 1, true},
      {"grpc://127.0.0.1:9/team/project", vb::Reachability::Unreachable, 2, true},
      {std::string(kLocalMachineRemote), vb::Reachability::Unreachable, 0, false},
      {std::nullopt, vb::Reachability::Unreachable, 0, false},
  };
  for (const auto& c : cases) {
    rt::ManualClock instant;
    seams.clock = &instant;
    rt::CancellationToken token;
    // A new service for each row, as the state set by one row would otherwise still be there in
    // the next.
    auto fresh = open_vorn_service(repo.root());
    seams.remote_url = [&](const fs::path&) { return c.remote; };
    bool probed = false;
    seams.probe = [&](const std::string& remote, const rt::CancellationToken&) {
      probed = true;
      EXPECT_EQ(remote, *c.remote);
      return c.answer;
    };
    // The token check fails and ends the run: one cycle.
    fresh->set_auth_hook(std::make_shared<const AuthHook>([&](bool) -> operations::HookResult {
      // Cancelling inside the check ends the run after the probe but before a wait or a
      // subscription, so the state read afterwards is the probe's alone.
      token.cancel();
      return std::unexpected(std::string("offline"));
    }));
    run_notification_loop(fresh, nullptr, token, seams);
    EXPECT_EQ(probed, c.probed);
    EXPECT_EQ(fresh->server_connection_state(), c.status);
  }
  // Cancelled during the probe: the run ends with nothing set and no token check.
  rt::CancellationToken token;
  auto fresh = open_vorn_service(repo.root());
  seams.remote_url = [](const fs::path&) { return std::optional<std::string>("grpc://h/p"); };
  seams.probe = [&](const std::string&, const rt::CancellationToken&) {
    token.cancel();
    return vb::Reachability::Cancelled;
  };
  bool checked = false;
  fresh->set_auth_hook(std::make_shared<const AuthHook>([&](bool) -> operations::HookResult {
    checked = true;
    return {};
  }));
  (void)lines();
  // Drops the lines of the rows above, so that messages() shows just the cancelled run.
  log.clear();
  run_notification_loop(fresh, nullptr, token, seams);
  EXPECT_FALSE(checked);
  EXPECT_EQ(fresh->server_connection_state(), 0);
  EXPECT_EQ(messages(), (std::vector<std::string>{"vorn-notify: starting"}));
}

// The real subscription to the loopback server's notification stream, which confirms the
// subscription and sends one branch push per request; the real probe of its environment and
// the real refresh of the server's heads.
TEST(NotificationLoopOnTheServer, TheServersEventsRefreshTheProjectAndSetItsHeads) {
  testing_support::install_log_capture();
  clear_revision_details_for_tests();
  vorn::testing::LoopbackRemote remote;
  // Raw ids as they travel on the wire, 16 and 32 bytes. The service keeps them as hex text of
  // twice that length, which is how the test looks them up.
  const std::string branch_bytes(16, '\x07'), revision_bytes(32, '\x09');
  std::string pushed;
  {
    vorn::notification::messages::Event e;
    auto* p = e.mutable_branch_pushed();
    p->set_branch(branch_bytes);
    p->set_revision(revision_bytes);
    p->set_revision_number(7);
    p->set_user_id("u-42");
    pushed = e.SerializeAsString();
  }
  vorn::testing::StreamScript script;
  script.on_open = [](std::size_t) { return grpc::Status::OK; };
  script.on_message = [pushed](const std::shared_ptr<vorn::testing::StreamPeer>& peer,
                               const std::string&) { peer->write(pushed); };
  script.on_half_close = [](const std::shared_ptr<vorn::testing::StreamPeer>& peer) {
    peer->finish();
  };
  remote.server().stream(std::string(vorn::notification::kSubscribeMethod), script);
  // Another copy pushed a branch this one does not view: only the server's list knows its head.
  const std::string url = remote.address() + "/team/project";
  const std::string id = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";
  // Two working copies of the same project, with the same address and id, so what one pushes is in
  // the list the other fetches.
  vb::test::VornRepo theirs(url, id), repo(url, id);
  theirs.write("a.txt", "one");
  theirs.stage({"a.txt"});
  theirs.commit("first");
  theirs.push();
  ASSERT_TRUE(
      branch_create_op(*open_vorn_service(theirs.root()), vb::fresh_op_context(), "feature", true));
  theirs.write("a.txt", "two");
  theirs.stage({"a.txt"});
  theirs.commit("second");
  theirs.push();
  std::ofstream(*vcs::find_workspace_marker(repo.root()) / "config.toml",
                std::ios::binary | std::ios::app)
      << "\nidentity = \"u-42\"\n";
  auto service = open_vorn_service(repo.root());
  std::vector<std::uint8_t> states;
  std::mutex mu;
  service->set_connection_listener([&](std::uint8_t s) {
    std::lock_guard lock(mu);
    states.push_back(s);
  });
  (void)testing_support::take_captured_events();

  NotificationLoopSeams seams;
  // Only bounds how soon the loop sees the cancel should the stream stay open.
  seams.keepalive = 200ms;
  rt::CancellationToken cancel;
  std::thread loop([&] { run_notification_loop(service, nullptr, cancel, seams); });
  std::string hex_branch, hex_revision;
  for (int i = 0; i < 16; ++i) hex_branch += "07";
  for (int i = 0; i < 32; ++i) hex_revision += "09";
  while (service->state()->remote_head(hex_branch) != hex_revision) std::this_thread::yield();
  std::vector<std::string> kinds, warnings;
  while (kinds.size() < 2) {
    for (auto& e : testing_support::take_captured_events()) {
      if (e.text("message") == "vorn-notify: event") kinds.push_back(e.text("kind"));
      if (e.level == logging::Level::Warn) warnings.push_back(e.text("message"));
    }
    std::this_thread::yield();
  }
  cancel.cancel();
  loop.join();
  // Comes after the join, when the loop can no longer be using a subscription.
  vorn::notification::reset_subscriptions_for_tests();
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"subscription_start", "branch_pushed (rev=7, self=true)"}));
  EXPECT_EQ(states, (std::vector<std::uint8_t>{1})) << "reachable, then confirmed: one change";
  // The subscription start fetched the server's heads: the other branch's head by its id,
  // besides the head the push notification set.
  EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
  const auto feature = vb::branch_info(theirs.root(), "", vb::fresh_op_context(), false);
  ASSERT_TRUE(feature);
  // A lookup with [] gives an empty string for a missing branch, so a head that was not fetched
  // shows up as a failed comparison.
  auto heads = service->state()->remote_heads_snapshot();
  EXPECT_EQ(heads[feature->branch_id], feature->revision);
  EXPECT_EQ(heads[hex_branch], hex_revision);
}

}  // namespace
}  // namespace qm2::vorn_service
