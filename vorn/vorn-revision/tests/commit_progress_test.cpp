#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "facilities/runtime/cancellation_token.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/progress_reporting.hpp"

namespace vorn::revision {
namespace {

namespace rt = facilities::runtime;
using namespace std::chrono_literals;

// A call context that collects its events.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> all;
  rt::CancellationToken first;
  std::shared_ptr<ExecutionContext> context() {
    auto ctx = std::make_shared<ExecutionContext>();
    ctx->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard l(mu);
      all.emplace_back(std::string(name), nlohmann::json::parse(payload));
      first.cancel();
    };
    return ctx;
  }
  std::size_t size() {
    std::lock_guard l(mu);
    return all.size();
  }
};

// Waits until the reporter sleeps on the manual clock (it has sent what is due).
void wait_sleeping(rt::ManualClock& clock) {
  while (clock.sleepers() == 0) std::this_thread::yield();
}

TEST(ProgressReporting, FirstSnapshotAtOnceThenOneEveryTick) {
  rt::ManualClock clock(rt::ManualClock::SleepMode::UntilAdvanced);
  Events events;
  auto counters = std::make_shared<CloneCounters>();
  counters->file_count = 3;
  {
    auto reporter = with_execution_context(
        events.context(), [&] { return start_clone_progress_reporter(counters, clock); });
    events.first.wait();
    wait_sleeping(clock);
    EXPECT_EQ(events.size(), 1u);  // sent before any time passed
    counters->file_complete = 1;
    clock.advance(100ms);
    while (events.size() < 2) std::this_thread::yield();
    wait_sleeping(clock);
    clock.advance(99ms);
    wait_sleeping(clock);
    EXPECT_EQ(events.size(), 2u);
  }  // dropped: cancelled and joined
  const std::size_t after_drop = events.size();
  clock.advance(1s);
  EXPECT_EQ(events.size(), after_drop);
  std::lock_guard l(events.mu);
  EXPECT_EQ(events.all[0].first, "repositoryCloneProgress");
  const nlohmann::json want = nlohmann::json::parse(R"({"count":{"fileComplete":1,"fileRetain":0,
      "fileReplace":0,"fileCount":3,"fileInflight":0,"fragmentInflight":0,"bytesTransferred":0,
      "bytesTotal":0,"discoveryComplete":false}})");
  EXPECT_EQ(events.all[1].second, want);
  // Member order is the record's.
  EXPECT_EQ(clone_progress_payload(clone_progress_snapshot(*counters)).substr(0, 25),
            "{\"count\":{\"fileComplete\":");
}

TEST(ProgressReporting, CommitSnapshotAndPayload) {
  auto counters = std::make_shared<CommitCounters>();
  counters->directory_total = 4;
  counters->file_modify_count = 2;
  counters->discovery_complete = true;
  auto taken = counters;
  const CommitCountData d = commit_progress_snapshot(std::move(taken));
  EXPECT_EQ(counters.use_count(), 1);
  EXPECT_EQ(commit_progress_payload(d),
            "{\"count\":{\"directoryCount\":0,\"directoryTotal\":4,\"fileCount\":0,\"fileTotal\":0,"
            "\"directoryDeleteCount\":0,\"fileModifyCount\":2,\"fileDeleteCount\":0,"
            "\"bytesTransferred\":0,\"bytesTotal\":0,\"discoveryComplete\":true}}");
  rt::ManualClock clock(rt::ManualClock::SleepMode::UntilAdvanced);
  Events events;
  auto reporter = with_execution_context(
      events.context(), [&] { return start_commit_progress_reporter(counters, clock); });
  events.first.wait();
  std::lock_guard l(events.mu);
  EXPECT_EQ(events.all[0].first, "revisionCommitProgress");
  EXPECT_EQ(events.all[0].second["count"]["fileModifyCount"], 2);
}

// The permit of a file task: counts how many are held.
struct Permit {
  std::atomic<int>* held = nullptr;
  explicit Permit(std::atomic<int>& h) : held(&h) { ++*held; }
  Permit(Permit&& o) noexcept : held(std::exchange(o.held, nullptr)) {}
  ~Permit() {
    if (held) --*held;
  }
};

TEST(ProgressReporting, FilesInFlightAreCountedAndReleasedAlsoOnFailure) {
  auto counters = std::make_shared<CloneCounters>();
  std::atomic<int> permits{0};
  rt::CancellationToken go;
  std::atomic<int> inside{0};
  std::vector<std::thread> files;
  for (int i = 0; i < 4; ++i) {
    files.emplace_back([&, i] {
      auto r = run_clone_file_task(counters, Permit(permits), [&]() -> std::expected<int, int> {
        ++inside;
        go.wait();
        // The permit is still held while the work runs. Permits are read first: once every
        // task has started the counts only fall, and each task lowers its in-flight count
        // before its permit, so a later in-flight reading cannot exceed an earlier permit one.
        const int held = permits.load();
        const int inflight = static_cast<int>(counters->file_inflight.load());
        EXPECT_GE(held, inflight);
        if (i % 2) return std::unexpected(i);
        return i;
      });
      EXPECT_EQ(r.has_value(), i % 2 == 0);
    });
  }
  while (inside.load() < 4) std::this_thread::yield();
  EXPECT_EQ(clone_progress_snapshot(*counters).file_inflight, 4u);
  go.cancel();
  for (auto& t : files) t.join();
  EXPECT_EQ(counters->file_inflight.load(), 0u);
  EXPECT_EQ(counters->files_started.load(), 4u);
  EXPECT_EQ(permits.load(), 0);
  EXPECT_EQ(counters.use_count(), 1);
  // A throwing work lowers the count too.
  EXPECT_THROW(run_clone_file_task(counters, Permit(permits),
                                   []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(counters->file_inflight.load(), 0u);
  EXPECT_EQ(permits.load(), 0);
}

}  // namespace
}  // namespace vorn::revision
