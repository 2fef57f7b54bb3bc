#pragma once

#include <chrono>
#include <filesystem>

#include "vorn-io/file_lock.hpp"

namespace vorn::storage {

// How long opening a store waits for its folder's lock while another holder (another process,
// or a store of this one opened under another path text) has it.
inline constexpr std::chrono::seconds kStoreLockLimit{10};

// Takes the lock file `path` of a store folder as acquire_file_lock does with `wait`, but gives
// up once `limit` has passed on the wait's clock: then it fails with kind WouldBlock and
// "store in use: lock \"<path>\" is held by another process". A stop from `wait.sleep` still
// fails with kind Interrupted.
io::IoResult<io::FileLock> acquire_store_lock(const std::filesystem::path& path,
                                              io::LockWait wait,
                                              std::chrono::seconds limit = kStoreLockLimit);

}  // namespace vorn::storage
