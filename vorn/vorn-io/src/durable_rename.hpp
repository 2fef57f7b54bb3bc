#pragma once

#include <filesystem>

#include "vorn-io/io_error.hpp"

namespace vorn::io::detail {

// Flushes an open descriptor to stable storage on the calling thread; `path` names it to
// the seam.
IoResult<void> sync_fd_blocking(int fd, const std::filesystem::path& path);

// Flushes a folder's entries (names created, renamed or removed in it) to stable storage.
IoResult<void> sync_folder_blocking(const std::filesystem::path& folder);

// Renames `from` over `to` and flushes the folder of `to` (and that of `from` when it is
// another), so the new name survives a power loss. The one durable rename every
// write-then-rename of the library goes through.
IoResult<void> durable_rename_blocking(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

}  // namespace vorn::io::detail
