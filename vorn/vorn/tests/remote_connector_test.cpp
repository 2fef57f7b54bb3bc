// A repository's connection slot and its linked handles on the transport's real connects,
// against a scripted gRPC server on 127.0.0.1.
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn-transport/environment_client.hpp"
#include "vorn-transport/request_metadata.hpp"
#include "vorn/environment/v1/environment.pb.h"
#include "vorn/repository_create.hpp"

namespace vorn {
namespace {

namespace rev = vorn::revision;
namespace tr = vorn::transport;
using testing_support::TempDir;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;

// The full gRPC method path, used to pick the branch metadata reads out of the calls the scripted
// server recorded.
const std::string kMetadataGet = "/vorn.revision.v1.RevisionService/BranchMetadataGet";

rev::RepositoryId id_of(std::uint8_t b) {
  rev::RepositoryId id{};
  id.fill(b);
  return id;
}

// Gives the id's raw bytes rather than hex text, because the tests compare them with the partition
// header as the server received it.
std::string bytes(const rev::RepositoryId& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

class RemoteConnector : public ::testing::Test {
 protected:
  void SetUp() override {
    tr::take_registered_connections();
    rev::set_remote_connector({});
    rev::install_transport_remote_connector();
    vorn::environment::v1::EnvironmentGetResponse environment;
    // Calling a mutable accessor marks its sub-message as present, so the reply carries an
    // environment with an endpoint even though no field in either is set.
    environment.mutable_environment()->mutable_endpoint();  // no auth service
    server_.set_default(std::string(tr::kEnvironmentGetMethod),
                        Reply::ok(environment.SerializeAsString()));
    // Branch updates are answered with success and nothing is recorded; the other services of the
    // struct stay at their defaults.
    rev::BranchServices branches;
    branches.update_branch = [](const rev::Repository&,
                                const rev::BranchUpdate&) -> rev::RepositoryResult<void> {
      return {};
    };
    rev::set_branch_services(branches);
  }
  // Leaves the production bodies as the library's start installs them: later tests of the
  // program commit and push through them.
  void TearDown() override {
    rev::set_branch_services(rev::record_branch_services());
    rev::set_remote_connector({});
    rev::install_transport_remote_connector();
    tr::take_registered_connections();
  }

  // Runs `fn` in a new context holding the credentials and the connection limit that the tests
  // look for later. The test bodies use the slot after this has returned, so they check what the
  // repository took from the context it was opened in.
  template <class F>
  auto call(F&& fn) {
    auto ctx = std::make_shared<rev::ExecutionContext>();
    ctx->globals.repository_path = tree_.path().string();
    ctx->globals.max_connections = 3;
    ctx->globals.identity_token = "id-tok";
    ctx->globals.access_token = "tok";
    return rev::with_execution_context(ctx, std::forward<F>(fn));
  }
  // A repository on disk whose remote is `url`, made without asking the server.
  rev::SharedRepository open(const std::string& url) {
    VornRepositoryCreateArgs args;
    args.repository_url = url + "/team/project";
    args.id = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
    auto created = rev::with_execution_context(
        [&] {
          // This context is built by hand instead of through call, since the creation has to run
          // with `local` set, which call does not do.
          auto ctx = std::make_shared<rev::ExecutionContext>();
          ctx->globals.repository_path = tree_.path().string();
          ctx->globals.local = true;
          return ctx;
        }(),
        [&] { return repository_create(args); });
    // These are EXPECT checks because a gtest ASSERT returns void and cannot stand in a function
    // with a result. A failed open therefore gives null, which the callers must test before use.
    EXPECT_EQ(created.code, 0u) << created.message.value_or("");
    auto opened = call([&] {
      return rev::open_repository_instance(std::nullopt, tree_.path(), rev::OpenAccess::Read);
    });
    EXPECT_TRUE(opened) << opened.error().to_string();
    return opened ? *opened : nullptr;
  }
  // The partition header of the last metadata read the server saw.
  std::string last_partition() {
    // An empty result means either that no metadata read arrived or that the last one had no
    // partition header. Neither can pass for a match, because the tests compare it with ids, which
    // are not empty.
    auto calls = server_.calls(kMetadataGet);
    if (calls.empty()) return {};
    auto it = calls.back().metadata.find(std::string(tr::kPartitionKey));
    return it == calls.back().metadata.end() ? std::string() : it->second;
  }

  TempDir tree_;
  ScriptedServer server_;
};

TEST_F(RemoteConnector, ARepositorysSlotAndItsLinkedHandlesReachTheRemote) {
  auto repository = open(server_.address());
  ASSERT_TRUE(repository);
  auto connection = repository->connection->connection();
  ASSERT_TRUE(connection) << connection.error().to_string();
  auto held = rev::transport_connection_of(**connection);
  ASSERT_TRUE(held);
  // The registry holds what the slot connected, so later connects of the call share it.
  EXPECT_EQ(tr::find_connection(server_.address(), "", true), held);
  EXPECT_EQ((*connection)->remote_url(), server_.address());
  EXPECT_EQ(held->credentials()->read_credentials(),
            (std::pair<std::string, std::string>("id-tok", "tok")));
  auto storage = (*connection)->ready_storage();
  ASSERT_TRUE(storage) << storage.error().to_string();
  // One endpoint per allowed connection: call set max_connections to 3.
  EXPECT_EQ((*storage)->endpoints().size(), 3u);

  // The revision service speaks for the repository's own partition ...
  auto service = (*connection)->revision_service(repository->partition());
  ASSERT_TRUE(service);
  ASSERT_TRUE(tr::await_call(service->branch_metadata_get(tr::BranchKey{})));
  EXPECT_EQ(last_partition(), bytes(repository->repository_id));
  // Asking again for the same partition gives the same service object, while the linked partition
  // below gets a different one.
  EXPECT_EQ((*connection)->revision_service(repository->partition()), service);

  // ... and a linked handle's for the linked one, over the same remote and credentials.
  const auto linked_id = id_of(0x17);
  auto linked = rev::linked_repository_handle(*repository, linked_id);
  // The handle counts as connected before anyone asks it for a connection, because the source's
  // slot had connected by the time the handle was made.
  EXPECT_EQ(linked->connection->state(), rev::ConnectionSlot::State::Connected);
  auto through = linked->connection->connection();
  ASSERT_TRUE(through) << through.error().to_string();
  auto linked_service = (*through)->revision_service(linked->partition());
  ASSERT_TRUE(linked_service);
  EXPECT_NE(linked_service, service);
  ASSERT_TRUE(tr::await_call(linked_service->branch_metadata_get(tr::BranchKey{})));
  EXPECT_EQ(last_partition(), bytes(linked_id));

  // With the registry emptied the linked handle connects anew, copying what the source holds.
  tr::take_registered_connections();
  auto fresh = rev::linked_repository_handle(*repository, id_of(0x18));
  auto own = fresh->connection->connection();
  ASSERT_TRUE(own) << own.error().to_string();
  auto fresh_held = rev::transport_connection_of(**own);
  ASSERT_TRUE(fresh_held);
  // The source's slot still holds its connection after the registry is emptied, so a different
  // pointer proves a new connection, and the equal address and credentials below show what was
  // carried over.
  EXPECT_NE(fresh_held, held);
  EXPECT_EQ(fresh_held->address(), held->address());
  EXPECT_EQ(fresh_held->credentials()->read_credentials(), held->credentials()->read_credentials());
  ASSERT_TRUE((*own)->ready_storage());
  ASSERT_TRUE((*own)->repository_client());
}

TEST_F(RemoteConnector, AnUnreachableRemoteFailsTheSlotAndEveryLinkedHandle) {
  std::string address;
  {
    // The server exists just for this block. Its address is copied out, which leaves a port that
    // was bound a moment ago and has no listener any more.
    ScriptedServer gone;
    address = gone.address();
  }
  // Opening succeeds although the remote is gone; the failure shows when the slot is asked for its
  // connection.
  auto repository = open(address);
  ASSERT_TRUE(repository);
  auto first = repository->connection->connection();
  ASSERT_FALSE(first);
  EXPECT_EQ(repository->connection->state(), rev::ConnectionSlot::State::Failed);
  auto linked = rev::linked_repository_handle(*repository, id_of(0x17));
  // The source's failure is handed on: the linked handle is Failed as soon as it is made, and
  // asking it for a connection gives the same error text.
  EXPECT_EQ(linked->connection->state(), rev::ConnectionSlot::State::Failed);
  auto again = linked->connection->connection();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), first.error().to_string());
  // The registry call can return no map at all, so an empty one is put in its place and both cases
  // count as zero connections left behind.
  EXPECT_FALSE(tr::take_registered_connections().value_or(tr::ConnectionMap{}).size());
}

TEST_F(RemoteConnector, AStandInRegisteredFirstStaysInPlace) {
  rev::RemoteConnector stand_in;
  stand_in.connect = [](const rev::RepositoryId&, const rev::RepositoryConfig&,
                        std::string) -> rev::ConnectionResult {
    return std::unexpected(
        vorn::error_set::traced_error_from_message<vorn::error_set::RemoteConnectionError>(
            "stand-in"));
  };
  rev::set_remote_connector(stand_in);
  rev::install_transport_remote_connector();
  auto connect = rev::remote_connector().connect;
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect({}, {}, "").error().to_string(), "stand-in");
  // A connection of another kind has no transport connection to link over.
  struct Other : rev::RemoteConnection {
    std::string remote_url() const override { return "grpc://127.0.0.1:1"; }
    std::string identity() const override { return ""; }
  };
  auto linked =
      rev::transport_remote_connector().connect_same_remote(std::make_shared<Other>(), id_of(1));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(), "connection has no transport connection");
}

}  // namespace
}  // namespace vorn
