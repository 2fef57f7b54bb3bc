#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace facilities::text {

// A streaming SipHash-1-3 (one compression round per 8-byte word, three finalisation rounds)
// with two 64-bit keys. The digest depends only on the bytes written, not on how they were
// split between calls. Not thread-safe; copyable.
class SipHash13 {
 public:
  explicit SipHash13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  // Integers go in as their little-endian bytes.
  void write_u8(std::uint8_t v);
  void write_u32(std::uint32_t v);
  void write_u64(std::uint64_t v);
  // The digest of everything written so far; the hasher may go on being written to.
  std::uint64_t finish() const;

 private:
  void absorb(std::uint64_t word);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // the bytes of an unfinished word, lowest first
  std::size_t tail_len_ = 0;
  std::uint64_t total_ = 0;  // bytes written
};

}  // namespace facilities::text
