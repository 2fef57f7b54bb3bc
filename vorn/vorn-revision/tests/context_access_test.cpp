/*
 * Checks that expect_execution_context finds the context that with_execution_context set for the
 * current call. The context must reach tasks spawned inside the call and must not mix between
 * calls on different threads. Asking for it with nothing set, or with a value of another type in
 * the slot, ends the process, so those cases run as death tests.
 */
#include <gtest/gtest.h>

#include <thread>

#include "vorn-base/call_context.hpp"
#include "vorn-revision/runtime/context_access.hpp"

namespace vorn::revision {
namespace {

TEST(ContextAccess, TasksOfACallSeeItsContext) {
  auto ctx = std::make_shared<ExecutionContext>();
  ctx->globals.dry_run = 1;
  with_execution_context(ctx, [&] {
    EXPECT_EQ(expect_execution_context(), ctx);
    auto task = base::spawn_in_call_context([] { return expect_execution_context(); });
    auto seen = task.join();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->get(), ctx.get());
    EXPECT_EQ((*seen)->globals.dry_run, 1);
  });
}

// The threads hand back bare pointers, which stay valid because a and b live in this frame. Both
// joins must come before the comparisons, since they order the writes before the reads.
TEST(ContextAccess, TwoCallsAtOnceEachSeeTheirOwn) {
  auto a = std::make_shared<ExecutionContext>();
  auto b = std::make_shared<ExecutionContext>();
  const ExecutionContext* seen_a = nullptr;
  const ExecutionContext* seen_b = nullptr;
  std::thread ta(
      [&] { with_execution_context(a, [&] { seen_a = expect_execution_context().get(); }); });
  std::thread tb(
      [&] { with_execution_context(b, [&] { seen_b = expect_execution_context().get(); }); });
  ta.join();
  tb.join();
  EXPECT_EQ(seen_a, a.get());
  EXPECT_EQ(seen_b, b.get());
}

using ContextAccessDeathTest = ::testing::Test;

TEST_F(ContextAccessDeathTest, OutsideEveryCallStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)expect_execution_context(),
               "cannot access a task-local storage value without setting it first");
  // A task started outside a call has no context either.
  EXPECT_DEATH(
      {
        auto task = facilities::runtime::spawn(base::call_context_pool(),
                                               [] { return expect_execution_context(); });
        (void)task.join();
      },
      "cannot access a task-local storage value without setting it first");
}

// The slot is filled here, so the type check fails and its message differs from the one for an
// unset slot.
TEST_F(ContextAccessDeathTest, AnotherTypeInTheSlotStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(base::with_call_context(std::make_shared<const int>(3),
                                       [] { (void)expect_execution_context(); }),
               "ExecutionContext not set on VORN_CONTEXT");
}

}  // namespace
}  // namespace vorn::revision
