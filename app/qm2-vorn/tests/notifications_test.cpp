// The notification subscription task: its event handler (error texts, items) and its race
// against the project's cancellation, with a call of the test's own that plays the library's
// subscribe and unsubscribe (what they emit, when they end), and the warning it logs.
#include "qm2-vorn/notifications/notifications.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/log_capture.hpp"
#include "testing/watchdog.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-notification/client.hpp"
#include "vorn-notification/wire.hpp"
#include "vorn/notification/notification.pb.h"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_backend {
namespace {

namespace rt = facilities::runtime;
using nlohmann::json;

CollectedEvent event(std::string name, json record) {
  return CollectedEvent{std::move(name), record.dump(), nullptr};
}
CollectedEvent error_event(std::string text) {
  return event("error", {{"errorType", 1}, {"errorInner", std::move(text)}});
}
CollectedEvent complete_event(int status, std::string message) {
  return event("complete", {{"status", status},
                            {"error", {{"errorCode", status}, {"message", std::move(message)}}}});
}

std::vector<RepositoryNotification> drain(rt::Receiver<RepositoryNotification>& receiver) {
  std::vector<RepositoryNotification> out;
  while (auto item = receiver.try_recv()) out.push_back(std::move(*item));
  return out;
}

TEST(NotificationHandler, ErrorTextsAndItems) {
  auto [sender, receiver] = rt::unbounded_channel<RepositoryNotification>();
  ErrorSlot slot;
  notification_event_handler(error_event("first"), slot, sender);
  notification_event_handler(error_event("second"), slot, sender);
  notification_event_handler(error_event(""), slot, sender);  // keeps "second"
  EXPECT_EQ(slot.take(), "second");
  EXPECT_EQ(slot.take(), std::nullopt);
  notification_event_handler(complete_event(4, "from complete"), slot, sender);
  notification_event_handler(complete_event(0, ""), slot, sender);
  EXPECT_EQ(slot.take(), "from complete");

  const std::string branch(32, 'a'), revision(64, 'b');
  for (const auto& e : {
           event("notificationSubscribed", {{"repository", branch}}),
           event("notificationBranchPushed", {{"revision", revision},
                                              {"revisionNumber", 42},
                                              {"branch", branch},
                                              {"userId", ""}}),
           event("notificationBranchCreated", {{"branch", branch}}),
           event("notificationBranchDeleted", {{"branch", branch}}),
           event("notificationResourceLocked", {{"userId", "u"}, {"branch", branch}}),
           event("notificationResourceUnlocked", {{"userId", "u"}, {"branch", branch}}),
           event("notificationUnsubscribed", {{"repository", branch}}),
           event("log", {{"level", 3}, {"message", "m"}}),
       })
    notification_event_handler(e, slot, sender);
  const std::vector<RepositoryNotification> expected = {
      SubscriptionStart{}, BranchPushed{"", branch, revision, 42}, BranchCreated{branch},
      BranchDeleted{branch}};
  EXPECT_EQ(drain(receiver), expected);
  EXPECT_EQ(slot.take(), std::nullopt) << "notifications carry no error text";

  // The loop went away: the item is dropped and the handler still records errors.
  { auto gone = std::move(receiver); }
  notification_event_handler(event("notificationBranchCreated", {{"branch", branch}}), slot,
                             sender);
  notification_event_handler(error_event("after"), slot, sender);
  EXPECT_EQ(slot.take(), "after");
}

// The library's side as the test scripts it: the events the subscribe call sends and its
// status; optionally a subscribe that runs until its token is cancelled (as the service's
// does). Records every call.
class ScriptedCalls {
 public:
  std::vector<CollectedEvent> events;
  std::uint32_t status = 0;
  bool runs_until_cancelled = false;

  BackendCall call() {
    return [this](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                  vorn::CallRequest request, const vorn::CallRunOptions& options) {
      {
        std::lock_guard lock(mu_);
        made_.push_back({request.index(), globals.repository_path});
      }
      if (std::holds_alternative<vorn::VornNotificationUnsubscribeArgs>(request)) {
        handler(CollectedEvent{"complete", json{{"status", 0}}.dump(), nullptr});
        return 0u;
      }
      for (const auto& e : events) handler(e);
      if (runs_until_cancelled) {
        {
          std::lock_guard lock(mu_);
          started_ = true;
        }
        changed_.notify_all();
        options.cancel.wait();
        return 1u;
      }
      return status;
    };
  }
  void wait_started() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return started_; });
  }
  // (request index, repository path) of every call, in order.
  std::vector<std::pair<std::size_t, std::string>> made() {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool started_ = false;
  std::vector<std::pair<std::size_t, std::string>> made_;
};

const std::size_t kSubscribe = vorn::CallRequest(vorn::VornNotificationSubscribeArgs{}).index();

std::vector<testing_support::CapturedEvent> warnings() {
  std::vector<testing_support::CapturedEvent> out;
  for (auto& e : testing_support::take_captured_events())
    if (e.level == logging::Level::Warn && e.target == "app") out.push_back(std::move(e));
  return out;
}

TEST(NotificationTask, AFailedSubscribeIsOneWarningWithTheLastErrorText) {
  testing_support::install_log_capture();
  struct Case {
    std::vector<CollectedEvent> events;
    std::uint32_t status;
    std::optional<std::string> error;  // none: no warning
  };
  const std::vector<Case> cases = {
      {{error_event("one"), error_event("two")}, 7, "two"},
      {{error_event("one"), error_event("")}, 7, "one"},
      {{}, 3, "no error detail"},
      {{error_event("noise")}, 0, std::nullopt},
      {{complete_event(45, "Repository not found: main")}, 45, "Repository not found: main"},
  };
  for (const Case& c : cases) {
    (void)testing_support::take_captured_events();
    ScriptedCalls calls;
    calls.events = c.events;
    calls.status = c.status;
    auto [sender, receiver] = rt::unbounded_channel<RepositoryNotification>();
    notification_subscription_task("/work/project", sender, rt::CancellationToken(), calls.call());
    const auto logged = warnings();
    if (!c.error) {
      EXPECT_TRUE(logged.empty());
      continue;
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].text("message"), "vorn-notify: native subscribe returned non-zero status");
    EXPECT_EQ(logged[0].text("repo"), "/work/project");
    EXPECT_EQ(logged[0].text("status"), std::to_string(c.status));
    EXPECT_EQ(logged[0].text("error"), *c.error);
    EXPECT_EQ(calls.made().size(), 1u) << "no unsubscribe after the call ended";
  }
}

TEST(NotificationTask, CancelledWhileSubscribedUnsubscribesTheSameRepository) {
  testing_support::install_log_capture();
  (void)testing_support::take_captured_events();
  ScriptedCalls calls;
  calls.runs_until_cancelled = true;
  calls.events = {event("notificationSubscribed", {{"repository", std::string(32, '1')}})};
  auto [sender, receiver] = rt::unbounded_channel<RepositoryNotification>();
  rt::CancellationToken project;
  std::thread task([&, items = sender] {
    notification_subscription_task("/work/p", items, project, calls.call());
  });
  { auto ours = std::move(sender); }
  calls.wait_started();
  project.cancel();
  task.join();
  const auto made = calls.made();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0], std::make_pair(kSubscribe, std::string("/work/p")));
  EXPECT_EQ(made[1].second, "/work/p");
  EXPECT_NE(made[1].first, kSubscribe) << "the second call unsubscribes";
  EXPECT_TRUE(warnings().empty()) << "a cancelled subscription is no failure";
  // The item came through; once the task and the handler are gone the stream ends.
  auto first = receiver.recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, RepositoryNotification{SubscriptionStart{}});
}

TEST(NotificationTask, CancelledAfterTheCallEndedMakesNoUnsubscribe) {
  ScriptedCalls calls;
  calls.status = 0;
  auto [sender, receiver] = rt::unbounded_channel<RepositoryNotification>();
  rt::CancellationToken project;
  notification_subscription_task("/work/p", sender, project, calls.call());
  project.cancel();
  EXPECT_EQ(calls.made().size(), 1u);
}

// A real subscription: the repository's remote is the loopback server, whose Subscribe stream
// sends one branch creation and stays open. In process the call returns at once and the
// subscription goes on; through the service the call lasts while it runs, and cancelling the
// project ends it there.
class NotificationStream : public test::BothPaths {
 protected:
  void TearDown() override { vorn::notification::reset_subscriptions_for_tests(); }
  // The remote's Subscribe stream: once the request comes it sends `messages` (serialized
  // events) in order, and ends when the client half-closes.
  static void serve(vorn::testing::LoopbackRemote& remote, std::vector<std::string> messages) {
    vorn::testing::StreamScript script;
    script.on_open = [](std::size_t) { return grpc::Status::OK; };
    script.on_message = [messages](const std::shared_ptr<vorn::testing::StreamPeer>& peer,
                                   const std::string&) {
      for (const auto& message : messages) peer->write(message);
    };
    script.on_half_close = [](const std::shared_ptr<vorn::testing::StreamPeer>& peer) {
      peer->finish();
    };
    remote.server().stream(std::string(vorn::notification::kSubscribeMethod), script);
  }
  // The task for `repo` on a thread of its own, until `stop`; only the task and its handler
  // hold the sending end, so the receiver sees the channel close when both are gone.
  struct Running {
    rt::Receiver<RepositoryNotification> receiver;
    rt::CancellationToken project;
    std::thread task;
    void stop() {
      project.cancel();
      task.join();
    }
  };
  static std::unique_ptr<Running> run(const test::VornRepo& repo) {
    auto [sender, receiver] = rt::unbounded_channel<RepositoryNotification>();
    auto running = std::make_unique<Running>(Running{std::move(receiver), {}, {}});
    running->task = std::thread(
        [path = repo.root().string(), items = std::move(sender), project = running->project] {
          notification_subscription_task(path, items, project);
        });
    return running;
  }
};

TEST_P(NotificationStream, ServerEventsBecomeItemsUntilTheProjectCloses) {
  testing_support::install_log_capture();
  vorn::testing::LoopbackRemote remote;
  {
    vorn::notification::messages::Event e;
    e.mutable_branch_created()->set_branch(std::string(16, '\x07'));
    serve(remote, {e.SerializeAsString()});
  }
  test::VornRepo repo(remote.address() + "/team/project");
  (void)testing_support::take_captured_events();

  auto running = run(repo);
  auto& receiver = running->receiver;
  const auto first = receiver.recv();
  const auto second = receiver.recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, RepositoryNotification{SubscriptionStart{}});
  std::string branch_hex;
  for (int i = 0; i < 16; ++i) branch_hex += "07";
  EXPECT_EQ(*second, RepositoryNotification{BranchCreated{branch_hex}});
  running->stop();
  EXPECT_TRUE(warnings().empty());
  if (GetParam()) {
    // The service's subscription ended with the call: the stream closes.
    const auto end = receiver.recv();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), rt::RecvError::Closed);
  }
}

// The stream's other records: a lock gives no item, a push without a user gives a
// `BranchPushed` with an empty `user_id`, a deletion its item; all in the order sent.
TEST_P(NotificationStream, LocksGiveNoItemAndAPushWithoutAUserKeepsItsFields) {
  testing_support::install_log_capture();
  vorn::testing::LoopbackRemote remote;
  std::vector<std::string> sent;
  {
    namespace m = vorn::notification::messages;
    m::Event locked;
    locked.mutable_resource_locked()->set_user_id("bea");
    locked.mutable_resource_locked()->add_resources()->set_branch(std::string(16, '\x01'));
    sent.push_back(locked.SerializeAsString());
    m::Event pushed;
    pushed.mutable_branch_pushed()->set_branch(std::string(16, '\xab'));
    pushed.mutable_branch_pushed()->set_revision(std::string(32, '\x0f'));
    pushed.mutable_branch_pushed()->set_revision_number(9);
    sent.push_back(pushed.SerializeAsString());
    m::Event unlocked;
    unlocked.mutable_resource_unlocked()->set_user_id("bea");
    sent.push_back(unlocked.SerializeAsString());
    m::Event deleted;
    deleted.mutable_branch_deleted()->set_branch(std::string(16, '\x10'));
    sent.push_back(deleted.SerializeAsString());
  }
  serve(remote, sent);
  test::VornRepo repo(remote.address() + "/team/project");
  (void)testing_support::take_captured_events();

  auto running = run(repo);
  auto& receiver = running->receiver;
  std::vector<RepositoryNotification> got;
  for (int i = 0; i < 3; ++i) {
    auto item = receiver.recv();
    if (!item) break;  // compared below, after the task has ended
    got.push_back(std::move(*item));
  }
  running->stop();
  const auto hex = [](const char* pair, int bytes) {
    std::string h;
    for (int i = 0; i < bytes; ++i) h += pair;
    return h;
  };
  const std::vector<RepositoryNotification> expected = {
      SubscriptionStart{}, BranchPushed{"", hex("ab", 16), hex("0f", 32), 9},
      BranchDeleted{hex("10", 16)}};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(drain(receiver).empty()) << "the locks and unlocks gave no item";
  EXPECT_TRUE(warnings().empty());
}

// The server refuses the stream for a while, and the project's cancel comes while the library
// waits to try again: the task ends having left no subscription behind. No attempt reaches the
// server after it ended, and the next subscribe of the repository gets its own stream and its
// events.
TEST_P(NotificationStream, ACancelWhileTheSubscribeRetriesLeavesNoSubscriptionBehind) {
  testing_support::install_log_capture();
  vorn::testing::LoopbackRemote remote;
  auto accept = std::make_shared<std::atomic<bool>>(false);
  {
    vorn::notification::messages::Event e;
    e.mutable_branch_created()->set_branch(std::string(16, '\x05'));
    vorn::testing::StreamScript script;
    script.on_open = [accept](std::size_t) {
      return accept->load() ? grpc::Status::OK
                            : grpc::Status(grpc::StatusCode::UNAVAILABLE, "not yet");
    };
    script.on_message = [sent = e.SerializeAsString()](
                            const std::shared_ptr<vorn::testing::StreamPeer>& peer,
                            const std::string&) { peer->write(sent); };
    // An accepted stream stays open, as the server's does.
    script.on_half_close = [](const std::shared_ptr<vorn::testing::StreamPeer>&) {};
    remote.server().stream(std::string(vorn::notification::kSubscribeMethod), script);
  }
  const std::string method(vorn::notification::kSubscribeMethod);
  test::VornRepo repo(remote.address() + "/team/project");

  auto cancelled = run(repo);
  while (remote.server().streams_opened(method) < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  testing_support::finishes_within(std::chrono::seconds(20), "the cancelled subscribe",
                                   [&] { cancelled->stop(); });
  const std::size_t opened = remote.server().streams_opened(method);
  accept->store(true);
  // Longer than the library's wait before its next attempt at this point.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(remote.server().streams_opened(method), opened)
      << "the cancelled subscribe went on trying";

  auto again = run(repo);
  std::vector<RepositoryNotification> got;
  for (int i = 0; i < 2; ++i) {
    auto item = again->receiver.recv_until(rt::Clock::now() + std::chrono::seconds(10));
    if (!item) break;
    got.push_back(std::move(*item));
  }
  std::string branch_hex;
  for (int i = 0; i < 16; ++i) branch_hex += "05";
  const std::vector<RepositoryNotification> expected = {SubscriptionStart{},
                                                        BranchCreated{branch_hex}};
  EXPECT_EQ(got, expected);
  again->stop();
}

// A working copy with no server: the subscribe fails on either path, and the task logs one
// warning naming the repository, the status as a signed number and the call's error text;
// nothing is sent on the channel.
TEST_P(NotificationStream, AWorkingCopyWithoutAServerIsOneWarningAndNoItem) {
  testing_support::install_log_capture();
  test::VornRepo repo;
  (void)testing_support::take_captured_events();
  auto [sender, receiver] = rt::unbounded_channel<RepositoryNotification>();
  notification_subscription_task(repo.root().string(), sender, rt::CancellationToken());
  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].text("message"), "vorn-notify: native subscribe returned non-zero status");
  EXPECT_EQ(logged[0].text("repo"), repo.root().string());
  EXPECT_EQ(logged[0].text("status"), "-1");
  EXPECT_EQ(logged[0].text("error"), "notifications not available when offline");
  EXPECT_TRUE(drain(receiver).empty());
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, NotificationStream, ::testing::Bool(),
                         test::path_name);

}  // namespace
}  // namespace qm2::vorn_backend
