/*
 * Finds a ready-made PNG inside a larger file and turns it into a thumbnail, falling back to
 * shell_thumbnail when that fails. One extractor scans the raw bytes for the last usable PNG; the
 * other opens the file as a zip archive and looks for a thumbnail entry by name. Both hand the
 * decoded picture to thumbnail_of, whose encoding errors are returned directly without trying the
 * fallback.
 */
#include "qm2-file-metadata/extractors/embedded_png.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>

#include "facilities/image/image.hpp"
#include "qm2-file-metadata/shared_helpers.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;
using core::ExtractError;

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Samples that are not one byte wide are converted to RGBA8 before encoding. Takes the image by
// value so that it can be moved into the encoder.
core::ExtractResult<core::Extraction> thumbnail_of(img::Image image, std::uint32_t max_size) {
  if (img::bytes_per_sample(image.layout) != 1) image = img::to_rgba8(image);
  auto thumb = encode_thumbnail(std::move(image), max_size);
  if (!thumb) return std::unexpected(thumb.error());
  return core::Extraction{std::move(*thumb), std::nullopt};
}

}  // namespace

core::ExtractResult<core::Extraction> EmbeddedPngExtractor::extract(
    std::span<const std::uint8_t> bytes, std::uint32_t max_size, std::string_view extension,
    std::string_view path) const {
  if (bytes.size() >= 8) {
    static constexpr std::string_view kEnd = "IEND";
    // Scans backwards, so the PNG nearest the end wins. With 10 bytes i starts at 3 and is lowered
    // before use, so the first comparison covers bytes 2 to 9.
    for (std::size_t i = bytes.size() - 8 + 1; i-- > 0;) {
      if (std::memcmp(bytes.data() + i, kSignature, 8) != 0) continue;
      auto rest = bytes.subspan(i);
      auto it = std::search(rest.begin(), rest.end(), kEnd.begin(), kEnd.end());
      // A signature with no end marker after it is passed over, and the scan goes on to earlier
      // ones.
      if (it == rest.end()) continue;
      // The 8 covers the 4 letters of IEND and the 4-byte checksum after them. The result may pass
      // the end of a cut-off file, hence the min below.
      const std::size_t end = static_cast<std::size_t>(it - rest.begin()) + 8;
      auto decoded = img::decode(rest.first(std::min(end, rest.size())));
      // A picture that is found but does not decode stops the scan; earlier signatures are not
      // tried.
      if (!decoded) break;
      return thumbnail_of(std::move(*decoded), max_size);
    }
  }
  return shell_thumbnail(bytes, max_size, extension, path, shell_);
}

core::ExtractResult<core::Extraction> FreeCadExtractor::extract(std::span<const std::uint8_t> bytes,
                                                                std::uint32_t max_size,
                                                                std::string_view extension,
                                                                std::string_view path) const {
  // Stays empty as long as nothing has gone wrong. Each failure below fills it, and it becomes the
  // final message if the fallback fails too.
  std::string reason;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which still belongs to the caller and must outlive
  // the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr) {
    reason = std::string("its container could not be read: ") + zip_error_strerror(&error);
    // libzip takes over the source only when opening succeeds, so after a failed open it must be
    // freed here. The error text is copied first.
    if (source) zip_source_free(source);
  } else {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::optional<std::string> chosen;
    std::optional<std::string> best;
    // The exact name takes priority wherever it stands in the archive, so it gets a full pass of
    // its own.
    for (zip_int64_t i = 0; i < count && !chosen; ++i) {
      const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (name && std::string_view(name) == "thumbnails/Thumbnail.png") chosen = name;
    }
    // Without an exact match, the lowest name in byte order among the accepted entries is kept,
    // which makes the choice independent of the order of entries in the archive.
    for (zip_int64_t k = 0; k < count && !chosen; ++k) {
      const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(k), ZIP_FL_ENC_RAW);
      if (name && is_thumbnail_png_entry(name) && (!best || std::string_view(name) < *best))
        best = name;
    }
    if (!chosen) chosen = best;
    if (!chosen) {
      reason =
          "it carries no thumbnails/Thumbnail.png, so it was saved with FreeCAD's \"Save thumbnail "
          "into "
          "project file\" turned off";
    } else {
      std::vector<std::uint8_t> entry;
      zip_file_t* file = zip_fopen(archive, chosen->c_str(), ZIP_FL_ENC_RAW);
      if (file == nullptr) {
        reason = "its container could not be read: " + *chosen + ": " + zip_strerror(archive);
      } else {
        // Read in pieces up to the decode limit: the entry's declared size is not trusted.
        std::uint8_t chunk[64 * 1024];
        zip_int64_t n = 0;
        bool too_big = false;
        while ((n = zip_fread(file, chunk, sizeof chunk)) > 0) {
          // Tested before the append, so entry never grows beyond the limit.
          if (entry.size() + static_cast<std::size_t>(n) > img::kMaxDecodedBytes) {
            too_big = true;
            break;
          }
          entry.insert(entry.end(), chunk, chunk + n);
        }
        if (too_big) {
          // Leaving through too_big keeps n positive, so it has to be told apart by the flag;
          // otherwise n is 0 at the end of the entry and negative on a read error.
          reason = "its container could not be read: " + *chosen + ": entry larger than 512 MiB";
        } else if (n < 0) {
          // The message is taken from the open file, so this must come before zip_fclose.
          reason = "its container could not be read: " + *chosen + ": " + zip_file_strerror(file);
        }
        zip_fclose(file);
        if (reason.empty()) {
          auto decoded = img::decode(entry);
          if (!decoded) {
            reason = "its embedded thumbnail could not be decoded: " + decoded.error().message;
          } else {
            zip_discard(archive);
            return thumbnail_of(std::move(*decoded), max_size);
          }
        }
      }
    }
    zip_discard(archive);
  }
  zip_error_fini(&error);
  // Reached after every failure above, including an unreadable container. The stored reason is
  // reported only when this fails as well.
  auto fallback = shell_thumbnail(bytes, max_size, extension, path, shell_);
  if (fallback) return fallback;
  return std::unexpected(ExtractError::failed("no FreeCAD thumbnail: " + reason));
}

}  // namespace qm2::file_metadata
