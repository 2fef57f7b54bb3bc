/*
 * Keeps the process-wide table that maps numeric ids to open storage handles. Registration hands
 * out an id, acquire_store turns an id into a counted use, and closing goes through
 * remove_storage_handle, which unlinks the entry and raises the closing flag, before
 * take_storage_handle waits for the remaining uses to end.
 */
#include "vorn/storage_handles.hpp"

#include <utility>

#include "facilities/runtime/sharded_map.hpp"

namespace vorn {

namespace {

facilities::runtime::ShardedMap<std::uint64_t, std::shared_ptr<StorageHandle>>& storage_handles() {
  // Allocated once and never deleted, so code running during static destruction still finds a live
  // map.
  static auto* map =
      new facilities::runtime::ShardedMap<std::uint64_t, std::shared_ptr<StorageHandle>>();
  return *map;
}

std::atomic<std::uint64_t> g_next_handle_id{1};

}  // namespace

std::uint64_t register_storage_handle(std::shared_ptr<StorageHandle> handle) {
  // Zero is skipped when the counter wraps, because remove_storage_handle reads id 0 as no handle.
  std::uint64_t id = g_next_handle_id.fetch_add(1);
  while (id == 0) id = g_next_handle_id.fetch_add(1);
  storage_handles().insert(id, std::move(handle));  // a replaced handle is released
  return id;
}

std::optional<StorageUse> acquire_store(std::uint64_t id) {
  auto handle = storage_handles().get(id);
  if (!handle || !*handle) return std::nullopt;
  // A handle found just before its removal can still refuse entry here, and the result is then the
  // same as for an unknown id.
  if (!(*handle)->enter()) return std::nullopt;
  return StorageUse(std::move(*handle));
}

bool close_storage_handle(std::uint64_t id) { return take_storage_handle(id) != nullptr; }

std::shared_ptr<StorageHandle> remove_storage_handle(std::uint64_t id) {
  if (id == 0) return nullptr;
  auto handle = storage_handles().remove(id);
  if (!handle || !*handle) return nullptr;
  // Set before the count is read; a user counts itself before it reads the flag.
  (*handle)->closing = true;
  return std::move(*handle);
}

std::shared_ptr<StorageHandle> take_storage_handle(std::uint64_t id) {
  // Removal comes first so that no new lookup finds the id while the wait below, which has no
  // practical deadline, drains the uses already counted.
  auto handle = remove_storage_handle(id);
  if (!handle) return nullptr;
  (void)handle->wait_idle(std::chrono::steady_clock::time_point::max());
  return handle;
}

std::vector<std::uint64_t> storage_handle_ids() {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, handle] : storage_handles().entries()) ids.push_back(id);
  return ids;
}

std::size_t storage_handle_count() { return storage_handles().size(); }

}  // namespace vorn
