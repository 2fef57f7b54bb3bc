#include "vorn-revision/diff/revision_diff_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "facilities/runtime/spawn.hpp"
#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"

namespace vorn::revision {
namespace {

namespace rt = facilities::runtime;
using test::StateRow;

NodeChange numbered(std::size_t i) {
  NodeChange c;
  c.path = SharedPath::from_str("f" + std::to_string(i));
  return c;
}

// The task on the blocking pool, as its callers run it.
auto start(RevisionDiffWalker walker, rt::Sender<NodeChange> out) {
  return rt::spawn_blocking([walker = std::move(walker), out = std::move(out)]() mutable {
    return revision_diff_task_with(std::move(walker), std::move(out));
  });
}

TEST(RevisionDiffTask, StreamsTheWalkWithTheViewFilter) {
  auto r = test::memory_repository();
  auto filters = std::make_shared<RepositoryFilters>();
  filter_add_exclusion(filters->view, "hidden/");
  r->filters = filters;
  std::vector<StateRow> one, two;
  for (int i = 0; i < 300; ++i) {
    one.push_back(StateRow::file("a/f" + std::to_string(i), "1"));
    two.push_back(StateRow::file("a/f" + std::to_string(i), i % 3 ? "1" : "2"));
  }
  two.push_back(StateRow::file("hidden/x", "x"));
  two.push_back(StateRow::file("b/new", "n"));
  auto before = test::write_state(*r, one);
  auto after = test::write_state(*r, two);
  ASSERT_TRUE(before && after);
  for (std::string_view path : {"", "a"}) {
    SCOPED_TRACE(std::string(path));
    auto [tx, rx] = rt::bounded_channel<NodeChange>(4);
    auto task = rt::spawn_blocking([&, tx = std::move(tx)]() mutable {
      return revision_diff_task(SharedPath::from_str(path), r, before->state, after->state,
                                std::move(tx));
    });
    std::multiset<std::string> got;
    while (auto c = rx.recv()) got.insert(std::string(c->path.display()));
    auto done = task.join();
    ASSERT_TRUE(done && *done);
    std::multiset<std::string> want;
    for (int i = 0; i < 300; i += 3) want.insert("a/f" + std::to_string(i));
    if (path.empty()) {
      want.insert("b");
      want.insert("b/new");
    }
    EXPECT_EQ(got, want);
  }
}

TEST(RevisionDiffTask, ASlowConsumerHoldsTheWalkBack) {
  constexpr std::size_t kOutput = 8;
  std::atomic<std::size_t> sent{0};
  auto [tx, rx] = rt::bounded_channel<NodeChange>(kOutput);
  auto walker_done = std::make_shared<std::promise<std::string>>();
  auto walker_result = walker_done->get_future();
  auto task = start(
      [&sent, walker_done](ChangeSink& sink) -> std::expected<void, StateError> {
        for (std::size_t i = 0; i < 5000; ++i) {
          if (auto ok = sink.push(numbered(i)); !ok) {
            walker_done->set_value(ok.error().to_string());
            return ok;
          }
          sent.fetch_add(1);
        }
        walker_done->set_value("all sent");
        return {};
      },
      std::move(tx));
  // Nobody reads: the private queue, the record the forwarder holds and the output fill up.
  constexpr std::size_t kHeld = kRevisionDiffQueue + 1 + kOutput;
  while (sent.load() < kHeld) std::this_thread::yield();
  EXPECT_EQ(sent.load(), kHeld);
  // Every record taken lets exactly one more through.
  for (std::size_t taken = 1; taken <= 20; ++taken) {
    ASSERT_TRUE(rx.recv());
    while (sent.load() < kHeld + taken) std::this_thread::yield();
    EXPECT_LE(sent.load(), kHeld + taken);
  }
  // The consumer goes away: the task fails at its next send, the walker at its own.
  { auto gone = std::move(rx); }
  auto done = task.join();
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().to_string(), "revision diff receiver dropped");
  EXPECT_EQ(walker_result.get(), "Diff receiver dropped");
}

TEST(RevisionDiffTask, WalkerFailuresAfterTheirRecords) {
  struct Case {
    const char* name;
    bool throws;
    std::string expected;
  };
  for (const Case& c : {Case{"walk error", false, "calculating revision diff: Node not found"},
                        Case{"walker throws", true, "revision diff walker task failed: boom"}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = rt::bounded_channel<NodeChange>(2);
    const bool throws = c.throws;
    auto task = start(
        [throws](ChangeSink& sink) -> std::expected<void, StateError> {
          for (std::size_t i = 0; i < 10; ++i) {
            if (auto ok = sink.push(numbered(i)); !ok) return ok;
          }
          if (throws) throw std::runtime_error("boom");
          return std::unexpected(StateError::from_message("Node not found"));
        },
        std::move(tx));
    std::size_t got = 0;
    while (rx.recv()) ++got;
    EXPECT_EQ(got, 10u);
    auto done = task.join();
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error().to_string(), c.expected);
  }
}

}  // namespace
}  // namespace vorn::revision
