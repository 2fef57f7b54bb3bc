#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace desktop {

class Call;

struct AudioPeaks {
  std::string peaks;  // standard padded base64 of 2 × buckets signed bytes, min then max
  std::uint32_t buckets = 0;
};

// The waveform of the window [start_s, end_s) of the audio file at `path`: `buckets` (0 is
// 1, at most 8192) pairs of the lowest and highest frame value quantised to -127..127. A
// window that is empty or lies past the end gives zero bytes. Errors: "open <path>: <text>",
// "audio probe: ...", "no audio track", "codec: ...". Blocks; reads only the window's part.
std::expected<AudioPeaks, std::string> compute_peaks(const std::string& path, double start_s,
                                                     double end_s, std::uint32_t buckets);

// {"buckets", "peaks"}; runs compute_peaks on the blocking pool ("audio peaks join: " + the
// task's failure when it panicked or was cancelled).
std::expected<nlohmann::ordered_json, std::string> body_audio_peaks(Call& call);

}  // namespace desktop
