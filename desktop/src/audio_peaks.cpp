#include "desktop/audio_peaks.hpp"

#include <cmath>
#include <limits>

#include <facilities/text/base64.hpp>
#include <qm2-file-metadata/audio_track.hpp>
#include <qm2-file-metadata/waveform.hpp>

#include "desktop/blocking_task.hpp"
#include "desktop/call.hpp"
#include "desktop/file_content.hpp"

namespace desktop {

namespace fm = qm2::file_metadata;

namespace {

constexpr std::uint32_t kMaxBuckets = 8192;
// Decoders with state across packets (MP3's bit reservoir, overlapped transforms) give wrong
// samples for the first packets after a seek; starting this much earlier lets those fall
// before the window, where they are counted and dropped.
constexpr double kSeekPrerollS = 0.25;

// Truncation toward zero; negative gives 0, beyond the range the largest value.
std::uint64_t whole_frames(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::expected<AudioPeaks, std::string> compute_peaks(const std::string& path, double start_s,
                                                     double end_s, std::uint32_t buckets) {
  const std::uint32_t b = buckets == 0 ? 1 : std::min(buckets, kMaxBuckets);
  auto fd = open_regular_file(path, path, true, "open " + path + ": ");
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto track = fm::AudioTrack::open_file(fd->release(), path);
  if (!track) return std::unexpected(track.error());
  const double rate = track->sample_rate() == 0 ? 1.0 : track->sample_rate();
  const double start = start_s > 0 ? start_s : 0.0;
  const double end = end_s > start ? end_s : start;
  const std::uint64_t total = whole_frames((end - start) * rate);
  const std::uint64_t start_frame = whole_frames(start * rate);
  const std::uint64_t end_frame = whole_frames(end * rate);

  // After a seek the position comes from the first block the reader gives; without one the
  // frames are counted from the start of the stream.
  const bool sought = track->seek(std::max(0.0, start - kSeekPrerollS));
  std::optional<std::uint64_t> counter;
  if (!sought) counter = 0;

  fm::PeakAccumulator acc(total != 0, total, b);
  bool done = false;
  while (!done) {
    auto block = track->next_block();
    if (!block) break;
    if (!counter) counter = block->first_frame.value_or(start_frame);
    const float* s = block->samples.data();
    const std::size_t n = block->samples.size();
    const std::size_t ch = block->channels;
    for (std::size_t i = 0; i < n; i += ch) {
      if (*counter >= end_frame) {
        done = true;
        break;
      }
      if (*counter >= start_frame) acc.push(fm::frame_peak(s + i, std::min(ch, n - i)));
      ++*counter;
    }
  }
  fm::Peaks peaks = std::move(acc).finish();
  return AudioPeaks{
      facilities::text::base64_encode(
          std::span(reinterpret_cast<const std::uint8_t*>(peaks.bytes.data()), peaks.bytes.size())),
      peaks.buckets};
}

std::expected<nlohmann::ordered_json, std::string> body_audio_peaks(Call& call) {
  std::string path = text_arg(call, "absPath");
  const double start = call.args.at("startS").get<double>();
  const double end = call.args.at("endS").get<double>();
  const auto buckets = call.args.at("buckets").get<std::uint32_t>();
  auto joined = run_blocking([path = std::move(path), start, end, buckets] {
    return compute_peaks(path, start, end, buckets);
  });
  if (!joined) return std::unexpected("audio peaks join: " + joined.error());
  if (!*joined) return std::unexpected(joined->error());
  nlohmann::ordered_json out;
  out["buckets"] = (*joined)->buckets;
  out["peaks"] = std::move((*joined)->peaks);
  return out;
}

}  // namespace desktop
