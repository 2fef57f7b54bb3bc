/*
 * Produces a thumbnail for a camera raw file from a JPEG preview embedded in it, without
 * developing sensor data. RawExtractor::extract tries three sources in turn: a preview located by
 * two fixed fields when the file opens with a certain prefix, previews referenced from TIFF
 * directories, and a plain byte scan for JPEG markers. The first image that decodes is turned
 * according to the first directory's orientation tag, then encoded and returned with the EXIF
 * metadata. The slices passed between these steps are views into the caller's bytes, so that
 * buffer must outlive them.
 */
#include "qm2-file-metadata/extractors/raw.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "facilities/image/image.hpp"
#include "qm2-file-metadata/exif.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;
using core::ExtractError;
using Bytes = std::span<const std::uint8_t>;

namespace {

constexpr std::uint32_t kMaxValues = 200'000;
constexpr std::size_t kMaxDirectories = 64;

// Decodes integers in the chosen byte order. u16 and u32 index without a bounds check, so a caller
// must first establish the range through fits or a size test.
struct Reader {
  Bytes b;
  bool le;
  bool fits(std::uint64_t at, std::uint64_t n) const {
    // Subtracting after the first comparison avoids computing at + n, which could wrap for large
    // 64-bit values.
    return at <= b.size() && b.size() - at >= n;
  }
  std::uint32_t u16(std::size_t at) const {
    return le ? (b[at] | b[at + 1] << 8) : (b[at] << 8 | b[at + 1]);
  }
  std::uint32_t u32(std::size_t at) const {
    return le ? (u16(at) | u16(at + 2) << 16) : (u16(at) << 16 | u16(at + 2));
  }
};

std::optional<std::uint32_t> single(const std::optional<std::vector<std::uint32_t>>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

// Longest first; equal lengths keep their order.
void longest_first(std::vector<Bytes>& slices) {
  std::stable_sort(slices.begin(), slices.end(),
                   [](Bytes a, Bytes b) { return a.size() > b.size(); });
}

// The longest slice that decodes wins, and shorter ones are then left undecoded. The vector is
// taken by value because it gets reordered here.
std::optional<img::Image> first_decodable(std::vector<Bytes> slices) {
  longest_first(slices);
  for (Bytes s : slices) {
    if (auto image = img::decode_as(s, img::Format::Jpeg)) return std::move(*image);
  }
  return std::nullopt;
}

}  // namespace

std::optional<TiffHeader> parse_tiff_header(Bytes bytes) {
  if (bytes.size() < 8 || bytes[0] != bytes[1] || (bytes[0] != 'I' && bytes[0] != 'M'))
    return std::nullopt;
  const Reader r{bytes, bytes[0] == 'I'};
  const std::uint32_t magic = r.u16(2);
  if (magic != 42 && magic != 85) return std::nullopt;
  return TiffHeader{r.le, r.u32(4)};
}

// Returns the values of one 12-byte directory entry: tag, type, count, then a 4-byte field. Types
// other than 1, 3 and 4 give nullopt. A count of zero gives an empty vector, which single turns
// into nullopt.
std::optional<std::vector<std::uint32_t>> read_ifd_values(Bytes bytes, bool little_endian,
                                                          std::size_t entry) {
  const Reader r{bytes, little_endian};
  if (!r.fits(entry, 12)) return std::nullopt;
  const std::uint32_t count = r.u32(entry + 4);
  if (count > kMaxValues) return std::nullopt;
  std::size_t width = 0;
  switch (r.u16(entry + 2)) {
    case 1:
      width = 1;
      break;
    case 3:
      width = 2;
      break;
    case 4:
      width = 4;
      break;
    default:
      return std::nullopt;
  }
  const std::uint64_t total = std::uint64_t{count} * width;
  // Values of up to four bytes sit in the entry itself; longer ones are reached through an offset.
  // Two 16-bit values take 4 bytes and are read at entry + 8, while three take 6 and are read
  // where that field points.
  const std::uint64_t start = total <= 4 ? entry + 8 : r.u32(entry + 8);
  if (!r.fits(start, total)) return std::nullopt;
  std::vector<std::uint32_t> values;
  values.reserve(std::min<std::uint32_t>(count, 4096));
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = static_cast<std::size_t>(start + std::uint64_t{i} * width);
    values.push_back(width == 1 ? bytes[at] : width == 2 ? r.u16(at) : r.u32(at));
  }
  return values;
}

// A length running past the end of the file is cut short, not rejected: in a 1000-byte file, start
// 900 and length 500 give 100 bytes. The slice must still open with the JPEG start bytes.
std::optional<Bytes> jpeg_slice(Bytes bytes, std::uint64_t start, std::uint64_t length) {
  if (start > UINT64_MAX - length) return std::nullopt;
  const std::uint64_t end = std::min<std::uint64_t>(start + length, bytes.size());
  if (start >= end || end - start < 3) return std::nullopt;
  const Bytes slice = bytes.subspan(start, end - start);
  if (slice[0] != 0xFF || slice[1] != 0xD8 || slice[2] != 0xFF) return std::nullopt;
  return slice;
}

std::vector<Bytes> scan_jpeg_runs(Bytes bytes) {
  std::vector<Bytes> runs;
  std::size_t j = 0;
  while (j + 3 <= bytes.size()) {
    if (bytes[j] != 0xFF || bytes[j + 1] != 0xD8 || bytes[j + 2] != 0xFF) {
      ++j;
      continue;
    }
    std::size_t end = std::string_view::npos;
    for (std::size_t k = j + 2; k + 1 < bytes.size(); ++k) {
      if (bytes[k] == 0xFF && bytes[k + 1] == 0xD9) {
        end = k + 2;
        break;
      }
    }
    // With no end marker from here on, no later start could find one either, so the scan stops.
    if (end == std::string_view::npos) break;
    if (end - j > 1024) runs.push_back(bytes.subspan(j, end - j));
    j = end;
  }
  return runs;
}

std::vector<Bytes> tiff_preview_slices(Bytes bytes) {
  std::vector<Bytes> slices;
  const auto header = parse_tiff_header(bytes);
  if (!header) return slices;
  const Reader r{bytes, header->little_endian};
  struct Candidate {
    std::uint64_t start, length;
  };
  std::vector<Candidate> candidates;
  std::vector<std::uint32_t> stack{header->first_ifd};
  std::set<std::uint32_t> visited;
  std::size_t directories = 0;
  while (!stack.empty()) {
    const std::uint32_t ifd = stack.back();
    stack.pop_back();
    // Directories can point back at each other, so each offset is processed once, and the count
    // below bounds the whole walk.
    if (ifd == 0 || !visited.insert(ifd).second) continue;
    if (++directories > kMaxDirectories) break;
    if (!r.fits(ifd, 2)) continue;
    const std::uint32_t entries = r.u16(ifd);
    std::optional<std::uint32_t> compression, jpeg_start, jpeg_length;
    std::optional<std::vector<std::uint32_t>> strip_offsets, strip_counts;
    std::size_t e = ifd + 2;
    for (std::uint32_t i = 0; i < entries && r.fits(e, 2); ++i, e += 12) {
      switch (r.u16(e)) {
        case 46:
          if (r.fits(e, 12)) {
            const std::uint32_t count = r.u32(e + 4), value = r.u32(e + 8);
            if (count <= bytes.size() && value < bytes.size()) candidates.push_back({value, count});
          }
          break;
        case 259:
          compression = single(read_ifd_values(bytes, r.le, e));
          break;
        case 273:
          strip_offsets = read_ifd_values(bytes, r.le, e);
          break;
        case 279:
          strip_counts = read_ifd_values(bytes, r.le, e);
          break;
        case 330:
          if (auto subs = read_ifd_values(bytes, r.le, e))
            stack.insert(stack.end(), subs->begin(), subs->end());
          break;
        case 513:
          jpeg_start = single(read_ifd_values(bytes, r.le, e));
          break;
        case 514:
          jpeg_length = single(read_ifd_values(bytes, r.le, e));
          break;
        case 34665:
          if (auto exif = single(read_ifd_values(bytes, r.le, e))) stack.push_back(*exif);
          break;
        default:
          break;
      }
    }
    if (jpeg_start && jpeg_length) candidates.push_back({*jpeg_start, *jpeg_length});
    // Compression 6 and 7 mean JPEG data in strips. They are taken as one run from the first
    // offset: offsets 1000 and 1500 with counts 500 and 300 give start 1000, length 800.
    if ((compression == 6u || compression == 7u) && strip_offsets && strip_counts &&
        !strip_offsets->empty() && strip_offsets->size() == strip_counts->size()) {
      std::uint64_t sum = 0;
      for (std::uint32_t c : *strip_counts) sum += c;
      candidates.push_back({strip_offsets->front(), sum});
    }
    const std::size_t next_at = ifd + 2 + std::size_t{entries} * 12;
    if (r.fits(next_at, 4)) {
      // Pushed after the sub-directories, so the next directory in the chain is popped before
      // them.
      if (const std::uint32_t next = r.u32(next_at); next != 0) stack.push_back(next);
    }
  }
  std::set<std::uint64_t> starts;
  for (const auto& c : candidates) {
    auto slice = jpeg_slice(bytes, c.start, c.length);
    // The first valid slice at a given start is kept, and later candidates with the same start are
    // dropped.
    if (slice && starts.insert(c.start).second) slices.push_back(*slice);
  }
  return slices;
}

std::optional<core::Json> raw_exif_metadata(Bytes bytes) { return exif_metadata(bytes); }

core::ExtractResult<core::Extraction> RawExtractor::extract(Bytes bytes, std::uint32_t max_size,
                                                            std::string_view,
                                                            std::string_view) const {
  std::optional<img::Image> preview;
  // The two comparisons overlap at byte 7, where the last letter of one string is the first of the
  // other, so together they test a 15-byte prefix. The size test covers the reads at 84 and 88.
  if (bytes.size() >= 92 && std::memcmp(bytes.data(), "FUJIFILM", 8) == 0 &&
      std::memcmp(bytes.data() + 7, "MCCD-RAW", 8) == 0) {
    const Reader be{bytes, false};
    if (auto slice = jpeg_slice(bytes, be.u32(84), be.u32(88))) {
      if (auto image = img::decode_as(*slice, img::Format::Jpeg)) preview = std::move(*image);
    }
  }
  if (!preview) preview = first_decodable(tiff_preview_slices(bytes));
  if (!preview) preview = first_decodable(scan_jpeg_runs(bytes));
  if (!preview) return std::unexpected(ExtractError::failed("no decodable preview found"));

  if (const auto header = parse_tiff_header(bytes)) {
    const Reader r{bytes, header->little_endian};
    const std::size_t ifd = header->first_ifd;
    if (r.fits(ifd, 2)) {
      const std::uint32_t entries = r.u16(ifd);
      for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t e = ifd + 2 + std::size_t{i} * 12;
        if (!r.fits(e, 2)) break;
        if (r.u16(e) != 274) continue;
        // Value 1 means already upright, and values outside 2 to 8 are ignored.
        if (auto o = single(read_ifd_values(bytes, r.le, e)); o && *o >= 2 && *o <= 8)
          preview = img::apply_orientation(std::move(*preview), static_cast<int>(*o));
        break;
      }
    }
  }
  auto thumb = encode_thumbnail(std::move(*preview), max_size);
  if (!thumb) return std::unexpected(thumb.error());
  return core::Extraction{std::move(*thumb), raw_exif_metadata(bytes)};
}

}  // namespace qm2::file_metadata
