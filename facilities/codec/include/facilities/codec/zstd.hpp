#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "facilities/codec/codec_error.hpp"

namespace facilities::codec {

// The largest compressed size zstd can produce for `src_size` input bytes in one frame.
std::size_t zstd_compress_bound(std::size_t src_size);

// The accepted compression levels: zstd_min_level() (negative, fastest) up to
// zstd_max_level() (22). Level 0 means zstd's default (3).
int zstd_min_level();
int zstd_max_level();

// Compresses `src` into one zstd frame that records the content size.
// Errors: InvalidArgument for a level outside the accepted range; Internal when zstd fails.
// Thread-safe (each thread reuses a compression context of its own).
std::expected<std::vector<std::uint8_t>, CodecError> zstd_compress(
    std::span<const std::uint8_t> src, int level);

// As zstd_compress, into the caller's buffer; returns the frame's size. A buffer of
// zstd_compress_bound(src.size()) always suffices; a smaller one may give OutputTooSmall.
std::expected<std::size_t, CodecError> zstd_compress_into(std::span<const std::uint8_t> src,
                                                          std::span<std::uint8_t> dst, int level);

// Decompresses one or more concatenated frames whose total content is exactly
// `content_size` bytes. Errors: CorruptInput for malformed or truncated data (with zstd's
// error text), SizeMismatch when the content is shorter or longer than `content_size`.
// Never writes past the `content_size` bytes it allocates. Thread-safe.
std::expected<std::vector<std::uint8_t>, CodecError> zstd_decompress(
    std::span<const std::uint8_t> src, std::size_t content_size);

// Decompresses one or more concatenated frames of unknown content size, accepting at most
// `max_size` bytes of content. Hostile input cannot make this allocate more than `max_size`
// plus a small fixed amount: before anything is allocated, a frame whose declared size its
// blocks cannot hold fails with CorruptInput and declared sizes above `max_size` fail with
// OutputTooSmall; the output is sized from what the block headers can actually hold, and
// frames are decoded without a window buffer of their own. Errors: OutputTooSmall when the
// content exceeds `max_size`; CorruptInput for malformed or truncated data, or a frame whose
// content differs from its declared size. Thread-safe.
std::expected<std::vector<std::uint8_t>, CodecError> zstd_decompress_bounded(
    std::span<const std::uint8_t> src, std::size_t max_size);

// Decompresses into the caller's buffer and returns the content size; OutputTooSmall when
// the content does not fit, CorruptInput for malformed data. Thread-safe.
std::expected<std::size_t, CodecError> zstd_decompress_into(std::span<const std::uint8_t> src,
                                                            std::span<std::uint8_t> dst);

}  // namespace facilities::codec
