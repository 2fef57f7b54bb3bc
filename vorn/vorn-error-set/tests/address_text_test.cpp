/*
 * Checks the text and byte forms of hashes, contexts and addresses, and the shared buffers made
 * from them. Text cases parse a string, compare the bytes or the error, and where parsing succeeds
 * write the value back to compare the digits. Byte cases feed in fields longer and shorter than
 * needed, to fix both the minimum length and which bytes are taken. Buffer cases look at layout,
 * reference counting between threads and independence from the source value.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/shared_bytes.hpp"

namespace vorn::error_set {
namespace {

using Reason = HexParseError::Reason;

// The sixteen pairs 00, 11 up to ff appear twice, so byte 10 is 0xaa and position 10 is the first
// digit of the pair 55.
const std::string kHash64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kCtx32 = "0123456789abcdef0123456789abcdef";

TEST(AddressTextTest, WritesLowerCaseAndParsesEitherCase) {
  // The first half is the same value in capitals, so writing it back must give the lower-case
  // constant.
  auto hash = parse_hash_hex("00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff");
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->bytes[10], 0xaa);
  EXPECT_EQ(hash_to_text(*hash), kHash64);
  auto address = parse_address(kHash64 + "-" + kCtx32);
  ASSERT_TRUE(address);
  EXPECT_EQ(address_to_text(*address), kHash64 + "-" + kCtx32);
  EXPECT_EQ(context_to_text(address->context), kCtx32);
  // A default address is all zero bytes: 32 of hash give 64 digits and 16 of context give 32.
  EXPECT_EQ(address_to_text(Address{}), std::string(64, '0') + "-" + std::string(32, '0'));
}

TEST(AddressTextTest, ParseFailures) {
  struct Case {
    std::string text;
    Reason reason;
    std::size_t position;
    std::string message;
  };
  std::string eleventh_g = kHash64;
  // Positions count from zero, so the eleventh character is reported as position 10.
  eleventh_g[10] = 'g';
  std::string bad_ctx = kCtx32;
  bad_ctx[3] = 'z';
  // A position is relative to the part that failed: the z sits at 3 within the context, though it
  // is character 68 of the whole text (64 digits, one dash, then 3). Length failures report 0. A
  // trailing dash asks for a context and fails on its empty text, unlike a bare hash. With "-xx"
  // both parts are bad, and the hash error wins.
  const Case cases[] = {
      {kHash64.substr(1), Reason::InvalidLength, 0, "Invalid string length"},
      {kHash64 + "0", Reason::InvalidLength, 0, "Invalid string length"},
      {eleventh_g, Reason::InvalidCharacter, 10, "Invalid character 'g' at position 10"},
      {kHash64 + "-", Reason::InvalidLength, 0, "Invalid string length"},
      {kHash64 + "-" + kCtx32 + "-" + kCtx32, Reason::InvalidLength, 0, "Invalid string length"},
      {kHash64 + "-" + bad_ctx, Reason::InvalidCharacter, 3, "Invalid character 'z' at position 3"},
      {eleventh_g + "-xx", Reason::InvalidCharacter, 10, "Invalid character 'g' at position 10"},
      {"", Reason::InvalidLength, 0, "Invalid string length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_address(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, c.reason);
    EXPECT_EQ(r.error().position, c.position);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // The 31 zeros and the quote make 32 characters, so the length is right and the quote itself is
  // refused; the message shows it escaped.
  auto quote = parse_context_hex(std::string(31, '0') + "'");
  ASSERT_FALSE(quote);
  EXPECT_EQ(quote.error().to_string(), "Invalid character '\\'' at position 31");
}

TEST(AddressTextTest, BareHashIsAnAddressWithTheZeroContext) {
  auto address = parse_address(kHash64);
  ASSERT_TRUE(address);
  EXPECT_EQ(address->context, Context{});
  EXPECT_EQ(hash_to_text(address->hash), kHash64);
}

TEST(AddressTextTest, HashFromBytesRefusesAShortField) {
  std::vector<std::uint8_t> field(40);
  // Byte i holds i + 1, so finding 32 at index 31 shows that the first 32 of the 40 bytes were
  // taken.
  for (std::size_t i = 0; i < field.size(); ++i) field[i] = static_cast<std::uint8_t>(i + 1);
  auto hash = hash_from_bytes(field);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->bytes[0], 1);
  EXPECT_EQ(hash->bytes[31], 32);

  auto short_field = hash_from_bytes(std::span(field).first(31));
  ASSERT_FALSE(short_field);
  EXPECT_EQ(short_field.error().length, 31u);
  EXPECT_EQ(short_field.error().to_string(), "hash field holds 31 bytes, expected at least 32");
}

TEST(AddressTextTest, OptionalFieldsGiveZeroWhenShort) {
  std::vector<std::uint8_t> field(40);
  for (std::size_t i = 0; i < field.size(); ++i) field[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(hash_from_bytes_opt(field).bytes[31], 32);
  // The result has no error to inspect: a field one byte short gives the same value as a field of
  // 32 zero bytes.
  EXPECT_EQ(hash_from_bytes_opt(std::span(field).first(31)), Hash{});
  EXPECT_EQ(hash_from_bytes_opt({}), Hash{});
  EXPECT_EQ(context_from_bytes_opt(std::span(field).first(16)).bytes[15], 16);
  EXPECT_EQ(context_from_bytes_opt(std::span(field).first(15)), Context{});
}

TEST(AddressTextTest, SharedBytesShareOneBlockAcrossThreads) {
  Address address;
  address.hash.bytes[0] = 9;
  address.context.bytes[15] = 7;
  SharedBytes bytes = bytes_from_address(address);
  // The hash takes bytes 0 to 31 and the context follows, so context byte 15 lands at 32 + 15 =
  // 47.
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(bytes.bytes()[0], 9);
  EXPECT_EQ(bytes.bytes()[47], 7);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // The closure owns a copy for the life of its thread, and the loop takes and drops a further
      // reference 1000 times, so four threads change the count at once.
      threads.emplace_back([copy = bytes] {
        for (int j = 0; j < 1000; ++j) {
          SharedBytes inner = copy;
          (void)inner.size();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // The threads are joined and their closures gone by now, so a count other than 1 would mean an
  // update was lost.
  EXPECT_EQ(bytes.use_count(), 1u);
  auto vec = bytes.to_vector();
  EXPECT_NE(vec.data(), bytes.bytes().data());
  EXPECT_EQ(bytes_from_context(address.context).size(), 16u);
}

TEST(AddressTextTest, HashAndContextBuffersCopyTheirBytesInOrder) {
  Address address;
  for (std::size_t i = 0; i < 32; ++i) address.hash.bytes[i] = static_cast<std::uint8_t>(i + 1);
  // These values, 0xF0 to 0xFF, do not overlap the hash's 1 to 32, so mixed-up or reordered bytes
  // would show.
  for (std::size_t i = 0; i < 16; ++i)
    address.context.bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
  SharedBytes hash = bytes_from_hash(address.hash);
  SharedBytes context = bytes_from_context(address.context);
  EXPECT_EQ(hash.to_vector(),
            std::vector<std::uint8_t>(address.hash.bytes.begin(), address.hash.bytes.end()));
  EXPECT_EQ(context.to_vector(),
            std::vector<std::uint8_t>(address.context.bytes.begin(), address.context.bytes.end()));
  // A copy, not a view: changing the source afterwards leaves the buffer as it was.
  address.hash.bytes[0] = 0;
  EXPECT_EQ(hash.bytes()[0], 1);
  EXPECT_NE(hash.bytes().data(), address.hash.bytes.data());
}

}  // namespace
}  // namespace vorn::error_set
