/*
 * Decodes an audio file block by block, folds each frame into a peak accumulator, and draws the
 * resulting low/high pairs as a 512 by 128 waveform picture. The same peaks then go into the
 * metadata as base64 text, beside the duration, sample rate and channel count. Accumulation has to
 * end with finish() before drawing, because the columns are computed from the final bucket count.
 */
#include "qm2-file-metadata/extractors/audio.hpp"

#include <cmath>

#include "facilities/image/image.hpp"
#include "facilities/text/base64.hpp"
#include "qm2-file-metadata/audio_track.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"
#include "qm2-file-metadata/waveform.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;

namespace {

constexpr std::uint32_t kBuckets = 2048;
constexpr int kWidth = 512;
constexpr int kHeight = 128;

}  // namespace

core::ExtractResult<core::Extraction> AudioExtractor::extract(std::span<const std::uint8_t> bytes,
                                                              std::uint32_t max_size,
                                                              std::string_view,
                                                              std::string_view) const {
  auto failed = [](std::string text) {
    return std::unexpected(core::ExtractError::failed(std::move(text)));
  };
  auto track = AudioTrack::open_memory(bytes, {});
  if (!track) return failed(track.error());
  const std::uint32_t sample_rate = track->sample_rate();
  const std::uint32_t channels = track->channels();
  const std::optional<std::uint64_t> frames = track->frame_count();
  const double container_duration = track->duration_s();

  PeakAccumulator peaks(frames.has_value(), frames.value_or(0), kBuckets);
  std::uint64_t pushed = 0;
  while (auto block = track->next_block()) {
    const float* s = block->samples.data();
    const std::size_t n = block->samples.size();
    // Samples are interleaved, so one step covers one frame; the min() keeps a cut-off last frame
    // from reading past the block.
    for (std::size_t i = 0; i < n; i += block->channels) {
      peaks.push(frame_peak(s + i, std::min(block->channels, n - i)));
      ++pushed;
    }
  }
  if (pushed == 0) return failed("no audio samples decoded");
  Peaks result = std::move(peaks).finish();

  // 96000 frames at 48000 Hz give 2 seconds. The container's own duration wins when it is
  // positive; a NaN there fails the comparison and falls back to this one.
  const double decoded_duration =
      sample_rate ? static_cast<double>(pushed) / sample_rate : container_duration;
  const double duration = container_duration > 0 ? container_duration : decoded_duration;

  img::Image picture{kWidth, kHeight, img::Layout::Rgba8,
                     std::vector<std::uint8_t>(kWidth * kHeight * 4)};
  // The colour goes everywhere while alpha stays 0 from the vector's initialisation, so drawing
  // below needs to set alpha alone.
  for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) {
    picture.pixels[i * 4] = 50;
    picture.pixels[i * 4 + 1] = 162;
    picture.pixels[i * 4 + 2] = 250;
  }
  const std::uint32_t b = result.buckets;
  for (int x = 0; x < kWidth; ++x) {
    // With 2048 buckets, column 10 covers buckets 40 to 43. With fewer buckets than columns, k0 +
    // 1 still gives a column one bucket to show.
    const std::uint32_t k0 = static_cast<std::uint32_t>(std::uint64_t{b} * x / kWidth);
    std::uint32_t k1 = std::max<std::uint32_t>(
        static_cast<std::uint32_t>(std::uint64_t{b} * (x + 1) / kWidth), k0 + 1);
    k1 = std::min(k1, b);
    if (k0 >= k1) continue;
    float hi = -1e30f, lo = 1e30f;
    for (std::uint32_t k = k0; k < k1; ++k) {
      lo = std::min(lo, result.bytes[2 * k] / 127.0f);
      hi = std::max(hi, result.bytes[2 * k + 1] / 127.0f);
    }
    if (!(hi >= lo)) continue;
    // Silence lands on row 63, -1 on row 0 and +1 on row 127.
    const int y_lo = static_cast<int>(std::clamp(lo * 63.5f + 63.5f, 0.0f, 127.0f));
    const int y_hi = static_cast<int>(std::clamp(hi * 63.5f + 63.5f, 0.0f, 127.0f));
    for (int y = std::min(y_lo, y_hi); y <= std::max(y_lo, y_hi); ++y) {
      picture.pixels[(static_cast<std::size_t>(y) * kWidth + x) * 4 + 3] = 255;
    }
  }
  auto thumb = encode_thumbnail(std::move(picture), max_size);
  if (!thumb) return std::unexpected(thumb.error());

  core::Json meta = core::Json::object();
  meta["waveform_peaks"] = facilities::text::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(result.bytes.data()), result.bytes.size()));
  meta["waveform_buckets"] = result.buckets;
  // JSON has no NaN or infinity, so such a duration becomes null.
  meta["duration_s"] = std::isfinite(duration) ? core::Json(duration) : core::Json(nullptr);
  meta["sample_rate"] = sample_rate;
  meta["channels"] = channels;
  return core::Extraction{std::move(*thumb), std::move(meta)};
}

}  // namespace qm2::file_metadata
