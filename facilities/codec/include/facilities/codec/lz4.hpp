#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "facilities/codec/codec_error.hpp"

namespace facilities::codec {

// The largest input an LZ4 block may hold (about 2 GiB).
inline constexpr std::size_t kLz4MaxInputSize = 0x7E000000;

// The largest compressed block LZ4 can produce for `src_size` input bytes; 0 when the
// input exceeds kLz4MaxInputSize.
std::size_t lz4_compress_bound(std::size_t src_size);

// Compresses `src` as one raw LZ4 block (no frame, no size header: the caller stores the
// decompressed size). Errors: InvalidArgument when the input exceeds kLz4MaxInputSize.
// Thread-safe.
std::expected<std::vector<std::uint8_t>, CodecError> lz4_compress(
    std::span<const std::uint8_t> src);

// Decompresses one LZ4 block that must decode to exactly `decompressed_size` bytes.
// Malformed, truncated or hostile input gives CorruptInput and never writes outside the
// `decompressed_size` bytes allocated; a block that decodes to fewer bytes gives
// SizeMismatch. Errors: InvalidArgument when either size exceeds what LZ4 can take.
// Thread-safe.
std::expected<std::vector<std::uint8_t>, CodecError> lz4_decompress(
    std::span<const std::uint8_t> src, std::size_t decompressed_size);

// Decompresses one LZ4 block into the caller's buffer and returns the number of bytes
// written (at most dst.size()). A block whose content does not fit gives CorruptInput: the
// block format cannot tell a too-small buffer from damaged data. Thread-safe.
std::expected<std::size_t, CodecError> lz4_decompress_into(std::span<const std::uint8_t> src,
                                                           std::span<std::uint8_t> dst);

}  // namespace facilities::codec
