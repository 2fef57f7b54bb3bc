#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm2::file_metadata {

// A run of decoded audio frames: interleaved 32-bit floats, full scale ±1.0.
struct AudioBlock {
  std::span<const float> samples;  // frames × channels
  std::size_t channels = 1;        // of the decoded layout; 1 when it names none
  // Where the block's first frame lies on the track, in frames, when the stream says.
  std::optional<std::uint64_t> first_frame;
};

// The default audio track of a container with a decoder for it. Not thread-safe: one reader
// at a time.
class AudioTrack {
 public:
  // Reads from memory the caller keeps alive for the track's life. `extension` helps the
  // probe when the content alone is ambiguous. Errors: "audio probe: " + the decoders' text
  // when no reader accepts the data, "no audio track", "codec: " + the decoders' text.
  static std::expected<AudioTrack, std::string> open_memory(std::span<const std::uint8_t> bytes,
                                                            std::string_view extension);
  // Reads the open file `fd`, which the track takes over (closed with it, also on failure).
  // `name` (the file's path or name) helps the probe by its extension. Errors as above.
  static std::expected<AudioTrack, std::string> open_file(int fd, const std::string& name);

  AudioTrack(AudioTrack&&) noexcept;
  AudioTrack& operator=(AudioTrack&&) noexcept;
  ~AudioTrack();

  std::uint32_t track_id() const;
  // 0 when the track declares none.
  std::uint32_t sample_rate() const;
  // The channels of the track's layout, 1 when it names none.
  std::uint32_t channels() const;
  // The track's length in frames, when the container says.
  std::optional<std::uint64_t> frame_count() const;
  // frame_count / sample_rate; 0 when either is unknown.
  double duration_s() const;

  // Moves the reader to a position at or before `seconds` on the track. False when the
  // container refuses; the reader then stays where it was.
  bool seek(double seconds);

  // The next decoded block, or none at the end of the stream (a read error ends it too).
  // Packets of other tracks and packets that fail to decode are skipped. The samples stay
  // valid until the next call.
  std::optional<AudioBlock> next_block();

 private:
  struct Impl;
  explicit AudioTrack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm2::file_metadata
