/*
 * Compresses fragment payloads with LZ4 or zstd and restores them, recording the algorithm as a
 * bit in the header flags. Each zstd call borrows a context from one of two process-wide pools and
 * gives it back before its result is looked at. Compression keeps a result only when it saves
 * enough, and otherwise answers NoGain; for zstd a cheap sampling test can give that answer early.
 * The level and the task limit are fixed at their first use, so settings must be in place before
 * then.
 */
#include "vorn-storage/compress.hpp"

#define ZSTD_STATIC_LINKING_ONLY
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "vorn-base/log.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;
namespace ek = error_set::kinds;

namespace {

constexpr std::string_view kTarget = "vorn_storage::compress";
constexpr std::size_t kPoolCapacity = 32;

// One zstd context placed in a workspace of its own (no allocation inside the codec).
struct ZstdContext {
  void* workspace = nullptr;
  void* ctx = nullptr;  // ZSTD_CCtx* or ZSTD_DCtx*, inside the workspace
  // Whether the context holds one of the pool's places and returns to the free list; the others
  // are freed on release.
  bool pooled = false;
};

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
std::size_t round_to_words(std::size_t n) { return (n + 7) / 8 * 8; }

// zstd chooses its parameters by level and source size, so the largest estimate of three source
// sizes is used. Computed once, from the level fixed at first use.
std::size_t compression_workspace_size() {
  static const std::size_t size = [] {
    std::size_t largest = 0;
    for (unsigned long long src : {16384ULL, 131072ULL, 262144ULL}) {
      largest = std::max(largest, ZSTD_estimateCCtxSize_usingCParams(
                                      ZSTD_getCParams(compression_level(), src, 0)));
    }
    return largest;
  }();
  return size;
}

std::size_t decompression_workspace_size() {
  static const std::size_t size = ZSTD_estimateDCtxSize();
  return size;
}

// Starts empty and creates contexts on demand. The first 32 created are kept for reuse; contexts
// beyond them serve one call each, so a burst of threads is never made to wait for a free context.
class ContextPool {
 public:
  explicit ContextPool(bool compress) : compress_(compress) {}

  // Returns nullopt when the workspace cannot be allocated or set up. The context has no
  // destructor of its own, so whoever acquires one must pass it to release on every path.
  std::optional<ZstdContext> acquire() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        ZstdContext c = free_.back();
        free_.pop_back();
        return c;
      }
    }
    // Runs without the lock, so creating a context does not hold up threads that take or return
    // one.
    const std::size_t bytes =
        round_to_words(compress_ ? compression_workspace_size() : decompression_workspace_size());
    // zstd requires a static workspace to be aligned to 8 bytes. The matching delete calls must
    // name the same alignment.
    void* ws = ::operator new (bytes, std::align_val_t{8}, std::nothrow);
    if (ws == nullptr) return std::nullopt;
    void* ctx = compress_ ? static_cast<void*>(ZSTD_initStaticCCtx(ws, bytes))
                          : static_cast<void*>(ZSTD_initStaticDCtx(ws, bytes));
    if (ctx == nullptr) {
      ::operator delete (ws, std::align_val_t{8});
      return std::nullopt;
    }
    ZstdContext c{ws, ctx, false};
    // Claims one of the places without the lock. A failed exchange reloads `seen`, so the loop
    // ends either with a claimed place or once 32 are taken. The count never goes down: of 40
    // contexts created at the same time, 32 are kept and 8 are freed on release.
    std::size_t seen = ever_pooled_.load();
    while (seen < kPoolCapacity) {
      if (ever_pooled_.compare_exchange_weak(seen, seen + 1)) {
        c.pooled = true;
        break;
      }
    }
    return c;
  }

  void release(ZstdContext c) {
    if (c.pooled) {
      std::lock_guard lock(mu_);
      if (free_.size() < kPoolCapacity) {
        free_.push_back(c);
        return;
      }
    }
    ::operator delete (c.workspace, std::align_val_t{8});
  }

  std::size_t pooled() const {
    std::lock_guard lock(mu_);
    return free_.size();
  }

 private:
  bool compress_;
  mutable std::mutex mu_;
  std::vector<ZstdContext> free_;
  std::atomic<std::size_t> ever_pooled_{0};
};

// Allocated and never destroyed, so a thread still compressing during process exit does not meet a
// destroyed pool.
ContextPool& cctx_pool() {
  static ContextPool* pool = new ContextPool(true);
  return *pool;
}
ContextPool& dctx_pool() {
  static ContextPool* pool = new ContextPool(false);
  return *pool;
}

// The cause goes only to the log, and only for the first failure in the process; the returned
// error has a fixed text. The one log entry is used up even when logging is off at that moment.
StorageError zstd_failure(std::string_view cause) {
  static std::once_flag logged;
  std::call_once(logged, [&] {
    if (base::max_log_level() != base::kLogOff) {
      base::vorn_log(base::kLogError, kTarget,
                     std::string("zstd compression failed: ") + std::string(cause));
    }
  });
  return StorageError::from_message("zstd compression failed");
}

// 0 means no limit. Read only once, when compress_task_limit is first called.
std::atomic<std::uint64_t> g_compress_limit_setting{0};

// Bytes that are already compressed (most art files: PNG, JPEG, packed textures and sounds) gain
// nothing at any level, and the fragment level spends about ten times as long as level 1 to find
// that out. A fragment whose sampled bytes are near eight bits of entropy each is first tried at
// level 1; when that gains under 1 %, the outcome is the one the fragment level would give
// (NoGain under the 95 % rule). Anything the fast try can shrink, repeats included, still goes
// through the fragment level.
constexpr int kScreenLevel = 1;
constexpr int kScreenFromLevel = 4;  // below this the fragment level is about as fast
// Equals kSampleWindows * kSampleWindow (8 * 2048), the smallest size at which the sample windows
// neither overlap nor run past the end.
constexpr std::size_t kScreenFromSize = 16384;
constexpr std::size_t kSampleWindows = 8;
constexpr std::size_t kSampleWindow = 2048;
constexpr double kRandomLikeBits = 7.9;

// Estimates the entropy per byte from eight windows spread evenly over the data. With n = 65536
// the stride is 8192 and windows start at 0, 8192 and so on up to 57344. Evenly spread byte values
// give 8 bits, a single repeated value gives 0. Needs n of at least 16384.
bool samples_look_random(const std::uint8_t* data, std::size_t n) {
  std::array<std::uint32_t, 256> counts{};
  const std::size_t stride = n / kSampleWindows;
  for (std::size_t w = 0; w < kSampleWindows; ++w) {
    const std::uint8_t* p = data + w * stride;
    for (std::size_t i = 0; i < kSampleWindow; ++i) ++counts[p[i]];
  }
  constexpr double total = kSampleWindows * kSampleWindow;
  double bits = 0;
  for (std::uint32_t c : counts) {
    // A value that does not occur adds nothing, and log2(0) would turn the sum into NaN.
    if (c == 0) continue;
    const double p = c / total;
    bits -= p * std::log2(p);
  }
  return bits >= kRandomLikeBits;
}

// True when the fragment is taken to gain nothing: its bytes look random and level 1 gains
// under 1 %. `out` (ZSTD_compressBound(n) bytes) is scratch here.
bool gains_nothing_fast(ZSTD_CCtx* ctx, std::uint8_t* out, std::size_t cap,
                        const std::uint8_t* data, std::size_t n) {
  if (compression_level() < kScreenFromLevel || n < kScreenFromSize) return false;
  if (!samples_look_random(data, n)) return false;
  // Counts as no gain when at least 99 % of the size is left: for n = 100000, a result of 99000
  // bytes or more.
  const std::size_t r = ZSTD_compressCCtx(ctx, out, cap, data, n, kScreenLevel);
  // An error here only means the fast try tells nothing; the fragment level decides.
  return !ZSTD_isError(r) && r >= n - n / 100;
}

}  // namespace

// Accepts a whole decimal number from 1 to 22 with an optional sign; anything else gives 6. So
// "+9" gives 9, while null, "", "-3", "23" and "9a" all give 6.
int compression_level_from_text(const char* text) {
  if (text == nullptr) return 6;
  std::string_view s(text);
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 6;
  std::int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 6;
    value = value * 10 + (s[i] - '0');
    // Stops long digit strings before the multiplication can overflow 64 bits.
    if (value > (std::int64_t{1} << 31)) return 6;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return 6;
  return value >= 1 && value <= 22 ? static_cast<int>(value) : 6;
}

// Read from the environment once. It must stay constant, because the pooled workspaces are sized
// for this level.
int compression_level() {
  static const int level = compression_level_from_text(std::getenv("VORN_COMPRESSION_LEVEL"));
  return level;
}

std::size_t pooled_compression_contexts() { return cctx_pool().pooled(); }
std::size_t pooled_decompression_contexts() { return dctx_pool().pooled(); }

// Takes only a raw fragment and returns an error, NoGain, or a new fragment with its own payload;
// the input is left as it was.
CompressOutcome compress_fragment(const Fragment& header, const IoBytes& payload,
                                  CompressionMode mode) {
  if (header.size_content > kFragmentSizeThreshold) {
    return StorageError::from_message("fragment has invalid sizes");
  }
  // Raw means that the low byte of the flags is clear and both sizes agree. Compressing a payload
  // twice would lose the size needed to undo the first pass.
  if ((header.flags & 0xFF) != 0 || header.size_payload != header.size_content) {
    return StorageError::from_message("fragment incompatible with compression");
  }
  if (payload.size() < header.size_payload) {
    return StorageError::from_message("fragment has invalid sizes");
  }
  const std::size_t n = header.size_payload;
  std::shared_ptr<std::uint8_t[]> out;
  std::size_t out_len = 0;
  std::uint32_t bit = 0;
  switch (mode) {
    case CompressionMode::Disabled:
      return StorageError::from_message("fragment compression disabled");
    case CompressionMode::Tessel:
      return StorageError::from_message(
          "Tessel compression requested but this client was built without Tessel support");
    case CompressionMode::Lz4: {
      const int cap = LZ4_compressBound(static_cast<int>(n));
      out = std::make_shared_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(cap) + 1);
      const int r =
          LZ4_compress_default(reinterpret_cast<const char*>(payload.data()),
                               reinterpret_cast<char*>(out.get()), static_cast<int>(n), cap);
      // An LZ4 failure is answered as NoGain, whereas a zstd failure below is an error.
      if (r <= 0) return NoGain{};
      out_len = static_cast<std::size_t>(r);
      bit = kFlagLz4;
      break;
    }
    case CompressionMode::Zstd: {
      const std::size_t cap = ZSTD_compressBound(n);
      out = std::make_shared_for_overwrite<std::uint8_t[]>(cap);
      auto ctx = cctx_pool().acquire();
      if (!ctx) return zstd_failure("no context");
      if (gains_nothing_fast(static_cast<ZSTD_CCtx*>(ctx->ctx), out.get(), cap, payload.data(),
                             n)) {
        cctx_pool().release(*ctx);
        return NoGain{};
      }
      const std::size_t r = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(ctx->ctx), out.get(), cap,
                                              payload.data(), n, compression_level());
      cctx_pool().release(*ctx);
      if (ZSTD_isError(r)) return zstd_failure(ZSTD_getErrorName(r));
      out_len = r;
      bit = kFlagZstd;
      break;
    }
  }
  // For n = 1000 the limit is 950: a result of 949 bytes is kept, one of 950 is not. An empty
  // payload has limit 0 and so always ends as NoGain.
  const std::size_t limit = n * 95 / 100;
  if (out_len >= limit) return NoGain{};
  LoadedFragment f;
  // size_content stays the raw size, which decompress_fragment needs to allocate its output and
  // check the result.
  f.header = Fragment{header.flags | bit, static_cast<std::uint32_t>(out_len), header.size_content};
  f.payload = IoBytes::adopt(std::move(out), out_len);
  return f;
}

// Expects a fragment with a compression bit set; a raw one ends in the NotSupported branch. When
// several bits are set, the first one tested decides. Payload bytes beyond size_payload are
// ignored.
std::expected<LoadedFragment, StorageError> decompress_fragment(
    const Fragment& header, std::span<const std::uint8_t> payload) {
  // Checked before the allocation, so a corrupt header cannot ask for more than the threshold.
  if (header.size_content > kFragmentSizeThreshold || payload.size() < header.size_payload) {
    return std::unexpected(StorageError::from_message("fragment has invalid sizes"));
  }
  const std::size_t content = header.size_content;
  IoBytes out = IoBytes::uninitialized(content);
  const std::uint8_t* src = payload.data();
  const std::size_t src_len = header.size_payload;
  if (header.flags & kFlagLz4) {
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(src),
                                      reinterpret_cast<char*>(out.writable_data()),
                                      static_cast<int>(src_len), static_cast<int>(content));
    // Output shorter than size_content is refused too, since the rest of the buffer would be
    // uninitialised.
    if (r < 0 || static_cast<std::size_t>(r) != content) {
      if (base::log_level_enabled(base::kLogInfo)) {
        base::vorn_log(base::kLogInfo, kTarget, "LZ4 decompress failed: " + std::to_string(r));
      }
      return std::unexpected(StorageError::from_message("invalid compressed data"));
    }
  } else if (header.flags & kFlagTessel) {
    return std::unexpected(StorageError::make(ek::NotSupported{
        "encountered an Tessel compressed fragment but this client was built without Tessel "
        "support"}));
  } else if (header.flags & kFlagZstd) {
    auto ctx = dctx_pool().acquire();
    if (!ctx) return std::unexpected(StorageError::from_message("failed to allocate zstd context"));
    const std::size_t r = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(ctx->ctx),
                                              out.writable_data(), content, src, src_len);
    dctx_pool().release(*ctx);
    if (ZSTD_isError(r) || r != content) {
      if (base::log_level_enabled(base::kLogInfo)) {
        base::vorn_log(base::kLogInfo, kTarget, "Zstd decompress failed: " + std::to_string(r));
      }
      return std::unexpected(StorageError::from_message("invalid compressed data"));
    }
  } else {
    return std::unexpected(StorageError::make(ek::NotSupported{
        "encountered a fragment with an unknown compression algorithm; update the client"}));
  }
  LoadedFragment f;
  // The header now describes raw bytes: both sizes are the content size, and only the flags in
  // kDecodeKeepMask remain.
  f.header = Fragment{header.flags & kDecodeKeepMask, static_cast<std::uint32_t>(content),
                      header.size_content};
  f.payload = std::move(out);
  return f;
}

// Has an effect only before the first call of compress_task_limit.
void set_compress_task_limit_setting(std::uint64_t limit) { g_compress_limit_setting = limit; }

const std::optional<rt::Semaphore>& compress_task_limit() {
  static const std::optional<rt::Semaphore> limit = []() -> std::optional<rt::Semaphore> {
    const std::uint64_t n = g_compress_limit_setting.load();
    if (n == 0) return std::nullopt;
    if (base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, "vorn_storage::concurrency",
                     "Compress task limit set to " + std::to_string(n));
    }
    return rt::Semaphore(n);
  }();
  return limit;
}

}  // namespace vorn::storage
