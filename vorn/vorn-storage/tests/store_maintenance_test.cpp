#include "vorn-storage/store_maintenance.hpp"

#include <gtest/gtest.h>

#include <functional>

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
  auto s = *LocalImmutableStore::open({}, {}, std::nullopt);
  ScriptedClock clock;
  struct Case {
    MaintenanceSettings settings;
    bool evictor, compactor;
  } cases[] = {{{}, false, false},
               {{0, 0}, false, false},
               {{5, {}}, true, false},
               {{{}, 5}, false, true},
               {{5, 5}, true, true}};
  for (const auto& c : cases) {
    rt::ManualClock manual;
    StoreMaintenance m(s, c.settings, {std::chrono::seconds(0), std::chrono::seconds(0)}, manual);
    EXPECT_EQ(m.evictor_running(), c.evictor);
    EXPECT_EQ(m.compactor_running(), c.compactor);
  }
}

}  // namespace
}  // namespace vorn::storage
