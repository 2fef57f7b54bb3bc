/*
 * Tells an image's format from its leading bytes and reads its width and height without decoding
 * pixels. read_header asks detect_format first and then either reads fixed offsets itself or hands
 * over to a helper that walks JPEG segments, TIFF tags or Radiance text lines. The two are tied
 * together: several branches skip a length check because detect_format has already required enough
 * bytes for that format. No state is kept between calls, and an input that can't be sized gives
 * nullopt.
 */
#include <cstring>

#include "byte_reader.hpp"
#include "facilities/image/image.hpp"

namespace facilities::image {

namespace {

// The length test comes first so that memcmp stays inside the input: "WEBP" at 8 needs 12 bytes. A
// magic containing a NUL must be passed with its length, because a string_view made from a plain
// literal ends at the first NUL.
bool starts_with(std::span<const std::uint8_t> b, std::string_view magic, std::size_t at = 0) {
  return b.size() >= at + magic.size() &&
         std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// Steps from marker to marker, starting after the two-byte start-of-image marker, until a frame
// header gives the size. Each turn advances pos or returns, so the walk ends.
std::optional<Header> jpeg_header(std::span<const std::uint8_t> b) {
  std::size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    // These markers stand alone without a length field, so reading one here would misplace every
    // later step.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker. A segment at 2 with length 16 puts
    // the next marker at 2 + 2 + 16 = 20.
    const std::size_t len = be16(b, pos + 2);
    if (len < 2) return std::nullopt;
    // C4, C8 and CC lie in the frame header range but carry no frame size: Huffman tables, a
    // reserved code and arithmetic coding conditioning.
    const bool sof =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (pos + 9 > b.size()) return std::nullopt;
      // One byte of sample precision follows the length, then the height, then the width.
      const std::uint32_t h = be16(b, pos + 5);
      const std::uint32_t w = be16(b, pos + 7);
      if (w == 0 || h == 0) return std::nullopt;
      return Header{Format::Jpeg, w, h};
    }
    // After the end of image or the start of scan no size can be found by this walk, since scan
    // data isn't made of segments.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    pos += 2 + len;
  }
  return std::nullopt;
}

// Looks through the first directory alone. The byte order mark at the start decides how all later
// numbers are read.
std::optional<Header> tiff_header(std::span<const std::uint8_t> b) {
  const bool le = b[0] == 'I';
  auto u16 = [&](std::size_t at) -> std::uint32_t { return le ? le16(b, at) : be16(b, at); };
  auto u32 = [&](std::size_t at) -> std::uint32_t { return le ? le32(b, at) : be32(b, at); };
  const std::size_t ifd = u32(4);
  if (ifd + 2 > b.size()) return std::nullopt;
  const std::size_t entries = u16(ifd);
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t e = ifd + 2 + i * 12;
    if (e + 12 > b.size()) return std::nullopt;
    const std::uint32_t tag = u16(e);
    const std::uint32_t type = u16(e + 2);
    // Type 3 is a 16-bit value placed at the start of the four-byte field. In a big-endian file a
    // width of 7 is stored as 00 07 00 00, which would read as 458752 if taken as 32 bits.
    const std::uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
    if (tag == 256) w = value;
    if (tag == 257) h = value;
  }
  if (w == 0 || h == 0) return std::nullopt;
  return Header{Format::Tiff, w, h};
}

std::optional<Header> hdr_header(std::span<const std::uint8_t> b) {
  // Header lines end at an empty line; the next line is "-Y <h> +X <w>".
  std::size_t pos = 0;
  // Bounds the search, so a large file without an empty line isn't scanned to its end.
  const std::size_t limit = std::min<std::size_t>(b.size(), 64 * 1024);
  bool blank = false;
  while (pos < limit) {
    std::size_t end = pos;
    while (end < limit && b[end] != '\n') ++end;
    if (end >= limit) return std::nullopt;
    std::string_view line(reinterpret_cast<const char*>(b.data()) + pos, end - pos);
    pos = end + 1;
    if (blank) {
      unsigned long h = 0;
      unsigned long w = 0;
      char ys = 0;
      char xs = 0;
      // sscanf needs a terminated string, and the view into the input has no terminator.
      std::string text(line);
      // "-Y 5 +X 7" gives height 5 and width 7. Both signs are read but not checked.
      if (std::sscanf(text.c_str(), "%cY %lu %cX %lu", &ys, &h, &xs, &w) != 4) return std::nullopt;
      if (w == 0 || h == 0 || w > 0xFFFFFFFFul || h > 0xFFFFFFFFul) return std::nullopt;
      return Header{Format::Hdr, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
    if (line.empty()) blank = true;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Format> detect_format(std::span<const std::uint8_t> b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return Format::Png;
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::Jpeg;
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return Format::Gif;
  // 18 bytes let read_header fetch the four-byte header size at offset 14 without a check of its
  // own.
  if (starts_with(b, "BM") && b.size() >= 18) return Format::Bmp;
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return Format::Webp;
  if (starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4)))
    return Format::Tiff;
  if (starts_with(b, "#?RADIANCE") || starts_with(b, "#?RGBE")) return Format::Hdr;
  if (starts_with(b, "8BPS")) return Format::Psd;
  if (starts_with(b, "ftyp", 4) && (starts_with(b, "avif", 8) || starts_with(b, "avis", 8)))
    return Format::Avif;
  // ICO has a weak signature, so it is tried last and needs at least one entry. The 22 bytes cover
  // the 6-byte directory and its first 16-byte entry, which read_header then reads unchecked.
  if (b.size() >= 22 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0 && le16(b, 4) > 0)
    return Format::Ico;
  return std::nullopt;
}

std::optional<Header> read_header(std::span<const std::uint8_t> b) {
  const auto format = detect_format(b);
  if (!format) return std::nullopt;
  switch (*format) {
    case Format::Png: {
      if (b.size() < 24 || !starts_with(b, "IHDR", 12)) return std::nullopt;
      const std::uint32_t w = be32(b, 16);
      const std::uint32_t h = be32(b, 20);
      if (w == 0 || h == 0) return std::nullopt;
      return Header{Format::Png, w, h};
    }
    case Format::Jpeg:
      return jpeg_header(b);
    case Format::Gif: {
      if (b.size() < 10) return std::nullopt;
      const std::uint32_t w = le16(b, 6);
      const std::uint32_t h = le16(b, 8);
      if (w == 0 || h == 0) return std::nullopt;
      return Header{Format::Gif, w, h};
    }
    case Format::Bmp: {
      const std::uint32_t dib = le32(b, 14);
      std::int64_t w = 0;
      std::int64_t h = 0;
      // The 12-byte header has unsigned 16-bit sides, while those from 40 bytes up have signed
      // 32-bit ones.
      if (dib == 12 && b.size() >= 22) {
        w = le16(b, 18);
        h = le16(b, 20);
      } else if (dib >= 40 && b.size() >= 26) {
        w = static_cast<std::int32_t>(le32(b, 18));
        h = static_cast<std::int32_t>(le32(b, 22));
      } else {
        return std::nullopt;
      }
      // A negative height marks rows stored top down. The 64-bit type lets even -2147483648 be
      // negated.
      if (h < 0) h = -h;
      if (w <= 0 || h <= 0) return std::nullopt;
      return Header{Format::Bmp, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
    case Format::Webp: {
      // 30 bytes cover the furthest read of the three variants, the 24-bit height at 27 to 29.
      if (b.size() < 30) return std::nullopt;
      if (starts_with(b, "VP8 ", 12)) {
        // The upper two bits of each field are a scaling hint, not part of the size.
        return Header{Format::Webp, le16(b, 26) & 0x3FFFu, le16(b, 28) & 0x3FFFu};
      }
      if (starts_with(b, "VP8L", 12)) {
        if (b[20] != 0x2F) return std::nullopt;
        const std::uint32_t bits = le32(b, 21);
        // Both sides are stored minus one in 14 bits each. 7 x 5 is packed as 6 + (4 << 14) =
        // 65542.
        return Header{Format::Webp, (bits & 0x3FFFu) + 1, ((bits >> 14) & 0x3FFFu) + 1};
      }
      if (starts_with(b, "VP8X", 12)) {
        return Header{Format::Webp, le24(b, 24) + 1, le24(b, 27) + 1};
      }
      return std::nullopt;
    }
    case Format::Tiff:
      return tiff_header(b);
    case Format::Hdr:
      return hdr_header(b);
    case Format::Psd: {
      if (b.size() < 26) return std::nullopt;
      const std::uint32_t h = be32(b, 14);
      const std::uint32_t w = be32(b, 18);
      if (w == 0 || h == 0) return std::nullopt;
      return Header{Format::Psd, w, h};
    }
    case Format::Ico: {
      // The sides are those of the first entry. One byte can't hold 256, so the format writes it
      // as 0.
      const std::uint32_t w = b[6] == 0 ? 256 : b[6];
      const std::uint32_t h = b[7] == 0 ? 256 : b[7];
      return Header{Format::Ico, w, h};
    }
    // detect_format never returns Tga, and an Avif file is recognised but not sized here.
    case Format::Tga:
    case Format::Avif:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace facilities::image
