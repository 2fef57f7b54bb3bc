// Counts the bytes every allocation asks for while bounded decompression runs: the C
// library's malloc family is replaced in this executable, so libzstd's own allocations are
// seen as well as ours.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>

#include "facilities/codec/zstd.hpp"
#include "hostile_frames.hpp"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
thread_local bool t_counting = false;
thread_local std::size_t t_requested = 0;

void note(std::size_t n) {
  if (t_counting) t_requested += n;
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  note(n);
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
  note(count * n);
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) {
  note(n);
  return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
  note(n);
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  note(n);
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  note(n);
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}

namespace facilities::codec {
namespace {

// Room for the frame list and an error text; far below any window or declared size.
constexpr std::size_t kOverhead = 4096;

std::size_t bytes_requested_by(const std::vector<std::uint8_t>& src, std::size_t max_size) {
  t_requested = 0;
  t_counting = true;
  auto r = zstd_decompress_bounded(src, max_size);
  t_counting = false;
  return t_requested;
}

TEST(ZstdAllocations, BoundedDecompressionNeverAsksForMoreThanItsLimit) {
  // The thread's decompression context is made once; it is not part of any one call.
  ASSERT_TRUE(zstd_decompress_bounded(from_hex(kHelloFrame), 5).has_value());
  ASSERT_GT(bytes_requested_by(from_hex(kHelloFrame), 5), 0u) << "allocations are not seen";

  for (const auto& c : hostile_frames()) {
    const std::size_t bytes = bytes_requested_by(from_hex(c.hex), c.max_size);
    EXPECT_LE(bytes, c.max_size + kOverhead) << c.name;
    // No frame of the table holds more than a few bytes: what it claims is never allocated.
    EXPECT_LE(bytes, kOverhead) << c.name;
  }

  std::vector<std::uint8_t> big(std::size_t{3} << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * i >> 7);
  const auto packed = *zstd_compress(big, 3);
  auto two = packed;
  two.insert(two.end(), packed.begin(), packed.end());
  for (std::size_t max_size : {big.size(), 2 * big.size(), 2 * big.size() - 1, big.size() / 2}) {
    EXPECT_LE(bytes_requested_by(two, max_size), max_size + kOverhead) << max_size;
  }
}

}  // namespace
}  // namespace facilities::codec
