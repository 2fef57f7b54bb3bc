#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn-revision/store_selection.hpp"
#include "vorn/remote_storage.hpp"

namespace vorn {

// One open storage: the two stores, the call's identity and flags, the optional remote, and
// the count of calls using it with the closing flag that refuses new users.
struct StorageHandle {
  std::string identity;
  revision::ImmutableStoreHandle immutable_store;
  revision::MutableStoreHandle mutable_store;
  std::shared_ptr<RemoteStorage> remote;  // nothing is connected when it is made
  std::array<std::uint8_t, 16> bound{};
  bool offline = false;
  bool local = false;
  bool remote_only = false;

  std::atomic<std::uint64_t> users{0};
  std::atomic<bool> closing{false};
  std::mutex mu;
  std::condition_variable idle;  // woken when the last user leaves a closing handle
  // Set by a close that stopped waiting (run_when_idle); run by the last user's release.
  std::function<void()> on_idle;  // guarded by mu
};

// A use of a handle by one call: counted while it lives.
class StorageUse {
 public:
  StorageUse() = default;
  explicit StorageUse(std::shared_ptr<StorageHandle> handle) : handle_(std::move(handle)) {}
  StorageUse(StorageUse&& o) noexcept = default;
  StorageUse& operator=(StorageUse&& o) noexcept;
  ~StorageUse();
  StorageHandle* operator->() const { return handle_.get(); }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void release();
  std::shared_ptr<StorageHandle> handle_;
};

// Registers a handle under a new id (1, 2, 3, ..., never 0).
std::uint64_t register_storage_handle(std::shared_ptr<StorageHandle> handle);
// The handle of an id for one call, or nothing when the id is unknown or the handle is
// closing.
std::optional<StorageUse> acquire_store(std::uint64_t id);
// Removes the handle of an id: marks it closing and waits until its running calls are done.
// False when the id is unknown.
bool close_storage_handle(std::uint64_t id);
// The same, handing the handle over once its last user left; null when the id is unknown.
std::shared_ptr<StorageHandle> take_storage_handle(std::uint64_t id);
// The first half: the handle removed from the registry and marked closing (null when the id
// is unknown); acquire_store refuses it from then on.
std::shared_ptr<StorageHandle> remove_storage_handle(std::uint64_t id);
// The second half: waits until the handle's last user left, or `until` passed (false).
bool wait_storage_idle(StorageHandle& handle, std::chrono::steady_clock::time_point until);
// Runs `then` once the removed handle's last user left: here when none is using it now, else in
// the release of the last user. A close that stops waiting (the shutdown's deadline) hands its
// stores over this way, so they still reach the disk once the running calls are done.
void run_when_idle(StorageHandle& handle, std::function<void()> then);
// The ids registered now.
std::vector<std::uint64_t> storage_handle_ids();
// The handles registered now.
std::size_t storage_handle_count();

}  // namespace vorn
