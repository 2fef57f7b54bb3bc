/*
 * Checks branch information by planting branch records in an in-memory repository, on a fake
 * revision service or on both, then comparing the one JSON event that a successful call emits. The
 * fixture's run() sets the local and remote options, captures the events and hands back the parsed
 * event or the error. Names and head hashes differ by source, so a test can tell from the event
 * which side answered. The last test skips the fixture and queries a branch's latest revision
 * through a connection directly.
 */
#include "vorn-revision/branch/info/branch_info.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "branch_support.hpp"
#include "facilities/text/hex.hpp"
#include "log_records.hpp"
#include "revision_fakes/fake_revision_service.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository_metadata.hpp"

namespace vorn::revision {
namespace {

namespace es = vorn::error_set;
using facilities::text::hex_encode;
using nlohmann::json;
using revision_fakes::FakeRevisionService;
using test::hash_of;
using test::id_of;

class BranchInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = test::memory_repository();
    service_ = std::make_shared<FakeRevisionService>();
  }
  // Until this is called the repository has no server to ask. The connection shares service_, so
  // branches and failures may be set on the service before or after it, but a new SetUp replaces
  // both and needs a new connect().
  void connect() {
    repo_->connection =
        ConnectionSlot::established(std::make_shared<test::ScriptedConnection>(service_));
  }
  MetadataBytes metadata(std::uint8_t id, std::string_view name, std::uint64_t created,
                         std::vector<BranchParent> stack = {}) {
    MetadataBytes m;
    EXPECT_TRUE(populate_branch_metadata(m, id_of(id), name, "cat", "ann", created, stack));
    return m;
  }
  // A branch in the local records with its head.
  void local(std::uint8_t id, std::string_view name, std::uint64_t created,
             std::vector<BranchParent> stack = {}) {
    // A branch is spread over three records: metadata under its id, the id under its name, and its
    // head. Looking a branch up by name needs the second, and the reported "latest" comes from the
    // third, here 0x10 + id, so 0x12 for branch 2.
    ASSERT_TRUE(serialize_branch_metadata(*repo_, id_of(id), metadata(id, name, created, stack)));
    ASSERT_TRUE(store_name_to_id(*repo_, name, id_of(id)));
    ASSERT_TRUE(write_branch_head(*repo_, id_of(id), es::Hash{}, hash_of(0x10 + id), false));
  }
  // A branch the server reports (its metadata blob readable from the store).
  void remote(std::uint8_t id, std::string name, std::uint64_t created) {
    // The "-remote" suffix goes into the metadata blob alone, while the service knows the branch
    // by its plain name. A lookup of "dev" therefore works, and the name in the event shows whose
    // metadata was used.
    auto hash = write_repository_blob(*repo_, metadata(id, name + "-remote", created));
    ASSERT_TRUE(hash.has_value());
    // Server heads start at 0x20 where local ones start at 0x10, so branch 2 has 0x22 here and
    // cannot be mistaken for its local head.
    service_->set_branch(id_of(id), hash_of(0x20 + id), *hash);
    service_->set_branch_name(id_of(id), name);
  }
  // Replaces events_ on each call, so a test that looks at events_ afterwards sees those of its
  // latest run. A success without an event fails the count check and gives a null JSON value
  // instead of reading from an empty list.
  std::expected<json, es::BranchInfoError> run(BranchInfoArgs args, bool local_only = false,
                                               bool remote_only = false) {
    events_ = std::make_unique<test::CapturedEvents>();
    auto context = events_->context();
    context->globals.local = local_only;
    context->globals.remote = remote_only;
    auto done = with_execution_context(context, [&] { return branch_info(repo_, args); });
    if (!done) return std::unexpected(std::move(done.error()));
    const auto got = events_->payloads(kBranchInfoEvent);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? json() : json::parse(got[0]);
  }

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<FakeRevisionService> service_;
  std::unique_ptr<test::CapturedEvents> events_;
};

TEST_F(BranchInfo, TheCurrentBranchIsReportedFromItsLocalRecords) {
  // Of the two stack entries the first, branch 9 at 0x99, also becomes the event's parent and
  // branch point; the stack itself keeps both in this order.
  local(1, "main", 5, {{id_of(9), hash_of(0x99)}, {id_of(8), hash_of(0x88)}});
  ASSERT_TRUE(store_current_branch_anchor(*repo_, id_of(1)));
  ASSERT_TRUE(store_current_anchor(*repo_, hash_of(0x11)));
  // No branch is named, so the current branch anchor picks it. Without a connection "latestRemote"
  // stays the zero hash.
  auto e = run({});
  ASSERT_TRUE(e.has_value()) << e.error().debug_string();
  const json want = {
      {"id", hex_encode(id_of(1))},
      {"name", "main"},
      {"category", "cat"},
      {"latest", hex_encode(hash_of(0x11).bytes)},
      {"latestRemote", hex_encode(es::Hash{}.bytes)},
      {"parent", hex_encode(id_of(9))},
      {"branchPoint", hex_encode(hash_of(0x99).bytes)},
      {"creator", "ann"},
      {"created", 5},
      {"stack",
       {{{"branch", hex_encode(id_of(9))}, {"revision", hex_encode(hash_of(0x99).bytes)}},
        {{"branch", hex_encode(id_of(8))}, {"revision", hex_encode(hash_of(0x88).bytes)}}}},
      {"archived", false}};
  EXPECT_EQ(*e, want);
}

// The created values decide whose metadata is used: the server's wins only when strictly greater,
// so 6 beats 5 but 5 against 5 keeps the local one. The heads do not compete; each side's is
// reported in its own field.
TEST_F(BranchInfo, LocalAndServerRecordsAreCombined) {
  struct Case {
    std::string label;
    std::uint64_t local_created, remote_created;
    bool local_only;
    std::string name;
    bool asks_server;
  } cases[] = {
      {"tie keeps the local metadata", 5, 5, false, "dev", true},
      {"newer server metadata wins", 5, 6, false, "dev-remote", true},
      {"older server metadata loses", 6, 5, false, "dev", true},
      {"local option asks nobody", 5, 9, true, "dev", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // SetUp alone would build the next repository while the fixture still held the old one.
    repo_.reset();  // its write token first
    SetUp();
    connect();
    local(2, "dev", c.local_created);
    remote(2, "dev", c.remote_created);
    test::LogRecords logs;
    // In the last row the server's 9 would beat the local 5, so getting "dev" shows that the local
    // option kept the server out.
    auto e = run({std::string("dev"), std::nullopt}, c.local_only);
    ASSERT_TRUE(e.has_value()) << e.error().debug_string();
    EXPECT_EQ((*e)["name"], c.name);
    EXPECT_EQ((*e)["latest"], hex_encode(hash_of(0x12).bytes));
    EXPECT_EQ((*e)["latestRemote"], hex_encode((c.asks_server ? hash_of(0x22) : es::Hash{}).bytes));
    const bool remote_used = c.name == "dev-remote";
    EXPECT_EQ(logs.with(remote_used ? "Using remote branch metadata for info"
                                    : "Using local branch metadata for info")
                  .size(),
              1u);
  }
}

// (A lookup that finds the name on the server records it locally; the remote option keeps the
// answer the server's alone.)
TEST_F(BranchInfo, ABranchOnlyTheServerReports) {
  connect();
  remote(3, "far", 1);
  // A branch deleted on the server is still answered, with "archived" set.
  service_->set_branch_deleted(id_of(3), true);
  test::LogRecords logs;
  auto e = run({std::string("far"), std::nullopt}, false, true);
  ASSERT_TRUE(e.has_value()) << e.error().debug_string();
  EXPECT_EQ((*e)["latest"], hex_encode(es::Hash{}.bytes));
  EXPECT_EQ((*e)["latestRemote"], hex_encode(hash_of(0x23).bytes));
  EXPECT_EQ((*e)["name"], "far-remote");
  EXPECT_TRUE((*e)["archived"].get<bool>());
  EXPECT_EQ(logs.with("Using remote branch metadata for info").size(), 1u);
}

TEST_F(BranchInfo, AnUnreachableServerLeavesTheLocalAnswer) {
  local(1, "main", 5);
  // The failed query does not fail the call; it only leaves the remote head at zero.
  service_->fail_next(FakeRevisionService::Op::BranchGet, es::Kind::Disconnected);
  connect();
  auto e = run({std::string("main"), std::nullopt});
  ASSERT_TRUE(e.has_value()) << e.error().debug_string();
  EXPECT_EQ((*e)["latestRemote"], hex_encode(es::Hash{}.bytes));
}

TEST_F(BranchInfo, MissingFieldsFallBack) {
  MetadataBytes m;
  // Only an id is stored: no name, creator, stack or head. The lookup has to go by the hex id,
  // which then also serves as the name, while the other fields fall back to empty text, 0, a zero
  // id and an empty array.
  ASSERT_TRUE(metadata_blob_set(m, "id", id_of(4), 255));
  ASSERT_TRUE(serialize_branch_metadata(*repo_, id_of(4), m));
  auto e = run({hex_encode(id_of(4)), std::nullopt});
  ASSERT_TRUE(e.has_value()) << e.error().debug_string();
  EXPECT_EQ((*e)["name"], hex_encode(id_of(4)));
  EXPECT_EQ((*e)["category"], "");
  EXPECT_EQ((*e)["creator"], "");
  EXPECT_EQ((*e)["created"], 0);
  EXPECT_EQ((*e)["parent"], hex_encode(RepositoryId{}));
  EXPECT_EQ((*e)["stack"], json::array());
}

TEST_F(BranchInfo, AnUnknownBranchIsPlainNotFound) {
  auto e = run({std::string("nowhere"), std::nullopt}, true);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), es::Kind::NotFound);
  // The whole text is compared, so the branch name or added context in the message would break
  // this.
  EXPECT_EQ(e.error().to_string(), "Not found");
  EXPECT_TRUE(events_->payloads(kBranchInfoEvent).empty());
}

// A link path that cannot be resolved fails branch information with the link step's error,
// its trace ending in "resolving link path" (and nothing added after it).
TEST_F(BranchInfo, AnUnknownLinkKeepsItsKindAndPath) {
  local(1, "main", 100);
  // With a current branch in place, a missing branch cannot be the cause of the failure below.
  ASSERT_TRUE(store_current_branch_anchor(*repo_, id_of(1)));
  auto e = run({std::nullopt, std::string("no/such/link")}, true);
  ASSERT_FALSE(e.has_value());
  const auto locations = e.error().trace().locations();
  ASSERT_FALSE(locations.empty());
  EXPECT_EQ(std::string(locations.back().context.view()), "resolving link path");
}

TEST(RemoteBranchLatest, AnyFailedQueryIsBranchNotFound) {
  auto service = std::make_shared<FakeRevisionService>();
  service->set_branch(id_of(1), hash_of(0x31));
  test::ScriptedConnection connection(service);
  auto found = fetch_remote_branch_latest(connection, id_of(0xA1), id_of(1));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, hash_of(0x31));
  // Both kinds come out as BranchNotFound, so a caller cannot tell a lost connection from a
  // missing branch by kind; the message still carries the branch id. The failure is armed again
  // before each query.
  for (auto kind : {es::Kind::NotAuthenticated, es::Kind::Disconnected}) {
    service->fail_next(FakeRevisionService::Op::BranchGet, kind);
    auto failed = fetch_remote_branch_latest(connection, id_of(0xA1), id_of(1));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), es::Kind::BranchNotFound);
    EXPECT_NE(failed.error().to_string().find(hex_encode(id_of(1))), std::string::npos);
  }
  // Branch 2 was never set on the service, so this one fails without an armed error.
  auto unknown = fetch_remote_branch_latest(connection, id_of(0xA1), id_of(2));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), es::Kind::BranchNotFound);
}

}  // namespace
}  // namespace vorn::revision
