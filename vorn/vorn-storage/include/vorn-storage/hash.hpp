#pragma once

#include <expected>
#include <span>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-storage/fragment.hpp"

namespace vorn::storage {

using error_set::StorageError;

// The BLAKE3 hash of `bytes` as the hash half of an address.
Hash content_hash(std::span<const std::uint8_t> bytes);

// The hash half of the address of a fragment as stored: the BLAKE3 hash of its content,
// decoding a compressed payload first. Errors: "Invalid payload size for fragment hash" when
// the payload is not size_payload bytes, "Invalid content size for fragment hash after
// decompression" when it decodes to other than size_content bytes, and the decoding errors
// of decompress_fragment.
std::expected<Hash, StorageError> hash_fragment(const Fragment& header,
                                                std::span<const std::uint8_t> payload);

}  // namespace vorn::storage
