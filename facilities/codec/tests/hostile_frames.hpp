#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "facilities/codec/codec_error.hpp"

namespace facilities::codec {

// Hand-made zstd frames that lie about themselves, with the answer bounded decompression
// must give at a limit: the content, or the kind of refusal.
struct HostileFrame {
  const char* name;
  std::string hex;
  std::size_t max_size;
  std::optional<std::string> content;  // set: decodes to exactly this
  CodecErrorKind refusal = CodecErrorKind::CorruptInput;
};

inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A frame declaring 11993 bytes that holds one empty raw block.
inline const std::string kLyingFrame = "28b52ffd4000d92d010000";
// A 5-byte frame ("hello") that declares its size correctly.
inline const std::string kHelloFrame = "28b52ffd200528000068656c6c6f010000";
// No declared size, a window of 2^27 bytes, one raw block "hello".
inline const std::string kWideWindowFrame = "28b52ffd008829000068656c6c6f";
// 13 bytes declaring 256 MiB, holding one empty raw block.
inline const std::string kHugeDeclaration =
    "28b52ffd80000000001001"
    "0000";

inline std::vector<HostileFrame> hostile_frames() {
  return {
      {"declared size above its blocks, low limit", kLyingFrame, 128, std::nullopt},
      {"declared size above its blocks, high limit", kLyingFrame, 20000, std::nullopt},
      {"honest frame, then a lying one", kHelloFrame + kLyingFrame, 128, std::nullopt},
      {"honest frame alone", kHelloFrame, 128, "hello"},
      {"honest frame at its exact size", kHelloFrame, 5, "hello"},
      {"honest frame above the limit", kHelloFrame, 4, std::nullopt,
       CodecErrorKind::OutputTooSmall},
      {"two honest frames", kHelloFrame + kHelloFrame, 10, "hellohello"},
      {"two honest frames above the limit", kHelloFrame + kHelloFrame, 9, std::nullopt,
       CodecErrorKind::OutputTooSmall},
      {"wide window, small limit", kWideWindowFrame, 16, "hello"},
      {"wide window, limit below its content", kWideWindowFrame, 4, std::nullopt,
       CodecErrorKind::OutputTooSmall},
      {"huge declaration, limit below it", kHugeDeclaration, 1024, std::nullopt},
      {"huge declaration, limit above it", kHugeDeclaration, std::size_t{512} << 20, std::nullopt},
  };
}

}  // namespace facilities::codec
