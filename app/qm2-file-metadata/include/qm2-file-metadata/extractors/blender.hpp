#pragma once

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// The preview Blender stores in a scene file's "TEST" block; gzip and zstd files are
// decompressed only as far as that block (or "ENDB"), at most 2 GiB. Thumbnail only.
class BlenderExtractor final : public core::Extractor {
 public:
  std::vector<std::string> extensions() const override { return {"blend", "blend1"}; }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;
};

}  // namespace qm2::file_metadata
