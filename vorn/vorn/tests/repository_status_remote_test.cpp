#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_decode_check.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_status.hpp"
#include "vorn/revision_sync.hpp"
#include "working_copy_calls.hpp"

// The status revision record of working copies against the loopback remote: the revision
// numbers, whether the remote answers and holds the branch, and the two ahead flags.
namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
using json = nlohmann::json;
using vorn::testing::LoopbackRemote;

constexpr const char* kRepositoryId = "4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b";

class RepositoryStatusRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    test::install_remote_call_bodies();
    rev::install_revision_sync();
    url_ = remote_.address() + "/team/project";
    test::create_repository(a_.path(), url_, kRepositoryId);
    test::create_repository(b_.path(), url_, kRepositoryId);
  }
  void TearDown() override { (void)transport::take_registered_connections(); }

  void commit(const fs::path& tree, int n) {
    std::ofstream(tree / "f.txt", std::ios::trunc) << "version " << n << " of " << tree;
    test::stage_and_commit(tree, "c" + std::to_string(n), {"f.txt"});
  }
  void push(const fs::path& tree) {
    const CallStatus pushed = test::in_call(tree, false, [&] {
      return branch::push(VornBranchPushArgs{"", 0});
    });
    ASSERT_EQ(pushed.code, 0u) << pushed.message.value_or("");
  }
  void sync(const fs::path& tree) {
    const CallStatus synced =
        test::in_call(tree, false, [&] { return revision_sync(VornRevisionSyncArgs{}); });
    ASSERT_EQ(synced.code, 0u) << synced.message.value_or("");
  }
  // The one status revision record of a status that asks the remote; each event decodes.
  json status(const fs::path& tree) {
    std::vector<json> revisions;
    std::vector<std::string> problems;
    std::mutex mu;
    const CallStatus done = test::in_call(
        tree, false, [&] { return repository_status(VornRepositoryStatusArgs{}); },
        [&](rev::ExecutionContext& ctx) {
          ctx.emit = [&](std::string_view name, std::string_view payload) {
            std::lock_guard l(mu);
            if (auto bad = testing_events::undecodable(name, payload); !bad.empty())
              problems.push_back(bad);
            if (name == "repositoryStatusRevision") revisions.push_back(json::parse(payload));
          };
        });
    EXPECT_EQ(done.code, 0u) << done.message.value_or("");
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(revisions.size(), 1u);
    return revisions.empty() ? json() : revisions[0];
  }
  // The numbers and the five flags of a record.
  static std::vector<int> shape(const json& r) {
    return {r["revisionLocalNumber"].get<int>(), r["revisionRemoteNumber"].get<int>(),
            r["isLocalAhead"].get<int>(),        r["isRemoteAhead"].get<int>(),
            r["remoteAvailable"].get<int>(),     r["remoteAuthorized"].get<int>(),
            r["remoteBranchExist"].get<int>()};
  }

  LoopbackRemote remote_;
  std::string url_;
  testing_support::TempDir a_{"status-a"};
  testing_support::TempDir b_{"status-b"};
};

TEST_F(RepositoryStatusRemote, AheadFlagsFollowTheNumbersTheHeadStatusAndTheLastSync) {
  // Committed but never pushed: the remote answers and lacks the branch; nothing is ahead.
  for (int n = 1; n <= 10; ++n) commit(a_.path(), n);
  const json only_local = status(a_.path());
  EXPECT_EQ(shape(only_local), (std::vector<int>{10, 0, 0, 0, 1, 1, 0}));
  EXPECT_EQ(only_local["revisionRemote"], std::string(64, '0'));

  // Ten pushed, two more committed: local 12 against remote 10, the remote head the last sync.
  push(a_.path());
  EXPECT_EQ(shape(status(a_.path())), (std::vector<int>{10, 10, 0, 0, 1, 1, 1}));
  commit(a_.path(), 11);
  commit(a_.path(), 12);
  EXPECT_EQ(shape(status(a_.path())), (std::vector<int>{12, 10, 1, 0, 1, 1, 1}));

  // The other copy takes the ten; the first pushes its twelve: local 10 against remote 12,
  // nothing committed here since the sync.
  sync(b_.path());
  EXPECT_EQ(shape(status(b_.path())), (std::vector<int>{10, 10, 0, 0, 1, 1, 1}));
  push(a_.path());
  EXPECT_EQ(shape(status(b_.path())), (std::vector<int>{10, 12, 0, 1, 1, 1, 1}));

  // It commits two of its own: a remote head other than its last sync makes both ahead.
  commit(b_.path(), 101);
  commit(b_.path(), 102);
  EXPECT_EQ(shape(status(b_.path())), (std::vector<int>{12, 12, 1, 1, 1, 1, 1}));
}

TEST_F(RepositoryStatusRemote, AnUnreachableRemoteIsReportedAndTheStatusSucceeds) {
  testing_support::TempDir c{"status-c"};
  // A port nothing listens on: the listener of a remote that has gone away.
  std::string gone;
  {
    LoopbackRemote closed;
    gone = closed.address() + "/team/project";
  }
  test::create_repository(c.path(), gone, kRepositoryId);
  for (int n = 1; n <= 2; ++n) {
    std::ofstream(c.path() / "f.txt", std::ios::trunc) << "version " << n;
    test::stage_paths(c.path(), {"f.txt"});
    // No remote names the committer here.
    VornRevisionCommitArgs args;
    args.message = "c";
    const CallStatus committed = test::in_call(
        c.path(), true, [&] { return revision_commit(std::move(args)); },
        [](rev::ExecutionContext& ctx) { ctx.write_identity_setting("ann"); });
    ASSERT_EQ(committed.code, 0u) << committed.message.value_or("");
  }
  const json r = status(c.path());
  EXPECT_EQ(shape(r), (std::vector<int>{2, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r["revisionRemote"], std::string(64, '0'));
}

}  // namespace
}  // namespace vorn
