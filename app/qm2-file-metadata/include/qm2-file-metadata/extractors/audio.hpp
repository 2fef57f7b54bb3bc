#pragma once

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// A 512 x 128 waveform thumbnail of the default audio track and its metadata
// ({"waveform_peaks", "waveform_buckets", "duration_s", "sample_rate", "channels"}). Errors:
// "audio probe: ", "no audio track", "codec: ", "no audio samples decoded".
class AudioExtractor final : public core::Extractor {
 public:
  std::vector<std::string> extensions() const override {
    return {"wav", "mp3", "flac", "aac", "m4a", "aiff", "aif", "ogg", "oga", "caf"};
  }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;
};

}  // namespace qm2::file_metadata
