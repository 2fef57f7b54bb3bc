#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-revision/store_selection.hpp"
#include "vorn/handle_users.hpp"
#include "vorn/remote_storage.hpp"

namespace vorn {

// One open storage: the two stores, the call's identity and flags, the optional remote, and
// the users (the count of calls using it and the closing flag that refuses new ones).
struct StorageHandle : HandleUsers {
  std::string identity;
  revision::ImmutableStoreHandle immutable_store;
  revision::MutableStoreHandle mutable_store;
  std::shared_ptr<RemoteStorage> remote;  // nothing is connected when it is made
  std::array<std::uint8_t, 16> bound{};
  bool offline = false;
  bool local = false;
  bool remote_only = false;
};

// A use of a storage handle by one call: counted while it lives.
using StorageUse = CountedUse<StorageHandle>;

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
// The second half is the handle's own wait_idle.
// The ids registered now.
std::vector<std::uint64_t> storage_handle_ids();
// The handles registered now.
std::size_t storage_handle_count();

}  // namespace vorn
