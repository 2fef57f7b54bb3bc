#include "qm2-file-metadata/exif.hpp"

#include <cstring>
#include <string_view>

namespace qm2::file_metadata {

namespace {

std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] << 8 | b[at + 1];
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return be16(b, at) << 16 | be16(b, at + 2);
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

bool has(std::span<const std::uint8_t> b, std::size_t at, std::string_view text) {
  return at <= b.size() && b.size() - at >= text.size() &&
         std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

bool is_tiff(std::span<const std::uint8_t> b) {
  return has(b, 0, std::string_view("II*\0", 4)) || has(b, 0, std::string_view("MM\0*", 4));
}

std::span<const std::uint8_t> jpeg_exif(std::span<const std::uint8_t> b) {
  std::size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) return {};
    const std::uint8_t marker = b[pos + 1];
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return {};
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      pos += 2;
      continue;
    }
    const std::size_t len = be16(b, pos + 2);
    if (len < 2 || pos + 2 + len > b.size()) return {};
    if (marker == 0xE1 && len >= 8 && has(b, pos + 4, std::string_view("Exif\0\0", 6))) {
      return b.subspan(pos + 10, len - 8);
    }
    pos += 2 + len;
  }
  return {};
}

std::span<const std::uint8_t> png_exif(std::span<const std::uint8_t> b) {
  std::size_t pos = 8;
  while (pos + 12 <= b.size()) {
    const std::size_t len = be32(b, pos);
    if (len > b.size() - pos - 12) return {};
    if (has(b, pos + 4, "eXIf")) return b.subspan(pos + 8, len);
    if (has(b, pos + 4, "IDAT") || has(b, pos + 4, "IEND")) return {};
    pos += 12 + len;
  }
  return {};
}

std::span<const std::uint8_t> webp_exif(std::span<const std::uint8_t> b) {
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::size_t len = le32(b, pos + 4);
    if (len > b.size() - pos - 8) return {};
    if (has(b, pos, "EXIF")) {
      auto block = b.subspan(pos + 8, len);
      if (has(block, 0, std::string_view("Exif\0\0", 6))) block = block.subspan(6);
      return block;
    }
    pos += 8 + len + (len & 1);
  }
  return {};
}

}  // namespace

std::span<const std::uint8_t> find_exif_block(std::span<const std::uint8_t> file) {
  if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF)
    return jpeg_exif(file);
  if (has(file, 0, "\x89PNG\r\n\x1a\n")) return png_exif(file);
  if (has(file, 0, "RIFF") && has(file, 8, "WEBP")) return webp_exif(file);
  if (is_tiff(file)) return file;
  return {};
}

std::optional<std::uint32_t> exif_orientation(std::span<const std::uint8_t> file) {
  auto t = find_exif_block(file);
  if (t.size() < 8 || !is_tiff(t)) return std::nullopt;
  const bool le = t[0] == 'I';
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return le ? (t[at] | t[at + 1] << 8) : be16(t, at);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t { return le ? le32(t, at) : be32(t, at); };
  const std::size_t ifd = u32(4);
  if (ifd > t.size() || t.size() - ifd < 2) return std::nullopt;
  const std::size_t count = u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = ifd + 2 + i * 12;
    if (e > t.size() || t.size() - e < 12) return std::nullopt;
    if (u16(e) != 274) continue;
    const std::uint32_t type = u16(e + 2);
    if (type == 3) return u16(e + 8);
    if (type == 4) return u32(e + 8);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qm2::file_metadata
