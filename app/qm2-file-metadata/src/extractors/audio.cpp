#include "qm2-file-metadata/extractors/audio.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cmath>
#include <cstring>
#include <mutex>

#include "facilities/image/image.hpp"
#include "facilities/text/base64.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"
#include "qm2-file-metadata/waveform.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;

namespace {

constexpr std::uint32_t kBuckets = 2048;
constexpr int kWidth = 512;
constexpr int kHeight = 128;

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

struct MemorySource {
  std::span<const std::uint8_t> bytes;
  std::int64_t pos = 0;
};

int read_packet(void* opaque, std::uint8_t* buf, int size) {
  auto* s = static_cast<MemorySource*>(opaque);
  const std::int64_t left = static_cast<std::int64_t>(s->bytes.size()) - s->pos;
  if (left <= 0) return AVERROR_EOF;
  const int n = static_cast<int>(std::min<std::int64_t>(left, size));
  std::memcpy(buf, s->bytes.data() + s->pos, static_cast<std::size_t>(n));
  s->pos += n;
  return n;
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  auto* s = static_cast<MemorySource*>(opaque);
  const auto size = static_cast<std::int64_t>(s->bytes.size());
  if (whence & AVSEEK_SIZE) return size;
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = s->pos;
      break;
    case SEEK_END:
      base = size;
      break;
    default:
      return -1;
  }
  if (offset > size || base + offset < 0 || base + offset > size) return -1;
  s->pos = base + offset;
  return s->pos;
}

// One sample of a decoded frame as a float.
float sample_at(const AVFrame* f, int channel, int index, int channels) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  const std::uint8_t* base = planar ? f->extended_data[channel] : f->extended_data[0];
  const int i = planar ? index : index * channels + channel;
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      return (base[i] - 128) / 128.0f;
    case AV_SAMPLE_FMT_S16:
      return reinterpret_cast<const std::int16_t*>(base)[i] / 32768.0f;
    case AV_SAMPLE_FMT_S32:
      return static_cast<float>(reinterpret_cast<const std::int32_t*>(base)[i] / 2147483648.0);
    case AV_SAMPLE_FMT_S64:
      return static_cast<float>(
          static_cast<double>(reinterpret_cast<const std::int64_t*>(base)[i]) /
          9.2233720368547758e18);
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float*>(base)[i];
    case AV_SAMPLE_FMT_DBL:
      return static_cast<float>(reinterpret_cast<const double*>(base)[i]);
    default:
      return 0.0f;
  }
}

struct Av {
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~Av() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

}  // namespace

core::ExtractResult<core::Extraction> AudioExtractor::extract(std::span<const std::uint8_t> bytes,
                                                              std::uint32_t max_size,
                                                              std::string_view,
                                                              std::string_view) const {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  auto failed = [](std::string text) {
    return std::unexpected(core::ExtractError::failed(std::move(text)));
  };
  MemorySource source{bytes};
  Av av;
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(64 * 1024));
  av.io = avio_alloc_context(buffer, 64 * 1024, 0, &source, read_packet, nullptr, seek);
  if (av.io == nullptr) {
    av_free(buffer);
    return failed("audio probe: out of memory");
  }
  av.format = avformat_alloc_context();
  av.format->pb = av.io;
  av.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (int rc = avformat_open_input(&av.format, nullptr, nullptr, nullptr); rc < 0) {
    return failed("audio probe: " + av_text(rc));
  }
  if (int rc = avformat_find_stream_info(av.format, nullptr); rc < 0)
    return failed("audio probe: " + av_text(rc));
  const int track = av_find_best_stream(av.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return failed("no audio track");
  const AVStream* stream = av.format->streams[track];
  const AVCodecParameters* par = stream->codecpar;
  const std::uint32_t sample_rate =
      par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 0;
  const int channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 1;
  std::optional<std::uint64_t> frames;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && sample_rate > 0) {
    frames = static_cast<std::uint64_t>(std::llround(static_cast<double>(stream->duration) *
                                                     av_q2d(stream->time_base) * sample_rate));
  }
  const double container_duration =
      frames && sample_rate ? static_cast<double>(*frames) / sample_rate : 0.0;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (decoder == nullptr)
    return failed("codec: no decoder for " + std::string(avcodec_get_name(par->codec_id)));
  av.codec = avcodec_alloc_context3(decoder);
  if (av.codec == nullptr || avcodec_parameters_to_context(av.codec, par) < 0)
    return failed("codec: cannot configure");
  if (int rc = avcodec_open2(av.codec, decoder, nullptr); rc < 0)
    return failed("codec: " + av_text(rc));
  av.packet = av_packet_alloc();
  av.frame = av_frame_alloc();

  PeakAccumulator peaks(frames.has_value(), frames.value_or(0), kBuckets);
  std::uint64_t pushed = 0;
  std::vector<float> frame_samples;
  auto drain = [&] {
    while (avcodec_receive_frame(av.codec, av.frame) == 0) {
      const int ch =
          av.frame->ch_layout.nb_channels > 0 ? av.frame->ch_layout.nb_channels : channels;
      frame_samples.resize(static_cast<std::size_t>(ch));
      for (int i = 0; i < av.frame->nb_samples; ++i) {
        for (int c = 0; c < ch; ++c) frame_samples[c] = sample_at(av.frame, c, i, ch);
        peaks.push(frame_peak(frame_samples.data(), frame_samples.size()));
        ++pushed;
      }
      av_frame_unref(av.frame);
    }
  };
  while (av_read_frame(av.format, av.packet) >= 0) {
    if (av.packet->stream_index == track && avcodec_send_packet(av.codec, av.packet) == 0) drain();
    av_packet_unref(av.packet);
  }
  if (avcodec_send_packet(av.codec, nullptr) == 0) drain();
  if (pushed == 0) return failed("no audio samples decoded");
  Peaks result = std::move(peaks).finish();

  const double decoded_duration =
      sample_rate ? static_cast<double>(pushed) / sample_rate : container_duration;
  const double duration = container_duration > 0 ? container_duration : decoded_duration;

  img::Image picture{kWidth, kHeight, img::Layout::Rgba8,
                     std::vector<std::uint8_t>(kWidth * kHeight * 4)};
  for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) {
    picture.pixels[i * 4] = 50;
    picture.pixels[i * 4 + 1] = 162;
    picture.pixels[i * 4 + 2] = 250;
  }
  const std::uint32_t b = result.buckets;
  for (int x = 0; x < kWidth; ++x) {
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
  meta["duration_s"] = std::isfinite(duration) ? core::Json(duration) : core::Json(nullptr);
  meta["sample_rate"] = sample_rate;
  meta["channels"] = channels;
  return core::Extraction{std::move(*thumb), std::move(meta)};
}

}  // namespace qm2::file_metadata
