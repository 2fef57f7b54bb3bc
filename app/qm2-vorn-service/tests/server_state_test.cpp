// What the service remembers of the server: the connection state, the heads, the parent lane.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "qm2-vorn-service/connection.hpp"
#include "qm2-vorn-service/lanes.hpp"
#include "qm2-vorn-service/service.hpp"

namespace qm2::vorn_service {
namespace {

const std::string kBranch(32, 'b');
// Comes to 64 characters, the same length as the all-zero head below, so the two differ in content
// and not in shape.
const std::string kRevision = std::string(63, 'a') + "1";

TEST(ServerConnection, TheListenerHearsEachChangeOnceWhileTenThreadsSetIt) {
  auto service = open_vorn_service("/nowhere");
  EXPECT_EQ(service->server_connection_state(), 0);
  // Atomic because the listener may run on any of the ten threads; -1 is a value no std::uint8_t
  // state can have, so it marks "never called".
  std::atomic<int> calls{0};
  std::atomic<int> last{-1};
  service->set_connection_listener([&](std::uint8_t state) {
    ++calls;
    last = state;
  });
  // Setting the state it already has is no change, so the listener stays silent.
  service->set_server_connection_state(0);
  EXPECT_EQ(calls, 0);

  constexpr int kThreads = 10, kRounds = 200;
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // All ten threads set the same value between two barrier waits, so none runs a round ahead.
    // The values go 1, 2, 1, 2 from a start of 0, so each round is exactly one change: 2000 calls
    // to the setter must give 200 calls to the listener. The last round, 199, is odd and leaves
    // state 2.
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        service->set_server_connection_state(round % 2 == 0 ? 1 : 2);
        sync.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, kRounds);
  EXPECT_EQ(last, 2);
  EXPECT_EQ(service->server_connection_state(), 2);
}

TEST(RemoteHeads, NullAndEmptyHeadsAreNeverStored) {
  auto service = open_vorn_service("/nowhere");
  VornServiceState& state = *service->state();
  EXPECT_EQ(state.remote_head(kBranch), std::nullopt);
  state.set_remote_head(kBranch, kRevision);
  // Neither an all-zero nor an empty head may overwrite or clear the one already stored, and an
  // empty branch id adds no entry.
  state.set_remote_head(kBranch, std::string(64, '0'));
  state.set_remote_head(kBranch, "");
  state.set_remote_head("", kRevision);
  EXPECT_EQ(state.remote_head(kBranch), kRevision);
  EXPECT_EQ(state.remote_heads_snapshot().size(), 1u);

  // Unlike the single setter, replacing drops what was stored before, so a listing with nothing
  // usable leaves the map empty.
  state.replace_remote_heads({{kBranch, std::string(64, '0')}});
  EXPECT_TRUE(state.remote_heads_snapshot().empty());
  const std::string other(32, 'c');
  // Bad entries are skipped one by one: just the pair with both a branch and a head survives.
  state.replace_remote_heads({{kBranch, kRevision}, {other, ""}, {"", kRevision}});
  EXPECT_EQ(state.remote_heads_snapshot(),
            (std::map<std::string, std::string>{{kBranch, kRevision}}));
  EXPECT_EQ(state.remote_head(other), std::nullopt);
}

// Local and remote are set as exact opposites, so a record counts as one or the other.
vorn_backend::HistoryRecord record(std::string id, std::string branch, bool remote) {
  vorn_backend::HistoryRecord r;
  r.id = std::move(id);
  r.branch = std::move(branch);
  r.is_remote = remote;
  r.is_local = !remote;
  return r;
}

TEST(RemoteHeads, TheListingsFirstServerEntryIsTheHead) {
  auto service = open_vorn_service("/nowhere");
  VornServiceState& state = *service->state();
  const std::string first(64, '1'), second(64, '2'), third(64, '3');
  const std::string other(32, 'c');
  // A listing of local records alone gives no server head.
  record_remote_head(state, {record(first, kBranch, false)}, std::nullopt);
  EXPECT_TRUE(state.remote_heads_snapshot().empty());
  // The local record is passed over and the second one is taken under its own branch, not the
  // first record's. The third is also from the server but comes later, so kBranch gets no head.
  record_remote_head(
      state,
      {record(first, kBranch, false), record(second, other, true), record(third, kBranch, true)},
      std::nullopt);
  EXPECT_EQ(state.remote_heads_snapshot(), (std::map<std::string, std::string>{{other, second}}));
}

TEST(ParentRevisions, OnlyTheExactKeyAnswers) {
  auto service = open_vorn_service("/nowhere");
  VornServiceState& state = *service->state();
  EXPECT_EQ(state.cached_parent_revisions("main"), std::nullopt);
  auto stored = record(kRevision, kBranch, true);
  stored.message = "m";
  stored.user = "ann";
  // The key is matched as written: neither a different case nor a trailing space finds it.
  state.store_parent_revisions("Main", {stored});
  EXPECT_EQ(state.cached_parent_revisions("main"), std::nullopt);
  EXPECT_EQ(state.cached_parent_revisions("Main "), std::nullopt);
  const auto copy = state.cached_parent_revisions("Main");
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, std::vector<vorn_backend::HistoryRecord>{stored});
}

TEST(ActiveOperation, NoneAtFirstThenCopiesOfWhatWasSet) {
  auto service = open_vorn_service("/nowhere");
  EXPECT_EQ(service->active_op(), std::nullopt);
  service->set_active_op(ActiveOp{ActiveOp::Kind::Sync, "", ""});
  EXPECT_EQ(service->active_op(), (ActiveOp{ActiveOp::Kind::Sync, "", ""}));
  service->set_active_op(ActiveOp{ActiveOp::Kind::Merge, "feature", "main"});
  // Taken before the next set, this must still read as the merge afterwards.
  auto copy = service->active_op();
  service->set_active_op(ActiveOp{ActiveOp::Kind::Revert, "r", "undo"});
  EXPECT_EQ(copy, (ActiveOp{ActiveOp::Kind::Merge, "feature", "main"}));
  service->clear_active_op();
  EXPECT_EQ(service->active_op(), std::nullopt);

  EXPECT_EQ(service->auth_hook(), nullptr);
  EXPECT_EQ(service->login_hook(), nullptr);
  auto hook = std::make_shared<const AuthHook>([](bool) -> operations::HookResult { return {}; });
  service->set_auth_hook(hook);
  EXPECT_EQ(service->auth_hook(), hook);
  // One owner is this local pointer and the other is the service; the pointer returned in the
  // check above is already gone.
  EXPECT_EQ(hook.use_count(), 2);
}

TEST(NotificationLog, OneTextPerNotification) {
  namespace vb = vorn_backend;
  vb::BranchPushed pushed{"me@studio", kBranch, kRevision, 42};
  EXPECT_EQ(notification_log_text(vb::RepositoryNotification{pushed}, "me@studio"),
            "branch_pushed (rev=42, self=true)");
  // The whole user name must match: "me@studio" is only a prefix of this one, so self is false.
  EXPECT_EQ(notification_log_text(vb::RepositoryNotification{pushed}, "me@studio2"),
            "branch_pushed (rev=42, self=false)");
  EXPECT_EQ(notification_log_text(vb::RepositoryNotification{vb::SubscriptionStart{}}, ""),
            "subscription_start");
  EXPECT_EQ(notification_log_text(vb::RepositoryNotification{vb::BranchCreated{kBranch}}, ""),
            "branch_created (branch=" + kBranch + ")");
  EXPECT_EQ(notification_log_text(vb::RepositoryNotification{vb::BranchDeleted{kBranch}}, ""),
            "branch_deleted (branch=" + kBranch + ")");
  // An absent notification still gets a text.
  EXPECT_EQ(notification_log_text(std::nullopt, ""), "unknown");
}

}  // namespace
}  // namespace qm2::vorn_service
