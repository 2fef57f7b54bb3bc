#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "facilities/runtime/channel.hpp"
#include "vorn-revision/diff/revision_diff.hpp"

namespace vorn::revision {
namespace {

namespace rt = facilities::runtime;
using Outcome = RevisionDiffOutcome;

Outcome::TaskResult ok() { return std::expected<void, RevisionDiffError>(); }
Outcome::TaskResult failed(const char* text) {
  return std::expected<void, RevisionDiffError>(
      std::unexpected(RevisionDiffError::from_message(text)));
}
Outcome::TaskResult aborted(const char* text) {
  return std::unexpected(rt::JoinError{rt::JoinErrorKind::Panicked, text});
}

TEST(RevisionDiffOutcome, TheLastTaskErrorWinsOverAborts) {
  struct Row {
    const char* name;
    std::vector<Outcome::TaskResult (*)()> ended;
    const char* expected;  // "" success
  };
  static auto e1 = [] { return failed("first error"); };
  static auto e2 = [] { return failed("second error"); };
  static auto a1 = [] { return aborted("first abort"); };
  static auto a2 = [] { return aborted("second abort"); };
  const Row rows[] = {
      {"all succeed", {ok, ok, ok}, ""},
      {"nothing ran", {}, ""},
      {"two errors: the later one", {e1, ok, e2}, "second error"},
      {"an abort, then an error", {a1, e1}, "first error"},
      {"an error, then an abort", {e1, a1}, "first error"},
      {"aborts only: the later one", {a1, a2}, "second abort"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Outcome outcome;
    for (auto end : r.ended) outcome.task_ended(end());
    auto result = std::move(outcome).result();
    if (!*r.expected) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    const std::string text = result.error().debug_string();
    EXPECT_NE(text.find(r.expected), std::string::npos) << text;
    if (std::string(r.expected).find("abort") != std::string::npos) {
      EXPECT_NE(text.find("revision diff task failed"), std::string::npos) << text;
    }
  }
}

struct PathRuns {
  std::mutex mu;
  std::vector<std::string> paths;
};

TEST(RevisionDiff, OneTaskPerPathAndTheRootWhenNoneAreGiven) {
  struct Row {
    const char* name;
    std::optional<std::vector<SharedPath>> paths;
    std::vector<std::string> expected;  // sorted
  };
  const Row rows[] = {
      {"no list: the root", std::nullopt, {""}},
      {"an empty list: nothing", std::vector<SharedPath>{}, {}},
      {"three paths",
       std::vector<SharedPath>{SharedPath::from_str("b"), SharedPath::from_str("a/x"),
                               SharedPath::from_str("c")},
       {"a/x", "b", "c"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    PathRuns runs;
    auto [tx, rx] = rt::unbounded_channel<NodeChange>();
    auto result = revision_diff_with(
        r.paths,
        [&](const SharedPath& path,
            rt::Sender<NodeChange> out) -> std::expected<void, RevisionDiffError> {
          {
            std::lock_guard lock(runs.mu);
            runs.paths.emplace_back(path.display());
          }
          NodeChange change;
          change.path = path;
          (void)out.send(std::move(change));
          return {};
        },
        std::move(tx));
    ASSERT_TRUE(result) << result.error().to_string();
    std::sort(runs.paths.begin(), runs.paths.end());
    EXPECT_EQ(runs.paths, r.expected);
    // Every sender is gone: the reader drains what was sent and sees the end.
    std::vector<std::string> received;
    while (auto change = rx.recv()) received.emplace_back(change->path.display());
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, r.expected);
  }
}

TEST(RevisionDiff, AnAbortedTaskIsReportedAfterTheOthersFinish) {
  std::atomic<int> finished{0};
  auto [tx, rx] = rt::unbounded_channel<NodeChange>();
  auto result = revision_diff_with(
      std::vector<SharedPath>{SharedPath::from_str("a"), SharedPath::from_str("b"),
                              SharedPath::from_str("c")},
      [&](const SharedPath& path,
          rt::Sender<NodeChange>) -> std::expected<void, RevisionDiffError> {
        if (path.display() == "b") throw std::runtime_error("walker blew up");
        ++finished;
        return {};
      },
      std::move(tx));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().debug_string().find("revision diff task failed"), std::string::npos);
  EXPECT_EQ(finished.load(), 2);
  EXPECT_FALSE(rx.recv().has_value());
}

}  // namespace
}  // namespace vorn::revision
