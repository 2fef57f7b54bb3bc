/*
 * Resolves a start and end offset into a view of a path's text, without copying. A reversed range,
 * an offset past the end or one inside a UTF-8 character ends the process.
 */
#include "vorn-base/path_slice.hpp"

#include <string>

#include "vorn-base/fatal.hpp"

namespace vorn::base {
namespace {

bool on_boundary(std::string_view text, std::uint64_t offset) {
  if (offset == 0 || offset == text.size()) return true;
  if (offset > text.size()) return false;
  // UTF-8 continuation bytes look like 10xxxxxx. In the two bytes C3 A9, offset 1 lands on A9,
  // which masks to 0x80, so it is no boundary.
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

}  // namespace

std::string_view path_slice(const PathSlice& slice) {
  const std::string_view text = slice.path ? std::string_view(*slice.path) : std::string_view{};
  if (slice.end < slice.start || !on_boundary(text, slice.start) || !on_boundary(text, slice.end)) {
    fatal_error("byte index " + std::to_string(slice.start) + ".." + std::to_string(slice.end) +
                " is not a char boundary or out of bounds of `" + std::string(text) + "`");
  }
  return text.substr(slice.start, slice.end - slice.start);
}

std::ostream& operator<<(std::ostream& out, const PathSlice& slice) {
  return out << path_slice(slice);
}

}  // namespace vorn::base
