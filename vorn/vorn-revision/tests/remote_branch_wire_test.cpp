// The branch calls over the real revision service client on a loopback gRPC server: replies
// whose ids or hashes were cut short reach the branch code only through the client's decoder,
// which refuses them; each call must surface that refusal, never a zero id or hash.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "access_support.hpp"
#include "branch_support.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_list.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/remote_branch.hpp"
#include "vorn-transport/channel.hpp"
#include "vorn-transport/connection_credentials.hpp"
#include "vorn-transport/revision_client.hpp"

namespace vorn::revision {
namespace {

namespace es = vorn::error_set;
namespace vt = vorn::transport;
using facilities::text::hex_encode;
using test::hash_of;
using test::id_of;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;

const std::string kBranchGet = "/vorn.revision.v1.RevisionService/BranchGet";
const std::string kBranchList = "/vorn.revision.v1.RevisionService/BranchList";

std::string raw(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
// A length-delimited protobuf field.
std::string ld(int field, const std::string& body) {
  std::string out(1, static_cast<char>(field << 3 | 2));
  std::size_t n = body.size();
  for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7F) | 0x80);
  out += static_cast<char>(n);
  return out + body;
}

// The repository's remote as the production client reaches it: the revision service handle
// on a channel to the scripted server.
class WireConnection final : public RemoteConnection {
 public:
  explicit WireConnection(std::shared_ptr<vt::SharedChannel> channel)
      : channel_(std::move(channel)) {}
  std::string remote_url() const override { return "vorn://127.0.0.1/test"; }
  std::string identity() const override { return "tester"; }
  std::shared_ptr<vt::RevisionClient> revision_service(
      const storage::Partition& partition) const override {
    return std::make_shared<vt::RevisionServiceHandle>(
        channel_, "auth", "tester", vt::ConnectionCredentials::create(), partition.bytes);
  }

 private:
  std::shared_ptr<vt::SharedChannel> channel_;
};

class RemoteBranchWire : public ::testing::Test {
 protected:
  void SetUp() override {
    auto channel = vt::open_shared_channel({}, server_.address(), false);
    ASSERT_TRUE(channel.has_value()) << channel.error().to_string();
    connection_ = std::make_shared<WireConnection>(*channel);
    repo_ = test::memory_repository();
    repo_->connection = ConnectionSlot::established(connection_);
  }
  // A Branch message: id, latest and metadata as given, plus optional extra fields.
  static std::string branch(const std::string& id, const std::string& latest,
                            const std::string& metadata, const std::string& extra = {}) {
    return ld(1, id) + ld(2, "main") + ld(6, latest) + ld(8, metadata) + extra;
  }

  ScriptedServer server_;
  std::shared_ptr<WireConnection> connection_;
  std::shared_ptr<Repository> repo_;
};

TEST_F(RemoteBranchWire, AWholeReplyIsTheServersRecord) {
  const RepositoryId b = id_of(0xB1);
  server_.set_default(kBranchGet,
                      Reply::ok(ld(1, branch(raw(b), raw(hash_of(1).bytes), raw(hash_of(2).bytes),
                                             std::string("\x38\x01", 2)))));
  auto got = fetch_remote_branch_info(*connection_, repo_->repository_id, b);
  ASSERT_TRUE(got.has_value()) << got.error().debug_string();
  EXPECT_EQ(*got, (LoadedBranch{false, true, b, hash_of(1), hash_of(2)}));
  // The request named the branch by id, for this repository.
  ASSERT_EQ(server_.calls(kBranchGet).size(), 1u);
  EXPECT_EQ(server_.calls(kBranchGet)[0].body, ld(1, raw(b)));
}

TEST_F(RemoteBranchWire, CutIdsAndHashesAreRefusedByEveryBranchCall) {
  const RepositoryId b = id_of(0xB2);
  const std::string id = raw(b), latest = raw(hash_of(1).bytes), metadata = raw(hash_of(2).bytes);
  struct Case {
    const char* name;
    std::string branch;
    const char* field;  // the decoder's path to the refused field
  };
  const Case cases[] = {
      {"15-byte id", branch(id.substr(0, 15), latest, metadata), "Branch.id"},
      {"1-byte id", branch(id.substr(0, 1), latest, metadata), "Branch.id"},
      {"31-byte latest", branch(id, latest.substr(0, 31), metadata), "Branch.latest"},
      {"10-byte metadata", branch(id, latest, metadata.substr(0, 10)), "Branch.metadata"},
      {"15-byte parent id", branch(id, latest, metadata, ld(9, ld(1, id.substr(0, 15)))),
       "BranchPoint.branch_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_default(kBranchGet, Reply::ok(ld(1, c.branch)));

    // The server half of every lookup: the decoder's refusal under the remote context.
    auto info = fetch_remote_branch_info(*connection_, repo_->repository_id, b);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().kind(), es::Kind::Internal);
    EXPECT_NE(info.error().debug_string().find("Failed to get information from remote"),
              std::string::npos)
        << info.error().debug_string();
    EXPECT_NE(info.error().debug_string().find(c.field), std::string::npos)
        << info.error().debug_string();

    // The lookup asked of the server only: the same refusal.
    auto context = std::make_shared<ExecutionContext>();
    context->globals.remote = 1;
    auto loaded =
        with_execution_context(context, [&] { return load_branch(*repo_, hex_encode(b)); });
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().debug_string().find(c.field), std::string::npos)
        << loaded.error().debug_string();

    // The metadata finder falls back to its local answer and stores nothing.
    auto found = find_branch_metadata(*repo_, b);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().to_string(), "branch not found: " + hex_encode(b));
    auto remembered = load_branch_metadata(*repo_, b);
    ASSERT_FALSE(remembered.has_value());
    EXPECT_FALSE(load_branch_value(*repo_, "branch-metadata", b).has_value());

    // The by-id record the switch and status use names only the branch in its refusal.
    auto by_id = fetch_remote_branch_by_id(connection_, repo_->repository_id, b);
    ASSERT_FALSE(by_id.has_value());
    EXPECT_EQ(by_id.error().to_string(), "invalid arguments: " + hex_encode(b));

    // The latest-revision query reports any failed query as a missing branch.
    auto latest_only = fetch_remote_branch_latest(*connection_, repo_->repository_id, b);
    ASSERT_FALSE(latest_only.has_value());
    EXPECT_EQ(latest_only.error().kind(), es::Kind::BranchNotFound);
  }
}

TEST_F(RemoteBranchWire, AListWithACutIdFailsTheServerGroupOnly) {
  const RepositoryId main = test::make_branch(*repo_, 0x11, "main");
  ASSERT_TRUE(store_current_branch_anchor(*repo_, main).has_value());
  const std::string good = ld(1, branch(raw(id_of(0x21)), raw(hash_of(1).bytes), ""));
  const std::string cut = ld(1, branch(raw(id_of(0x22)).substr(0, 12), raw(hash_of(1).bytes), ""));
  server_.set_default(kBranchList, Reply::messages({good, cut}));

  auto run = [&](bool remote, test::CapturedEvents& events) {
    auto context = events.context();
    context->globals.remote = remote;
    return with_execution_context(context,
                                  [&] { return list_branches(repo_, BranchListArgs{false}); });
  };
  // Without `remote`: the local group, and no server group at all.
  test::CapturedEvents events;
  ASSERT_TRUE(run(false, events).has_value());
  EXPECT_EQ(events.names(),
            (std::vector<std::string>{"branchListBegin", "branchListEntry", "branchListEnd"}));
  EXPECT_EQ(events.payloads("branchListEntry")[0].find("\"location\":1"), std::string::npos);
  // With `remote`: the list fails naming the refused field, having sent no entry.
  test::CapturedEvents remote_events;
  auto failed = run(true, remote_events);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().debug_string().find("Failed to list branches on remote"),
            std::string::npos)
      << failed.error().debug_string();
  EXPECT_NE(failed.error().debug_string().find("Branch.id"), std::string::npos)
      << failed.error().debug_string();
  EXPECT_TRUE(remote_events.events.empty());
}

}  // namespace
}  // namespace vorn::revision
