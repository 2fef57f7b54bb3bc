/*
 * Converts CommandHeader to and from its little-endian wire form and gives readable text for
 * commands and headers. The short and long forms share their first eight bytes, which
 * put_first_eight() writes and parse_command_header() reads; the long form appends a four-byte
 * session id. The parsers do not check lengths, so the caller must pass at least 8 bytes for the
 * short form and 12 for the long one.
 */
#include "vorn-transport/quic/command_header.hpp"

#include <fmt/format.h>

namespace vorn::transport::quic {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened to 32 bits before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void put_first_eight(std::uint8_t* p, const CommandHeader& h, bool error) {
  // The top bit of byte 3 belongs to the error flag, so the size is masked first. A size beyond
  // the mask loses its high bits here, which means callers must keep it in range.
  const std::uint32_t size = h.size_or_status & kMaxSizeOrStatus;
  p[0] = h.cmd;
  p[1] = static_cast<std::uint8_t>(size);
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>((size >> 16) | (error ? 0x80 : 0));
  put_le32(p + 4, h.command_id);
}

}  // namespace

CommandHeader parse_command_header(std::span<const std::uint8_t> b) {
  CommandHeader h;
  h.cmd = b[0];
  // Bytes 45 23 81 (hex) in b[1] to b[3] give size 0x012345 with error set: the low seven bits of
  // 0x81 are the size's top part and the high bit is the flag.
  h.size_or_status =
      std::uint32_t{b[1]} | std::uint32_t{b[2]} << 8 | std::uint32_t{b[3] & 0x7Fu} << 16;
  h.error = (b[3] & 0x80) != 0;
  h.command_id = le32(b.data() + 4);
  return h;
}

CommandHeader parse_long_command_header(std::span<const std::uint8_t> bytes) {
  CommandHeader h = parse_command_header(bytes);
  h.session_id = le32(bytes.data() + 8);
  h.v4 = true;
  return h;
}

// The error flag is written as clear whatever header.error says, and the session id is left out.
std::array<std::uint8_t, kShortHeaderSize> encode_short_header(const CommandHeader& header) {
  std::array<std::uint8_t, kShortHeaderSize> out{};
  put_first_eight(out.data(), header, false);
  return out;
}

std::array<std::uint8_t, kLongHeaderSize> encode_long_header(const CommandHeader& header) {
  std::array<std::uint8_t, kLongHeaderSize> out{};
  put_first_eight(out.data(), header, header.error);
  put_le32(out.data() + 8, header.session_id);
  return out;
}

std::string_view command_name(std::uint8_t cmd) {
  static constexpr std::string_view kNames[14] = {"authorize",
                                                  "get",
                                                  "put",
                                                  "query",
                                                  "",
                                                  "",
                                                  "verify",
                                                  "copy",
                                                  "mutable_load",
                                                  "mutable_store",
                                                  "mutable_cas",
                                                  "get_metadata",
                                                  "get_resolved",
                                                  "put_resolved"};
  // Numbers 4 and 5 have empty entries, so they give the same empty result as a number past the
  // table.
  return cmd < 14 ? kNames[cmd] : std::string_view{};
}

std::string header_text(const CommandHeader& h) {
  return fmt::format(
      "CommandHeader {{ cmd: {}, error: {}, size_or_status: {}, command_id: {}, session_id: {}, "
      "v4: {} }}",
      h.cmd, h.error, h.size_or_status, h.command_id, h.session_id, h.v4);
}

}  // namespace vorn::transport::quic
