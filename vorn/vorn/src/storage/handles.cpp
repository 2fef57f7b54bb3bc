#include "vorn/storage_handles.hpp"

#include <utility>

#include "facilities/runtime/sharded_map.hpp"

namespace vorn {

namespace {

facilities::runtime::ShardedMap<std::uint64_t, std::shared_ptr<StorageHandle>>& storage_handles() {
  static auto* map =
      new facilities::runtime::ShardedMap<std::uint64_t, std::shared_ptr<StorageHandle>>();
  return *map;
}

std::atomic<std::uint64_t> g_next_handle_id{1};

void leave(StorageHandle& h) {
  if (h.users.fetch_sub(1) == 1 && h.closing.load()) {
    std::function<void()> then;
    {
      std::lock_guard l(h.mu);
      h.idle.notify_all();
      then = std::exchange(h.on_idle, nullptr);
    }
    if (then) then();
  }
}

}  // namespace

StorageUse& StorageUse::operator=(StorageUse&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = std::move(o.handle_);
  }
  return *this;
}

StorageUse::~StorageUse() { release(); }

void StorageUse::release() {
  if (handle_) leave(*handle_);
  handle_.reset();
}

std::uint64_t register_storage_handle(std::shared_ptr<StorageHandle> handle) {
  std::uint64_t id = g_next_handle_id.fetch_add(1);
  while (id == 0) id = g_next_handle_id.fetch_add(1);
  storage_handles().insert(id, std::move(handle));  // a replaced handle is released
  return id;
}

std::optional<StorageUse> acquire_store(std::uint64_t id) {
  auto handle = storage_handles().get(id);
  if (!handle || !*handle) return std::nullopt;
  (*handle)->users.fetch_add(1);
  if ((*handle)->closing.load()) {
    leave(**handle);
    return std::nullopt;
  }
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

bool wait_storage_idle(StorageHandle& h, std::chrono::steady_clock::time_point until) {
  std::unique_lock l(h.mu);
  return h.idle.wait_until(l, until, [&] { return h.users.load() == 0; });
}

std::shared_ptr<StorageHandle> take_storage_handle(std::uint64_t id) {
  auto handle = remove_storage_handle(id);
  if (!handle) return nullptr;
  std::unique_lock l(handle->mu);
  handle->idle.wait(l, [&] { return handle->users.load() == 0; });
  return handle;
}

void run_when_idle(StorageHandle& h, std::function<void()> then) {
  {
    // The last user's release reads on_idle under the same lock after its count reached 0:
    // either it finds `then`, or the count read here is already 0.
    std::lock_guard l(h.mu);
    if (h.users.load() != 0) {
      h.on_idle = std::move(then);
      return;
    }
  }
  then();
}

std::vector<std::uint64_t> storage_handle_ids() {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, handle] : storage_handles().entries()) ids.push_back(id);
  return ids;
}

std::size_t storage_handle_count() { return storage_handles().size(); }

}  // namespace vorn
