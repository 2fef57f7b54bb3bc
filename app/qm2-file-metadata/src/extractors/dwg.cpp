/*
 * Pulls the preview picture out of a DWG drawing and re-encodes it as a thumbnail. extract checks
 * the file prefix, follows a little-endian offset in the header to a page that starts with the
 * sentinel, gathers the usable entries of that page's table, and then tries them in order of
 * preference. Addresses in the table count from the start of the file, not of the page.
 */
#include "qm2-file-metadata/extractors/dwg.hpp"

#include <cstring>

#include "facilities/image/image.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;
using core::ExtractError;

namespace {

constexpr std::uint8_t kSentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                        0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};

// Callers must make sure that at + 4 does not pass the end of b, since nothing is checked here.
// Bytes 10 02 00 00 (hex) give 0x210.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

struct Entry {
  std::uint8_t code;
  std::size_t start;
  std::size_t size;
};

}  // namespace

core::ExtractResult<core::Extraction> DwgExtractor::extract(std::span<const std::uint8_t> bytes,
                                                            std::uint32_t max_size,
                                                            std::string_view,
                                                            std::string_view) const {
  auto fail = [](const char* text) { return std::unexpected(ExtractError::failed(text)); };
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "AC10", 4) != 0) return fail("not a DWG file");
  // The address occupies bytes 13 to 16, so at least 17 bytes are needed before it is read.
  if (bytes.size() <= 16) return fail("truncated DWG header");
  const std::size_t seeker = le32(bytes, 13);
  if (seeker == 0) return fail("DWG was saved without a preview");
  // The first test keeps the subtraction in the second from wrapping, and the second leaves room
  // for the 16 compared bytes.
  if (seeker > bytes.size() || bytes.size() - seeker < 16 ||
      std::memcmp(bytes.data() + seeker, kSentinel, 16) != 0) {
    return fail("DWG preview address is not an image page");
  }
  const auto page = bytes.subspan(seeker);
  if (page.size() <= 20) return fail("truncated DWG image page");
  const std::size_t count = page[20];
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    // Entries are 9 bytes each: a code, a 4-byte start and a 4-byte size. Entry 0 begins at 21 and
    // entry 1 at 30. A count larger than the page can hold just ends the loop early.
    const std::size_t at = 21 + i * 9;
    if (at + 9 > page.size()) break;
    const Entry e{page[at], le32(page, at + 1), le32(page, at + 5)};
    // The start is checked before it is subtracted, so a huge size cannot wrap past the bounds
    // test.
    if (e.code == 1 || e.size == 0 || e.start > bytes.size() || e.size > bytes.size() - e.start)
      continue;
    entries.push_back(e);
  }
  // Code 6 is tried before code 2, whatever their order in the table.
  for (std::uint8_t wanted : {std::uint8_t{6}, std::uint8_t{2}}) {
    for (const auto& e : entries) {
      if (e.code != wanted) continue;
      const auto data = bytes.subspan(e.start, e.size);
      // Starts as an error so that a failed dib_to_bmp is skipped in the same way as a failed
      // decode.
      img::Result<img::Image> decoded = std::unexpected(img::ImageError{});
      if (wanted == 6) {
        decoded = img::decode(data);
      } else if (auto bmp = dib_to_bmp(data)) {
        decoded = img::decode(*bmp);
      }
      if (!decoded) continue;
      img::Image image = std::move(*decoded);
      if (img::bytes_per_sample(image.layout) != 1) image = img::to_rgba8(image);
      auto thumb = encode_thumbnail(std::move(image), max_size);
      // An encoding failure ends the extraction; later entries are tried only after a decoding
      // failure.
      if (!thumb) return std::unexpected(thumb.error());
      return core::Extraction{std::move(*thumb), std::nullopt};
    }
  }
  for (const auto& e : entries) {
    if (e.code == 3) return fail("DWG preview is WMF, which has no renderer");
  }
  return fail("no decodable image in the DWG preview");
}

}  // namespace qm2::file_metadata
