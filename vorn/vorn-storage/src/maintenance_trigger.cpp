/*
 * Adds up reported pack and index growth and starts a store maintenance run when a total passes
 * its limit. The growth calls feed check(), which lets one caller through per request flag; that
 * caller collects the store, limits and reporter and hands a job to the spawner. The store has to
 * be set before a limit is crossed for the run to start.
 */
#include "vorn-storage/maintenance_trigger.hpp"

#include <thread>

namespace vorn::storage {

namespace {
struct ProviderSlot {
  std::mutex mu;
  bool installed = false;
  ReporterProvider provider;
};
ProviderSlot& provider_slot() {
  static ProviderSlot* slot = new ProviderSlot;  // lives for the whole process
  return *slot;
}
std::shared_ptr<MaintenanceReporter> current_reporter() {
  ReporterProvider provider;
  {
    ProviderSlot& slot = provider_slot();
    std::lock_guard l(slot.mu);
    if (!slot.installed) return nullptr;
    // Copied so that the provider runs after the lock is released and may take its time or call
    // back into this code.
    provider = slot.provider;
  }
  return provider ? provider() : nullptr;
}
}  // namespace

bool install_reporter_provider(ReporterProvider provider) {
  ProviderSlot& slot = provider_slot();
  std::lock_guard l(slot.mu);
  // The first installation wins, even if it passed an empty function; current_reporter() then
  // yields null.
  if (slot.installed) return false;
  slot.provider = std::move(provider);
  slot.installed = true;
  return true;
}

MaintenanceSettings MaintenanceSettings::defaults() {
  MaintenanceSettings s;
  s.max_capacity = 2000000;
  // 10 GiB (10 * 1024^3), measured against pack bytes, while max_capacity is measured against
  // index entries.
  s.max_size = 10737418240ull;
  s.eviction_delay = std::chrono::seconds(30);
  s.compaction_delay = std::chrono::seconds(50);
  return s;
}

MaintenanceTrigger::MaintenanceTrigger()
    : spawner_([](std::function<void()> job) { std::thread(std::move(job)).detach(); }) {}

void MaintenanceTrigger::check(std::atomic<std::uint64_t>& growth,
                               const std::atomic<std::uint64_t>& limit,
                               std::atomic<bool>& requested, std::uint64_t n, bool compaction) {
  const std::uint64_t max = limit.load();
  if (max == 0 || n == 0) return;
  // fetch_add returns the old value, so adding n gives this call's own total. With a limit of 100
  // and 90 counted, 10 more gives 100 and does nothing; another 1 gives 101 and goes on.
  const std::uint64_t total = growth.fetch_add(n) + n;
  if (total <= max) return;
  bool expected = false;
  // Of several threads past the limit, only the one that flips the flag continues; while it stays
  // set, further growth is just counted.
  if (!requested.compare_exchange_strong(expected, true)) return;
  request_store_maintenance(compaction);
}

void MaintenanceTrigger::note_pack_growth(std::uint64_t bytes) {
  check(size_growth_, max_size_, compaction_requested_, bytes, true);
}

void MaintenanceTrigger::note_index_growth(std::uint64_t entries) {
  check(capacity_growth_, max_capacity_, eviction_requested_, entries, false);
}

void MaintenanceTrigger::set_store(std::weak_ptr<LocalImmutableStore> store) {
  std::lock_guard l(mu_);
  if (store_set_) return;
  store_ = std::move(store);
  store_set_ = true;
}

void MaintenanceTrigger::set_limits(const MaintenanceSettings& settings, bool maintenance_flag) {
  // An unset limit becomes 0, which check() treats as switched off.
  max_size_ = settings.max_size.value_or(0);
  max_capacity_ = settings.max_capacity.value_or(0);
  maintenance_flag_ = maintenance_flag;
}

void MaintenanceTrigger::set_spawner(Spawner spawner) {
  std::lock_guard l(mu_);
  spawner_ = std::move(spawner);
}

void MaintenanceTrigger::request_store_maintenance(bool compaction) {
  std::shared_ptr<LocalImmutableStore> store;
  Spawner spawner;
  {
    std::lock_guard l(mu_);
    // A request before the store is known is lost; its flag stays set.
    if (!store_set_) return;
    // The strong reference moves into the job and keeps the store alive until the run ends; an
    // expired store means no run.
    store = store_.lock();
    spawner = spawner_;
  }
  if (!store) return;
  const std::uint64_t size = compaction ? max_size_.load() : 0;
  const std::uint64_t capacity = compaction ? 0 : max_capacity_.load();
  const bool flag = maintenance_flag_.load();
  // Asked here, on the reporting thread: the run reports to the call whose load crossed
  // the limit.
  auto reporter = current_reporter();
  spawner([store = std::move(store), size, capacity, flag, reporter = std::move(reporter)] {
    run_store_maintenance_once(store, size, capacity, flag, reporter);
  });
}

}  // namespace vorn::storage
