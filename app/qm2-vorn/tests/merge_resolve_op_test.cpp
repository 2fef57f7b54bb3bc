/*
 * Checks merge_resolve_op against a fake backend that records its inputs and replays a scripted
 * result. One test covers path joining, globals and the flush; the other covers error texts, then
 * cancels a call held inside the fake by atomic flags.
 */
#include "qm2-vorn/merge_resolve_op.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace qm2::vorn_backend {
namespace {

struct FakeCalls : VornCalls {
  std::int32_t code = 0;
  std::vector<CallEvent> recorded;
  std::vector<std::string> seen_paths;
  CallGlobals seen_globals;
  int flushes = 0;
  // While block is set, merge_resolve spins until release, after setting started, so a test can
  // cancel a call known to be in progress.
  std::atomic<bool> block{false};
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::int32_t merge_resolve(const CallGlobals& globals, const std::vector<std::string>& paths,
                             std::vector<CallEvent>& events) override {
    seen_globals = globals;
    seen_paths = paths;
    started = true;
    while (block && !release) std::this_thread::yield();
    events = recorded;
    finished = true;
    return code;
  }
  void storage_flush(const std::filesystem::path&) override { ++flushes; }
};

TEST(MergeResolveOp, PathsGlobalsAndFlush) {
  FakeCalls calls;
  ASSERT_TRUE(merge_resolve_op(calls, "/proj", "id-2", {"a/b.psd", "/abs/c.psd"}, {}));
  EXPECT_EQ(calls.seen_paths, (std::vector<std::string>{"/proj/a/b.psd", "/abs/c.psd"}));
  EXPECT_EQ(calls.seen_globals.root, "/proj");
  EXPECT_EQ(calls.seen_globals.identity, "id-2");
  EXPECT_TRUE(calls.seen_globals.flagged);
  EXPECT_EQ(calls.flushes, 1);
}

TEST(MergeResolveOp, FailureTextsAndCancel) {
  FakeCalls calls;
  calls.code = 7;
  auto bare = merge_resolve_op(calls, "/p", "i", {"x"}, {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(vcs::display_vcs_error(bare.error()), "error code 7");
  // The code is still 7, but the second event's text now replaces the "error code 7" fallback.
  calls.recorded = {{"first", ""}, {"", "Invalid merge type"}};
  auto detailed = merge_resolve_op(calls, "/p", "i", {"x"}, {});
  ASSERT_FALSE(detailed);
  EXPECT_EQ(vcs::display_vcs_error(detailed.error()), "Invalid merge type");
  // Failed calls flush too, once each.
  EXPECT_EQ(calls.flushes, 2);

  calls.block = true;
  vcs::CancelToken token;
  // The two earlier calls left both flags true; without this reset the canceller could fire before
  // the blocked call begins.
  calls.started = false;
  calls.finished = false;
  std::thread canceller([&] {
    while (!calls.started) std::this_thread::yield();
    token.cancel();
  });
  auto cancelled = merge_resolve_op(calls, "/p", "i", {"x"}, token);
  canceller.join();
  // Must precede the wait below, or the blocked call would spin forever; that call still uses the
  // local fake.
  calls.release = true;
  while (!calls.finished) std::this_thread::yield();  // the abandoned call still ends
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<vcs::VcsErrorKind::Cancelled>());
  EXPECT_EQ(calls.flushes, 3);
}

}  // namespace
}  // namespace qm2::vorn_backend
