/*
 * Tests values that are bound for the extent of a scope and follow work onto other threads. A
 * scope shadows an outer one and ends on return or throw. Spawning captures the current values for
 * the task, its own children inherit them, and pool threads are left without them afterwards. For
 * threads started by hand, a snapshot is taken and installed explicitly.
 */
#include "facilities/runtime/task_local.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/task_set.hpp"
#include "facilities/runtime/thread_pool.hpp"

namespace rt = facilities::runtime;

namespace {

const rt::TaskLocal<std::string> request_id;
const rt::TaskLocal<int> depth;

std::string seen_id() {
  const std::string* v = request_id.get();
  // An unset value reads as a null pointer, so it is turned into a marker that the tests can
  // compare as text.
  return v ? *v : std::string("<none>");
}

TEST(TaskLocal, ScopedOnThreadAndShadowed) {
  EXPECT_EQ(request_id.get(), nullptr);
  request_id.scope("outer", [] {
    EXPECT_EQ(seen_id(), "outer");
    request_id.scope("inner", [] { EXPECT_EQ(seen_id(), "inner"); });
    EXPECT_EQ(seen_id(), "outer");
    EXPECT_FALSE(depth.is_set());
  });
  EXPECT_EQ(seen_id(), "<none>");
  EXPECT_EQ(request_id.scope("x", [] { return 4; }), 4);
}

TEST(TaskLocal, EndsWhenScopeThrows) {
  EXPECT_THROW(request_id.scope("boom", []() -> int { throw 1; }), int);
  EXPECT_EQ(request_id.get(), nullptr);
}

TEST(TaskLocal, SpawnedTasksSeeValuesAndOutsideDoesNot) {
  auto pool = rt::ThreadPool::fixed("locals", 2);
  auto outside = rt::spawn(pool, [] { return seen_id(); });
  EXPECT_EQ(outside.join().value(), "<none>");

  // The handle leaves both scopes before it is joined, so the task may run after they have ended
  // and must rely on what spawn captured.
  auto inside = request_id.scope("req-1", [&] {
    return depth.scope(1, [&] {
      return rt::spawn(pool, [] {
        // Grandchildren inherit through the child's captured set.
        auto grandchild = rt::spawn([] { return seen_id() + "/" + std::to_string(*depth.get()); });
        return grandchild.join().value();
      });
    });
  });
  EXPECT_EQ(inside.join().value(), "req-1/1");

  // The pool's threads kept nothing from the task they ran.
  EXPECT_EQ(rt::spawn(pool, [] { return seen_id(); }).join().value(), "<none>");
}

TEST(TaskLocal, TaskSetCapturesAtSpawnTime) {
  auto pool = rt::ThreadPool::fixed("setlocals", 2);
  rt::TaskSet<std::string> set(pool);
  // The scope may be over before the task runs, and the next spawn is outside it; the two results
  // differ by where spawn was called.
  request_id.scope("a", [&] { set.spawn([] { return seen_id(); }); });
  set.spawn([] { return seen_id(); });
  // Completion order is not fixed, so the results are compared without regard to order.
  std::multiset<std::string> got;
  while (auto r = set.join_next()) got.insert(r->value());
  EXPECT_EQ(got, (std::multiset<std::string>{"<none>", "a"}));
}

TEST(TaskLocal, SnapshotCarriesValuesToOwnThreads) {
  rt::TaskLocalSnapshot snap;
  request_id.scope("carried", [&] { snap = rt::capture_task_locals(); });
  EXPECT_FALSE(snap.empty());
  std::string got;
  std::thread t([&] { got = rt::with_task_locals(snap, [] { return seen_id(); }); });
  t.join();
  EXPECT_EQ(got, "carried");
  // Installing a snapshot hides the thread's own values for its extent.
  request_id.scope("own", [&] {
    // An empty snapshot replaces the thread's values instead of adding to them, and "own" is
    // visible again once the call returns.
    EXPECT_EQ(rt::with_task_locals(rt::TaskLocalSnapshot(), [] { return seen_id(); }), "<none>");
    EXPECT_EQ(seen_id(), "own");
  });
}

}  // namespace
