#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vorn::storage {

class LocalImmutableStore;

// Where a maintenance run tells its progress (the running call's progress display, say).
// Eviction calls begin (with the capacity, once, at the first bucket over its share),
// advance (entries evicted from one bucket) and finish (entries evicted in all); a
// compaction run calls compaction_start (with the size limit) when a fresh run begins,
// compaction_advance (bytes a group gave back) and compaction_end (bytes the whole run gave
// back). Called from the maintenance threads: implementations must be thread-safe.
class MaintenanceReporter {
 public:
  virtual ~MaintenanceReporter() = default;
  virtual void begin(std::uint64_t capacity) { (void)capacity; }
  virtual void advance(std::uint64_t evicted) { (void)evicted; }
  virtual void finish(std::uint64_t evicted) { (void)evicted; }
  virtual void compaction_start(std::uint64_t max_size) { (void)max_size; }
  virtual void compaction_advance(std::uint64_t bytes) { (void)bytes; }
  virtual void compaction_end(std::uint64_t bytes) { (void)bytes; }
};

// The reporter of the call running on the current thread, or none outside a call.
using ReporterProvider = std::function<std::shared_ptr<MaintenanceReporter>()>;

// Installs the process-wide provider that runs started by a trigger ask for their reporter.
// Only the first installation counts; returns whether this one did. Thread-safe.
bool install_reporter_provider(ReporterProvider provider);

// The limits a store is kept within and the waits of its maintenance loops.
struct MaintenanceSettings {
  std::optional<std::uint64_t> max_capacity;             // index entries; absent or 0: no eviction
  std::optional<std::uint64_t> max_size;                 // pack bytes; absent or 0: no compaction
  std::optional<std::chrono::seconds> eviction_delay;    // absent: 10 s
  std::optional<std::chrono::seconds> compaction_delay;  // absent: one day

  // What a repository without a store configuration runs with.
  static MaintenanceSettings defaults();
};

// The growth trigger of one opened store. Pack store loads report the bytes they find and
// bucket loads the entries they bring in; the first report that carries a total past its
// limit starts one maintenance run at once instead of waiting for the loops. Each kind of
// run is requested at most once per trigger. The run reports to the reporter that the
// installed provider gives on the reporting thread. Thread-safe.
class MaintenanceTrigger : public std::enable_shared_from_this<MaintenanceTrigger> {
 public:
  // Runs a job somewhere else than the reporting thread, which may hold pack store locks.
  using Spawner = std::function<void(std::function<void()>)>;

  MaintenanceTrigger();

  void note_pack_growth(std::uint64_t bytes);
  void note_index_growth(std::uint64_t entries);

  // The store the runs work on; only the first call counts.
  void set_store(std::weak_ptr<LocalImmutableStore> store);
  // The limits, once the store is open (an absent limit is 0: no check).
  void set_limits(const MaintenanceSettings& settings, bool maintenance_flag = false);
  // Where the runs go; a detached thread unless replaced (tests collect them instead).
  void set_spawner(Spawner spawner);

  std::uint64_t size_growth() const { return size_growth_.load(); }
  std::uint64_t capacity_growth() const { return capacity_growth_.load(); }

 private:
  void check(std::atomic<std::uint64_t>& growth, const std::atomic<std::uint64_t>& limit,
             std::atomic<bool>& requested, std::uint64_t n, bool compaction);
  void request_store_maintenance(bool compaction);

  std::atomic<std::uint64_t> size_growth_{0};
  std::atomic<std::uint64_t> capacity_growth_{0};
  std::atomic<std::uint64_t> max_size_{0};
  std::atomic<std::uint64_t> max_capacity_{0};
  std::atomic<bool> maintenance_flag_{false};
  std::atomic<bool> compaction_requested_{false};
  std::atomic<bool> eviction_requested_{false};
  std::mutex mu_;  // store_, store_set_, spawner_
  std::weak_ptr<LocalImmutableStore> store_;
  bool store_set_ = false;
  Spawner spawner_;
};

// One maintenance run outside the loops: compaction steps until done when `size_limit` is
// not 0, then one eviction pass when `capacity_limit` is not 0. Failures are logged.
void run_store_maintenance_once(const std::shared_ptr<LocalImmutableStore>& store,
                                std::uint64_t size_limit, std::uint64_t capacity_limit,
                                bool maintenance_flag,
                                const std::shared_ptr<MaintenanceReporter>& reporter = nullptr);

}  // namespace vorn::storage
