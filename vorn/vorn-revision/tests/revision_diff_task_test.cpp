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
#include "vorn-revision/diff/revision_diff.hpp"

namespace vorn::revision {
namespace {

namespace rt = facilities::runtime;
namespace es = error_set;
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

// A repository whose view filter leaves "hidden/" out.
auto hidden_view_repository() {
  auto r = test::memory_repository();
  auto filters = std::make_shared<RepositoryFilters>();
  filter_add_exclusion(filters->view, "hidden/");
  r->filters = filters;
  return r;
}

TEST(RevisionDiffTask, StreamsTheWalkWithTheViewFilter) {
  auto r = hidden_view_repository();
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

// The list form gathers exactly what the stream sends, for the root, one path and several
// (each path's changes after the previous path's), with the view filter applied.
TEST(RevisionDiffTask, TheListHoldsWhatTheStreamSends) {
  auto r = hidden_view_repository();
  std::vector<StateRow> one, two;
  for (int i = 0; i < 300; ++i) {
    one.push_back(StateRow::file("a/f" + std::to_string(i), "1"));
    two.push_back(StateRow::file("a/f" + std::to_string(i), i % 3 ? "1" : "2"));
    one.push_back(StateRow::file("c/g" + std::to_string(i), "1"));
    if (i % 5) two.push_back(StateRow::file("c/g" + std::to_string(i), "1"));
  }
  two.push_back(StateRow::file("hidden/x", "x"));
  two.push_back(StateRow::file("b/new", "n"));
  auto before = test::write_state(*r, one);
  auto after = test::write_state(*r, two);
  ASSERT_TRUE(before && after);
  using Paths = std::optional<std::vector<SharedPath>>;
  struct Row {
    const char* name;
    Paths paths;
    std::size_t changes;
  };
  const Row rows[] = {
      {"the root", std::nullopt, 100 + 2 + 60},
      {"one path", std::vector<SharedPath>{SharedPath::from_str("a")}, 100},
      {"two paths", std::vector<SharedPath>{SharedPath::from_str("c"), SharedPath::from_str("a")},
       60 + 100},
      {"a hidden path", std::vector<SharedPath>{SharedPath::from_str("hidden")}, 0},
  };
  auto key = [](const NodeChange& c) {
    return std::string(c.path.display()) + " " + std::to_string(static_cast<int>(c.action)) + " " +
           es::address_to_text(c.from.address) + " " + es::address_to_text(c.to.address);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [tx, rx] = rt::unbounded_channel<NodeChange>();
    auto streamed = revision_diff(row.paths, r, before->state, after->state, std::move(tx));
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    std::multiset<std::string> sent;
    while (auto c = rx.recv()) sent.insert(key(*c));
    auto listed = revision_diff_list(row.paths, r, before->state, after->state);
    ASSERT_TRUE(listed) << listed.error().to_string();
    std::multiset<std::string> gathered;
    for (const NodeChange& c : *listed) gathered.insert(key(c));
    EXPECT_EQ(gathered, sent);
    EXPECT_EQ(listed->size(), row.changes);
    if (row.paths && row.paths->size() == 2) {
      // The first path's changes come first.
      std::size_t c_part = 0;
      while (c_part < listed->size() && (*listed)[c_part].path.display().starts_with("c/"))
        ++c_part;
      EXPECT_EQ(c_part, 60u);
    }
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
    const bool throws = c.throws;
    const RevisionDiffWalker walker =
        [throws](ChangeSink& sink) -> std::expected<void, StateError> {
      for (std::size_t i = 0; i < 10; ++i) {
        if (auto ok = sink.push(numbered(i)); !ok) return ok;
      }
      if (throws) throw std::runtime_error("boom");
      return std::unexpected(StateError::from_message("Node not found"));
    };
    auto [tx, rx] = rt::bounded_channel<NodeChange>(2);
    auto task = start(walker, std::move(tx));
    std::size_t got = 0;
    while (rx.recv()) ++got;
    EXPECT_EQ(got, 10u);
    auto done = task.join();
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error().to_string(), c.expected);
    // The list form ends with the same failure, and its records go with it.
    auto listed =
        rt::spawn_blocking([&walker] { return revision_diff_task_list_with(walker); }).join();
    ASSERT_TRUE(listed);
    ASSERT_FALSE(*listed);
    EXPECT_EQ(listed->error().to_string(), c.expected);
  }
}

}  // namespace
}  // namespace vorn::revision
