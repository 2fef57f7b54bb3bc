#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "vorn-io/io_error.hpp"

namespace vorn::storage {

// The 16-byte header every bucket file starts with: version, 0, record count, 0.
inline constexpr std::uint32_t kBucketHeaderSize = 16;

// Writes a bucket file image (header, the sorted index, the records' bytes) to
// "<path>.tmp", flushed, and renames it over `path`; with `durable` the folder is flushed
// as well. On failure the temporary file is removed (a failed removal is logged) and
// `path` keeps its old content.
io::IoResult<void> write_bucket_image(const std::filesystem::path& path, std::uint32_t version,
                                      std::uint32_t count, std::span<const std::uint32_t> index,
                                      std::span<const std::uint8_t> records, bool durable);

}  // namespace vorn::storage
