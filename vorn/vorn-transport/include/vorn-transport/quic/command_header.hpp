#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn::transport::quic {

// The header in front of every command and every response of the storage protocol.
//
// Wire form (little-endian): byte 0 `cmd`; bytes 1-2 and bits 0-6 of byte 3 the 23 bits of
// `size_or_status`; bit 7 of byte 3 `error`; bytes 4-7 `command_id`; in the long form bytes
// 8-11 `session_id`. A command always has `error` false and `size_or_status` = its payload
// length; a response with `error` set carries a status code and no body.
struct CommandHeader {
  std::uint8_t cmd = 0;
  bool error = false;
  std::uint32_t size_or_status = 0;
  std::uint32_t command_id = 0;
  std::uint32_t session_id = 0;  // 0 when parsed from a short header
  bool v4 = false;               // the long (12-byte) form
  friend bool operator==(const CommandHeader&, const CommandHeader&) = default;
};

inline constexpr std::size_t kShortHeaderSize = 8;
inline constexpr std::size_t kLongHeaderSize = 12;
// The largest value the 23 bits of size_or_status hold.
inline constexpr std::uint32_t kMaxSizeOrStatus = 0x7FFFFF;

// The command bytes the client sends.
enum class StorageCommand : std::uint8_t {
  Authorize = 0,
  Get = 1,
  Put = 2,
  Query = 3,
  Verify = 6,
  Copy = 7,
  MutableLoad = 8,
  MutableStore = 9,
  MutableCas = 10,
  GetMetadata = 11,
  GetResolved = 12,
  PutResolved = 13,
};

// Server status codes of a failed response.
inline constexpr std::uint32_t kStatusNotAuthorized = 2;
inline constexpr std::uint32_t kStatusNotFound = 4;
inline constexpr std::uint32_t kStatusOversized = 5;
inline constexpr std::uint32_t kStatusSlowDown = 100;

// The header of the first 8 bytes; session_id 0, v4 false. REQUIRES: bytes.size() >= 8.
CommandHeader parse_command_header(std::span<const std::uint8_t> bytes);
// The long form: the first 8 bytes as above, session_id from bytes 8-11, v4 true.
// REQUIRES: bytes.size() >= 12.
CommandHeader parse_long_command_header(std::span<const std::uint8_t> bytes);

// The 8-byte short form of `cmd`, `size_or_status` (low 23 bits) and `command_id`; error 0.
std::array<std::uint8_t, kShortHeaderSize> encode_short_header(const CommandHeader& header);
// The 12-byte long form of every field (size_or_status cut to 23 bits, so its bit 23 never
// reaches the error bit).
std::array<std::uint8_t, kLongHeaderSize> encode_long_header(const CommandHeader& header);

// "authorize", "get", ... for the command bytes 0-13; empty text for 4, 5 and beyond 13.
std::string_view command_name(std::uint8_t cmd);

// CommandHeader { cmd: 1, error: false, size_or_status: 48, command_id: 7, session_id: 3, v4: true
// }
std::string header_text(const CommandHeader& header);

}  // namespace vorn::transport::quic
