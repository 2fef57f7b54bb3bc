/*
 * Makes random (version 4) and time-ordered (version 7) UUIDs and converts them to and from text.
 * Version 7 ids come from a generator that keeps the last millisecond used and a 12-bit counter
 * under a mutex, so its ids keep rising even when the clock stalls or steps back. Its single-id
 * calls go through the run call with a span of one, and the free functions share one process-wide
 * generator. Parsing picks the accepted form by text length alone, then reads the digits with one
 * common routine.
 */
#include "facilities/text/uuid.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "facilities/text/hex.hpp"
#include "random_bytes.hpp"

namespace facilities::text {

namespace {

constexpr std::uint64_t kMaxTimestamp = (std::uint64_t{1} << 48) - 1;
// Twelve bits, because the counter fills the low four bits of byte 6 and all of byte 7.
constexpr std::uint32_t kCounterMax = 0xfff;

// Forces the top two bits of byte 8 to 10 and keeps the other six, so 0xff becomes 0xbf. Call it
// after the random bytes are in place, or they overwrite the mark.
void set_variant(Uuid& u) { u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80); }

std::uint32_t random_counter_seed() {
  std::uint16_t r = 0;
  detail::fill_random(&r, sizeof r);
  // Top bit clear leaves at least 2048 ids of room before the millisecond must advance.
  return r & 0x7ffu;
}

// Hyphens sit before these byte indices in the text form.
constexpr bool hyphen_before(std::size_t byte_index) {
  // Byte 4 follows eight digits, so these indices give groups of 8, 4, 4, 4 and 12 digits.
  return byte_index == 4 || byte_index == 6 || byte_index == 8 || byte_index == 10;
}

}  // namespace

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

Uuid uuid_v4() {
  Uuid u;
  detail::fill_random(u.bytes.data(), u.bytes.size());
  // The high half of byte 6 holds the version: 0xff becomes 0x4f.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  set_variant(u);
  return u;
}

Uuid UuidV7Generator::next() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock before 1970 counts as 0; cast directly, a negative count would wrap to a huge
  // timestamp and later ids would stay stuck there.
  return next_at(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

Uuid UuidV7Generator::next_at(std::uint64_t unix_ms) {
  Uuid u;
  next_run_at(unix_ms, std::span<Uuid>(&u, 1));
  return u;
}

void UuidV7Generator::next_run(std::span<Uuid> out) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  next_run_at(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), out);
}

// Fills `out` with rising ids. A `unix_ms` at or below the last one used does not go into the ids;
// the counter moves on instead.
void UuidV7Generator::next_run_at(std::uint64_t unix_ms, std::span<Uuid> out) {
  if (out.empty()) return;
  // The random halves of the whole run in one read of the kernel's source, into the ids.
  std::uint8_t random[8 * 64];
  // Works in blocks that fit the buffer: 130 ids take reads for 64, 64 and 2.
  for (std::size_t from = 0; from < out.size(); from += 64) {
    const std::size_t n = std::min<std::size_t>(64, out.size() - from);
    detail::fill_random(random, 8 * n);
    for (std::size_t k = 0; k < n; ++k)
      std::memcpy(out[from + k].bytes.data() + 8, random + 8 * k, 8);
  }

  // Held for the whole loop, so ids from another thread cannot land inside this run. The bulk
  // random read is done before it to keep the lock short.
  std::lock_guard lock(mutex_);
  // Only 48 bits fit in the id, so the comparison with `last_ms_` must use the same range.
  unix_ms &= kMaxTimestamp;
  for (Uuid& u : out) {
    // `started_` lets the first id take the caller's time even when that time is 0.
    if (!started_ || unix_ms > last_ms_) {
      last_ms_ = unix_ms;
      counter_ = random_counter_seed();
      started_ = true;
    } else if (counter_ < kCounterMax) {
      ++counter_;
    } else {
      // Counter exhausted within this millisecond: borrow the next one.
      last_ms_ = (last_ms_ + 1) & kMaxTimestamp;
      // The stored millisecond may now be ahead of the clock; later calls keep counting from it
      // until the clock passes it.
      counter_ = random_counter_seed();
    }
    const std::uint64_t ms = last_ms_;
    for (int i = 0; i < 6; ++i) {
      // Highest byte first, so comparing ids byte by byte follows time: 0x0123456789ab is stored
      // as 01 23 45 67 89 ab.
      u.bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
    }
    // Counter 0xabc gives bytes 0x7a and 0xbc, with 7 as the version.
    u.bytes[6] = static_cast<std::uint8_t>(0x70 | (counter_ >> 8));
    u.bytes[7] = static_cast<std::uint8_t>(counter_ & 0xff);
    set_variant(u);
  }
}

namespace {
UuidV7Generator& process_generator() {
  static UuidV7Generator generator;
  return generator;
}
}  // namespace

Uuid uuid_v7() { return process_generator().next(); }

void uuid_v7_run(std::span<Uuid> out) { process_generator().next_run(out); }

// Reads the first six bytes without checking the version, so the result means a time only for
// version 7 ids.
std::uint64_t uuid_v7_unix_ms(const Uuid& uuid) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | uuid.bytes[i];
  return ms;
}

std::string uuid_to_string(const Uuid& uuid) {
  const std::string digits = hex_encode(uuid.bytes);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphen_before(i)) out.push_back('-');
    out.append(digits, 2 * i, 2);
  }
  return out;
}

namespace {

// Parses 32 digits, with hyphens between the groups when `hyphens` is set; `base` is the
// offset of `text` in the caller's input, for error positions.
std::expected<Uuid, TextError> parse_digits(std::string_view text, bool hyphens, std::size_t base) {
  // Reads `text` without checking its length: callers must pass exactly 32 characters, or 36 with
  // hyphens.
  Uuid u;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphens && hyphen_before(i)) {
      if (text[pos] != '-') {
        return std::unexpected(
            TextError{TextErrorKind::InvalidFormat, base + pos, "expected '-' in UUID text"});
      }
      ++pos;
    }
    auto r = hex_decode_into(text.substr(pos, 2), std::span(u.bytes).subspan(i, 1));
    if (!r) {
      // The decoder's position is relative to the two-digit piece, so both offsets are added to
      // point into the caller's text.
      return std::unexpected(TextError{TextErrorKind::InvalidCharacter,
                                       base + pos + r.error().position,
                                       "invalid hex digit in UUID text"});
    }
    pos += 2;
  }
  return u;
}

}  // namespace

std::expected<Uuid, TextError> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_digits(text, false, 0);
    case 36:
      return parse_digits(text, true, 0);
    case 38:
      if (text.front() != '{') {
        return std::unexpected(TextError{TextErrorKind::InvalidFormat, 0, "expected '{'"});
      }
      if (text.back() != '}') {
        return std::unexpected(TextError{TextErrorKind::InvalidFormat, 37, "expected '}'"});
      }
      // Base 1 accounts for the brace: a wrong first hyphen, at index 8 of the inner text, is
      // reported at 9.
      return parse_digits(text.substr(1, 36), true, 1);
    case 45:
      if (!text.starts_with(kUrn)) {
        return std::unexpected(
            TextError{TextErrorKind::InvalidFormat, 0, "expected the prefix 'urn:uuid:'"});
      }
      return parse_digits(text.substr(kUrn.size()), true, kUrn.size());
    default:
      return std::unexpected(TextError{TextErrorKind::InvalidLength, text.size(),
                                       "UUID text must be 32, 36, 38 or 45 characters"});
  }
}

}  // namespace facilities::text
