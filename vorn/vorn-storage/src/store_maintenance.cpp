/*
 * Keeps a store within its size and capacity limits, either from two background threads or in a
 * single run on the caller's thread. The background loops hold the store weakly and take a strong
 * reference for one round of work, so they end once the store is gone. Compaction advances in
 * steps: each successful step returns the point to resume from, or nothing when the pass is
 * complete. Both threads share one cancellation token, which the owner's destructor triggers
 * before joining them.
 */
#include "vorn-storage/store_maintenance.hpp"

#include <string>

#include "vorn-base/log.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;

namespace {
constexpr char kTarget[] = "vorn_storage::maintenance";

void info(const std::string& m) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, m);
}
void error(const std::string& m) {
  if (base::log_level_enabled(base::kLogError)) base::vorn_log(base::kLogError, kTarget, m);
}

// A zero delay means no wait at all.
bool wait(rt::SleepClock& clock, std::chrono::seconds d, const rt::CancellationToken& stop) {
  // Checking here first lets a loop with a zero delay stop too, since it does not reach the clock.
  if (stop.is_cancelled()) return false;
  if (d.count() == 0) return true;
  return clock.sleep_for(d, stop);
}
}  // namespace

void store_evictor(std::weak_ptr<LocalImmutableStore> store, std::uint64_t max_capacity,
                   std::optional<std::chrono::seconds> delay, rt::SleepClock& clock,
                   const rt::CancellationToken& stop) {
  const std::uint64_t capacity = std::max(max_capacity, kMinEvictionCapacity);
  const auto d = delay.value_or(std::chrono::seconds(10));
  info("Store evictor enforcing max capacity of " + std::to_string(capacity));
  for (;;) {
    if (!wait(clock, d, stop)) return;
    // The lock comes after the wait, so the evictor does not keep the store alive while it sleeps.
    auto s = store.lock();
    if (!s) {
      info("Store evictor exiting");
      return;
    }
    (void)s->evict(capacity);  // the local store's eviction does not fail
  }
}

void store_compactor(std::weak_ptr<LocalImmutableStore> store, std::uint64_t max_size,
                     std::optional<std::chrono::seconds> delay, rt::SleepClock& clock,
                     const rt::CancellationToken& stop) {
  const auto d = delay.value_or(std::chrono::seconds(86400));
  info("Store compactor enforcing max size of " + std::to_string(max_size));
  std::optional<std::uint64_t> resume;
  // A saved resume point makes the first step run at once, without sitting out the delay.
  if (auto s = store.lock()) resume = s->read_compaction_resume_point();
  for (;;) {
    // Steps within one pass run back to back; the delay applies between passes. With the default
    // of 86400 seconds, a finished pass is followed by a day's wait.
    if (!resume && !wait(clock, d, stop)) return;
    // A pending resume point skips wait() and its cancellation check, so a long pass could not be
    // stopped between steps without this test.
    if (stop.is_cancelled()) return;
    auto s = store.lock();
    if (!s) {
      info("Store compactor exiting");
      return;
    }
    auto r = s->compact_step(max_size, resume);
    s.reset();
    if (!r) {
      error("Store compactor failed: " + r.error().debug_string());
      // Dropping the resume point sends the loop back through the delay, so a lasting failure is
      // not retried in a tight loop unless the delay is zero.
      resume.reset();
      continue;
    }
    resume = *r;
    if (resume) {
      info("Store compactor completed a step, now at " + std::to_string(*resume));
    } else {
      info("Store compactor finished");
    }
  }
}

void run_store_maintenance_once(const std::shared_ptr<LocalImmutableStore>& store,
                                std::uint64_t size_limit, std::uint64_t capacity_limit,
                                bool maintenance_flag,
                                const std::shared_ptr<MaintenanceReporter>& reporter) {
  // A limit of zero turns that half off. A failed compaction ends its loop but does not prevent
  // the eviction below.
  if (size_limit != 0) {
    std::optional<std::uint64_t> resume = store->read_compaction_resume_point();
    for (;;) {
      auto r = store->compact_step(size_limit, resume, maintenance_flag, reporter);
      if (!r) {
        error("Store compactor failed: " + r.error().debug_string());
        break;
      }
      resume = *r;
      if (!resume) {
        info("Store compactor finished");
        break;
      }
      info("Store compactor completed a step, now at " + std::to_string(*resume));
    }
    info("Store compactor done");
  }
  if (capacity_limit != 0) {
    (void)store->evict(capacity_limit, reporter);
    info("Store evictor done");
  }
}

StoreMaintenance::StoreMaintenance(const std::shared_ptr<LocalImmutableStore>& store,
                                   const MaintenanceSettings& settings, rt::SleepClock& clock) {
  std::weak_ptr<LocalImmutableStore> weak = store;
  if (settings.max_capacity && *settings.max_capacity != 0) {
    // The thread uses this object's stop token and the caller's clock by reference, so the clock
    // must outlive the object.
    evictor_ = std::thread([this, weak, cap = *settings.max_capacity, d = settings.eviction_delay,
                            &clock] { store_evictor(weak, cap, d, clock, stop_); });
  }
  if (settings.max_size && *settings.max_size != 0) {
    compactor_ = std::thread([this, weak, size = *settings.max_size, d = settings.compaction_delay,
                              &clock] { store_compactor(weak, size, d, clock, stop_); });
  }
}

StoreMaintenance::~StoreMaintenance() {
  // Cancelling must come first, or the joins could wait forever on loops that have no other reason
  // to end. A step already running is finished before its thread exits.
  stop_.cancel();
  if (evictor_.joinable()) evictor_.join();
  if (compactor_.joinable()) compactor_.join();
}

}  // namespace vorn::storage
