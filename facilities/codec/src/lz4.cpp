/*
 * Compresses and decompresses raw LZ4 blocks through the C library, turning its int results into
 * sizes or error values. Sizes are checked before they are narrowed to int. The vector-returning
 * decompressor allocates the expected size, delegates to the buffer version and then compares the
 * byte count.
 */
#include "facilities/codec/lz4.hpp"

#include <lz4.h>

#include <string>

namespace facilities::codec {

namespace {

// Keeps the header's constant equal to the library's without making callers include lz4.h.
static_assert(kLz4MaxInputSize == LZ4_MAX_INPUT_SIZE);

std::unexpected<CodecError> fail(CodecErrorKind kind, std::string message) {
  return std::unexpected(CodecError{kind, std::move(message)});
}

// LZ4 takes int sizes; anything it cannot represent is refused before the call.
constexpr std::size_t kMaxBlockSize = 0x7fffffff;

// An empty span may have a null data pointer; this substitutes a real address, used with a
// capacity of zero.
char* writable(std::span<std::uint8_t> s) {
  static char dummy;
  return s.data() != nullptr ? reinterpret_cast<char*>(s.data()) : &dummy;
}

}  // namespace

std::size_t lz4_compress_bound(std::size_t src_size) {
  if (src_size > kLz4MaxInputSize) return 0;
  return static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(src_size)));
}

std::expected<std::vector<std::uint8_t>, CodecError> lz4_compress(
    std::span<const std::uint8_t> src) {
  if (src.size() > kLz4MaxInputSize) {
    return fail(CodecErrorKind::InvalidArgument, "lz4 compress: input too large");
  }
  // Worst-case size, so incompressible input fits as well: 1000 bytes reserve 1000 + 1000 / 255 +
  // 16 = 1019.
  std::vector<std::uint8_t> out(lz4_compress_bound(src.size()));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(src.data()), writable(out),
                                     static_cast<int>(src.size()), static_cast<int>(out.size()));
  if (n <= 0) return fail(CodecErrorKind::Internal, "lz4 compress failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<std::size_t, CodecError> lz4_decompress_into(std::span<const std::uint8_t> src,
                                                           std::span<std::uint8_t> dst) {
  if (src.size() > kMaxBlockSize) {
    return fail(CodecErrorKind::InvalidArgument, "lz4 decompress: input too large");
  }
  // A larger buffer is accepted, but only its first 0x7fffffff bytes are offered to LZ4.
  const int capacity = static_cast<int>(std::min(dst.size(), kMaxBlockSize));
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src.data()), writable(dst),
                                    static_cast<int>(src.size()), capacity);
  // Zero is a valid result, a block with no content; only negative values are failures.
  if (n < 0) {
    return fail(CodecErrorKind::CorruptInput, "lz4 decompress: malformed block or output overflow");
  }
  return static_cast<std::size_t>(n);
}

std::expected<std::vector<std::uint8_t>, CodecError> lz4_decompress(
    std::span<const std::uint8_t> src, std::size_t decompressed_size) {
  if (decompressed_size > kMaxBlockSize) {
    return fail(CodecErrorKind::InvalidArgument, "lz4 decompress: size too large");
  }
  std::vector<std::uint8_t> out(decompressed_size);
  auto n = lz4_decompress_into(src, out);
  if (!n) return std::unexpected(std::move(n.error()));
  // Catches blocks that are too short; one that is too long already failed above as CorruptInput.
  if (*n != decompressed_size) {
    return fail(CodecErrorKind::SizeMismatch, "lz4 decompress: block holds " + std::to_string(*n) +
                                                  " bytes, expected " +
                                                  std::to_string(decompressed_size));
  }
  return out;
}

}  // namespace facilities::codec
