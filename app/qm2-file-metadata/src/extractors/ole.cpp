/*
 * Gets a thumbnail out of an OLE compound file. The "/Thumbnail" stream is tried first, then the
 * thumbnail property in the summary information stream. Clipboard data found there is wrapped with
 * the file header it lacks, so that the ordinary image decoder can read it. The first image that
 * decodes is brought to one byte per sample and encoded; no metadata is returned.
 */
#include "qm2-file-metadata/extractors/ole.hpp"

#include <cstdlib>

#include "../compound_file.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;
using core::ExtractError;

namespace {

// Neither this nor le32 checks bounds: callers make sure that the bytes at the offset exist.
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8;
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

constexpr std::uint32_t kThumbnailProperty = 17;
constexpr std::uint32_t kClipboardType = 71;

// The image of the first thumbnail property of a property-set stream, when it decodes.
std::optional<img::Image> property_set_thumbnail(std::span<const std::uint8_t> s) {
  // 48 bytes cover the header and the first section's entry, whose offset is at 44. The field at
  // 24 is the number of sections.
  if (s.size() < 48 || le16(s, 0) != 0xFFFE || le32(s, 24) == 0) return std::nullopt;
  // Offsets are widened to 64 bits so that sums of 32-bit values from the file cannot wrap past
  // the size checks.
  const std::uint64_t base = le32(s, 44);
  if (base + 8 > s.size()) return std::nullopt;
  std::uint64_t remaining = le32(s, base + 4);
  std::optional<std::uint64_t> property;
  // A section starts with its size and property count, then 8-byte pairs of id and offset. The
  // size test ends the loop even when the count claims more pairs than the stream holds.
  for (std::uint64_t at = base + 8; remaining > 0 && at + 8 <= s.size(); at += 8, --remaining) {
    if (le32(s, at) == kThumbnailProperty) {
      // Property offsets count from the start of the section, not of the stream.
      property = base + le32(s, at + 4);
      break;
    }
  }
  if (!property) return std::nullopt;
  const std::uint64_t p = *property;
  if (p + 12 > s.size() || le32(s, p) != kClipboardType) return std::nullopt;
  const std::uint32_t size = le32(s, p + 4);
  const std::uint32_t tag = le32(s, p + 8);
  std::uint32_t format = tag;
  std::uint64_t data_start = p + 12;
  // This tag means that a standard clipboard format number follows in the next four bytes, which
  // moves the data on by four.
  if (tag == 0xFFFFFFFFu) {
    if (p + 16 > s.size()) return std::nullopt;
    format = le32(s, p + 12);
    data_start = p + 16;
  }
  // The size counts from the tag. With p = 100, size 1000 and the extra format field, the data
  // runs from 116 to 1108, or to the end of a shorter stream.
  const std::uint64_t data_end = std::min<std::uint64_t>(p + 8 + size, s.size());
  if (data_end <= data_start) return std::nullopt;
  auto file = clipboard_to_image_file(format, s.subspan(data_start, data_end - data_start));
  if (!file) return std::nullopt;
  auto image = decode_thumbnail_bytes(*file);
  if (!image) return std::nullopt;
  return std::move(*image);
}

}  // namespace

core::ExtractResult<img::Image> decode_thumbnail_bytes(std::span<const std::uint8_t> bytes) {
  if (auto image = img::decode(bytes)) return std::move(*image);
  // A bitmap from the clipboard has no file header, so it decodes only after one is added.
  if (auto bmp = dib_to_bmp(bytes)) {
    if (auto image = img::decode(*bmp)) return std::move(*image);
  }
  return std::unexpected(ExtractError::failed("cannot decode OLE thumbnail"));
}

std::optional<std::vector<std::uint8_t>> clipboard_to_image_file(
    std::uint32_t format, std::span<const std::uint8_t> data) {
  // 8 is the clipboard's device-independent bitmap and 3 its metafile picture; other formats give
  // nothing.
  if (format == 8) return dib_to_bmp(data);
  if (format != 3 || data.size() <= 11) return std::nullopt;
  // A placeable metafile header around the records that follow the 8-byte picture header.
  const auto extent = [&](std::size_t at) {
    // Extents are signed 16-bit and may be negative; widening to int first keeps abs defined for
    // -32768.
    return std::abs(static_cast<int>(static_cast<std::int16_t>(le16(data, at))));
  };
  const std::uint32_t x = static_cast<std::uint32_t>(10 * extent(2));
  const std::uint32_t y = static_cast<std::uint32_t>(10 * extent(4));
  std::vector<std::uint8_t> out;
  // A 22-byte header takes the place of the 8-byte one, hence 14 more.
  out.reserve(data.size() + 14);
  put16(out, 0xCDD7);
  put16(out, 0x9AC6);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(-static_cast<std::int32_t>(x)));
  put16(out, static_cast<std::uint32_t>(-static_cast<std::int32_t>(y)));
  put16(out, x);
  put16(out, y);
  put16(out, 1000);
  put16(out, 0);
  put16(out, 0);
  std::uint32_t checksum = 0;
  // The checksum is the XOR of the ten words before it, so it must be computed once they are all
  // in place.
  for (std::size_t i = 0; i < 20; i += 2) checksum ^= le16(out, i);
  put16(out, checksum);
  out.insert(out.end(), data.begin() + 8, data.end());
  return out;
}

core::ExtractResult<core::Extraction> OleExtractor::extract(std::span<const std::uint8_t> bytes,
                                                            std::uint32_t max_size,
                                                            std::string_view,
                                                            std::string_view) const {
  auto file = CompoundFile::open(bytes);
  if (!file) return std::unexpected(ExtractError::failed("OLE error: " + file.error()));
  std::optional<img::Image> image;
  // An absent stream moves on to the next source and one that cannot be read ends the extraction,
  // while one that reads but does not decode still leaves the summary streams to try.
  if (auto stream = file->read_stream("/Thumbnail")) {
    if (!*stream) return std::unexpected(ExtractError::io_text(stream->error()));
    if (auto decoded = decode_thumbnail_bytes(**stream)) image = std::move(*decoded);
  }
  // The name is tried with its leading control character and without.
  for (const char* name : {"/\x05SummaryInformation", "/SummaryInformation"}) {
    if (image) break;
    auto stream = file->read_stream(name);
    if (!stream) continue;
    if (!*stream) return std::unexpected(ExtractError::io_text(stream->error()));
    image = property_set_thumbnail(**stream);
  }
  if (!image) return std::unexpected(ExtractError::failed("no thumbnail in OLE file"));
  if (img::bytes_per_sample(image->layout) != 1) image = img::to_rgba8(*image);
  auto thumb = encode_thumbnail(std::move(*image), max_size);
  if (!thumb) return std::unexpected(thumb.error());
  return core::Extraction{std::move(*thumb), std::nullopt};
}

}  // namespace qm2::file_metadata
