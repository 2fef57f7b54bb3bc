#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/clock.hpp"
#include "vorn-storage/immutable_store.hpp"
#include "vorn-storage/maintenance_trigger.hpp"

namespace vorn::storage {

// The evictor's floor: fewer entries than this are never worth a pass.
inline constexpr std::uint64_t kMinEvictionCapacity = 1048576;

// Evicts every delay until the store is gone or `stop` is cancelled. Holds the store only
// while a pass runs. A failed pass is logged and the loop goes on.
void store_evictor(std::weak_ptr<LocalImmutableStore> store, std::uint64_t max_capacity,
                   std::optional<std::chrono::seconds> delay,
                   facilities::runtime::SleepClock& clock,
                   const facilities::runtime::CancellationToken& stop);

// Runs compaction steps: back to back while a step leaves a group to continue from, else
// after each delay. A failed step is logged and the loop waits a full delay before trying
// again: it neither spins on a broken store nor gives up on it.
void store_compactor(std::weak_ptr<LocalImmutableStore> store, std::uint64_t max_size,
                     std::optional<std::chrono::seconds> delay,
                     facilities::runtime::SleepClock& clock,
                     const facilities::runtime::CancellationToken& stop);

// The two loops of one store on threads of their own; destroying the handle stops them.
class StoreMaintenance {
 public:
  // Starts the evictor when max_capacity is set and not 0, the compactor when max_size is.
  StoreMaintenance(const std::shared_ptr<LocalImmutableStore>& store,
                   const MaintenanceSettings& settings,
                   facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());
  ~StoreMaintenance();
  StoreMaintenance(const StoreMaintenance&) = delete;
  StoreMaintenance& operator=(const StoreMaintenance&) = delete;

  bool evictor_running() const { return evictor_.joinable(); }
  bool compactor_running() const { return compactor_.joinable(); }

 private:
  facilities::runtime::CancellationToken stop_;
  std::thread evictor_;
  std::thread compactor_;
};

}  // namespace vorn::storage
