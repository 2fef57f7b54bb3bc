// The notification operations as the client API runs them: a repository on disk whose remote
// is a scripted gRPC server (environment and Subscribe stream); the connects are real.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "event_decode_check.hpp"
#include "testing/fake_repository_service.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-notification/client.hpp"
#include "vorn-notification/wire.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn-transport/environment_client.hpp"
#include "vorn/environment/v1/environment.pb.h"
#include "vorn/library_start.hpp"
#include "vorn/notification.hpp"
#include "vorn/repository_create.hpp"

namespace vorn {
namespace {

namespace rev = vorn::revision;
namespace tr = vorn::transport;
using testing_support::FakeRepositoryService;
using testing_support::TempDir;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;
using vorn::testing::StreamPeer;
using vorn::testing::StreamScript;

// Plays a connected remote: a fixed identity, the URL that the connector fills in after
// construction, and one fake service shared with whoever asks for the client.
struct Connection : rev::RemoteConnection {
  std::shared_ptr<FakeRepositoryService> service = std::make_shared<FakeRepositoryService>();
  std::string url;
  std::string remote_url() const override { return url; }
  std::string identity() const override { return "server-ann"; }
  std::shared_ptr<tr::RepositoryClient> repository_client() const override { return service; }
};

// Holds the scripted server and the names of the events its calls send. SetUp replaces services
// kept for the whole process, so TearDown has to put them back, or later tests in the same binary
// would meet the fakes.
class NotificationCall : public ::testing::Test {
 protected:
  void SetUp() override {
    start_library();  // registers the notification services of the URL schemes
    // Empties the registry, so that no connection of an earlier test is reused.
    tr::take_registered_connections();
    vorn::environment::v1::EnvironmentGetResponse environment;
    // The mutable_ calls create both messages, so the reply carries an endpoint that is present
    // although none of its fields is set.
    environment.mutable_environment()->mutable_endpoint();
    server_.set_default(std::string(tr::kEnvironmentGetMethod),
                        Reply::ok(environment.SerializeAsString()));
    StreamScript script;
    // The server accepts the stream, sends nothing and does not end it, so a subscription stays
    // open until the client's side lets go.
    script.on_open = [](std::size_t) { return grpc::Status::OK; };
    script.on_message = [](const std::shared_ptr<StreamPeer>&, const std::string&) {};
    script.on_half_close = [](const std::shared_ptr<StreamPeer>&) {};
    server_.stream(std::string(notification::kSubscribeMethod), script);
    rev::RemoteConnector c;
    c.connect = [](const rev::RepositoryId&, const rev::RepositoryConfig& config,
                   std::string) -> rev::ConnectionResult {
      auto conn = std::make_shared<Connection>();
      conn->url = *config.remote_url;
      return conn;
    };
    // Comes after start_library(), which installs a connector of its own; set earlier, this one
    // could be overwritten.
    rev::set_remote_connector(c);
    rev::BranchServices branches;
    branches.update_branch = [](const rev::Repository&,
                                const rev::BranchUpdate&) -> rev::RepositoryResult<void> {
      return {};
    };
    rev::set_branch_services(branches);
  }
  void TearDown() override {
    // Subscriptions go first, while the scripted server and the fixture that their emit callbacks
    // point to still exist.
    notification::reset_subscriptions_for_tests();
    rev::set_branch_services(rev::record_branch_services());
    rev::set_remote_connector({});
    rev::install_transport_remote_connector();  // as the library's start leaves it
    tr::take_registered_connections();
  }

  template <class F>
  CallStatus call(const std::filesystem::path& path, F&& fn, bool local = false) {
    auto ctx = std::make_shared<rev::ExecutionContext>();
    ctx->globals.repository_path = path.string();
    ctx->globals.local = local;
    // Every notification record the call sends reads back through its row.
    ctx->emit = [this](std::string_view name, std::string_view payload) {
      // Can run after the call has returned, beside the test's own thread, hence the lock. The
      // name is stored before the payload is checked, so a bad record fails the test and does not
      // leave it waiting for the event.
      std::lock_guard lock(mu_);
      events_.emplace_back(name);
      if (auto bad = testing_events::undecodable(name, payload); !bad.empty()) ADD_FAILURE() << bad;
    };
    return rev::with_execution_context(ctx, std::forward<F>(fn));
  }
  std::size_t events(const std::string& name) {
    std::lock_guard lock(mu_);
    return std::count(events_.begin(), events_.end(), name);
  }
  void create(const std::filesystem::path& path, const std::string& url, bool local = false) {
    VornRepositoryCreateArgs args;
    args.repository_url = url;
    auto created = call(
        path, [&] { return repository_create(args); }, local);
    ASSERT_EQ(created.code, 0u) << created.message.value_or("");
  }

  ScriptedServer server_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(NotificationCall, SubscribeFollowsTheRepositorysServerUntilUnsubscribed) {
  TempDir tree;
  create(tree.path(), "grpc://127.0.0.1:" + std::to_string(server_.port()) + "/team/project");
  const std::string subscribe_method(notification::kSubscribeMethod);

  // Code 0 does not yet mean that the subscription stands: its event can come after the call has
  // returned, so the test polls for it before going on.
  auto subscribed = call(tree.path(), [] { return notification_subscribe({}); });
  ASSERT_EQ(subscribed.code, 0u) << subscribed.message.value_or("");
  while (events("notificationSubscribed") == 0) std::this_thread::yield();
  // A second subscribe finds the running one and asks nothing of the server.
  ASSERT_EQ(call(tree.path(), [] { return notification_subscribe({}); }).code, 0u);
  EXPECT_EQ(server_.streams_opened(subscribe_method), 1u);

  ASSERT_EQ(call(tree.path(), [] { return notification_unsubscribe({}); }).code, 0u);
  while (events("notificationUnsubscribed") == 0) std::this_thread::yield();
  auto again = call(tree.path(), [] { return notification_unsubscribe({}); });
  // The first unsubscribe took the running subscription away, so this one finds none and fails,
  // with the same text that a local repository gives in the next test.
  EXPECT_EQ(again.code, 4294967295u);
  EXPECT_EQ(again.message.value_or(""), "notifications not available when offline");
  EXPECT_FALSE(again.trace.empty());
}

TEST_F(NotificationCall, FailuresOfTheFrameAndOfTheBody) {
  TempDir local;
  // Only the create passes the local flag. The subscribe after it does not, so its refusal comes
  // from the repository as it was created, not from the caller's flag.
  create(local.path(), "project", true);
  auto offline = call(local.path(), [] { return notification_subscribe({}); });
  EXPECT_EQ(offline.code, 4294967295u);
  EXPECT_EQ(offline.message.value_or(""), "notifications not available when offline");

  TempDir empty;
  auto missing = call(empty.path(), [] { return notification_unsubscribe({}); });
  // The code and text of this failure are left open; only the text that the body would give is
  // ruled out.
  EXPECT_NE(missing.code, 0u);
  EXPECT_NE(missing.message.value_or(""), "notifications not available when offline")
      << "a folder without a repository is the frame's failure; the body does not run";
}

}  // namespace
}  // namespace vorn
