/*
 * Finds the EXIF data inside JPEG, PNG, WebP and TIFF files and reads it in two independent ways.
 * find_exif_block picks a container walker by signature, and each walker returns a view into the
 * caller's bytes that starts at the TIFF header, or an empty one. exif_orientation reads a single
 * tag from that view by hand, while exif_metadata gives the block to libexif and turns chosen tags
 * into a JSON object. Fields that are absent or unusable are left out instead of failing the whole
 * read.
 */
#include "qm2-file-metadata/exif.hpp"

#include <libexif/exif-data.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <string_view>
#include "facilities/text/utf8_lossy.hpp"
#include "facilities/text/white_space.hpp"

namespace qm2::file_metadata {

namespace {

// The byte readers here do no bounds checks; callers first make sure that the bytes from at onward
// exist.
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
  // Testing at first keeps the subtraction from wrapping when at lies past the end.
  return at <= b.size() && b.size() - at >= text.size() &&
         std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

bool is_tiff(std::span<const std::uint8_t> b) {
  // The lengths are explicit because these signatures contain a zero byte, which would end a plain
  // string literal early.
  return has(b, 0, std::string_view("II*\0", 4)) || has(b, 0, std::string_view("MM\0*", 4));
}

std::span<const std::uint8_t> jpeg_exif(std::span<const std::uint8_t> b) {
  std::size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) return {};
    const std::uint8_t marker = b[pos + 1];
    // 0xFF may be repeated as padding before a marker, so only one byte is skipped and the next is
    // looked at again.
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    // At the end of the image or the start of the scan data there are no more header segments to
    // search.
    if (marker == 0xD9 || marker == 0xDA) return {};
    // These markers stand alone, with no length field after them.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      pos += 2;
      continue;
    }
    const std::size_t len = be16(b, pos + 2);
    if (len < 2 || pos + 2 + len > b.size()) return {};
    if (marker == 0xE1 && len >= 8 && has(b, pos + 4, std::string_view("Exif\0\0", 6))) {
      // The segment length counts its own two bytes and the six-byte Exif prefix. A length of 108
      // therefore leaves 100 bytes of TIFF data, starting 2 + 2 + 6 = 10 bytes after the marker.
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
    // A chunk adds 12 bytes around its data: length, type and checksum. Subtracting them from what
    // is left, which the loop condition guarantees is enough, avoids a sum that could overflow.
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
      // The prefix may or may not be present in a WebP chunk; removing it makes the result start
      // at the TIFF header, as in the other formats.
      if (has(block, 0, std::string_view("Exif\0\0", 6))) block = block.subspan(6);
      return block;
    }
    // RIFF chunks are padded to an even length: 5 bytes of data advance the position by 8 + 5 + 1
    // = 14.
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

// Looks only in the first directory and returns the number as stored, without limiting it to the
// orientations the standard defines.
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
    // A directory is a two-byte count followed by 12-byte entries. With the directory at 8, entry
    // 2 starts at 8 + 2 + 24 = 34.
    const std::size_t e = ifd + 2 + i * 12;
    if (e > t.size() || t.size() - e < 12) return std::nullopt;
    if (u16(e) != 274) continue;
    const std::uint32_t type = u16(e + 2);
    // A value this small sits in the entry itself, in the first bytes of its value field,
    // whichever the byte order.
    if (type == 3) return u16(e + 8);
    if (type == 4) return u32(e + 8);
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

struct ExifDataFree {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};
using ExifHandle = std::unique_ptr<ExifData, ExifDataFree>;

// Parses TIFF-structured EXIF data; none when the reader finds no directory in it.
ExifHandle load_tiff_exif(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < 8) return nullptr;
  // libexif expects the Exif prefix that the walkers strip, so it is put back in front of a copy.
  std::vector<std::uint8_t> framed(6 + tiff.size());
  std::memcpy(framed.data(), "Exif\0\0", 6);
  std::memcpy(framed.data() + 6, tiff.data(), tiff.size());
  ExifHandle data(exif_data_new());
  if (!data) return nullptr;
  // Read what the file holds; never add or fix entries. A new record has two options set:
  // dropping unknown tags, and adding or rewriting tags to the standard's liking (1 << 1).
  exif_data_unset_option(data.get(), static_cast<ExifDataOption>(1 << 1));
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_load_data(data.get(), framed.data(), static_cast<unsigned>(framed.size()));
  if (data->ifd[EXIF_IFD_0]->count == 0 && data->ifd[EXIF_IFD_EXIF]->count == 0) return nullptr;
  return data;
}

std::string trim(std::string_view s) { return std::string(facilities::text::trim_white_space(s)); }

// Takes the first component only and accepts a null entry, so lookups can be passed in directly.
// Formats other than SHORT and LONG give none.
std::optional<std::uint32_t> first_integer(ExifEntry* e, ExifByteOrder order) {
  if (!e || e->components == 0 || !e->data) return std::nullopt;
  if (e->format == EXIF_FORMAT_SHORT && e->size >= 2) return exif_get_short(e->data, order);
  if (e->format == EXIF_FORMAT_LONG && e->size >= 4) return exif_get_long(e->data, order);
  return std::nullopt;
}

}  // namespace

std::optional<core::Json> exif_metadata(std::span<const std::uint8_t> file) {
  ExifHandle data;
  if (auto block = find_exif_block(file); !block.empty()) data = load_tiff_exif(block);
  // A file without a block, or whose block holds no directory, is tried as TIFF data from its
  // first byte.
  if (!data) data = load_tiff_exif(file);
  if (!data) return std::nullopt;
  // Entry data keeps the file's byte order, so the number readers below need it.
  const ExifByteOrder order = exif_data_get_byte_order(data.get());
  ExifContent* primary = data->ifd[EXIF_IFD_0];
  ExifContent* exif = data->ifd[EXIF_IFD_EXIF];
  auto entry = [](ExifContent* c, int tag) {
    return exif_content_get_entry(c, static_cast<ExifTag>(tag));
  };
  core::Json out = core::Json::object();
  auto text = [&](const char* key, ExifContent* c, int tag) {
    ExifEntry* e = entry(c, tag);
    if (!e || e->format != EXIF_FORMAT_ASCII || !e->data || e->size == 0) return;
    const char* p = reinterpret_cast<const char*>(e->data);
    // The text ends at the first zero byte or at the entry's size, since a stored string may lack
    // its terminator.
    const std::string first(p, strnlen(p, e->size));
    std::string value = trim(facilities::text::utf8_lossy(first));
    if (!value.empty()) out[key] = value;
  };
  auto display = [&](const char* key, ExifContent* c, int tag) {
    ExifEntry* e = entry(c, tag);
    if (!e) return;
    char buf[256] = {};
    if (!exif_entry_get_value(e, buf, sizeof buf)) return;
    std::string value = trim(buf);
    // The reader appends the unit to exposure times; the key names it already.
    if (value.ends_with(" sec.")) value = trim(value.substr(0, value.size() - 5));
    if (!value.empty()) out[key] = value;
  };
  text("make", primary, 0x010F);
  text("model", primary, 0x0110);
  text("lens", exif, 0xA434);
  text("date_time", exif, 0x9003);
  display("exposure_time", exif, 0x829A);
  display("f_number", exif, 0x829D);
  if (auto iso = first_integer(entry(exif, 0x8827), order)) out["iso"] = *iso;
  // The EXIF directory's value is preferred; the primary directory's serves when that one is
  // missing or not an integer.
  auto dimension = [&](const char* key, int exif_tag, int primary_tag) {
    auto v = first_integer(entry(exif, exif_tag), order);
    if (!v) v = first_integer(entry(primary, primary_tag), order);
    if (v) out[key] = *v;
  };
  dimension("width", 0xA002, 0x0100);
  dimension("height", 0xA003, 0x0101);
  if (ExifEntry* e = entry(primary, 0x011A);
      e && e->format == EXIF_FORMAT_RATIONAL && e->components > 0 && e->size >= 8) {
    const ExifRational r = exif_get_rational(e->data, order);
    double ppi = static_cast<double>(r.numerator) / static_cast<double>(r.denominator);
    // Unit 3 means dots per centimetre: 100 becomes 254 per inch. A zero denominator has by now
    // produced infinity or NaN, which the next check drops.
    if (first_integer(entry(primary, 0x0128), order) == 3u) ppi *= 2.54;
    if (std::isfinite(ppi) && ppi > 0) out["resolution_ppi"] = ppi;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace qm2::file_metadata
