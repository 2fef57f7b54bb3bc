/*
 * Checks how thread counts are shared out, parsed from text and turned into runtime plans. A
 * budget is first built from the hardware threads, the I/O pool size and an optional net count,
 * and then fitted to an optional limit. The plan tests feed the same kind of inputs to the main
 * and net planners and compare the resulting options and messages. Apart from the test that reads
 * the environment, they work on plain values and start no runtime.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "vorn-base/io_pool_size.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-base/thread_budget.hpp"

namespace vorn::base {
namespace {

TEST(ThreadBudget, Table) {
  // One row: the machine's numbers, an optional net count, an optional limit, and the expected
  // workers, blocking, net and io shares.
  struct Case {
    std::uint64_t hardware;
    std::uint64_t io_pool;
    std::optional<std::uint64_t> net;
    std::optional<std::uint64_t> limit;
    ThreadBudget expected;
  };
  // With 16 hardware threads and a pool of 16 the shares are 16, 3, 2 and 16, together 37, so
  // limits of 37 and 40 change nothing. A limit of 24 gives 10, 2, 2 and 10, exactly 24. The
  // shares are not cut below 2 to meet a limit: the row with limit 4 ends at four times 2, a total
  // of 8.
  const Case cases[] = {
      {16, 16, {}, {}, {16, 3, 2, 16}},
      {16, 16, {}, 10, {3, 2, 2, 3}},
      {16, 16, {}, 12, {4, 2, 2, 4}},
      // One cut between two tied shares: the later one (io) loses it.
      {16, 16, {}, 11, {4, 2, 2, 3}},
      {16, 16, {}, 24, {10, 2, 2, 10}},
      {16, 16, {}, 40, {16, 3, 2, 16}},
      {16, 16, {}, 37, {16, 3, 2, 16}},
      {8, 16, {}, 24, {6, 2, 3, 13}},
      {1, 2, {}, {}, {2, 3, 2, 2}},
      {1, 2, {}, 4, {2, 2, 2, 2}},
      {2, 1, 1, {}, {2, 3, 1, 2}},
      {3, 3, 7, {}, {3, 3, 7, 3}},
      // A limit so large that share * limit needs more than 64 bits.
      {16, 16, {}, ~std::uint64_t{0}, {16, 3, 2, 16}},
  };
  for (const Case& c : cases) {
    const ThreadBudget got =
        fit_thread_budget(thread_budget_from(c.hardware, c.io_pool, c.net), c.limit);
    // A limit printed as 0 stands for a row without one.
    EXPECT_EQ(got, c.expected) << c.hardware << " hw, limit " << c.limit.value_or(0) << ": "
                               << got.workers << "," << got.blocking << "," << got.net << ","
                               << got.io;
  }
}

// Accepts decimal digits with at most one leading plus sign. Zero, a minus sign, spaces, exponents
// and a lone sign give no count, and the value one above the 64-bit maximum is rejected instead of
// wrapping to 0.
TEST(ThreadBudget, CountParsing) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"12", 12},
      {"+12", 12},
      {"0", std::nullopt},
      {"-12", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"1", 1},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> view;
    // An unset variable stays an empty optional, which is a different input from an empty text.
    if (c.text) view = *c.text;
    EXPECT_EQ(parse_thread_count(view), c.count) << c.text.value_or("<unset>");
  }
}

TEST(RuntimePlan, MainAndNetShapes) {
  RuntimeInputs in;
  in.hardware_threads = 16;
  in.io_pool_size = 16;
  RuntimePlan main = plan_main_runtime(in);
  EXPECT_EQ(main.options.workers, 16u);
  // The blocking share for these inputs is 3, and the plan allows one thread fewer.
  EXPECT_EQ(main.options.max_blocking, 2u);
  EXPECT_EQ(main.io_ceiling, 16u);
  EXPECT_EQ(main.options.thread_prefix, "vorn-main-");
  EXPECT_EQ(main.options.keep_alive, std::chrono::seconds(10));
  EXPECT_TRUE(main.messages.empty());

  RuntimePlan net = plan_net_runtime(in);
  EXPECT_EQ(net.options.workers, 2u);
  EXPECT_EQ(net.options.max_blocking, 1u);
  EXPECT_EQ(net.options.thread_prefix, "vorn-net-");
  EXPECT_FALSE(net.io_ceiling);

  // A blocking share cut to 2 leaves one blocking thread.
  in.max_threads = 10;
  EXPECT_EQ(plan_main_runtime(in).options.max_blocking, 1u);

  in.net_threads = 1;
  // Lifts the limit again so that the explicit net count alone decides the result.
  in.max_threads.reset();
  EXPECT_EQ(plan_net_runtime(in).options.workers, 1u);
}

// This executable does not link the I/O layer: its pool's size must reach the budget all the
// same.
TEST(RuntimePlan, TheIoShareDoesNotDependOnTheIoLayerBeingLinked) {
  // A set variable could make the pool differ from the default size computed here.
  if (std::getenv("VORN_IO_POOL_THREADS") != nullptr) GTEST_SKIP() << "the variable is set";
  const std::uint64_t pool = default_io_pool_size(std::thread::hardware_concurrency());
  EXPECT_EQ(runtime_inputs_from_env().io_pool_size, pool);
  // The io share has a floor of 2: a pool of 1 still counts as 2, and from 2 upwards the share
  // equals the pool.
  EXPECT_EQ(thread_budget().io, pool < 3 ? 2 : pool);
}

// Each retired variable gives one message, in the order listed. The net plan stays silent, so a
// process that uses both runtimes is told once.
TEST(RuntimePlan, RetiredVariablesAreReportedByTheMainRuntimeOnly) {
  RuntimeInputs in;
  in.retired_variables_present = {"VORN_WORKER_THREADS", "VORN_COMPUTE_THREADS"};
  const RuntimePlan main = plan_main_runtime(in);
  ASSERT_EQ(main.messages.size(), 2u);
  EXPECT_EQ(main.messages[0],
            "VORN_WORKER_THREADS: is no longer used, size the runtime with VORN_MAX_THREADS");
  EXPECT_EQ(main.messages[1],
            "VORN_COMPUTE_THREADS: is no longer used, size the runtime with VORN_MAX_THREADS");
  EXPECT_TRUE(plan_net_runtime(in).messages.empty());
}

}  // namespace
}  // namespace vorn::base
