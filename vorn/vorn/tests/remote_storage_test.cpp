// A storage's remote side against a scripted environment server (the connects are real) with a
// scripted storage service behind the connection.
#include "vorn/remote_storage.hpp"

#include <gtest/gtest.h>

#include "storage_fakes/fake_storage_service.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-transport/environment_client.hpp"
#include "vorn-transport/remote_address.hpp"
#include "vorn-transport/transport_error.hpp"
#include "vorn/environment/v1/environment.pb.h"

namespace vt = vorn::transport;
namespace rev = vorn::revision;
using vorn::RemoteSessionCache;
using vorn::RemoteStorage;
using vorn::RepositoryBytes;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;

namespace {

// Names the environment request. It serves both to script the server's answers and to count
// connects.
const std::string kEnv(vt::kEnvironmentGetMethod);

// Stands behind the connection as its source of storage services. Every request gets the same fake
// service, so session starts can be counted across connections and repositories.
class StorageFactory final : public vt::ServiceFactory {
 public:
  std::expected<std::shared_ptr<vorn::storage::StorageEndpoint>, vt::TransportError>
  storage_service(const vt::ServiceRequest&) override {
    // The exchange reads and clears the flag in one step, so setting it fails exactly one request,
    // even if several arrive together, and the retry after it succeeds.
    if (fail_storage.exchange(false))
      return std::unexpected(vt::transport_error_internal("storage refused"));
    return service;
  }
  std::atomic<bool> fail_storage{false};
  std::shared_ptr<storage_fakes::FakeStorageService> service =
      std::make_shared<storage_fakes::FakeStorageService>();
};

RepositoryBytes repository(std::uint8_t b) {
  RepositoryBytes id{};
  id.fill(b);
  return id;
}

class RemoteStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vt::take_registered_connections();
    // Ties the scheme used in remote_url below to this test's factory. The environment request
    // still goes to the scripted server's real port, while storage comes from the fake.
    vt::register_protocol("qmstore", factory_);
    vorn::environment::v1::EnvironmentGetResponse environment;
    environment.mutable_environment()->mutable_endpoint();
    server_.set_default(kEnv, Reply::ok(environment.SerializeAsString()));
    remote_->remote_url = "qmstore://127.0.0.1:" + std::to_string(server_.port());
    // Six bytes, the last of which is not valid UTF-8. The session name must show it as the
    // replacement character, ef bf bd.
    context_->session_key = std::string("batch\xff", 6);
    context_->globals.max_connections = 2;
  }
  void TearDown() override { vt::take_registered_connections(); }

  // Runs `fn` in the fixture's one context, so repeated calls within a test share the same session
  // key and connection limit.
  template <class F>
  decltype(auto) in_call(F&& fn) {
    return rev::with_execution_context(context_, std::forward<F>(fn));
  }
  // A connect asks the server for its environment once, so the number of those requests stands for
  // the number of connects.
  std::size_t connects() const { return server_.calls(kEnv).size(); }

  ScriptedServer server_;
  std::shared_ptr<StorageFactory> factory_ = std::make_shared<StorageFactory>();
  std::shared_ptr<RemoteStorage> remote_ = std::make_shared<RemoteStorage>();
  std::shared_ptr<rev::ExecutionContext> context_ = std::make_shared<rev::ExecutionContext>();
};

TEST_F(RemoteStorageTest, SessionsAreNamedAfterTheCallAndConnectionsAreKeptPerRepository) {
  // Repository 1 comes twice to show reuse: with two endpoints per repository, three separate
  // starts would make 6 session starts, but 4 are expected.
  for (std::uint8_t r : {1, 1, 2}) {
    auto cell = in_call([&] { return vorn::remote_storage_session(remote_, repository(r)); });
    ASSERT_TRUE(cell) << cell.error().to_string();
    auto session = (*cell)->get_session();
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ((*session)->name, "batch\xEF\xBF\xBD");
    EXPECT_EQ((*session)->id.bytes, repository(r));
  }
  // The process's connection registry hands both repositories the one connection to the
  // remote; the storage keeps it under each id.
  EXPECT_EQ(connects(), 1u);
  // Two entries hold the same connection pointer, so the map's size tells how many repositories
  // were used and not how many connections are open.
  ASSERT_EQ(remote_->connections.size(), 2u);
  EXPECT_EQ(remote_->connections[repository(1)], remote_->connections[repository(2)]);
  EXPECT_EQ(factory_->service->calls(storage_fakes::FakeStorageService::Op::SessionStart), 4u)
      << "two endpoints for each of the two repositories";
}

// Checks a missing context first, which fails before any connect, and then two failures at
// different stages: one while the environment is fetched and one after it, when the storage
// service is requested.
TEST_F(RemoteStorageTest, FailuresAreMessagesWithTheirCauseAndTheNextUseConnectsAgain) {
  // Outside a call there are no credentials to connect with.
  auto outside = vorn::remote_storage_session(remote_, repository(1));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), vorn::error_set::Kind::Internal);
  EXPECT_EQ(outside.error().to_string(),
            "remote session: ExecutionContext not set on VORN_CONTEXT");
  EXPECT_EQ(connects(), 0u);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"environment refused",
       [&] { server_.script(kEnv, Reply::status(grpc::StatusCode::PERMISSION_DENIED, "go away")); },
       "remote session: Not authorized to access repository"},
      {"storage refused after the connect", [&] { factory_->fail_storage = true; },
       "remote session: storage refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Taken after the failure is arranged and before the first attempt, so the later difference of
    // 2 is the failed connect plus the retry.
    const std::size_t before = connects();
    auto failed = in_call([&] { return vorn::remote_storage_session(remote_, repository(1)); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), vorn::error_set::Kind::Internal);
    // A search for the prefix that may match at position 0 alone, so this tests how the message
    // starts and leaves the rest of the cause open.
    EXPECT_EQ(failed.error().to_string().rfind(c.prefix, 0), 0u) << failed.error().to_string();
    // A failed or closed connection is not what the next use gets: it connects again.
    auto again = in_call([&] { return vorn::remote_storage_session(remote_, repository(1)); });
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(connects(), before + 2);
    // The retry left a working connection in both the storage and the process registry. Unless
    // both are emptied, the next row would reuse it and never reach its arranged failure.
    remote_->connections.clear();
    vt::take_registered_connections();
  }
}

TEST_F(RemoteStorageTest, BatchItemsShareOneHandlePerRunOfARepository) {
  // The cache remembers the latest repository's handle and not one per repository, so returning to
  // repository 1 after repository 2 gives a new handle.
  RemoteSessionCache cache;
  auto a1 = vorn::cached_remote_session_handle(cache, remote_, repository(1), true);
  auto a2 = vorn::cached_remote_session_handle(cache, remote_, repository(1), true);
  auto b = vorn::cached_remote_session_handle(cache, remote_, repository(2), true);
  auto a3 = vorn::cached_remote_session_handle(cache, remote_, repository(1), true);
  ASSERT_TRUE(a1 && b && a3);
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b);
  EXPECT_NE(a1, a3) << "A, B, A makes three handles";
  EXPECT_EQ(connects(), 0u) << "a handle connects only when an item first uses it";

  // No handle is made when the last argument is false, even with a remote at hand, nor below when
  // the remote itself is null.
  EXPECT_EQ(vorn::cached_remote_session_handle(cache, remote_, repository(1), false), nullptr);
  RemoteSessionCache local;
  EXPECT_EQ(vorn::cached_remote_session_handle(local, nullptr, repository(1), true), nullptr);

  // The items of a failed handle all get its failure from the one connect; the next handle
  // made for the repository connects again.
  server_.script(kEnv, Reply::status(grpc::StatusCode::PERMISSION_DENIED, "go away"));
  // The first use connects and fails, and the handle keeps that result. The second use gets the
  // same text without a new request, which is why one connect is counted after both.
  auto first = in_call([&] { return a3->get_session(); });
  auto second = in_call([&] { return a3->get_session(); });
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().to_string(), second.error().to_string());
  EXPECT_EQ(first.error().to_string().rfind("remote session: ", 0), 0u);
  EXPECT_EQ(connects(), 1u);
  // The result is dropped on purpose: the call ends the run of repository 1. Without it the next
  // line could return the failed handle together with its stored error.
  vorn::cached_remote_session_handle(cache, remote_, repository(2), true);
  auto fresh = vorn::cached_remote_session_handle(cache, remote_, repository(1), true);
  auto opened = in_call([&] { return fresh->get_session(); });
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(connects(), 2u);
}

}  // namespace
