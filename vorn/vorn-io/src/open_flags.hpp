#pragma once

#include <filesystem>
#include <memory>

#include "file_handle.hpp"
#include "vorn-io/io_error.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-io/io_metadata.hpp"

namespace vorn::io::detail {

// Opens on the calling thread; an interrupted open is repeated.
IoResult<std::shared_ptr<FileHandle>> open_blocking(const std::filesystem::path& path,
                                                    const IoOpenOptions& options);

IoResult<IoMetadata> fd_metadata(int fd);

// Cuts the open file to nothing, unless it already is. Cutting a file that is empty anyway
// (one just made under a temporary name) is not free: the file system then takes it for a
// file rewritten in place, gives what is written next its disk blocks at close and starts
// writing them out, and removing the file later waits for the device to discard those blocks.
IoResult<void> truncate_unless_empty(int fd);

// Metadata of a path; `follow` decides whether a final link is followed.
IoResult<IoMetadata> path_metadata(const std::filesystem::path& path, bool follow);

}  // namespace vorn::io::detail
