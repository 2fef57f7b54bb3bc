/*
 * Runs `list_branches` over in-memory stores and a fake server, then checks the events it sent and
 * the result it returned. The fixture builds a repository, its helpers write branch records
 * straight into the stores, and `run` captures the events of one listing for `outline` and `entry`
 * to read. A test must set the current branch before `run`, since a listing of the local group
 * fails without that anchor. The cases cover group order, skipped branches, server failures, an
 * error in the middle of a group and the limit on parallel branch reads.
 */
#include "vorn-revision/branch/branch_list.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "facilities/text/hex.hpp"
#include "revision_fakes/fake_revision_service.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/repository_open.hpp"

namespace vorn::revision {
namespace {

namespace es = vorn::error_set;
using facilities::text::hex_encode;
using nlohmann::json;
using revision_fakes::FakeRevisionService;
using testing_support::TempDir;

// Fills the id with `b`, then overwrites index 15, so `id_of(1)` is 0x01 bytes with a zero at
// index 15. Zero for both arguments would give the zero id, which in a name entry marks a deleted
// branch.
RepositoryId id_of(std::uint8_t b, std::uint8_t low = 0) {
  RepositoryId id{};
  id.fill(b);
  id[15] = low;
  return id;
}

es::Hash hash_of(std::uint8_t b) {
  es::Hash h;
  h.bytes.fill(b);
  return h;
}

class BranchList : public ::testing::Test {
 protected:
  // A fatal assertion in here makes gtest skip the test body, so tests may rely on `repo_` being
  // complete. The connection starts as none; tests that need a server call `connect`.
  void SetUp() override {
    auto stores = create_in_memory_stores();
    ASSERT_TRUE(stores.has_value());
    repo_ = std::make_shared<Repository>();
    std::tie(repo_->immutable_store, repo_->mutable_store) = *stores;
    repo_->repository_id = id_of(0xA0);
    repo_->instance_id.bytes.fill(0x1E);
    repo_->connection = ConnectionSlot::none();
    repo_->write_token = repository_acquire_write_token(lock_folder_.path());
  }

  // The category is "feature" for every branch, whatever its name, which is why the entry for
  // "main" is expected to carry it too. The defaults "ann" and 7 come back as creator and creation
  // time.
  MetadataBytes metadata(const RepositoryId& id, const std::string& name,
                         std::string_view creator = "ann", std::uint64_t created = 7,
                         std::span<const BranchParent> stack = {}) {
    MetadataBytes m;
    EXPECT_TRUE(populate_branch_metadata(m, id, name, "feature", creator, created, stack));
    return m;
  }
  // A branch with its metadata record and name entry, as a create leaves it.
  void add(const RepositoryId& id, const std::string& name,
           std::span<const BranchParent> stack = {}) {
    // A failed assertion returns from this helper only; the calling test carries on and may then
    // report further failures that follow from it.
    ASSERT_TRUE(serialize_branch_metadata(*repo_, id, metadata(id, name, "ann", 7, stack)));
    ASSERT_TRUE(store_name_to_id(*repo_, name, id));
  }
  void current(const RepositoryId& branch) {
    ASSERT_TRUE(store_current_branch_anchor(*repo_, branch).has_value());
  }
  // The test keeps its own pointer to the service, so failures or a gate set after connecting
  // still take effect in later runs.
  void connect(std::shared_ptr<FakeRevisionService> service) {
    repo_->connection =
        ConnectionSlot::established(std::make_shared<test::ScriptedConnection>(std::move(service)));
  }

  // Each call replaces `events_`, so `outline` and `entry` see the latest run only, and events of
  // a failed run stay readable.
  BranchResult<void> run(bool archived, bool local = false, bool remote = false) {
    events_ = std::make_unique<test::CapturedEvents>();
    auto context = events_->context();
    context->globals.local = local;
    context->globals.remote = remote;
    return with_execution_context(context,
                                  [&] { return list_branches(repo_, BranchListArgs{archived}); });
  }
  // The events as "begin 0", "entry 0 <name>", "end 0 <count>", entries of a group sorted.
  std::vector<std::string> outline() {
    std::vector<std::string> out;
    std::vector<std::string> group;
    for (const auto& [name, payload] : events_->events) {
      const json e = json::parse(payload);
      // The location goes out by name; the outline numbers it.
      const std::string at = e["location"] == "local" ? "0" : e["location"] == "remote" ? "1" : "?";
      if (name == "branchListBegin") {
        out.push_back("begin " + at);
      } else if (name == "branchListEntry") {
        group.push_back("entry " + at + " " + e["name"].get<std::string>() +
                        (e["archived"].get<bool>() ? " archived" : "") +
                        (e["isCurrent"].get<bool>() ? " current" : ""));
      } else if (name == "branchListEnd") {
        std::sort(group.begin(), group.end());
        out.insert(out.end(), group.begin(), group.end());
        group.clear();
        out.push_back("end " + at + " " + std::to_string(e["count"].get<int>()));
      }
    }
    // Entries of a group that never got its end event are still reported, after everything else
    // and without an "end" line.
    out.insert(out.end(), group.begin(), group.end());
    return out;
  }
  // Returns the first entry with this name in event order, whichever group it is in. When there is
  // none the test is marked failed and a null value is returned, because a fatal assertion cannot
  // be used in a function that returns a value.
  json entry(const std::string& name) {
    for (const auto& [event, payload] : events_->events) {
      if (event != "branchListEntry") continue;
      json e = json::parse(payload);
      if (e["name"] == name) return e;
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
  }

  TempDir lock_folder_;
  std::shared_ptr<Repository> repo_;
  std::unique_ptr<test::CapturedEvents> events_;
};

TEST_F(BranchList, EmptyRepository) {
  // The anchor may name a branch that has no records; the listing still succeeds, with a count of
  // 0.
  current(id_of(1));
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(outline(), (std::vector<std::string>{"begin 0", "end 0 0"}));
  ASSERT_TRUE(run(true).has_value());
  EXPECT_EQ(outline(), (std::vector<std::string>{"begin 0", "end 0 0", "begin 0", "end 0 0"}));
}

TEST_F(BranchList, LocalArchivedAndServerGroups) {
  const BranchParent point[] = {{id_of(1), hash_of(0x51)}};
  add(id_of(1), "main");
  add(id_of(2), "feature", point);
  current(id_of(2));
  // Only "main" gets a head. "feature" has none, so its `latest` is expected as 64 zeros, while
  // that of "main" is the byte 0x11 repeated.
  ASSERT_TRUE(write_branch_head(*repo_, id_of(1), {}, hash_of(0x11), false));
  // Deleted: metadata stays, the name entry is zero.
  add(id_of(3), "old");
  ASSERT_TRUE(store_name_to_id(*repo_, "old", RepositoryId{}));
  // Without a creator: its task fails and it is left out.
  ASSERT_TRUE(serialize_branch_metadata(*repo_, id_of(4), [&] {
    MetadataBytes m;
    EXPECT_TRUE(metadata_blob_set(m, "id", id_of(4), 255));
    EXPECT_TRUE(metadata_set_text(m, "name", "nameless-creator"));
    return m;
  }()));
  ASSERT_TRUE(store_name_to_id(*repo_, "nameless-creator", id_of(4)));
  // A name entry whose metadata cannot be read.
  ASSERT_TRUE(store_name_to_id(*repo_, "broken", id_of(5)));
  // No content was stored under this hash, so the metadata value exists but leads nowhere.
  ASSERT_TRUE(store_branch_value(*repo_, "branch-metadata", id_of(5), hash_of(0xEE)));

  ASSERT_TRUE(run(false).has_value());
  // Four names have a nonzero entry here, yet the count is 2: it covers the entries sent, not the
  // names found. The two bad branches cost only themselves.
  EXPECT_EQ(outline(), (std::vector<std::string>{"begin 0", "entry 0 feature current",
                                                 "entry 0 main", "end 0 2"}));
  const json main = entry("main");
  EXPECT_EQ(main["id"], hex_encode(id_of(1)));
  EXPECT_EQ(main["latest"], hex_encode(hash_of(0x11).bytes));
  EXPECT_EQ(main["category"], "feature");
  EXPECT_EQ(main["creator"], "ann");
  EXPECT_EQ(main["created"], 7);
  EXPECT_EQ(main["stack"], json::array());
  const json feature = entry("feature");
  EXPECT_EQ(feature["latest"], std::string(64, '0'));
  EXPECT_EQ(feature["stack"],
            json::parse(R"([{"branch":")" + hex_encode(id_of(1)) + R"(","revision":")" +
                        hex_encode(hash_of(0x51).bytes) + R"("}])"));

  // Archived: only the branch with metadata and no live name entry.
  ASSERT_TRUE(run(true).has_value());
  // Asking for archived branches adds a second group after the live one, and both have the local
  // location. The two bad branches stay out of it as well, since their name entries are live.
  EXPECT_EQ(outline(),
            (std::vector<std::string>{"begin 0", "entry 0 feature current", "entry 0 main",
                                      "end 0 2", "begin 0", "entry 0 old archived", "end 0 1"}));
  EXPECT_EQ(entry("old")["latest"], std::string(64, '0'));

  // The server's group follows unless `local`; an unreachable server is left out.
  auto service = std::make_shared<FakeRevisionService>();
  service->set_branch(id_of(9), hash_of(0x99));
  connect(service);
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(outline(),
            (std::vector<std::string>{"begin 0", "entry 0 feature current", "entry 0 main",
                                      "end 0 2", "begin 1", "entry 1 ", "end 1 1"}));
  ASSERT_TRUE(run(false, true).has_value());
  EXPECT_EQ(outline().back(), "end 0 2");
  // The failure is used up by the next run, so the `remote` listing after it succeeds and another
  // one has to be queued for the failing case.
  service->fail_next(FakeRevisionService::Op::BranchList, es::Kind::Disconnected);
  ASSERT_TRUE(run(false).has_value());
  EXPECT_EQ(outline().back(), "end 0 2");

  // `remote` (over `local` too): the server only, and its failure fails the list.
  ASSERT_TRUE(run(false, true, true).has_value());
  EXPECT_EQ(outline(), (std::vector<std::string>{"begin 1", "entry 1 ", "end 1 1"}));
  service->fail_next(FakeRevisionService::Op::BranchList, es::Kind::Disconnected);
  auto failed = run(false, false, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().debug_string().find("Failed to list branches on remote"),
            std::string::npos);
  // With `remote`, the failure comes before any event is sent, so there is not even a begin event.
  EXPECT_TRUE(events_->events.empty());
  repo_->connection = ConnectionSlot::none();
  auto unreachable = run(false, false, true);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_NE(unreachable.error().debug_string().find("Failed to connect to remote"),
            std::string::npos);
}

// "far" has a name entry here but its metadata only on the server. A server that cannot be
// reached costs that entry and the server group, never the list; only `remote` makes it fail.
TEST_F(BranchList, AnUnreachableServerLeavesTheLocalGroup) {
  add(id_of(1), "main");
  current(id_of(1));
  // The blob itself goes into the local immutable store. What is missing locally is the value that
  // leads from the id to the blob's hash, and the server supplies that through `set_branch`.
  auto blob = write_immutable_content(*repo_, metadata(id_of(2), "far"), 0);
  ASSERT_TRUE(blob.has_value());
  ASSERT_TRUE(store_name_to_id(*repo_, "far", id_of(2)));
  auto service = std::make_shared<FakeRevisionService>();
  service->set_branch(id_of(2), hash_of(1), blob->hash);
  using Op = FakeRevisionService::Op;
  // Each case is listed twice: `outline` is expected from the plain run, `remote_error` from the
  // run with `remote`.
  struct Case {
    const char* name;
    bool connects;
    bool server_fails;
    std::vector<std::string> outline;
    const char* remote_error;  // with `remote`; none when it succeeds
  };
  const Case cases[] = {
      {"reachable",
       true,
       false,
       {"begin 0", "entry 0 far", "entry 0 main current", "end 0 2", "begin 1", "entry 1 ",
        "end 1 1"},
       nullptr},
      {"connect fails",
       false,
       false,
       {"begin 0", "entry 0 main current", "end 0 1"},
       "Failed to connect to remote"},
      {"server calls fail",
       true,
       true,
       {"begin 0", "entry 0 main current", "end 0 1"},
       "Failed to list branches on remote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.connects) {
      connect(service);
    } else {
      repo_->connection =
          ConnectionSlot::failed(es::RemoteConnectionError::make(es::kinds::Disconnected{}));
    }
    if (c.server_fails) {
      // The `BranchGet` failure hits the metadata lookup for "far" and drops that entry.
      // `BranchList` has to fail twice, once for the plain run and once for the `remote` run.
      service->fail_next(Op::BranchGet, es::Kind::Disconnected);
      service->fail_next(Op::BranchList, es::Kind::Disconnected, 2);
    }
    ASSERT_TRUE(run(false).has_value());
    EXPECT_EQ(outline(), c.outline);
    auto remote = run(false, false, true);
    if (!c.remote_error) {
      ASSERT_TRUE(remote.has_value()) << remote.error().debug_string();
      continue;
    }
    ASSERT_FALSE(remote.has_value());
    EXPECT_NE(remote.error().debug_string().find(c.remote_error), std::string::npos)
        << remote.error().debug_string();
    EXPECT_TRUE(events_->events.empty());
  }
  // Nothing the server said was kept: "far" still has no local metadata record.
  EXPECT_FALSE(load_branch_value(*repo_, "branch-metadata", id_of(2)).has_value());
}

TEST_F(BranchList, WithoutCurrentAnchorTheLocalGroupIsLeftOpen) {
  add(id_of(1), "main");
  auto failed = run(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().debug_string().find("Failed to deserialize current revision anchor"),
            std::string::npos);
  // The begin event goes out before the anchor is read, so on this error neither the entry for
  // "main" nor an end event follows. A reader of the events cannot count on an end for each begin.
  EXPECT_EQ(outline(), std::vector<std::string>{"begin 0"});
}

// The metadata of every branch is only on the server, whose answers are held at a gate until
// 101 are waiting; each answer let through lets one more in.
TEST_F(BranchList, AtMost101BranchReadsAreInFlight) {
  constexpr int kBranches = 300;
  auto service = std::make_shared<FakeRevisionService>();
  for (int i = 0; i < kBranches; ++i) {
    const RepositoryId id = id_of(0x40, static_cast<std::uint8_t>(i));
    RepositoryId unique = id;
    // One byte cannot tell 300 branches apart: 0 and 256 both give 0 at index 15. Index 14 holds
    // the high part, so 256 becomes 1, 0 and stays distinct.
    unique[14] = static_cast<std::uint8_t>(i >> 8);
    const std::string name = "b" + std::to_string(i);
    auto blob = write_immutable_content(*repo_, metadata(unique, name), 0);
    ASSERT_TRUE(blob.has_value());
    service->set_branch(unique, hash_of(1), blob->hash);
    ASSERT_TRUE(store_name_to_id(*repo_, name, unique));
    // A local head: the server is asked once per branch, for its metadata.
    ASSERT_TRUE(write_branch_head(*repo_, unique, {}, hash_of(2), false));
  }
  // This id is none of the 300 branches; the anchor just has to exist for the listing to succeed.
  current(id_of(1));
  connect(service);
  std::mutex mu;
  std::condition_variable cv;
  // All four counters are guarded by `mu`. `allowed` is the number of calls that must have entered
  // before the next one may leave.
  int in_flight = 0, peak = 0, entered = 0, allowed = 101;
  service->set_branch_get_gate([&] {
    std::unique_lock lock(mu);
    ++entered;
    peak = std::max(peak, ++in_flight);
    cv.notify_all();
    // The 101st call makes the condition true and one call leaves, raising `allowed` to 102; the
    // rest wait until a 102nd has entered. Capping at `kBranches` lets the last calls drain once
    // all 300 are in. With a limit below 101 the condition would never hold, and the test would
    // hang rather than fail.
    cv.wait(lock, [&] { return entered >= std::min(allowed, kBranches); });
    --in_flight;
    ++allowed;
    cv.notify_all();
  });
  // `local` drops the server group, but metadata missing from the local records is still fetched
  // from the server, so the gate is reached.
  ASSERT_TRUE(run(false, true).has_value());
  EXPECT_EQ(peak, 101);
  EXPECT_EQ(outline().back(), "end 0 300");
}

}  // namespace
}  // namespace vorn::revision
