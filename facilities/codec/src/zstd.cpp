/*
 * Wraps zstd compression and decompression, using one context of each kind per thread and mapping
 * library error codes to error values. The vector-returning calls allocate an output and pass it
 * to the buffer versions, then check or trim the size. Decompression of unknown size works
 * differently: it first walks the frame and block headers to learn how much content they can hold,
 * rejects impossible or excessive declarations, and only then allocates and decodes frame by
 * frame.
 */
#include "facilities/codec/zstd.hpp"

// The frame-header and bound functions are exported by libzstd but declared only here.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace facilities::codec {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Creating a context costs far more than compressing a small block, so each thread keeps
// one of each kind.
ZSTD_CCtx* thread_cctx() {
  // Created on the thread's first use and freed when the thread ends. A failed creation leaves
  // null for the rest of that thread, so callers check the result.
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  return cctx.get();
}

ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  return dctx.get();
}

std::unexpected<CodecError> fail(CodecErrorKind kind, std::string message) {
  return std::unexpected(CodecError{kind, std::move(message)});
}

std::unexpected<CodecError> zstd_fail(CodecErrorKind kind, const char* what, std::size_t code) {
  return fail(kind, std::string(what) + ": " + ZSTD_getErrorName(code));
}

bool dst_too_small(std::size_t code) {
  return ZSTD_getErrorCode(code) == ZSTD_error_dstSize_tooSmall;
}

// Some zstd entry points reject a null pointer even with zero capacity.
std::uint8_t* nonnull(std::span<std::uint8_t> s) {
  static std::uint8_t dummy;
  return s.data() != nullptr ? s.data() : &dummy;
}

}  // namespace

std::size_t zstd_compress_bound(std::size_t src_size) { return ZSTD_compressBound(src_size); }

int zstd_min_level() { return ZSTD_minCLevel(); }

int zstd_max_level() { return ZSTD_maxCLevel(); }

std::expected<std::size_t, CodecError> zstd_compress_into(std::span<const std::uint8_t> src,
                                                          std::span<std::uint8_t> dst, int level) {
  // zstd clamps levels that are too high or too low; checking here makes them an error instead.
  if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
    return fail(CodecErrorKind::InvalidArgument,
                "zstd compress: level " + std::to_string(level) + " out of range");
  }
  ZSTD_CCtx* cctx = thread_cctx();
  if (cctx == nullptr) return fail(CodecErrorKind::Internal, "zstd compress: no context");
  const std::size_t r =
      ZSTD_compressCCtx(cctx, nonnull(dst), dst.size(), src.data(), src.size(), level);
  // The returned size_t is either a byte count or an encoded error, so it must be tested before
  // use as a size.
  if (ZSTD_isError(r)) {
    return zstd_fail(dst_too_small(r) ? CodecErrorKind::OutputTooSmall : CodecErrorKind::Internal,
                     "zstd compress", r);
  }
  return r;
}

std::expected<std::vector<std::uint8_t>, CodecError> zstd_compress(
    std::span<const std::uint8_t> src, int level) {
  // With the worst-case size reserved, a too-small output is not an expected outcome here.
  std::vector<std::uint8_t> out(ZSTD_compressBound(src.size()));
  auto n = zstd_compress_into(src, out, level);
  if (!n) return std::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

std::expected<std::size_t, CodecError> zstd_decompress_into(std::span<const std::uint8_t> src,
                                                            std::span<std::uint8_t> dst) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return fail(CodecErrorKind::Internal, "zstd decompress: no context");
  // Decodes all concatenated frames in src and returns their combined content size.
  const std::size_t r = ZSTD_decompressDCtx(dctx, nonnull(dst), dst.size(), src.data(), src.size());
  if (ZSTD_isError(r)) {
    return zstd_fail(
        dst_too_small(r) ? CodecErrorKind::OutputTooSmall : CodecErrorKind::CorruptInput,
        "zstd decompress", r);
  }
  return r;
}

std::expected<std::vector<std::uint8_t>, CodecError> zstd_decompress(
    std::span<const std::uint8_t> src, std::size_t content_size) {
  // A first frame that alone claims more than expected fails before the allocation; the
  // exact total is checked after decoding, since further frames may follow.
  const unsigned long long declared = ZSTD_getFrameContentSize(src.data(), src.size());
  // Empty input also ends here, since it has no complete header.
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    return fail(CodecErrorKind::CorruptInput, "zstd decompress: not a valid zstd frame");
  }
  // With 50 bytes expected, a first frame declaring 100 is refused at once; a frame of unknown
  // size has to be decoded to find out.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > content_size) {
    return fail(CodecErrorKind::SizeMismatch, "zstd decompress: frame holds " +
                                                  std::to_string(declared) + " bytes, expected " +
                                                  std::to_string(content_size));
  }
  std::vector<std::uint8_t> out(content_size);
  auto n = zstd_decompress_into(src, out);
  if (!n) {
    // The buffer is exactly content_size long, so running out of room means the content is longer
    // than expected.
    if (n.error().kind == CodecErrorKind::OutputTooSmall) {
      n.error().kind = CodecErrorKind::SizeMismatch;
    }
    return std::unexpected(std::move(n.error()));
  }
  if (*n != content_size) {
    return fail(CodecErrorKind::SizeMismatch, "zstd decompress: content is " + std::to_string(*n) +
                                                  " bytes, expected " +
                                                  std::to_string(content_size));
  }
  return out;
}

namespace {

// One frame of a concatenation, as its header and block headers describe it.
struct FrameExtent {
  std::size_t offset;
  std::size_t size;                            // compressed bytes of the frame
  std::optional<unsigned long long> declared;  // content size from the header
  unsigned long long bound;                    // most content its blocks can hold
};

constexpr std::size_t kBlockHeaderSize = 3;
constexpr unsigned kBlockRaw = 0;
constexpr unsigned kBlockRle = 1;
constexpr unsigned kBlockCompressed = 2;

// The comparison subtracts rather than adds, so it cannot overflow itself. Pinning at the maximum
// keeps huge declared sizes from wrapping round to a small total that would pass the limit.
unsigned long long saturating_add(unsigned long long a, unsigned long long b) {
  return a > std::numeric_limits<unsigned long long>::max() - b
             ? std::numeric_limits<unsigned long long>::max()
             : a + b;
}

// Raw and RLE blocks say exactly how much they hold; a compressed block holds at most the
// frame's block size. Bounds a frame's content from its block headers alone, without
// decoding. REQUIRES: the frame's extent was validated (ZSTD_findFrameCompressedSize).
unsigned long long content_bound(const std::uint8_t* frame, std::size_t size,
                                 const ZSTD_frameHeader& header) {
  // A skippable frame carries user data that decodes to nothing.
  if (header.frameType == ZSTD_skippableFrame) return 0;
  unsigned long long bound = 0;
  std::size_t pos = header.headerSize;
  while (pos + kBlockHeaderSize <= size) {
    // The header is 24 bits, little-endian: bit 0 marks the last block, bits 1-2 the type, the
    // rest the size. Bytes 25 00 00 (hex) give word 37, so last = 1, type = 2 (compressed) and
    // block_size = 4.
    const std::uint32_t word = frame[pos] | (frame[pos + 1] << 8) | (frame[pos + 2] << 16);
    const bool last = (word & 1) != 0;
    const unsigned type = (word >> 1) & 3;
    const std::size_t block_size = word >> 3;
    pos += kBlockHeaderSize;
    if (type == kBlockRaw) {
      bound = saturating_add(bound, block_size);
      pos += block_size;
    } else if (type == kBlockRle) {
      // For RLE the size counts the repeated output bytes, while the input stores the single byte
      // to repeat.
      bound = saturating_add(bound, block_size);
      pos += 1;
    } else if (type == kBlockCompressed) {
      // Here block_size is the stored length, which says little about the content: a 4-byte block
      // in a frame with a 131072-byte block limit adds 131072.
      bound = saturating_add(bound, header.blockSizeMax);
      pos += block_size;
    }
    if (last) break;
  }
  return bound;
}

std::expected<std::vector<FrameExtent>, CodecError> frame_extents(
    std::span<const std::uint8_t> src) {
  std::vector<FrameExtent> frames;
  // Without this check the loop would not run and empty input would pass as zero frames.
  if (src.empty()) return fail(CodecErrorKind::CorruptInput, "zstd decompress: empty input");
  std::size_t pos = 0;
  while (pos < src.size()) {
    const std::uint8_t* frame = src.data() + pos;
    const std::size_t left = src.size() - pos;
    // Finds where the frame ends without decoding it, and fails when the frame is cut short. Its
    // result limits the header and block reads that follow.
    const std::size_t size = ZSTD_findFrameCompressedSize(frame, left);
    if (ZSTD_isError(size)) return zstd_fail(CodecErrorKind::CorruptInput, "zstd decompress", size);
    ZSTD_frameHeader header{};
    const std::size_t h = ZSTD_getFrameHeader(&header, frame, size);
    // A positive result means the header needs more bytes than the frame has.
    if (ZSTD_isError(h) || h != 0) {
      return fail(CodecErrorKind::CorruptInput, "zstd decompress: unreadable frame header");
    }
    FrameExtent extent{pos, size, std::nullopt, content_bound(frame, size, header)};
    // For a skippable frame this field holds the length of the skipped data, which must not count
    // as declared content.
    if (header.frameType != ZSTD_skippableFrame &&
        header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
      extent.declared = header.frameContentSize;
    }
    frames.push_back(extent);
    pos += size;
  }
  return frames;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CodecError> zstd_decompress_bounded(
    std::span<const std::uint8_t> src, std::size_t max_size) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return fail(CodecErrorKind::Internal, "zstd decompress: no context");
  auto frames = frame_extents(src);
  if (!frames) return std::unexpected(std::move(frames.error()));

  // Every check that needs no output runs before anything is allocated: a declaration the
  // blocks cannot hold, declarations beyond the limit.
  const auto too_much = [&] {
    return fail(CodecErrorKind::OutputTooSmall,
                "zstd decompress: content exceeds " + std::to_string(max_size) + " bytes");
  };
  unsigned long long declared_total = 0;
  unsigned long long bound_total = 0;
  for (const auto& f : *frames) {
    // For example, a frame declaring 1000000 bytes whose only block is a raw one of 10.
    if (f.declared && *f.declared > f.bound) {
      return fail(CodecErrorKind::CorruptInput,
                  "zstd decompress: frame declares " + std::to_string(*f.declared) +
                      " bytes but its blocks hold at most " + std::to_string(f.bound));
    }
    if (f.declared) declared_total = saturating_add(declared_total, *f.declared);
    // A declaration has just been shown not to exceed the bound, so it is the tighter estimate.
    bound_total = saturating_add(bound_total, f.declared ? *f.declared : f.bound);
  }
  // Only declarations can refuse input at this point. The block bound is loose: a compressed block
  // counted as 131072 bytes may decode to five.
  if (declared_total > max_size) return too_much();

  // One byte beyond the limit tells "exactly max_size" apart from "more than max_size".
  const unsigned long long cap = saturating_add(max_size, 1);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min(bound_total, cap)));
  std::size_t produced = 0;
  for (const auto& f : *frames) {
    const unsigned long long frame_bound = f.declared ? *f.declared : f.bound;
    const std::size_t room = out.size() - produced;
    // Records whether the shared buffer, rather than the frame's own bound, sets the capacity; the
    // error handling below depends on it.
    const bool limited = frame_bound > room;
    const std::size_t capacity = limited ? room : static_cast<std::size_t>(frame_bound);
    const std::size_t r = ZSTD_decompressDCtx(dctx, nonnull(std::span(out).subspan(produced)),
                                              capacity, src.data() + f.offset, f.size);
    if (ZSTD_isError(r)) {
      // Running out of room is the limit's doing only when `limited` is set; otherwise the frame
      // overran its own bound and is corrupt. With max_size = 100, 60 bytes from an undeclared
      // frame leave 41, so a following frame declaring 50 ends here.
      if (limited && dst_too_small(r)) return too_much();
      return zstd_fail(CodecErrorKind::CorruptInput, "zstd decompress", r);
    }
    if (f.declared && r != *f.declared) {
      return fail(CodecErrorKind::CorruptInput, "zstd decompress: frame declares " +
                                                    std::to_string(*f.declared) +
                                                    " bytes but holds " + std::to_string(r));
    }
    produced += r;
    if (produced > max_size) return too_much();
  }
  // The buffer was sized from upper bounds, so it is cut to the bytes actually decoded.
  out.resize(produced);
  return out;
}

}  // namespace facilities::codec
