// Two history loads at once on a clone one revision behind the server: one runs the server
// query, the other finds it running and goes without. Whichever stores last, the timeline keeps
// the server's revision and the pull count, unless the later load read a newer local head.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/clock.hpp"
#include "qm2-vorn-service/lanes.hpp"
#include "qm2-vorn-service/service.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn_repo.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;
namespace vb = vorn_backend;
using vb::test::VornRepo;

// Which of the two loads runs on this thread: 1 runs the server query, 2 goes without.
thread_local int g_load = 0;

// Polls `cond` for at most 20 s.
template <class F>
bool within_20s(F cond) {
  for (int i = 0; i < 2000 && !cond(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

struct Case {
  const char* name;
  bool second_starts_first;  // load 2 starts (and reads the heads) before load 1
  bool commit_between;       // a local commit after load 1 read the heads, before load 2 did
  bool second_stores_first;
};

// The other copy pushed "first", this one cloned, the other pushed "second": one to pull.
// The history fetch seam runs the real history on the test's clock (its server query never
// times out) and holds each load where the case orders it.
struct TwoHistoryLoads : ::testing::TestWithParam<Case> {
  vorn::testing::LoopbackRemote remote;
  std::string url = remote.address() + "/team/project";
  VornRepo theirs{url, "3e3e3e3e3e3e3e3e3e3e3e3e3e3e3e3e", true};
  std::optional<VornRepo> mine;
  rt::ManualClock clock{rt::ManualClock::SleepMode::UntilAdvanced};
  // Load 1's server query waits for `query_released`; load 2 enters its fetch once it waits.
  rt::CancellationToken query_released;
  std::atomic<int> queries_held{0};
  // Each load, its fetch done, waits for its own token before it stores.
  rt::CancellationToken may_store[3];
  std::atomic<bool> fetched[3] = {false, false, false};
  std::atomic<bool> answered[3] = {false, false, false};
  std::shared_ptr<VornProjectService> service;
  std::thread loads[3];

  void SetUp() override {
    theirs.write("a.txt", "one");
    theirs.stage({"a.txt"});
    theirs.commit("first");
    theirs.push();
    mine.emplace(VornRepo::CloneOf{url});
    ASSERT_EQ(mine->read("a.txt"), "one");
    theirs.write("a.txt", "two");
    theirs.stage({"a.txt"});
    theirs.commit("second");
    theirs.push();

    ServiceSeams seams;
    seams.history = [this](const fs::path& root, const std::map<std::string, std::string>& heads,
                           const std::optional<std::string>& branch) {
      const int me = g_load;
      if (me == 2) (void)within_20s([&] { return queries_held.load() > 0; });
      const vb::BackendCall held = [this](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                          vorn::CallRequest request,
                                          const vorn::CallRunOptions& options) -> std::uint32_t {
        ++queries_held;
        (void)query_released.wait_for(std::chrono::seconds(60));
        return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request),
                                   options);
      };
      auto answer = vb::history_answer(50, root, "", heads, vb::fresh_op_context(), std::nullopt,
                                       branch, clock, me == 1 ? &held : nullptr);
      if (answer && me > 0) {
        answered[me] = answer->server_answered;
        fetched[me] = true;
        (void)may_store[me].wait_for(std::chrono::seconds(60));
      }
      return answer;
    };
    service = open_vorn_service(mine->root(), nullptr, std::move(seams));
  }

  void TearDown() override {
    query_released.cancel();
    for (auto& token : may_store) token.cancel();
    for (auto& load : loads)
      if (load.joinable()) load.join();
  }

  // Starts load `n` on a thread of its own.
  void start(int n) {
    loads[n] = std::thread([this, n] {
      g_load = n;
      EXPECT_TRUE(service->load_history()) << "load " << n;
    });
  }
  // Lets load `n` store, and waits until it returned.
  void store(int n) {
    may_store[n].cancel();
    loads[n].join();
  }
};

TEST_P(TwoHistoryLoads, OneWithoutTheServersAnswerReplacesOnlyWhatReadOlderHeads) {
  const Case& c = GetParam();
  if (c.second_starts_first) start(2);
  start(1);
  ASSERT_TRUE(within_20s([&] { return queries_held.load() > 0; }));
  if (c.commit_between) {
    mine->write("b.txt", "mine");
    mine->stage({"b.txt"});
    mine->commit("mine");
  }
  if (!c.second_starts_first) start(2);
  ASSERT_TRUE(within_20s([&] { return fetched[2].load(); }));
  EXPECT_FALSE(answered[2].load());
  if (c.second_stores_first) store(2);
  query_released.cancel();
  ASSERT_TRUE(within_20s([&] { return fetched[1].load(); }));
  EXPECT_TRUE(answered[1].load());
  store(1);
  if (!c.second_stores_first) store(2);

  const auto shown = service->state()->history.get();
  ASSERT_TRUE(shown && !shown->empty());
  const auto pull = service->state()->pull_state.get();
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->commits_to_pull, pull_state_of(*shown).commits_to_pull);
  EXPECT_EQ(pull->commits_to_push, pull_state_of(*shown).commits_to_push);
  if (c.commit_between) {
    EXPECT_EQ(shown->front().commit.message, "mine");
    EXPECT_TRUE(shown->front().is_local_only);
  } else {
    EXPECT_EQ(shown->front().commit.message, "second");
    EXPECT_TRUE(shown->front().is_remote_only);
    EXPECT_EQ(pull->commits_to_pull, 1u);
    EXPECT_EQ(pull->commits_to_push, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, TwoHistoryLoads,
    ::testing::Values(Case{"LaterLoadWithoutTheAnswerStoresLast", false, false, false},
                      Case{"EarlierLoadWithoutTheAnswerStoresLast", true, false, false},
                      Case{"LaterLoadReadALocalCommitAndStoresFirst", false, true, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm2::vorn_service
