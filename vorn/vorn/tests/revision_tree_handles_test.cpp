// The revision-tree registry and its closing at shutdown.
#include "vorn/revision_tree_handles.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace vorn {
namespace {

using namespace std::chrono_literals;

struct Registered {
  std::uint64_t id;
  std::weak_ptr<RevisionTreeHandle> alive;
};

Registered register_tree() {
  auto tree = std::make_shared<RevisionTreeHandle>();
  std::weak_ptr<RevisionTreeHandle> alive = tree;
  return {register_revision_tree(std::move(tree)), alive};
}

TEST(RevisionTreeHandles, WithNothingOpenTheCloserFinishesAtOnce) {
  ASSERT_EQ(revision_tree_count(), 0u);
  EXPECT_TRUE(close_all_revision_trees(0ms));
}

TEST(RevisionTreeHandles, AnIdleTreeIsReleasedAndABusyOneOnlyOnceEveryUserLeft) {
  const Registered idle = register_tree();
  const Registered busy = register_tree();
  ASSERT_NE(idle.id, 0u);
  auto first = acquire_revision_tree(busy.id);
  auto second = acquire_revision_tree(busy.id);
  ASSERT_TRUE(first && second);

  HandleUsers& users = *busy.alive.lock();  // kept alive by the two uses
  auto closed = std::async(std::launch::async, [] { return close_all_revision_trees(60s); });
  // Once closing, the tree is refused to a new user, whose try leaves the count as it was.
  while (!users.closing.load()) std::this_thread::yield();
  EXPECT_FALSE(acquire_revision_tree(busy.id));
  EXPECT_EQ(users.users.load(), 2u);
  // The closer takes the trees out one by one, in the registry's own order: the idle one may
  // still be on its way out when the busy one is flagged.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (revision_tree_count() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(revision_tree_count(), 0u);

  while (!idle.alive.expired()) std::this_thread::yield();
  second.reset();
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout) << "one user is still on it";
  first.reset();
  EXPECT_TRUE(closed.get());
  EXPECT_TRUE(busy.alive.expired());
}

TEST(RevisionTreeHandles, AUserThatBacksOutLastStillWakesTheCloser) {
  const Registered tree = register_tree();
  auto handle = tree.alive.lock();
  auto use = acquire_revision_tree(tree.id);
  ASSERT_TRUE(use);
  auto closed = std::async(std::launch::async, [] { return close_all_revision_trees(60s); });
  while (!handle->closing.load()) std::this_thread::yield();
  // A user that counted itself after the flag was set sees it and backs out.
  EXPECT_FALSE(handle->enter());
  use.reset();
  handle.reset();
  EXPECT_TRUE(closed.get());
  EXPECT_TRUE(tree.alive.expired());
}

TEST(RevisionTreeHandles, ATreeInUsePastTheDeadlineIsLeftToItsLastUser) {
  const Registered tree = register_tree();
  auto use = acquire_revision_tree(tree.id);
  ASSERT_TRUE(use);
  EXPECT_FALSE(close_all_revision_trees(20ms));
  EXPECT_EQ(revision_tree_count(), 0u);
  EXPECT_FALSE(tree.alive.expired()) << "the user still holds it";
  use.reset();
  EXPECT_TRUE(tree.alive.expired());
}

}  // namespace
}  // namespace vorn
