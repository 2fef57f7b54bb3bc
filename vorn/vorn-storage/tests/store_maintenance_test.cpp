#include "vorn-storage/store_maintenance.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "storage_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;

// Every sleep returns at once, after running the test's script for that sleep.
class ScriptedClock final : public rt::SleepClock {
 public:
  std::function<void(int)> on_sleep;
  std::vector<rt::Clock::duration> sleeps;
  rt::Clock::time_point now() const override { return {}; }
  bool sleep_for(rt::Clock::duration d, const rt::CancellationToken& token) override {
    if (token.is_cancelled()) return false;
    sleeps.push_back(d);
    if (on_sleep) on_sleep(static_cast<int>(sleeps.size()));
    return !token.is_cancelled();
  }
};

void put_remote(LocalImmutableStore& s, std::uint64_t seed) {
  auto bytes = storage_test::random_bytes(32, seed);
  Address a{content_hash(bytes), {}};
  Fragment h{kFlagRemote, 32, 32};
  ASSERT_TRUE(s.put({}, a, h, IoBytes::copy_of(std::span<const std::uint8_t>(bytes)), false));
}

TEST(StoreMaintenance, EvictorWaitsFirstUsesTheFloorAndEndsWithTheStore) {
  auto s = *LocalImmutableStore::open({}, {}, std::nullopt);
  for (int i = 0; i < 3; ++i) put_remote(*s, i);
  std::weak_ptr<LocalImmutableStore> weak = s;
  ScriptedClock clock;
  clock.on_sleep = [&](int n) {
    if (n == 1) {
      EXPECT_EQ(s->entry_count(), 3u);  // nothing before the first wait
    }
    if (n == 3) s.reset();  // the store closes while the loop waits
  };
  rt::CancellationToken stop;
  store_evictor(weak, 1000, std::nullopt, clock, stop);
  ASSERT_EQ(clock.sleeps.size(), 3u);
  EXPECT_EQ(clock.sleeps[0], std::chrono::seconds(10));
  EXPECT_TRUE(weak.expired());
}

TEST(StoreMaintenance, CompactorResumesAtOnceAndSurvivesAFailedStep) {
  testing_support::TempDir dir;
  ImmutableStoreOptions o;
  o.compaction_parallelism = 1;
  auto s = *LocalImmutableStore::open({}, o, dir.path());
  // Payloads in groups 0 and 1, most of it dead.
  for (std::uint64_t seed = 0, found = 0; found < 2; ++seed) {
    auto bytes = storage_test::random_bytes(4000, seed);
    Address a{content_hash(bytes), {}};
    if (a.hash.bytes[0] > 1) continue;
    ++found;
    ASSERT_TRUE(s->put({}, a, Fragment{0, 4000, 4000},
                       IoBytes::copy_of(std::span<const std::uint8_t>(bytes)), false));
    ObliterateCounters c;
    ASSERT_TRUE(s->obliterate({}, a, c));
  }
  ASSERT_TRUE(s->flush(true));
  // A resume point left by an interrupted run: the first step comes without a wait.
  const std::uint64_t zero = 0;
  ASSERT_TRUE(io::io_replace_file(dir / "immutable" / "compact.tmp",
                                  std::span(reinterpret_cast<const std::uint8_t*>(&zero), 8),
                                  dir / "immutable" / "compact"));
  std::weak_ptr<LocalImmutableStore> weak = s;
  ScriptedClock clock;
  std::optional<io::IoSeam> seam;
  clock.on_sleep = [&](int n) {
    if (n == 1) {
      EXPECT_EQ(s->pack_size().value_or(1), 0u);  // the resumed steps ran back to back
      // The next step fails: the loop must wait a full delay and try again, not stop.
      seam.emplace();
      seam->fail({.op = io::IoOp::Metadata, .error = EIO, .times = 1});
    }
    if (n == 3) s.reset();
  };
  rt::CancellationToken stop;
  store_compactor(weak, 1, std::chrono::seconds(50), clock, stop);
  EXPECT_EQ(clock.sleeps.size(), 3u);
  EXPECT_FALSE(fs::exists(dir / "immutable" / "compact"));
}

TEST(StoreMaintenance, LoopsStartOnlyForTheirLimits) {
  constexpr std::chrono::seconds kZero{0};
  auto s = *LocalImmutableStore::open({}, {}, std::nullopt);
  ScriptedClock clock;
  struct Case {
    MaintenanceSettings settings;
    bool evictor, compactor;
  } cases[] = {{{}, false, false},
               {{0, 0, kZero, kZero}, false, false},
               {{5, {}, kZero, kZero}, true, false},
               {{{}, 5, kZero, kZero}, false, true},
               {{5, 5, kZero, kZero}, true, true}};
  for (const auto& c : cases) {
    rt::ManualClock manual;
    StoreMaintenance m(s, c.settings, manual);
    EXPECT_EQ(m.evictor_running(), c.evictor);
    EXPECT_EQ(m.compactor_running(), c.compactor);
  }
}

// The growth trigger: one run per kind, only past the limit, only once the store is known.
TEST(MaintenanceTrigger, RequestsEachRunOnceWhenGrowthPassesTheLimit) {
  auto s = *LocalImmutableStore::open({}, {}, std::nullopt);
  struct Case {
    const char* name;
    bool store_known;
    std::uint64_t max_size, max_capacity;
    std::vector<std::pair<bool, std::uint64_t>> reports;  // (pack bytes?, amount)
    int runs_after_each[5];
  } cases[] = {
      {"size at the limit starts nothing",
       true,
       100,
       0,
       {{true, 60}, {true, 40}, {true, 1}, {true, 5}},
       {0, 0, 1, 1}},
      {"capacity past the limit",
       true,
       0,
       1000,
       {{false, 0}, {false, 1000}, {false, 1}, {false, 9}},
       {0, 0, 1, 1}},
      {"both kinds, once each",
       true,
       10,
       10,
       {{true, 11}, {false, 11}, {true, 11}, {false, 11}},
       {1, 2, 2, 2}},
      {"no limit, no run", true, 0, 0, {{true, 1u << 30}, {false, 1u << 30}}, {0, 0}},
      {"an unknown store loses the request for good",
       false,
       100,
       0,
       {{true, 101}, {true, 101}},
       {0, 0}},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<MaintenanceTrigger>();
    std::vector<std::function<void()>> jobs;
    t->set_spawner([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
    if (c.store_known) t->set_store(s);
    MaintenanceSettings limits;
    limits.max_size = c.max_size;
    limits.max_capacity = c.max_capacity;
    t->set_limits(limits);
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      if (c.reports[i].first) {
        t->note_pack_growth(c.reports[i].second);
      } else {
        t->note_index_growth(c.reports[i].second);
      }
      EXPECT_EQ(static_cast<int>(jobs.size()), c.runs_after_each[i]) << c.name << " " << i;
    }
    if (c.store_known) t->set_store(std::weak_ptr<LocalImmutableStore>());  // first one stays
  }
}

// The reporter of the "call" running on this thread.
thread_local std::shared_ptr<MaintenanceReporter> t_call_reporter;

// A store reopened past its size limit compacts as soon as its pack files are read, and
// reports to the call whose read crossed the limit.
TEST(MaintenanceTrigger, PackLoadPastTheLimitCompactsTheStore) {
  // The provider is the process's for good once installed: the first run of this test in the
  // process installs it, and every run finds that install made.
  static const bool installed = install_reporter_provider([] { return t_call_reporter; });
  ASSERT_TRUE(installed);
  EXPECT_FALSE(install_reporter_provider([] { return nullptr; }));  // the first one stays
  auto reporter = std::make_shared<storage_test::RecordingReporter>();
  testing_support::TempDir dir;
  Address live;
  {
    auto s = *LocalImmutableStore::open({}, {}, dir.path());
    for (std::uint64_t seed = 0, found = 0; found < 2; ++seed) {
      auto bytes = storage_test::random_bytes(4000, seed);
      Address a{content_hash(bytes), {}};
      if (a.hash.bytes[0] != 7) continue;
      ASSERT_TRUE(s->put({}, a, Fragment{0, 4000, 4000},
                         IoBytes::copy_of(std::span<const std::uint8_t>(bytes)), false));
      if (found++ == 0) {
        ObliterateCounters c;
        ASSERT_TRUE(s->obliterate({}, a, c));
      } else {
        live = a;
      }
    }
    ASSERT_TRUE(s->flush(true));
  }
  MaintenanceSettings limits;
  limits.max_size = 6000;
  auto s = *LocalImmutableStore::open(limits, {}, dir.path());
  std::vector<std::function<void()>> jobs;
  s->trigger()->set_spawner([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  t_call_reporter = reporter;
  ASSERT_TRUE(s->get({}, live));  // reads group 7's pack folder: 8000 bytes
  t_call_reporter.reset();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(s->trigger()->size_growth(), 8000u);
  std::thread(jobs[0]).join();  // the run's own thread knows no call
  const std::uint64_t reclaimed = s->reclaimed_bytes();
  EXPECT_GT(reclaimed, 0u);
  EXPECT_EQ(reporter->calls,
            (std::vector<std::string>{"compaction_start 6000",
                                      "compaction_advance " + std::to_string(reclaimed),
                                      "compaction_end " + std::to_string(reclaimed)}));
  EXPECT_EQ(s->pack_size().value_or(0), 4000u);
  ASSERT_TRUE(s->get({}, live));
  EXPECT_EQ(s->verify().invalid, 0u);
}

}  // namespace
}  // namespace vorn::storage
