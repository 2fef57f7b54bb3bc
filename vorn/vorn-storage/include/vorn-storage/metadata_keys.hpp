#pragma once

#include <span>
#include <string_view>

#include "vorn-storage/fragment.hpp"

namespace vorn::storage {

// Keys of the records that live in the mutable store under names every client can compute:
// BLAKE3 over "hvc" and the parts, concatenated without separators. Pure; never fail.
Hash file_mtime_key(const Context& id, std::span<const std::uint8_t> name);
Hash merge_dirty_tracking_key();
Hash derive_metadata_key(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);

}  // namespace vorn::storage
