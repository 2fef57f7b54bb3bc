#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn/call.hpp"
#include "vorn/call_status.hpp"
#include "vorn/remote_storage.hpp"
#include "vorn/storage_handles.hpp"

namespace vorn {

struct VornStorageGetFileItem {
  std::uint64_t id = 0;                      // echoed in the item's event
  std::array<std::uint8_t, 16> partition{};  // all zero: the item is invalid
  error_set::Address address;                // an all-zero hash is the empty content
  std::string path;                          // used as given; empty: the item is invalid
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // 0: up to the end of the content
  std::uint8_t local_cache = 0;
};

struct VornStorageGetFileArgs {
  std::uint64_t handle = 0;
  std::vector<VornStorageGetFileItem> items;
};

// "VornStorageGetFileArgs { handle: 1, items: [VornStorageGetFileItem { id: 1, path: "a",
// offset: 0, length: 0 }] }": partition, address and local_cache are not shown.
std::string debug_arguments(const VornStorageGetFileArgs& args);

// One item: writes the content's range to its path (through a temporary file beside it, or
// an empty file for the empty content) and sends "storageGetItemComplete" with its id, its
// address (all zero unless written) and its status: 0 written; 1 invalid (zero partition,
// empty path, offset past the content) or a read the store cannot serve (NotSupported); 2 the
// content is missing; 4 access refused; 3 any other failure.
std::uint32_t get_file_item(const VornStorageGetFileItem& item,
                            std::shared_ptr<storage::SessionCell> remote,
                            const StorageHandle& store, bool local_only, bool remote_only);

// The call's outcome from its item statuses: success when none failed; else code 1 with
// "invalid arguments: <failed>/<count> get_file items failed" when the worst is 1, or the
// traced code with the bare text.
CallStatus items_failed_status(const std::vector<std::uint32_t>& statuses, std::size_t count);

// vorn::storage::get_file::get_file, inside the running call's context: every item in a task
// of its own, all started before any is awaited, on the open storage `args.handle`. An unknown
// or closing handle gives code 1 without the frame's log records. Ends with the "complete"
// event (relay_items) and returns the status.
CallStatus storage_get_file(VornStorageGetFileArgs args, const CallRunOptions& options = {});

}  // namespace vorn
