#pragma once

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// The canvas preview of a Clip Studio file, from the SQLite database embedded in it. The
// database is copied out and opened immutable and read-only with its schema untrusted: the
// file is outside input. Errors: "SQLite DB not found in .clip", "SQLite open: ", "query: ",
// "image decode: ".
class ClipStudioExtractor final : public core::Extractor {
 public:
  std::vector<std::string> extensions() const override { return {"clip"}; }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;
};

}  // namespace qm2::file_metadata
