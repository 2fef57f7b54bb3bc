/*
 * Computes a keyed 64-bit SipHash with one round per 8-byte word and three at the end. Writes add
 * bytes to a partial word, tail_, and each full word is absorbed into the four state words; for a
 * given key the result depends on the byte sequence alone, not on how it was split across calls.
 * Finishing works on a copy of the state, so more bytes can be written afterwards.
 */
#include "facilities/text/sip_hash.hpp"

#include <bit>

namespace facilities::text {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHash13::absorb(std::uint64_t word) {
  State s{v0_, v1_, v2_, v3_ ^ word};
  s.round();
  s.v0 ^= word;
  v0_ = s.v0, v1_ = s.v1, v2_ = s.v2, v3_ = s.v3;
}

void SipHash13::write(std::span<const std::uint8_t> bytes) {
  total_ += bytes.size();
  for (std::uint8_t b : bytes) {
    // Bytes fill the word from the low end; it is cleared after each absorb because the next bytes
    // are ORed in.
    tail_ |= std::uint64_t{b} << (8 * tail_len_);
    if (++tail_len_ == 8) {
      absorb(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
}

void SipHash13::write(std::string_view bytes) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void SipHash13::write_u8(std::uint8_t v) { write(std::span(&v, 1)); }

void SipHash13::write_u32(std::uint32_t v) {
  // Least significant byte first, whatever the host's byte order.
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 24)};
  write(b);
}

void SipHash13::write_u64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  write(b);
}

std::uint64_t SipHash13::finish() const {
  // At most seven bytes are pending, so the top byte is free for the length modulo 256.
  const std::uint64_t last = tail_ | (total_ << 56);
  State s{v0_, v1_, v2_, v3_ ^ last};
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace facilities::text
