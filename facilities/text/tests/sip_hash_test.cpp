#include "facilities/text/sip_hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "facilities/text/hex.hpp"

namespace facilities::text {
namespace {

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return v;
}

// The peer: CPython hashes bytes with SipHash-1-3, and with PYTHONHASHSEED=0 its keys are 0.
std::uint64_t python_hash(const std::vector<std::uint8_t>& bytes) {
  const std::string cmd = "PYTHONHASHSEED=0 /usr/bin/python3 -c \"print(hash(bytes.fromhex('" +
                          hex_encode(bytes) + "')) & 0xffffffffffffffff)\"";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::array<char, 64> buf{};
  const std::size_t n = std::fread(buf.data(), 1, buf.size() - 1, p);
  ::pclose(p);
  return std::stoull(std::string(buf.data(), n));
}

TEST(SipHash13, MatchesThePeerOnWordAndTailLengths) {
  // (Python answers 0 for the empty input by rule of its own, so lengths start at 1.)
  for (std::size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 63u, 64u, 200u}) {
    const auto bytes = counting(n);
    SipHash13 h;
    h.write(bytes);
    EXPECT_EQ(h.finish(), python_hash(bytes)) << n << " bytes";
  }
}

TEST(SipHash13, TheDigestDoesNotDependOnHowTheBytesAreSplit) {
  const auto bytes = counting(37);
  SipHash13 whole;
  whole.write(bytes);
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    SipHash13 parts;
    parts.write(std::span(bytes).first(cut));
    parts.write(std::span(bytes).subspan(cut));
    EXPECT_EQ(parts.finish(), whole.finish()) << cut;
  }
  // Integers are their little-endian bytes.
  SipHash13 ints, raw;
  ints.write_u32(0x04030201);
  ints.write_u64(0x0c0b0a0908070605ull);
  ints.write_u8(0xff);
  raw.write(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xff});
  EXPECT_EQ(ints.finish(), raw.finish());
  // Keys change the digest.
  SipHash13 keyed(1, 0);
  keyed.write(bytes);
  EXPECT_NE(keyed.finish(), whole.finish());
}

}  // namespace
}  // namespace facilities::text
