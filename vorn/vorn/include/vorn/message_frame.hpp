#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn {

// Every message on the service socket, in both directions, is one frame:
//   offset 0, 1 byte: version, always 0
//   offset 1, 4 bytes: payload length, unsigned little-endian
//   offset 5, 1 byte: serialization (1 = JSON text, 0 = compact binary)
//   offset 6: the payload
inline constexpr std::uint8_t kFrameVersion = 0;
inline constexpr std::uint8_t kSerializationBinary = 0;
inline constexpr std::uint8_t kSerializationJson = 1;
inline constexpr std::size_t kFrameHeaderSize = 6;

constexpr std::array<std::uint8_t, kFrameHeaderSize> encode_frame_header(
    std::uint32_t payload_length, std::uint8_t serialization) {
  return {kFrameVersion,
          static_cast<std::uint8_t>(payload_length),
          static_cast<std::uint8_t>(payload_length >> 8),
          static_cast<std::uint8_t>(payload_length >> 16),
          static_cast<std::uint8_t>(payload_length >> 24),
          serialization};
}

}  // namespace vorn
