#pragma once

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// The ready-made picture a Sketch document carries at "previews/preview.png". Errors:
// "ZIP error: ", "preview not found: ", "image decode: ".
class SketchPreviewExtractor final : public core::Extractor {
 public:
  std::vector<std::string> extensions() const override { return {"sketch"}; }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;
};

// CorelDRAW previews: a ZIP form's thumbnail entry, else a RIFF form's "DISP" bitmap.
// "no thumbnail in CDR" when neither yields a picture.
class EmbeddedThumbnailArchiveExtractor final : public core::Extractor {
 public:
  std::vector<std::string> extensions() const override { return {"cdr"}; }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;
};

// The payload of the first "DISP" chunk of a RIFF file, searching "LIST" chunks up to eight
// levels deep.
std::optional<std::span<const std::uint8_t>> find_disp_chunk(std::span<const std::uint8_t> riff);

}  // namespace qm2::file_metadata
