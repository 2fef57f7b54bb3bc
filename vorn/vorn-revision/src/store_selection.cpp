#include "vorn-revision/store_selection.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/path_key.hpp"
#include "vorn-revision/shared_store.hpp"
#include "vorn-storage/store_maintenance.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

storage::MaintenanceSettings store_maintenance_limits(bool without_write, bool no_gc_or_dry_run,
                                                      const std::optional<StoreConfig>& config) {
  if (without_write || no_gc_or_dry_run) return {};
  if (!config) {
    return storage::MaintenanceSettings{2000000, 10737418240ULL, std::chrono::seconds(30),
                                        std::chrono::seconds(50)};
  }
  auto delay = [](const std::optional<std::uint64_t>& d) -> std::optional<std::chrono::seconds> {
    // No delay must not mean a loop without pause: it gets the job's default.
    if (d.value_or(0) == 0) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(*d));
  };
  return storage::MaintenanceSettings{config->max_capacity.value_or(0),
                                      config->max_size.value_or(0), delay(config->eviction_delay),
                                      delay(config->compaction_delay)};
}

storage::ImmutableStoreOptions repository_immutable_options(bool verify_write) {
  storage::ImmutableStoreOptions o;
  o.write_behind_delay = 5;
  o.eviction_percent = 70;
  o.compaction_percent = 70;
  o.compaction_parallelism = 8;
  o.initial_bucket_count = 1;
  o.bucket_split_threshold = 1000;
  o.evict_marked_only = true;
  o.verify_write = verify_write;
  o.reported_mark = false;
  return o;
}

storage::MutableStoreOptions repository_mutable_options() {
  storage::MutableStoreOptions o;
  o.default_level = 1;
  o.max_bucket_entries = 1000;
  return o;
}

namespace {

constexpr std::string_view kTarget = "vorn_revision::repository";

void info(std::string_view m) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, m);
}

// Weak references to the open stores of one kind, and the mutex that serialises the opening
// of each folder. Both only grow.
template <class Store>
struct OpenStores {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::weak_ptr<Store>> cache;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> opening;

  std::shared_ptr<Store> get(const std::string& key) {
    std::shared_lock lock(mu);
    auto it = cache.find(key);
    return it == cache.end() ? nullptr : it->second.lock();
  }
  void put(const std::string& key, const std::shared_ptr<Store>& store) {
    std::unique_lock lock(mu);
    cache[key] = store;
  }
  std::shared_ptr<std::mutex> open_lock(const std::string& key) {
    {
      std::shared_lock lock(mu);
      if (auto it = opening.find(key); it != opening.end()) return it->second;
    }
    std::unique_lock lock(mu);
    auto& slot = opening[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }
};

template <class Store>
OpenStores<Store>& open_stores() {
  static auto* stores = new OpenStores<Store>;  // lives as long as the process
  return *stores;
}

// The store already open for the folder, or the one `open` makes, entered in the cache.
template <class Store, class Open>
StoreResult<std::shared_ptr<Store>> open_once(const std::filesystem::path& base,
                                              std::string_view reuse, Open open) {
  auto& stores = open_stores<Store>();
  const std::string key = path_key(base);
  if (auto s = stores.get(key)) {
    info(reuse);
    return s;
  }
  auto folder_lock = stores.open_lock(key);
  std::lock_guard held(*folder_lock);
  if (auto s = stores.get(key)) {
    info(reuse);
    return s;
  }
  auto opened = es::with_context<es::RepositoryError>(open(), "Failed to create local store");
  if (!opened) return std::unexpected(std::move(opened.error()));
  stores.put(key, *opened);
  return std::move(*opened);
}

// The maintenance loops live as long as their store: the loops hold it only weakly, and
// the handle that stops them is kept beside the store.
struct MaintainedImmutable {
  ImmutableStoreHandle store;
  std::unique_ptr<storage::StoreMaintenance> maintenance;
};

ImmutableStoreHandle with_maintenance(ImmutableStoreHandle store,
                                      const storage::MaintenanceSettings& limits) {
  auto holder = std::make_shared<MaintainedImmutable>();
  holder->store = std::move(store);
  holder->maintenance = std::make_unique<storage::StoreMaintenance>(holder->store, limits);
  storage::LocalImmutableStore* raw = holder->store.get();
  return ImmutableStoreHandle(std::move(holder), raw);
}

}  // namespace

StoreResult<ImmutableStoreHandle> open_repository_immutable_store(
    const storage::MaintenanceSettings& limits, const RepositoryConfig& config,
    const std::filesystem::path& local_base, bool verify_write) {
  auto shared = es::with_context<es::RepositoryError>(locate_shared_store(config),
                                                      "Failed to access shared store");
  if (!shared) return std::unexpected(std::move(shared.error()));
  const std::filesystem::path base = shared->value_or(local_base);
  return open_once<storage::LocalImmutableStore>(
      base, "Reusing cached immutable store",
      [&]() -> std::expected<ImmutableStoreHandle, es::StoreError> {
        auto store = storage::LocalImmutableStore::open(
            limits, repository_immutable_options(verify_write), base);
        if (!store) return store;
        // The loops stop with the last handle of the store.
        return with_maintenance(std::move(*store), limits);
      });
}

StoreResult<MutableStoreHandle> open_repository_mutable_store(
    const RepositoryConfig& config, const std::filesystem::path& local_base) {
  auto shared = es::with_context<es::RepositoryError>(locate_shared_store(config),
                                                      "Failed to access shared store");
  if (!shared) return std::unexpected(std::move(shared.error()));
  std::filesystem::path base = local_base;
  if (*shared) {
    if (io::io_file_metadata(local_base / "mutable")) {
      return std::unexpected(es::traced_error_from_message<es::RepositoryError>(
          "This repository has a local mutable store but is configured to use a shared store. "
          "Reclone the repository with `vorn clone --use-shared-store` to use the shared mutable "
          "store."));
    }
    base = **shared;
  }
  return open_once<storage::LocalMutableStore>(base, "Reusing cached mutable store", [&] {
    return storage::LocalMutableStore::open(base, repository_mutable_options());
  });
}

StoreResult<ImmutableStoreHandle> create_in_memory_immutable_store(
    const storage::MaintenanceSettings& limits) {
  auto store = es::with_context<es::RepositoryError>(
      storage::LocalImmutableStore::open(limits, repository_immutable_options(false), std::nullopt),
      "Failed to create data store for repository.");
  if (!store) return std::unexpected(std::move(store.error()));
  return with_maintenance(std::move(*store), limits);
}

StoreResult<std::pair<ImmutableStoreHandle, MutableStoreHandle>> create_in_memory_stores() {
  auto immutable = es::with_context<es::RepositoryError>(
      storage::LocalImmutableStore::open({}, repository_immutable_options(false), std::nullopt),
      "Failed to create local store");
  if (!immutable) return std::unexpected(std::move(immutable.error()));
  auto mutable_store = es::with_context<es::RepositoryError>(
      storage::LocalMutableStore::open(std::nullopt, repository_mutable_options()),
      "Failed to create local store");
  if (!mutable_store) return std::unexpected(std::move(mutable_store.error()));
  return std::pair(std::move(*immutable), std::move(*mutable_store));
}

}  // namespace vorn::revision
