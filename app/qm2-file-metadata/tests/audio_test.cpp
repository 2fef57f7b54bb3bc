/*
 * These tests feed hand-made PCM files, ffmpeg's own output and broken bytes to the audio
 * extractor, and drive the peak accumulator directly with short float sequences. Each accumulator
 * takes samples one by one through push and is then consumed by finish, which gives a low and a
 * high signed byte per bucket. The extractor tests look at the same result from outside: base64
 * peaks and facts in the metadata, and a thumbnail a quarter as high as it is wide.
 */
#include "qm2-file-metadata/extractors/audio.hpp"

#include <cmath>
#include <functional>

#include "extractor_support.hpp"
#include "facilities/text/base64.hpp"
#include "qm2-file-metadata/waveform.hpp"

using namespace extractor_test;
using qm2::file_metadata::AudioExtractor;
using qm2::file_metadata::PeakAccumulator;

namespace {

// A PCM WAV file of `seconds` at `rate` with `channels`, each sample from `wave(frame, channel)`.
Bytes wav(std::uint32_t rate, std::uint16_t channels, double seconds,
          const std::function<float(std::uint32_t, int)>& wave) {
  // The fraction of a frame is cut off, so 8000 Hz for 0.05 s gives 400 frames. Two bytes per
  // sample then make 800 data bytes in mono.
  const std::uint32_t frames = static_cast<std::uint32_t>(rate * seconds);
  const std::uint32_t data = frames * channels * 2;
  Bytes b;
  // RIFF numbers are little-endian, so the lowest byte goes out first.
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8-byte chunk header: 4 for WAVE, 24 for the whole fmt chunk
  // and 8 for the data header make 36.
  put(36 + data, 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(16, 4);
  // Format tag 1 means uncompressed PCM.
  put(1, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * 2, 4);
  put(channels * 2, 2);
  put(16, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put(data, 4);
  // Channels are interleaved within a frame. The wave must stay within -1 to 1, because a larger
  // value would not fit the 16-bit sample after scaling by 32767.
  for (std::uint32_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c)
      put(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(wave(f, c) * 32767.0f))),
          2);
  return b;
}

}  // namespace

TEST(Waveform, WorkedExampleAndEdges) {
  PeakAccumulator acc(true, 2, 2);
  // The first half spans -0.25 to 0.5, which gives -31.75 and 63.5 after scaling by 127, rounded
  // to -32 and 64. The second half exceeds full scale both ways and is clamped to -127 and 127.
  for (float v : {0.5f, -0.25f, 1.5f, -2.0f}) acc.push(v);
  auto p = std::move(acc).finish();
  EXPECT_EQ(p.bytes, (std::vector<std::int8_t>{-32, 64, -127, 127}));
  // With no samples and zero buckets wanted, the result is still one silent pair and not an empty
  // list.
  EXPECT_EQ(std::move(PeakAccumulator(false, 0, 0)).finish().bytes,
            (std::vector<std::int8_t>{0, 0}));
  // Fewer values than buckets: each of the two values fills two neighbouring buckets, with low and
  // high equal.
  PeakAccumulator few(true, 2, 4);
  few.push(0.5f);
  few.push(-0.5f);
  EXPECT_EQ(std::move(few).finish().bytes,
            (std::vector<std::int8_t>{64, 64, 64, 64, -64, -64, -64, -64}));
  // Announced too short: still exactly the wanted buckets over the whole stream.
  PeakAccumulator shortish(true, 10, 8);
  for (int i = 0; i < 1000; ++i) shortish.push(i < 500 ? -1.0f : 1.0f);
  auto s = std::move(shortish).finish();
  ASSERT_EQ(s.bytes.size(), 16u);
  // Pairs are stored low first, so the front byte is the first bucket's minimum and the back byte
  // is the last bucket's maximum.
  EXPECT_EQ(s.bytes.front(), -127);
  EXPECT_EQ(s.bytes.back(), 127);
  // The channel value with the larger magnitude wins and keeps its sign. In the tie between 0.3
  // and -0.3 the first channel's value is kept.
  const float a[] = {0.3f, -0.3f}, b[] = {0.2f, -0.7f};
  EXPECT_EQ(qm2::file_metadata::frame_peak(a, 2), 0.3f);
  EXPECT_EQ(qm2::file_metadata::frame_peak(b, 2), -0.7f);
}

// With no known total a pair closes after every value; the 8th pair of B = 4 halves the list
// to 4 pairs of two values, after which a pair closes every 2 values.
TEST(Waveform, UnknownLengthHalvesAtTwiceTheBuckets) {
  PeakAccumulator acc(false, 0, 4);
  const float values[] = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f,  -0.3f,
                          0.4f, -0.4f, 1.0f, 1.0f,  -1.0f, -1.0f};
  // Scaled by 127, the single pair of bucket 0 gives 12.7, so 13. Bucket 1 joins the 0.2 and 0.3
  // pairs and gives 38, bucket 2 gives 51, and bucket 3 joins both full-scale pairs.
  for (float v : values) acc.push(v);
  // Eight one-value pairs halve to (-0.1, 0.1) (-0.2, 0.2) (-0.3, 0.3) (-0.4, 0.4); then
  // (1, 1) and (-1, -1): 6 pairs spread over 4 buckets as 1, 2, 1, 2.
  EXPECT_EQ(std::move(acc).finish().bytes,
            (std::vector<std::int8_t>{-13, 13, -38, 38, -51, 51, -127, 127}));
  PeakAccumulator more(false, 0, 4);
  for (int i = 0; i < 8; ++i) more.push(values[i]);
  // The second halving joins neighbours again: 0.1 with 0.2 gives 25, 0.3 with 0.4 gives 51, the
  // two full-scale pairs give 127, and the two half-scale pairs give 64.
  for (float v : {1.0f, 1.0f, -1.0f, -1.0f, 0.5f, 0.5f, -0.5f, -0.5f}) more.push(v);
  // 4 pairs after halving, 4 more of two values each make 8: halved again to 4.
  EXPECT_EQ(std::move(more).finish().bytes,
            (std::vector<std::int8_t>{-25, 25, -51, 51, -127, 127, -64, 64}));
}

TEST(Audio, OneSecondStereoWavFactsAndPicture) {
  auto file = wav(48000, 2, 1.0, [](std::uint32_t f, int c) {
    return static_cast<float>(std::sin(f * 0.01) * (c == 0 ? 0.5 : 0.9));
  });
  AudioExtractor extractor;
  auto r = extractor.extract(file, 512, "wav", "");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto& m = *r->metadata;
  EXPECT_EQ(m["sample_rate"], 48000);
  EXPECT_EQ(m["channels"], 2);
  EXPECT_DOUBLE_EQ(m["duration_s"].get<double>(), 1.0);
  EXPECT_EQ(m["waveform_buckets"], 2048);
  // 2048 buckets of one low and one high byte make 4096 bytes.
  EXPECT_EQ(facilities::text::base64_decode(m["waveform_peaks"].get<std::string>())->size(), 4096u);
  // The keys are compared as a sequence, so the order in which the extractor adds them is part of
  // what is checked; it is not alphabetical.
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"waveform_peaks", "waveform_buckets", "duration_s",
                                            "sample_rate", "channels"}));
  EXPECT_EQ(r->thumbnail->width, 512u);
  EXPECT_EQ(r->thumbnail->height, 128u);
  auto small = extractor.extract(file, 256, "wav", "");
  EXPECT_EQ(small->thumbnail->width, 256u);
  EXPECT_EQ(small->thumbnail->height, 64u);
}

TEST(Audio, SilenceDrawsTheMiddleRow) {
  auto r =
      AudioExtractor().extract(wav(8000, 1, 0.5, [](auto, int) { return 0.0f; }), 512, "wav", "");
  ASSERT_TRUE(r.has_value());
  auto px = img::to_rgba8(*img::decode(r->thumbnail->bytes));
  // Only the alpha byte is read, at column 100 of a picture 512 wide. Silence must leave one
  // opaque row, 63 of 0 to 127, and everything above and below it transparent.
  for (std::uint32_t y = 0; y < 128; ++y) {
    EXPECT_EQ(px.pixels[(y * 512 + 100) * 4 + 3], y == 63 ? 255 : 0) << y;
  }
}

// ffmpeg writes the peers: an MP3 and a FLAC whose duration and rate ffprobe reports too.
TEST(Audio, FilesFromFfmpegMatchFfprobe) {
  testing_support::TempDir dir;
  for (const char* ext : {"flac", "mp3", "ogg"}) {
    const auto path = dir / (std::string("tone.") + ext);
    ASSERT_EQ(run("ffmpeg -y -f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 -ac 2 " +
                  path.string()),
              0);
    // ffprobe prints the rate and the channel count on one line, such as 44100,2, and the expected
    // text below is built in that shape with its line feed.
    const std::string probe = capture(
        "ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 " + path.string());
    auto r = AudioExtractor().extract(read_file(path), 256, ext, "");
    ASSERT_TRUE(r.has_value()) << ext << ": " << r.error().display();
    const auto& m = *r->metadata;
    EXPECT_EQ(std::to_string(m["sample_rate"].get<int>()) + "," +
                  std::to_string(m["channels"].get<int>()) + "\n",
              probe)
        << ext;
    // The tolerance leaves room for the padding that lossy codecs add around the sound.
    EXPECT_NEAR(m["duration_s"].get<double>(), 2.0, 0.06) << ext;
  }
}

// Only the start of the message is compared, since the rest is the probe's own reason.
TEST(Audio, NonAudioAndCorruptFiles) {
  AudioExtractor extractor;
  for (Bytes b : {Bytes{}, Bytes{'h', 'e', 'l', 'l', 'o'}}) {
    auto r = extractor.extract(b, 256, "wav", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("extraction failed: audio probe: "))
        << r.error().display();
  }
  // The callback drops the result, so success and failure are both accepted here; the extractor
  // only has to return.
  fuzz(
      wav(8000, 1, 0.05, [](std::uint32_t f, int) { return std::sin(f * 0.1f); }),
      [&](const Bytes& b) { (void)extractor.extract(b, 64, "wav", ""); }, 200);
}
