/*
 * Pulls ready-made preview pictures out of design files instead of rendering them. Archive reads
 * named ZIP entries from memory, and find_disp_chunk searches the older RIFF layout for an
 * embedded bitmap. Whatever is found is decoded and passed through thumbnail_of, which scales and
 * encodes it. One extractor knows a single fixed entry, while the other tries two entry names and
 * then falls back to RIFF.
 */
#include "qm2-file-metadata/extractors/archive_previews.hpp"

#include <zip.h>

#include <cstring>

#include "facilities/image/image.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;
using core::ExtractError;

namespace {

// An archive over bytes in memory; closed with it.
class Archive {
 public:
  explicit Archive(std::span<const std::uint8_t> bytes) {
    zip_error_init(&error_);
    // The 0 tells libzip not to free the buffer. It reads from the caller's bytes directly, so
    // they must outlive the archive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error_);
    if (source) {
      zip_ = zip_open_from_source(source, ZIP_RDONLY, &error_);
      // Opening hands the source over to the archive only on success; after a failure it still has
      // to be freed here.
      if (!zip_) zip_source_free(source);
    }
  }
  ~Archive() {
    // Discarding closes the archive without trying to write anything back.
    if (zip_) zip_discard(zip_);
    zip_error_fini(&error_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  bool open() const { return zip_ != nullptr; }
  std::string open_error() { return zip_error_strerror(&error_); }

  enum class Problem { NotFound, Read };
  // The whole entry, read in pieces up to the decode limit.
  std::expected<std::vector<std::uint8_t>, std::pair<Problem, std::string>> read(const char* name) {
    zip_file_t* f = zip_fopen(zip_, name, 0);
    if (!f) return std::unexpected(std::pair{Problem::NotFound, std::string(zip_strerror(zip_))});
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[64 * 1024];
    zip_int64_t n;
    while ((n = zip_fread(f, chunk, sizeof chunk)) > 0) {
      // Counts the bytes actually unpacked, not the size the entry declares, and checks before
      // appending, so the result cannot grow past the limit.
      if (out.size() + static_cast<std::size_t>(n) > img::kMaxDecodedBytes) {
        zip_fclose(f);
        return std::unexpected(std::pair{Problem::Read, std::string("entry larger than 512 MiB")});
      }
      out.insert(out.end(), chunk, chunk + n);
    }
    // The error text belongs to the open entry and has to be copied before it is closed.
    std::string err = n < 0 ? zip_file_strerror(f) : "";
    zip_fclose(f);
    if (n < 0) return std::unexpected(std::pair{Problem::Read, err});
    return out;
  }

 private:
  zip_error_t error_;
  zip_t* zip_ = nullptr;
};

core::ExtractResult<core::Extraction> thumbnail_of(img::Image image, std::uint32_t max_size) {
  // Samples wider than one byte are brought down to 8-bit RGBA before encoding.
  if (img::bytes_per_sample(image.layout) != 1) image = img::to_rgba8(image);
  auto thumb = encode_thumbnail(std::move(image), max_size);
  if (!thumb) return std::unexpected(thumb.error());
  return core::Extraction{std::move(*thumb), std::nullopt};
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// Searches chunks in order, going into each LIST before moving on, and returns the first DISP
// payload. Nesting stops after nine levels, which bounds the recursion on hostile or damaged
// input.
std::optional<std::span<const std::uint8_t>> walk(std::span<const std::uint8_t> b, int depth) {
  std::size_t pos = 0;
  while (depth < 9 && b.size() - pos > 7) {
    const std::size_t left = b.size() - pos;
    const std::uint64_t size = le32(b, pos + 4);
    // A chunk that claims more than is left is cut to what exists, so a DISP at the end of a
    // truncated file is still returned.
    const std::size_t usable = static_cast<std::size_t>(std::min<std::uint64_t>(size, left - 8));
    auto payload = b.subspan(pos + 8, usable);
    if (std::memcmp(b.data() + pos, "DISP", 4) == 0) return payload;
    // A LIST begins with a four-byte type, and its child chunks follow that.
    if (std::memcmp(b.data() + pos, "LIST", 4) == 0 && usable > 4) {
      if (auto hit = walk(payload.subspan(4), depth + 1)) return hit;
    }
    // Done in 64 bits so that a size near 4 GiB cannot wrap. Odd sizes carry one padding byte: a
    // size of 5 advances by 5 + 1 + 8 = 14.
    const std::uint64_t step = size + (size & 1) + 8;
    if (step > left) return std::nullopt;
    pos += static_cast<std::size_t>(step);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> find_disp_chunk(std::span<const std::uint8_t> riff) {
  // The header is 12 bytes long; the form type in its last four is not checked, so any RIFF file
  // is searched.
  if (riff.size() < 12 || std::memcmp(riff.data(), "RIFF", 4) != 0) return std::nullopt;
  return walk(riff.subspan(12), 0);
}

core::ExtractResult<core::Extraction> SketchPreviewExtractor::extract(
    std::span<const std::uint8_t> bytes, std::uint32_t max_size, std::string_view,
    std::string_view) const {
  Archive archive(bytes);
  if (!archive.open())
    return std::unexpected(ExtractError::failed("ZIP error: " + archive.open_error()));
  auto entry = archive.read("previews/preview.png");
  if (!entry) {
    // A missing preview and a preview that cannot be unpacked are reported as different kinds of
    // error.
    if (entry.error().first == Archive::Problem::NotFound) {
      return std::unexpected(ExtractError::failed("preview not found: " + entry.error().second));
    }
    return std::unexpected(
        ExtractError::io(std::make_error_code(std::errc::io_error), entry.error().second));
  }
  auto decoded = img::decode(*entry);
  if (!decoded)
    return std::unexpected(ExtractError::failed("image decode: " + decoded.error().message));
  return thumbnail_of(std::move(*decoded), max_size);
}

core::ExtractResult<core::Extraction> EmbeddedThumbnailArchiveExtractor::extract(
    std::span<const std::uint8_t> bytes, std::uint32_t max_size, std::string_view,
    std::string_view) const {
  {
    Archive archive(bytes);
    if (archive.open()) {
      for (const char* name :
           {"metadata/thumbnails/thumbnail.bmp", "metadata/thumbnails/thumbnail.png"}) {
        auto entry = archive.read(name);
        // An entry that is missing, unreadable or not decodable only moves the search on. Once a
        // picture decodes, the result of encoding it is final, even if it is an error.
        if (!entry) continue;
        if (auto decoded = img::decode(*entry)) return thumbnail_of(std::move(*decoded), max_size);
      }
    }
  }
  // The payload starts with a four-byte format number; only 8 is accepted, and the bitmap follows
  // it without a file header, which dib_to_bmp supplies.
  if (auto disp = find_disp_chunk(bytes); disp && disp->size() >= 4 && le32(*disp, 0) == 8) {
    if (auto bmp = dib_to_bmp(disp->subspan(4))) {
      if (auto decoded = img::decode(*bmp)) return thumbnail_of(std::move(*decoded), max_size);
    }
  }
  return std::unexpected(ExtractError::failed("no thumbnail in CDR"));
}

}  // namespace qm2::file_metadata
