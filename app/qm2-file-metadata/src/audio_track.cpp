/*
 * Decodes the best audio stream of a container into interleaved float blocks through FFmpeg,
 * reading from memory or from a file descriptor. Opening runs in a fixed order: custom I/O,
 * probing, track choice, then the decoder; a failure at any step returns a text and leaves the
 * cleanup to the destructor. Each later request for a block pulls a decoded frame, feeding packets
 * until one comes out, and converts it into a sample buffer that is reused for the next. Seeking
 * moves the demuxer and resets the decoder along with the end-of-stream flags, so reading can
 * resume after the end.
 */
#include "qm2-file-metadata/audio_track.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace qm2::file_metadata {

namespace {

constexpr int kIoBuffer = 64 * 1024;

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// The bytes a container is read from: memory the caller owns, or a file descriptor we own.
struct Source {
  // Read only while `fd` is negative; a descriptor takes precedence.
  std::span<const std::uint8_t> bytes;
  int fd = -1;
  std::int64_t size = 0;
  // The sole read position for both kinds of source: descriptor reads use pread, which neither
  // uses nor moves the descriptor's own offset.
  std::int64_t pos = 0;
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

// FFmpeg's read callback. A short count is fine, but the end must be reported as AVERROR_EOF, not
// as 0. A read interrupted by a signal is retried, so it never surfaces as a decoding failure.
int read_packet(void* opaque, std::uint8_t* buf, int size) {
  auto* s = static_cast<Source*>(opaque);
  if (s->fd >= 0) {
    for (;;) {
      const ssize_t n = ::pread(s->fd, buf, static_cast<std::size_t>(size), s->pos);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      if (n == 0) return AVERROR_EOF;
      s->pos += n;
      return static_cast<int>(n);
    }
  }
  const std::int64_t left = static_cast<std::int64_t>(s->bytes.size()) - s->pos;
  if (left <= 0) return AVERROR_EOF;
  const int n = static_cast<int>(std::min<std::int64_t>(left, size));
  std::memcpy(buf, s->bytes.data() + s->pos, static_cast<std::size_t>(n));
  s->pos += n;
  return n;
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
  auto* s = static_cast<Source*>(opaque);
  // A size query, not a move: the position stays where it is.
  if (whence & AVSEEK_SIZE) return s->size;
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = s->pos;
      break;
    case SEEK_END:
      base = s->size;
      break;
    default:
      return -1;
  }
  // Testing `offset` alone first keeps the sum below from overflowing on a huge offset. With size
  // 100 and position 40, a relative seek of 70 would land at 110 and is refused, leaving the
  // position at 40; landing exactly on 100 is allowed.
  if (offset > s->size || base + offset < 0 || base + offset > s->size) return -1;
  s->pos = base + offset;
  return s->pos;
}

// Appends one decoded frame to `out` as interleaved floats.
void to_interleaved(const AVFrame* f, std::size_t channels, std::vector<float>& out) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  const std::size_t frames = static_cast<std::size_t>(std::max(f->nb_samples, 0));
  // The vector is sized to this one frame and overwritten from index 0, so nothing of the previous
  // block remains in front of it.
  out.resize(frames * channels);
  // `tag` is a null pointer that only carries the stored sample type. Planar input has one array
  // per channel, so with two channels sample 3 of channel 1 goes to index 7; packed input is
  // already in output order.
  auto fill = [&](auto convert, auto* /*type tag*/ tag) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(tag)>>;
    if (planar) {
      for (std::size_t c = 0; c < channels; ++c) {
        const T* in = reinterpret_cast<const T*>(f->extended_data[c]);
        for (std::size_t i = 0; i < frames; ++i) out[i * channels + c] = convert(in[i]);
      }
    } else {
      const T* in = reinterpret_cast<const T*>(f->extended_data[0]);
      for (std::size_t i = 0; i < frames * channels; ++i) out[i] = convert(in[i]);
    }
  };
  // Planar formats map to their packed twins here, so each case serves both layouts.
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      // Unsigned bytes are centred on 128: 0 becomes -1.0, 128 becomes 0 and 255 about 0.992.
      fill([](std::uint8_t v) { return (v - 128) / 128.0f; }, static_cast<std::uint8_t*>(nullptr));
      break;
    case AV_SAMPLE_FMT_S16:
      fill([](std::int16_t v) { return v / 32768.0f; }, static_cast<std::int16_t*>(nullptr));
      break;
    case AV_SAMPLE_FMT_S32:
      // Divided as double and narrowed once at the end, since a float cannot hold every 32-bit
      // integer.
      fill([](std::int32_t v) { return static_cast<float>(v / 2147483648.0); },
           static_cast<std::int32_t*>(nullptr));
      break;
    case AV_SAMPLE_FMT_S64:
      fill(
          [](std::int64_t v) {
            return static_cast<float>(static_cast<double>(v) / 9.2233720368547758e18);
          },
          static_cast<std::int64_t*>(nullptr));
      break;
    case AV_SAMPLE_FMT_FLT:
      fill([](float v) { return v; }, static_cast<float*>(nullptr));
      break;
    case AV_SAMPLE_FMT_DBL:
      fill([](double v) { return static_cast<float>(v); }, static_cast<double*>(nullptr));
      break;
    default:
      // An unhandled format gives silence of the right length; without the fill, old samples would
      // show through the reused buffer.
      std::fill(out.begin(), out.end(), 0.0f);
      break;
  }
}

}  // namespace

// `io` keeps a raw pointer to `source`, so an Impl must stay at one address. AudioTrack holds it
// by unique_ptr, and moving a track moves only that pointer.
struct AudioTrack::Impl {
  Source source;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int track = -1;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 1;
  std::optional<std::uint64_t> frames;
  bool draining = false;  // the decoder has been flushed at the end of the stream
  bool ended = false;
  std::vector<float> samples;

  // Also runs after a partial open, as these calls accept null pointers. The format context is
  // closed before the I/O context it reads through, and `source` outlives both because members are
  // destroyed after this body. With custom I/O the buffer is ours to free, through `io->buffer`
  // because FFmpeg may have replaced the original allocation.
  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }

  std::expected<void, std::string> open(const std::string& url_hint) {
    static std::once_flag quiet;
    // The log level is global to the process, so it is set once, by the first open.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
    io = buffer
             ? avio_alloc_context(buffer, kIoBuffer, 0, &source, read_packet, nullptr, seek_source)
             : nullptr;
    if (io == nullptr) {
      // Without an I/O context nothing else owns the buffer, so it is released here.
      av_free(buffer);
      return std::unexpected(std::string("audio probe: out of memory"));
    }
    format = avformat_alloc_context();
    if (format == nullptr) return std::unexpected(std::string("audio probe: out of memory"));
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name only guides the probe by its extension; the bytes come through `io`.
    if (int rc = avformat_open_input(&format, url_hint.c_str(), nullptr, nullptr); rc < 0)
      return std::unexpected("audio probe: " + av_text(rc));
    if (int rc = avformat_find_stream_info(format, nullptr); rc < 0)
      return std::unexpected("audio probe: " + av_text(rc));
    track = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (track < 0) return std::unexpected(std::string("no audio track"));
    const AVStream* stream = format->streams[track];
    const AVCodecParameters* par = stream->codecpar;
    // Zero stands for an unknown rate; frame count and block positions are then absent and the
    // duration is 0.
    sample_rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 0;
    channels =
        par->ch_layout.nb_channels > 0 ? static_cast<std::uint32_t>(par->ch_layout.nb_channels) : 1;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && sample_rate > 0) {
      // Stream duration is in time-base units: 2500 units of 1/1000 s at 44100 Hz give 110250
      // frames.
      frames = static_cast<std::uint64_t>(std::llround(static_cast<double>(stream->duration) *
                                                       av_q2d(stream->time_base) * sample_rate));
    }
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (decoder == nullptr)
      return std::unexpected("codec: no decoder for " +
                             std::string(avcodec_get_name(par->codec_id)));
    codec = avcodec_alloc_context3(decoder);
    if (codec == nullptr) return std::unexpected(std::string("codec: out of memory"));
    if (int rc = avcodec_parameters_to_context(codec, par); rc < 0)
      return std::unexpected("codec: " + av_text(rc));
    if (int rc = avcodec_open2(codec, decoder, nullptr); rc < 0)
      return std::unexpected("codec: " + av_text(rc));
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (packet == nullptr || frame == nullptr)
      return std::unexpected(std::string("codec: out of memory"));
    return {};
  }

  std::optional<std::uint64_t> frame_position(const AVFrame* f) const {
    const std::int64_t pts =
        f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    if (pts == AV_NOPTS_VALUE || sample_rate == 0) return std::nullopt;
    // Converts the timestamp to a frame index: 1500 in a 1/1000 s time base at 48000 Hz becomes
    // 72000. Negative timestamps are clamped to 0.
    const std::int64_t at = av_rescale_q(pts, format->streams[track]->time_base,
                                         AVRational{1, static_cast<int>(sample_rate)});
    return static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0));
  }

  // Asks the decoder first and reads a packet only when it has no frame ready, since one packet
  // may yield several frames or none.
  std::optional<AudioBlock> next() {
    for (;;) {
      const int got = avcodec_receive_frame(codec, frame);
      if (got == 0) {
        // Taken from the frame, not the stream header, because the interleaving must match the
        // data actually decoded.
        const std::size_t ch = frame->ch_layout.nb_channels > 0
                                   ? static_cast<std::size_t>(frame->ch_layout.nb_channels)
                                   : 1;
        to_interleaved(frame, ch, samples);
        AudioBlock block{samples, ch, frame_position(frame)};
        av_frame_unref(frame);
        return block;
      }
      if (got == AVERROR_EOF || ended) return std::nullopt;
      // The decoder wants input (or failed on its last packet): feed it the next packet.
      if (draining) {
        // After the flush there is no more input to offer, so any result other than a frame ends
        // the stream instead of looping forever.
        ended = true;
        return std::nullopt;
      }
      const int read = av_read_frame(format, packet);
      if (read < 0) {
        draining = true;
        // Any read failure counts as the end of the stream. The null packet makes the decoder hand
        // out the frames it still holds back.
        if (avcodec_send_packet(codec, nullptr) < 0) ended = true;
        continue;
      }
      // A rejected packet is skipped and decoding goes on with the next one; packets of other
      // streams are dropped.
      if (packet->stream_index == track) (void)avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
    }
  }
};

AudioTrack::AudioTrack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioTrack::AudioTrack(AudioTrack&&) noexcept = default;
AudioTrack& AudioTrack::operator=(AudioTrack&&) noexcept = default;
AudioTrack::~AudioTrack() = default;

// The bytes are referenced, not copied, so they must outlive the track. An extension "mp3" becomes
// the probe name "audio.mp3"; an empty one gives no hint.
std::expected<AudioTrack, std::string> AudioTrack::open_memory(std::span<const std::uint8_t> bytes,
                                                               std::string_view extension) {
  auto impl = std::make_unique<Impl>();
  impl->source.bytes = bytes;
  impl->source.size = static_cast<std::int64_t>(bytes.size());
  const std::string hint = extension.empty() ? std::string() : "audio." + std::string(extension);
  if (auto opened = impl->open(hint); !opened) return std::unexpected(opened.error());
  return AudioTrack(std::move(impl));
}

// Takes ownership of `fd` at once: it is closed with the track, and also when opening fails.
std::expected<AudioTrack, std::string> AudioTrack::open_file(int fd, const std::string& name) {
  auto impl = std::make_unique<Impl>();
  impl->source.fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) impl->source.size = st.st_size;
  if (auto opened = impl->open(name); !opened) return std::unexpected(opened.error());
  return AudioTrack(std::move(impl));
}

std::uint32_t AudioTrack::track_id() const { return static_cast<std::uint32_t>(impl_->track); }
std::uint32_t AudioTrack::sample_rate() const { return impl_->sample_rate; }
std::uint32_t AudioTrack::channels() const { return impl_->channels; }
std::optional<std::uint64_t> AudioTrack::frame_count() const { return impl_->frames; }
double AudioTrack::duration_s() const {
  if (!impl_->frames || impl_->sample_rate == 0) return 0.0;
  return static_cast<double>(*impl_->frames) / impl_->sample_rate;
}

bool AudioTrack::seek(double seconds) {
  const AVStream* stream = impl_->format->streams[impl_->track];
  const double tb = av_q2d(stream->time_base);
  if (!(tb > 0) || !std::isfinite(seconds)) return false;
  const double whole = std::trunc(std::max(seconds, 0.0));
  // Whole and fractional seconds are converted separately: 2.5 s in a 1/1000 s time base is 2000 +
  // 500 = 2500. A negative time ends up at 0.
  const double ts = std::floor(whole / tb + (seconds - whole) / tb);
  // Capped before the cast, because converting a double outside the 64-bit range is undefined.
  const std::int64_t target =
      ts >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(std::max(ts, 0.0));
  // Lands at or before the target, so the first blocks may start earlier than asked; their
  // positions tell where. On failure the decoder and flags are left untouched.
  if (av_seek_frame(impl_->format, impl_->track, target, AVSEEK_FLAG_BACKWARD) < 0) return false;
  // Drops frames buffered from before the seek and lets a drained decoder accept packets again.
  avcodec_flush_buffers(impl_->codec);
  impl_->draining = false;
  impl_->ended = false;
  return true;
}

std::optional<AudioBlock> AudioTrack::next_block() { return impl_->next(); }

}  // namespace qm2::file_metadata
