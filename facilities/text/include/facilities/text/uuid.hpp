#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "facilities/text/text_error.hpp"

namespace facilities::text {

// A UUID as its 16 bytes in network (big-endian) order, the order of its text form.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The version nibble (high nibble of byte 6): 4 for random, 7 for time-ordered UUIDs.
  int version() const { return bytes[6] >> 4; }
  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A new random (version 4) UUID: 122 bits from getrandom(2), version and variant set.
// Thread-safe. The kernel's random source does not fail on supported Linux kernels; if it
// ever does, the process aborts rather than hand out a predictable id.
Uuid uuid_v4();

// A new time-ordered (version 7) UUID from the process-wide generator and the system
// clock. Ids from one process are strictly increasing (byte-wise), also within one
// millisecond and when the clock steps back. Thread-safe.
Uuid uuid_v7();
// Fills `out` with new ids from the process-wide generator as successive uuid_v7() calls
// would give them, for one reading of the clock: one read of the kernel's random source and
// one take of the generator's lock for the run instead of one each per id. Thread-safe.
void uuid_v7_run(std::span<Uuid> out);

// 36-character lower-case hyphenated text: 8-4-4-4-12 hexadecimal digits.
std::string uuid_to_string(const Uuid& uuid);

// Parses UUID text in any of its four usual forms, digits in either case:
//   hyphenated  "67e55044-10b1-426f-9247-bb680e5fe0c8"
//   simple      "67e5504410b1426f9247bb680e5fe0c8"
//   braced      "{67e55044-10b1-426f-9247-bb680e5fe0c8}"
//   URN         "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"
// Errors, at the first offending position: InvalidLength for a length none of the forms
// has, InvalidFormat for a missing brace or prefix or a hyphen position holding anything
// else, InvalidCharacter for a non-hex character where a digit belongs. Thread-safe.
std::expected<Uuid, TextError> parse_uuid(std::string_view text);

// The version 7 generator (48-bit Unix-millisecond timestamp, a 12-bit counter in rand_a,
// 62 random bits in rand_b). The counter starts at a random value below 2048 in each new
// millisecond and counts up within it; when it would pass 4095 the timestamp moves on by one
// millisecond, so ids stay strictly increasing. uuid_v7() uses one process-wide instance;
// separate instances are for tests and for callers that supply their own clock.
// Safe for concurrent use.
class UuidV7Generator {
 public:
  // A new id for the current system clock time.
  Uuid next();
  // A new id for the given Unix time in milliseconds (never earlier than the last id's
  // timestamp; an earlier `unix_ms` reuses the last timestamp and counts on).
  Uuid next_at(std::uint64_t unix_ms);
  // `out.size()` new ids, as that many next() / next_at() calls in a row would give them for
  // one clock reading.
  void next_run(std::span<Uuid> out);
  void next_run_at(std::uint64_t unix_ms, std::span<Uuid> out);

 private:
  std::mutex mutex_;
  std::uint64_t last_ms_ = 0;
  std::uint32_t counter_ = 0;
  bool started_ = false;
};

// The 48-bit Unix-millisecond timestamp held in a version 7 UUID's first six bytes.
std::uint64_t uuid_v7_unix_ms(const Uuid& uuid);

}  // namespace facilities::text
