#pragma once

#include <cstdint>
#include <span>

namespace facilities::image {

// Bounds-checked integer reads for header parsing: a read past the end gives 0, so callers
// check the length once for the fields they need and never read out of bounds.
inline std::uint32_t byte_at(std::span<const std::uint8_t> b, std::size_t at) {
  return at < b.size() ? b[at] : 0;
}
inline std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return byte_at(b, at) | byte_at(b, at + 1) << 8;
}
inline std::uint32_t le24(std::span<const std::uint8_t> b, std::size_t at) {
  return le16(b, at) | byte_at(b, at + 2) << 16;
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}
inline std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return byte_at(b, at) << 8 | byte_at(b, at + 1);
}
inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return be16(b, at) << 16 | be16(b, at + 2);
}

}  // namespace facilities::image
