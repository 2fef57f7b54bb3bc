#include "facilities/codec/zstd.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <limits>
#include <memory>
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
  if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
    return fail(CodecErrorKind::InvalidArgument,
                "zstd compress: level " + std::to_string(level) + " out of range");
  }
  ZSTD_CCtx* cctx = thread_cctx();
  if (cctx == nullptr) return fail(CodecErrorKind::Internal, "zstd compress: no context");
  const std::size_t r =
      ZSTD_compressCCtx(cctx, nonnull(dst), dst.size(), src.data(), src.size(), level);
  if (ZSTD_isError(r)) {
    return zstd_fail(dst_too_small(r) ? CodecErrorKind::OutputTooSmall : CodecErrorKind::Internal,
                     "zstd compress", r);
  }
  return r;
}

std::expected<std::vector<std::uint8_t>, CodecError> zstd_compress(
    std::span<const std::uint8_t> src, int level) {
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
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    return fail(CodecErrorKind::CorruptInput, "zstd decompress: not a valid zstd frame");
  }
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > content_size) {
    return fail(CodecErrorKind::SizeMismatch, "zstd decompress: frame holds " +
                                                  std::to_string(declared) + " bytes, expected " +
                                                  std::to_string(content_size));
  }
  std::vector<std::uint8_t> out(content_size);
  auto n = zstd_decompress_into(src, out);
  if (!n) {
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

std::expected<std::vector<std::uint8_t>, CodecError> zstd_decompress_bounded(
    std::span<const std::uint8_t> src, std::size_t max_size) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return fail(CodecErrorKind::Internal, "zstd decompress: no context");
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);

  // One byte beyond the limit tells "exactly max_size" apart from "more than max_size".
  const std::size_t cap =
      max_size == std::numeric_limits<std::size_t>::max() ? max_size : max_size + 1;
  const unsigned long long declared = ZSTD_getFrameContentSize(src.data(), src.size());
  std::size_t initial = std::max<std::size_t>(src.size() * 4, 64 * 1024);
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    initial = declared < cap ? static_cast<std::size_t>(declared) + 1 : cap;
  }
  std::vector<std::uint8_t> out(std::min(initial, cap));

  ZSTD_inBuffer in{src.data(), src.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min(cap, std::max(out.size() * 2, std::size_t{64 * 1024})));
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    const std::size_t r = ZSTD_decompressStream(dctx, &ob, &in);
    produced = ob.pos;
    if (ZSTD_isError(r)) {
      ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
      return zstd_fail(CodecErrorKind::CorruptInput, "zstd decompress", r);
    }
    if (produced > max_size) break;
    if (in.pos == in.size && ob.pos < ob.size) {
      if (r == 0) {
        out.resize(produced);
        return out;
      }
      ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
      return fail(CodecErrorKind::CorruptInput, "zstd decompress: truncated input");
    }
  }
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  return fail(CodecErrorKind::OutputTooSmall,
              "zstd decompress: content exceeds " + std::to_string(max_size) + " bytes");
}

}  // namespace facilities::codec
