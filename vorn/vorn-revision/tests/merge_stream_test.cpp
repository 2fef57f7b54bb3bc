/*
 * Feeds the three-way diff collector from scripted producers, checks what the conflict check hands
 * back on failure and success, and runs the push progress reporter on a clock the test moves by
 * hand. Scripted items go through a channel to the collector, which sorts them into changes and
 * conflicts and keeps the states the producer returns at the end. The progress test shares its
 * counters, clock and event list with the reporter, so the order of counter updates, clock
 * advances and waits decides what gets recorded.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "facilities/runtime/clock.hpp"
#include "vorn-revision/branch/diff3_stream.hpp"
#include "vorn-revision/branch/merge/conflict_verify.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/progress_reporting.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace rt = facilities::runtime;

NodeChange change_at(const std::string& path, ChangeAction action = ChangeAction::Add) {
  NodeChange c;
  c.action = action;
  c.path = SharedPath::from_str(path);
  return c;
}

// Three different fills, so states that came back swapped or partly unset would not compare equal.
Diff3States states() {
  Diff3States s{};
  s[0].bytes.fill(1);
  s[1].bytes.fill(2);
  s[2].bytes.fill(3);
  return s;
}

// A scripted producer: "c<path>" a change, "x<a>|<b>" a conflict, "e" an error item.
Diff3Producer scripted(std::vector<std::string> script, bool fail = false) {
  return [script = std::move(script),
          fail](rt::Sender<Diff3Item> out) -> std::expected<Diff3States, MergeError> {
    for (const std::string& step : script) {
      Diff3Item item;
      if (step[0] == 'c') {
        item = change_at(step.substr(1));
      } else if (step[0] == 'x') {
        // For "xb|c" the bar is at 2: substr(1, 1) gives "b" and substr(3) gives "c".
        auto bar = step.find('|');
        item = std::make_unique<std::pair<NodeChange, NodeChange>>(
            change_at(step.substr(1, bar - 1)), change_at(step.substr(bar + 1)));
      } else {
        // The error travels as an ordinary item and the loop goes on, so steps after it are still
        // offered to the channel.
        item = MergeError::from_message("diff3 stream broke");
      }
      if (!out.send(std::move(item)))
        return std::unexpected(MergeError::from_message("receiver gone"));
    }
    // Reached only once every item was sent, so this failure comes after changes the receiver may
    // already have taken.
    if (fail) return std::unexpected(MergeError::from_message("no common ancestor"));
    return states();
  };
}

std::vector<std::string> paths(const std::vector<NodeChange>& changes) {
  std::vector<std::string> out;
  for (auto& c : changes) out.emplace_back(c.path.display());
  return out;
}

TEST(Diff3Stream, CollectsChangesAndConflictsInOrder) {
  auto empty = collect_diff3_stream(scripted({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->changes.empty() && empty->conflicts.empty());
  EXPECT_EQ(empty->states, states());

  auto mixed = collect_diff3_stream(scripted({"ca", "xb|c", "cd", "xe|f", "cg"}));
  ASSERT_TRUE(mixed) << mixed.error().to_string();
  EXPECT_EQ(paths(mixed->changes), (std::vector<std::string>{"a", "d", "g"}));
  ASSERT_EQ(mixed->conflicts.size(), 2u);
  EXPECT_EQ(mixed->conflicts[0].first.path.display(), "b");
  EXPECT_EQ(mixed->conflicts[0].second.path.display(), "c");
  EXPECT_EQ(mixed->conflicts[1].second.path.display(), "f");

  // More than the channel holds: the producer waits and nothing is lost.
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back("c" + std::to_string(i));
  auto big = collect_diff3_stream(scripted(many));
  ASSERT_TRUE(big);
  ASSERT_EQ(big->changes.size(), 1000u);
  EXPECT_EQ(big->changes.back().path.display(), "999");
}

TEST(Diff3Stream, AnErrorItemOrAFailedProducerFailsTheStep) {
  // The item's own message must come out, even if the later send of "cb" finds the receiver gone
  // and the producer returns that error instead.
  auto item = collect_diff3_stream(scripted({"ca", "e", "cb"}));
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().to_string(), "diff3 stream broke");
  auto producer = collect_diff3_stream(scripted({"ca"}, true));
  ASSERT_FALSE(producer);
  EXPECT_EQ(producer.error().to_string(), "no common ancestor");
}

TEST(ConflictVerify, AFailureCarriesItsContext) {
  VerifyChange fails = [](NodeChange) -> std::expected<NodeChange, MergeError> {
    return std::unexpected(MergeError::make(es::kinds::NotFound{}));
  };
  auto failed = verify_conflict_on_filesystem(fails, change_at("a"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "verifying filesystem for conflict: Not found");
  // The flag is set on the copy, so finding it in the result shows that the callback's change is
  // returned and not the input.
  VerifyChange passes = [](NodeChange c) -> std::expected<NodeChange, MergeError> {
    c.flags = change_flags::Conflict;
    return c;
  };
  auto passed = verify_conflict_on_filesystem(passes, change_at("b"));
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->flags, change_flags::Conflict);
}

TEST(PushProgress, ReportsAtOnceAndEveryTenthOfASecondUntilStopped) {
  rt::ManualClock clock(rt::ManualClock::SleepMode::UntilAdvanced);
  auto progress = std::make_shared<PushProgressCounters>();
  progress->total = 8;
  progress->bytes_total = 800;
  std::mutex mu;
  std::vector<std::string> events;
  auto context = std::make_shared<ExecutionContext>();
  // Captures locals by reference, so the reporter must end before they do; the inner scope below
  // sees to that.
  context->emit = [&](std::string_view name, std::string_view payload) {
    std::lock_guard lock(mu);
    EXPECT_EQ(name, "branchPushFragmentProgress");
    events.emplace_back(payload);
  };
  auto seen = [&] {
    std::lock_guard lock(mu);
    return events.size();
  };
  // Waits for the sleeper as well as the events: advancing before the reporter sleeps again would
  // start its next interval late, and the expected report might not come.
  auto wait_for = [&](std::size_t n) {
    while (seen() < n || clock.sleepers() == 0) std::this_thread::yield();
  };
  {
    ProgressReporter reporter = with_execution_context(
        context, [&] { return start_push_fragment_progress_reporter(progress, clock); });
    wait_for(1);
    for (int step = 1; step <= 3; ++step) {
      // Counters move while the reporter sleeps, so each report sees a whole step: 2 and 200, then
      // 4 and 400, then 6 and 600.
      progress->completed += 2;
      progress->bytes_transferred += 200;
      clock.advance(std::chrono::milliseconds(100));
      wait_for(1 + step);
    }
    clock.advance(std::chrono::milliseconds(50));  // 350 ms in all
  }
  // One report at the start plus those at 100, 200 and 300 ms; the last 50 ms fall short of a
  // fifth. The list is read without the lock because the reporter is gone.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], R"({"complete":0,"count":8,"bytesTransferred":0,"bytesTotal":800})");
  EXPECT_EQ(events[3], R"({"complete":6,"count":8,"bytesTransferred":600,"bytesTotal":800})");
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(events.size(), 4u);
}

}  // namespace
}  // namespace vorn::revision
