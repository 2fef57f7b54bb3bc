#pragma once

#include <memory>
#include <string>

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// The media-information library as the system installs it.
inline constexpr const char* kSystemMediaInfoLibrary = "libmediainfo.so.0";

class MediaInfoLibrary;

// Technical properties of video, audio and image files read by the media-information
// library from memory (dimensions after rotation, frame rate, duration, codec, sample rate,
// ...), plus the EXIF camera settings and orientation of JPEG and TIFF files. Metadata only.
// All library calls run one at a time under the library's lock.
class MediaInfoExtractor final : public core::Extractor {
 public:
  // None when the library cannot be loaded or lacks an entry point.
  static std::shared_ptr<MediaInfoExtractor> load(const std::string& library);
  explicit MediaInfoExtractor(std::shared_ptr<MediaInfoLibrary> library);
  ~MediaInfoExtractor() override;

  std::vector<std::string> extensions() const override;
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;

 private:
  std::shared_ptr<MediaInfoLibrary> library_;
};

// How much of a file the library is fed: a JPEG up to 65,537 bytes after its start of scan,
// anything else whole.
std::size_t media_feed_size(std::span<const std::uint8_t> bytes, std::string_view extension);

}  // namespace qm2::file_metadata
