#pragma once

#include <cstddef>
#include <filesystem>

#include "vorn-io/io_error.hpp"

namespace vorn::revision {

// The block size of the conflict-marker scan.
inline constexpr std::size_t kConflictScanBlock = 65536;

// Whether the file still holds a conflict marker line ("<<<<<<< ", "||||||| ", ">>>>>>> " at
// a line start; a CR before the LF is dropped). Read once, block by block, stopping at the
// first marker or the first line that is not UTF-8 (such a file counts as free of markers).
// A file starting with a UTF-16 byte-order mark is read whole and decoded first. A file that
// cannot be opened has no markers; only reads after the open fail.
io::IoResult<bool> file_has_conflict_markers(const std::filesystem::path& path);

}  // namespace vorn::revision
