/*
 * Checks the audio_peaks command through the dispatcher, on short files that ffmpeg writes with
 * known sample levels. The reply carries base64 text that decodes to two signed bytes per bucket,
 * the lowest and the highest level, with full scale at 127. The tests cover rounding, channel
 * merging, bucket limits, time windows, compressed formats and refusals, and compare a tone with a
 * separate Python script. They need ffmpeg on the path and Python at /usr/bin/python3.
 */
#include "desktop/audio_peaks.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <facilities/text/base64.hpp>

#include <testing/shell_output.hpp>

#include "opened_project.hpp"

namespace {

namespace fs = std::filesystem;

// The command's output is discarded, so a caller learns only whether the status is 0.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// ffmpeg writes a file from a lavfi source (`expr` per channel, "|" between channels).
fs::path make_audio(const fs::path& dir, const std::string& name, const std::string& expr, int rate,
                    double seconds, const std::string& extra = "") {
  // The expression sits inside single quotes for the shell, and commas within it need a backslash
  // so that ffmpeg does not read them as filter separators. A failed command is recorded, but the
  // path is returned all the same.
  const fs::path out = dir / name;
  const std::string cmd = "ffmpeg -y -v error -f lavfi -i 'aevalsrc=" + expr +
                          ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds) + "' " +
                          extra + " '" + out.string() + "'";
  EXPECT_EQ(run(cmd), 0) << cmd;
  return out;
}

// Each byte is taken as signed: 0xC0 becomes -64.
std::vector<std::int8_t> decoded(const nlohmann::json& reply) {
  auto bytes = facilities::text::base64_decode(reply.at("peaks").get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  return std::vector<std::int8_t>(bytes->begin(), bytes->end());
}

// The pair {64, 64} over 4 buckets gives 8 bytes, the layout of a reply for a constant level.
std::vector<std::int8_t> repeated(std::vector<std::int8_t> pair, std::size_t buckets) {
  std::vector<std::int8_t> out;
  for (std::size_t i = 0; i < buckets; ++i) out.insert(out.end(), pair.begin(), pair.end());
  return out;
}

struct AudioPeaksTest : ::testing::Test {
  OpenedProject front;
  testing_support::TempDir dir{"audio"};

  std::expected<nlohmann::json, std::string> peaks(const fs::path& file, double start, double end,
                                                   std::uint32_t buckets) {
    return front.dispatch(
        "audio_peaks",
        {{"absPath", file.string()}, {"startS", start}, {"endS", end}, {"buckets", buckets}});
  }
};

TEST_F(AudioPeaksTest, LevelsQuantiseAsTheFrontEndDrawsThem) {
  struct Case {
    const char* expr;
    std::vector<std::int8_t> pair;
  };
  const Case cases[] = {{"0", {0, 0}},          {"1", {127, 127}},         {"-1", {-127, -127}},
                        {"0.5", {64, 64}},      {"-0.5", {-64, -64}},      {"0.3|-0.6", {-76, -76}},
                        {"0.5|-0.5", {64, 64}}, {"-0.25|0.25", {-32, -32}}};
  for (const auto& c : cases) {
    const auto file = make_audio(dir.path(), "level.wav", c.expr, 8000, 1);
    auto reply = peaks(file, 0, 1, 4);
    ASSERT_TRUE(reply) << c.expr << ": " << reply.error();
    // Compares the raw text, 11 characters long, because the key order matters here: "buckets" has
    // to come first.
    EXPECT_EQ(front.last_reply.dump().substr(0, 11), "{\"buckets\":");
    EXPECT_EQ(reply->at("buckets"), 4);
    EXPECT_EQ(decoded(*reply), repeated(c.pair, 4)) << c.expr;
  }
}

TEST_F(AudioPeaksTest, BucketCountsAndWindows) {
  // 0.5 s of silence, then 0.5 s at 0.5: each half lands in its own buckets.
  const auto file = make_audio(dir.path(), "steps.wav", "if(lt(t\\,0.5)\\,0\\,0.5)", 8000, 1);
  struct Case {
    double start, end;
    std::uint32_t asked, used;
  };
  // The count is held between 1 and 8192: 0 becomes 1 and 10000 becomes 8192, and the reply states
  // the count really used.
  for (const Case c :
       {Case{0, 1, 0, 1}, Case{0, 1, 8192, 8192}, Case{0, 1, 10000, 8192}, Case{0, 1, 2, 2}}) {
    auto reply = peaks(file, c.start, c.end, c.asked);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->at("buckets"), c.used);
    EXPECT_EQ(decoded(*reply).size(), 2u * c.used);
  }
  EXPECT_EQ(decoded(*peaks(file, 0, 1, 2)), (std::vector<std::int8_t>{0, 0, 64, 64}));
  // One bucket over the whole file sees both halves, so its low is 0 and its high 64.
  EXPECT_EQ(decoded(*peaks(file, 0, 1, 0)), (std::vector<std::int8_t>{0, 64}));
  // Empty, reversed and past-the-end windows: zero bytes, no error.
  for (auto [s, e] : std::vector<std::pair<double, double>>{{0.5, 0.5}, {0.8, 0.2}, {5, 9}}) {
    auto reply = peaks(file, s, e, 3);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(decoded(*reply), std::vector<std::int8_t>(6, 0)) << s << " " << e;
  }
  // A negative start is the file's start; a window reaching past the end stops at it and
  // spreads what was read over every bucket.
  EXPECT_EQ(decoded(*peaks(file, -3, 0.5, 2)), (std::vector<std::int8_t>{0, 0, 0, 0}));
  // Only 0.5 s exists in this window. Were the buckets laid over the full 2.5 s asked for, the
  // second one would be silent.
  EXPECT_EQ(decoded(*peaks(file, 0.5, 3, 2)), (std::vector<std::int8_t>{64, 64, 64, 64}));
  // Seeking into the second half reads from there.
  EXPECT_EQ(decoded(*peaks(file, 0.75, 1, 1)), (std::vector<std::int8_t>{64, 64}));
}

// With two buckets per frame, each frame fills four equal bytes: frame f takes bytes 4f to 4f + 3.
// Frame 0 is -50/64 * 127, about -99.2, so -99; frame 99 is 49/64 * 127, about 97.2, so 97.
TEST_F(AudioPeaksTest, HundredFramesOverTwoHundredBucketsRepeatEachPair) {
  // 100 frames at 100 Hz: frame f has the value (f - 50) / 64 on the scale of -1..1.
  const auto file = make_audio(dir.path(), "ramp.wav", "(n-50)/64", 100, 1);
  auto reply = peaks(file, 0, 1, 200);
  ASSERT_TRUE(reply) << reply.error();
  const auto bytes = decoded(*reply);
  ASSERT_EQ(bytes.size(), 400u);
  for (int f = 0; f < 100; ++f) {
    const auto expect =
        static_cast<std::int8_t>(std::lround(std::clamp((f - 50) / 64.0, -1.0, 1.0) * 127.0));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(bytes[4 * f + k], expect) << f;
  }
}

// The channels carry different tones, 3 Hz and 440 Hz, so merging matters throughout. The windows
// include one that runs past the end at 7 s and one whose frames do not divide evenly among the
// buckets: 0.899 s at 8000 Hz is about 7192 frames over 3000 buckets. The base64 texts must be
// equal, with no tolerance.
TEST_F(AudioPeaksTest, MatchesAnIndependentReferenceOnAToneWithWindows) {
  const auto file = dir.path() / "tone.wav";
  ASSERT_EQ(run("ffmpeg -y -v error -f lavfi -i 'sine=frequency=3:sample_rate=8000:duration=7' "
                "-f lavfi -i 'sine=frequency=440:sample_rate=8000:duration=7' "
                "-filter_complex '[0][1]amerge=inputs=2' -c:a pcm_s16le '" +
                file.string() + "'"),
            0);
  const std::string script = std::string(QM_TEST_DATA_DIR) + "/peaks_reference.py";
  struct Case {
    double start, end;
    std::uint32_t buckets;
  };
  for (const Case c : {Case{0, 7, 512}, Case{1.25, 3.5, 100}, Case{0, 7, 8192}, Case{6.5, 9, 7},
                       Case{0.001, 0.9, 3000}}) {
    auto reply = peaks(file, c.start, c.end, c.buckets);
    ASSERT_TRUE(reply) << reply.error();
    char args[128];
    // 17 significant digits bring a double back unchanged, so the script computes with the same
    // window bounds as the command.
    std::snprintf(args, sizeof args, " %.17g %.17g %u", c.start, c.end, c.buckets);
    EXPECT_EQ(reply->at("peaks").get<std::string>(),
              testing_support::shell_output("/usr/bin/python3 '" + script + "' '" + file.string() +
                                            "'" + args))
        << c.start << ".." << c.end << " / " << c.buckets;
  }
}

TEST_F(AudioPeaksTest, CompressedContainersDecode) {
  // Lossless FLAC keeps the levels exactly; MP3 comes close.
  const auto flac = make_audio(dir.path(), "half.flac", "if(lt(t\\,1)\\,0\\,-0.5)", 44100, 2);
  EXPECT_EQ(decoded(*peaks(flac, 0, 2, 2)), (std::vector<std::int8_t>{0, 0, -64, -64}));
  EXPECT_EQ(decoded(*peaks(flac, 1.5, 2, 1)), (std::vector<std::int8_t>{-64, -64}));
  const auto mp3 =
      make_audio(dir.path(), "tone.mp3", "0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t)", 44100, 2);
  auto reply = peaks(mp3, 0.5, 1.5, 4);
  ASSERT_TRUE(reply) << reply.error();
  // Each bucket spans 0.25 s, which is 110 periods of 440 Hz, so both extremes of the 0.5 tone,
  // near -64 and 64, occur in it. The tolerance of 4 allows for MP3 loss.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(decoded(*reply)[2 * i], -64, 4) << i;
    EXPECT_NEAR(decoded(*reply)[2 * i + 1], 64, 4) << i;
  }
}

// Three different failures: the file cannot be opened, its content is not recognised in spite of
// the .wav name, or it is a valid container without sound. The message tells them apart.
TEST_F(AudioPeaksTest, FilesThatAreNoAudio) {
  const fs::path missing = dir.path() / "gone.wav";
  auto r = peaks(missing, 0, 1, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open " + missing.string() + ": No such file or directory (os error 2)");
  std::ofstream(dir.path() / "notes.wav") << "these are words, not samples\n";
  r = peaks(dir.path() / "notes.wav", 0, 1, 8);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("audio probe: ")) << r.error();
  // A container with a video track only.
  const fs::path video = dir.path() / "still.mkv";
  ASSERT_EQ(
      run("ffmpeg -y -v error -f lavfi -i color=c=red:s=16x16:d=0.1 '" + video.string() + "'"), 0);
  r = peaks(video, 0, 1, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no audio track");
}

// A value of the wrong type or sign is refused, unlike 0 or 10000, which are valid numbers and get
// adjusted.
TEST_F(AudioPeaksTest, ArgumentsOfTheWrongTypeAreRefused) {
  const auto file = make_audio(dir.path(), "one.wav", "0", 8000, 0.1);
  for (const nlohmann::json& buckets :
       {nlohmann::json(-1), nlohmann::json(2.5), nlohmann::json("8")}) {
    auto r = front.dispatch(
        "audio_peaks",
        {{"absPath", file.string()}, {"startS", 0}, {"endS", 1}, {"buckets", buckets}});
    EXPECT_FALSE(r) << buckets;
  }
  // endS and buckets are both absent, and no default stands in for them.
  EXPECT_FALSE(front.dispatch("audio_peaks", {{"absPath", file.string()}, {"startS", 0}}));
}

}  // namespace
