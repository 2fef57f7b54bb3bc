// Store maintenance reported on the call that started it: the six records, decoded by their
// rows, from the reporter's calls and from a real compaction that a call's store read
// triggers; nothing outside a call, and a run that outlives its call keeps nothing open.
#include "vorn/maintenance_events.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_decode_check.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-storage/immutable_store.hpp"
#include "vorn/library_start.hpp"

namespace vorn {
namespace {

namespace rev = vorn::revision;

// The events a call received, each checked against its row.
struct Seen {
  std::mutex mu;
  std::vector<std::string> events;
  std::shared_ptr<rev::ExecutionContext> call() {
    auto ctx = std::make_shared<rev::ExecutionContext>();
    ctx->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard l(mu);
      if (auto bad = testing_events::undecodable(name, payload); !bad.empty()) ADD_FAILURE() << bad;
      events.push_back(std::string(name) + " " + std::string(payload));
    };
    return ctx;
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::move(events);
  }
};

TEST(MaintenanceEvents, TheReportersStepsBecomeTheSixRecords) {
  EXPECT_EQ(call_maintenance_reporter(), nullptr) << "outside a call";
  Seen seen;
  auto call = seen.call();
  auto reporter = rev::with_execution_context(call, [] { return call_maintenance_reporter(); });
  ASSERT_NE(reporter, nullptr);
  reporter->finish(3);  // no end without a begin
  reporter->begin(100);
  for (std::uint64_t evicted : {4, 0, 2}) reporter->advance(evicted);
  reporter->finish(6);
  reporter->compaction_start(6000);
  reporter->compaction_advance(0);
  reporter->compaction_advance(700);
  reporter->compaction_end(700);
  reporter->compaction_advance(5);  // a run resumed where another stopped: no begin of its own
  reporter->compaction_end(705);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{
                             R"(evictionBegin {"targetFragments":100})",
                             R"(evictionProgress {"evicted":4})",
                             R"(evictionProgress {"evicted":2})",
                             R"(evictionEnd {"totalEvicted":6})",
                             R"(compactionBegin {"targetBytes":6000})",
                             R"(compactionProgress {"compactedBytes":700})",
                             R"(compactionEnd {"totalCompactedBytes":700})",
                             R"(compactionProgress {"compactedBytes":5})",
                             R"(compactionEnd {"totalCompactedBytes":705})",
                         }));
}

TEST(MaintenanceEvents, ARunThatOutlivesItsCallKeepsNothingOpenAndSendsNothing) {
  Seen seen;
  auto call = seen.call();
  std::weak_ptr<rev::ExecutionContext> alive = call;
  auto reporter = rev::with_execution_context(call, [] { return call_maintenance_reporter(); });
  call.reset();
  EXPECT_TRUE(alive.expired()) << "the reporter holds the call weakly";
  reporter->begin(1);
  reporter->finish(1);
  EXPECT_TRUE(seen.take().empty());
}

// Two fragments of one pack group, one of them obliterated, so that reopening the store past
// its size limit finds bytes to give back.
std::shared_ptr<storage::LocalImmutableStore> store_over_its_limit(
    const std::filesystem::path& folder, storage::Address& live) {
  {
    auto s = *storage::LocalImmutableStore::open({}, {}, folder);
    for (std::uint64_t seed = 0, found = 0; found < 2; ++seed) {
      std::vector<std::uint8_t> bytes(4000);
      for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>((seed * 131 + i * 7) >> 3);
      storage::Address a{storage::content_hash(bytes), {}};
      if (a.hash.bytes[0] != 7) continue;
      EXPECT_TRUE(s->put({}, a, storage::Fragment{0, 4000, 4000},
                         storage::IoBytes::copy_of(std::span<const std::uint8_t>(bytes)), false));
      if (found++ == 0) {
        storage::ObliterateCounters c;
        EXPECT_TRUE(s->obliterate({}, a, c));
      } else {
        live = a;
      }
    }
    EXPECT_TRUE(s->flush(true));
  }
  storage::MaintenanceSettings limits;
  limits.max_size = 6000;
  return *storage::LocalImmutableStore::open(limits, {}, folder);
}

TEST(MaintenanceEvents, ACompactionThatACallsReadStartsReportsOnThatCall) {
  start_library();
  testing_support::TempDir dir;
  storage::Address live;
  auto s = store_over_its_limit(dir.path(), live);
  std::vector<std::function<void()>> jobs;
  s->trigger()->set_spawner([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  Seen seen;
  auto call = seen.call();
  rev::with_execution_context(call, [&] { ASSERT_TRUE(s->get({}, live)); });
  ASSERT_EQ(jobs.size(), 1u);
  std::thread(jobs[0]).join();  // the run's own thread, outside the call
  const std::uint64_t reclaimed = s->reclaimed_bytes();
  ASSERT_GT(reclaimed, 0u);
  EXPECT_EQ(seen.take(),
            (std::vector<std::string>{
                R"(compactionBegin {"targetBytes":6000})",
                R"(compactionProgress {"compactedBytes":)" + std::to_string(reclaimed) + "}",
                R"(compactionEnd {"totalCompactedBytes":)" + std::to_string(reclaimed) + "}"}));

  // A read outside any call starts its run with no reporter: it sends nothing anywhere.
  testing_support::TempDir other;
  auto t = store_over_its_limit(other.path(), live);
  jobs.clear();
  t->trigger()->set_spawner([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  ASSERT_TRUE(t->get({}, live));
  ASSERT_EQ(jobs.size(), 1u);
  std::thread(jobs[0]).join();
  EXPECT_GT(t->reclaimed_bytes(), 0u);
  EXPECT_TRUE(seen.take().empty());
}

}  // namespace
}  // namespace vorn
