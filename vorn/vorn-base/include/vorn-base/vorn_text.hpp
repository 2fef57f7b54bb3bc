#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::base {

// A text of the library's interface records: `len` bytes at `data` followed by one NUL that
// `len` does not count, so the block holds len + 1 bytes (alignment 1) from the global
// allocator. {nullptr, 0} is the absent text. Whoever holds the record owns the block.
struct VornText {
  char* data = nullptr;
  std::uint64_t len = 0;

  // The bytes without the NUL; empty for the absent text.
  std::string_view view() const noexcept {
    return data == nullptr ? std::string_view{} : std::string_view{data, len};
  }
};
static_assert(sizeof(VornText) == 16 && alignof(VornText) == 8);

// Copies `text` into a new NUL-terminated block (an empty text still gets its one-byte
// block). Ends the process when the allocator is exhausted.
VornText vorn_text_from(std::string_view text);

// Frees the block of a non-null text (len + 1 bytes) and sets both fields to zero, also when
// the pointer was already null, so a second release frees nothing.
void vorn_text_release(VornText& text) noexcept;

// A plain byte block of an interface record: exactly `len` bytes at `data` (alignment 1, no
// terminator) from the global allocator. {nullptr, 0} owns nothing.
struct VornBytes {
  std::uint8_t* data = nullptr;
  std::uint64_t len = 0;
};
static_assert(sizeof(VornBytes) == 16 && alignof(VornBytes) == 8);

// Copies `bytes` into a new block of exactly that length (none for an empty input). Ends the
// process when the allocator is exhausted.
VornBytes vorn_bytes_from(const std::uint8_t* bytes, std::uint64_t len);

// Frees the block of a non-null value (len bytes) and sets both fields to zero, so a second
// release frees nothing.
void vorn_bytes_release(VornBytes& bytes) noexcept;

}  // namespace vorn::base
