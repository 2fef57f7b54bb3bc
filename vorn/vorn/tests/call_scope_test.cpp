/*
 * Checks how the flags of one call and those bound beforehand combine into a single scope, and how
 * the statuses of a batch become one. A contradiction gives a refusal text instead of a scope.
 */
#include "vorn/call_scope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace vorn {
namespace {

// A call that sets both local and remote gets the per-call refusal even when the bound flags
// conflict too. Remote against offline or local from either side gets the combined one.
TEST(CallScope, FlagsCombineOrAreRefused) {
  const std::string per_call = "per-call `globals.local=1` with `globals.remote=1` is not allowed";
  const std::string combined = "combined bound + per-call flags require both";
  struct Case {
    int offline, local, remote;
    BoundScope bound;
    std::string refusal;  // a prefix; empty: allowed
    CallScope scope;
  } cases[] = {
      {0, 0, 0, {}, "", {false, false}},
      {0, 1, 0, {}, "", {true, false}},
      {0, 0, 1, {}, "", {false, true}},
      {0, 0, 0, {false, false, true}, "", {false, true}},
      {0, 1, 1, {}, per_call, {}},
      {0, 1, 1, {true, true, true}, per_call, {}},
      {1, 0, 1, {}, combined, {}},
      {0, 0, 1, {false, true, false}, combined, {}},
      {0, 0, 0, {true, false, true}, combined, {}},
  };
  for (const auto& c : cases) {
    VornCallGlobals g;
    g.offline = static_cast<std::uint8_t>(c.offline);
    g.local = static_cast<std::uint8_t>(c.local);
    g.remote = static_cast<std::uint8_t>(c.remote);
    auto got = resolve_call_scope(g, c.bound);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.scope);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().rfind(c.refusal, 0), 0u) << got.error();
    }
  }
}

// The lowest nonzero status wins: {4, 3, 2} would give 2 by that rule but gives 3, so
TEST(CallScope, BatchStatuses) {
  struct Case {
    std::vector<std::uint32_t> statuses;
    std::uint32_t worst;
  } cases[] = {{{}, 5}, {{0, 0}, 5}, {{2, 4}, 4}, {{4, 3, 2}, 3}, {{0, 1, 3}, 1}, {{2}, 2}};
  // placeholder
  for (const auto& c : cases) EXPECT_EQ(worst_item_status(c.statuses), c.worst);

  // A task that throws counts as 3; the others keep their statuses.
  base::TaskSet<std::uint32_t> tasks;
  tasks.spawn([]() -> std::uint32_t { return 0; });
  tasks.spawn([]() -> std::uint32_t { throw std::runtime_error("item failed"); });
  tasks.spawn([]() -> std::uint32_t { return 4; });
  auto got = join_item_statuses(tasks, 3);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 3, 4}));
}

}  // namespace
}  // namespace vorn
