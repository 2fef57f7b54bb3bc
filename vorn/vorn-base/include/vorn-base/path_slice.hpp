#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace vorn::base {

// One part of a shared, immutable UTF-8 path text: bytes [start, end). Invariant: start <=
// end <= path->size(), and both offsets lie on character boundaries (or at the end). Slices of
// one text may be read on several threads at once.
struct PathSlice {
  std::shared_ptr<const std::string> path;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The text of the slice, borrowed from the shared text (valid while the text lives). A slice
// that breaks the invariant is a broken invariant of its maker: the process ends with a
// message naming the text and both offsets.
std::string_view path_slice(const PathSlice& slice);

// Writes the text of the slice unchanged.
std::ostream& operator<<(std::ostream& out, const PathSlice& slice);

}  // namespace vorn::base
