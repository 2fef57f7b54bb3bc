#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository_config.hpp"
#include "vorn-storage/immutable_store.hpp"
#include "vorn-storage/maintenance_trigger.hpp"
#include "vorn-storage/mutable_store.hpp"

namespace vorn::revision {

using ImmutableStoreHandle = std::shared_ptr<storage::LocalImmutableStore>;
using MutableStoreHandle = std::shared_ptr<storage::LocalMutableStore>;

template <class T>
using StoreResult = std::expected<T, error_set::RepositoryError>;

// The maintenance limits an open runs its stores with. Either switch set: none. No record:
// the defaults. A record: its values, an absent field counting 0 (which switches that job
// off); a delay of 0 is taken as the job's default delay, so a loop never spins.
storage::MaintenanceSettings store_maintenance_limits(bool without_write, bool no_gc_or_dry_run,
                                                      const std::optional<StoreConfig>& config);

// Write verification of an open: on exactly when the store record says true.
inline bool store_verify_write(const RepositoryConfig& config) {
  return config.store && config.store->verify_write.value_or(false);
}

// The repository's immutable store: in its shared store when it uses one, else below
// `local_base`. A folder is opened once per process while the store lives; later opens get
// the same store ("Reusing cached immutable store"). Starts the maintenance loops.
StoreResult<ImmutableStoreHandle> open_repository_immutable_store(
    const storage::MaintenanceSettings& limits, const RepositoryConfig& config,
    const std::filesystem::path& local_base, bool verify_write);

// The repository's mutable store, likewise. A repository with a "mutable" folder of its own
// that is configured for a shared store is refused.
StoreResult<MutableStoreHandle> open_repository_mutable_store(
    const RepositoryConfig& config, const std::filesystem::path& local_base);

// An immutable store in memory with its maintenance running under `limits` (the store's live
// limits set from them); never cached.
StoreResult<ImmutableStoreHandle> create_in_memory_immutable_store(
    const storage::MaintenanceSettings& limits);

// A pair of stores that live in memory only; never cached.
StoreResult<std::pair<ImmutableStoreHandle, MutableStoreHandle>> create_in_memory_stores();

// The parameters every repository store is opened with.
storage::ImmutableStoreOptions repository_immutable_options(bool verify_write);
storage::MutableStoreOptions repository_mutable_options();

}  // namespace vorn::revision
