/*
 * Checks the metadata that the MediaInfo library yields for video, audio and pictures, and how
 * much of a file it is given to read. Sample files go through one shared library handle, and the
 * values are compared with fixed expectations or with the report of the mediainfo command. Tests
 * that need the library or the tool skip when it cannot be used, so the handle must be tested
 * before the metadata helper runs. Others cover overlapping calls, the cut-off for JPEG data,
 * registration with a missing library, and peak memory on a large picture.
 */
#include "qm2-file-metadata/extractors/media_info.hpp"

#include <thread>

#include "extractor_support.hpp"
#include "facilities/image/image.hpp"
#include "peak_memory.hpp"
#include "qm2-file-metadata/extractor_set.hpp"

using namespace extractor_test;
namespace fm = qm2::file_metadata;
using qm2::core::Json;

namespace {

const std::filesystem::path kData = QM_TEST_DATA_DIR;

std::shared_ptr<fm::MediaInfoExtractor> library() {
  // The static loads the library on the first call and keeps the result for later ones, a null
  // result included.
  static auto lib = fm::MediaInfoExtractor::load(fm::kSystemMediaInfoLibrary);
  return lib;
}

std::optional<Json> metadata_of(const char* file, const char* ext) {
  // The caller must already have made sure that library() is not null.
  auto r = library()->extract(read_file(kData / file), 256, ext, "");
  EXPECT_TRUE(r) << r.error().display();
  if (!r) return std::nullopt;
  EXPECT_FALSE(r->thumbnail);
  return r->metadata;
}

// One line of the mediainfo tool's own report of a file.
std::string peer(const std::string& inform, const char* file) {
  // Single quotes keep the shell from acting on the semicolon in the template, so the template
  // itself must not contain one.
  auto text = capture("mediainfo --Inform='" + inform + "' " + (kData / file).string());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

TEST(MediaInfo, VideoAudioAndImagePropertiesInTheirOrder) {
  if (!library()) GTEST_SKIP() << "libmediainfo0v5";
  auto video = metadata_of("turned90.mp4", "mp4");
  ASSERT_TRUE(video);
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(video->dump(),
            R"({"width":48,"height":64,"fps":10.0,"frame_count":10,"duration_s":1.0,)"
            R"("codec":"MPEG-4 Visual","bit_depth":8})");
  auto turned = metadata_of("turned270.mp4", "MP4");
  ASSERT_TRUE(turned);
  // An upper-case extension works too, and a turn by 270 degrees swaps the sides just as 90 does.
  EXPECT_EQ((*turned)["width"], 48);
  auto audio = metadata_of("tone.wav", "wav");
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->dump(), R"({"duration_s":0.5,"codec":"PCM","sample_rate":8000,"channels":1,)"
                           R"("bit_rate":128000,"bit_depth":16})");
  auto png = metadata_of("plain.png", "png");
  ASSERT_TRUE(png);
  EXPECT_EQ((*png)["width"], 30);
  EXPECT_EQ((*png)["height"], 20);
  EXPECT_FALSE(png->contains("orientation"));  // only JPEG and TIFF carry EXIF here
}

TEST(MediaInfo, TheSameValuesAsTheLibrarysOwnTool) {
  if (!library() || run("mediainfo --Version") != 0) GTEST_SKIP() << "mediainfo";
  // The tool reports the stored size and the rotation; we report the size as shown.
  EXPECT_EQ(peer("Video;%Width% %Height% %Rotation% %FrameCount%", "turned90.mp4"),
            "64 48 90.000 10");
  auto video = metadata_of("turned90.mp4", "mp4");
  ASSERT_TRUE(video);
  // Height goes before width to undo the swap: 48 x 64 as shown becomes "64 48", the stored order
  // that the tool prints.
  const auto ours = std::to_string((*video)["height"].get<int>()) + " " +
                    std::to_string((*video)["width"].get<int>()) + " 90.000 " +
                    std::to_string((*video)["frame_count"].get<int>());
  EXPECT_EQ(ours, peer("Video;%Width% %Height% %Rotation% %FrameCount%", "turned90.mp4"));
  auto audio = metadata_of("tone.wav", "wav");
  ASSERT_TRUE(audio);
  EXPECT_EQ(peer("Audio;%SamplingRate% %Channels% %BitRate% %BitDepth%", "tone.wav"),
            std::to_string((*audio)["sample_rate"].get<int>()) + " " +
                std::to_string((*audio)["channels"].get<int>()) + " " +
                std::to_string((*audio)["bit_rate"].get<int>()) + " " +
                std::to_string((*audio)["bit_depth"].get<int>()));
}

TEST(MediaInfo, AJpegAddsItsCameraDataAndOrientationWithTurnedDimensions) {
  if (!library()) GTEST_SKIP() << "libmediainfo0v5";
  auto jpeg = metadata_of("camera.jpg", "JPG");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ((*jpeg)["make"], "Testcam");
  EXPECT_EQ((*jpeg)["iso"], 400);
  EXPECT_EQ((*jpeg)["orientation"], 6);
  EXPECT_EQ((*jpeg)["width"], 40);  // stored 60 x 40, shown turned
  EXPECT_EQ((*jpeg)["height"], 60);
  // The same bytes under another extension get no EXIF step.
  auto other = metadata_of("camera.jpg", "webp");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->contains("orientation"));
  EXPECT_EQ((*other)["width"], 60);
}

TEST(MediaInfo, UnacceptedBytesGiveNoMetadataAndCallsMayOverlap) {
  if (!library()) GTEST_SKIP() << "libmediainfo0v5";
  // Bytes that are no media file are not an error: the call succeeds and leaves the metadata
  // empty.
  auto r = library()->extract(Bytes(64, 0x5A), 256, "mp4", "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->metadata);
  std::vector<std::thread> threads;
  // The threads only count good results, and the total is checked once they have joined: 4 threads
  // with 5 calls each give 20.
  std::atomic<int> good{0};
  const auto wav = read_file(kData / "tone.wav");
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto m = library()->extract(wav, 256, "wav", "");
        if (m && m->metadata && (*m->metadata)["sample_rate"] == 8000) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 20);
}

TEST(MediaInfo, AJpegIsFedUpToSixtyFourKibibytesAfterItsStartOfScan) {
  // The first segment has length 4, two length bytes and two data bytes, so it ends at offset 8.
  // There a fill byte 0xFF comes first, which puts the start-of-scan marker at offsets 9 and 10.
  // The feed ends 65536 bytes after offset 10, at 65546.
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0, 0, 0xFF, 0xFF, 0xDA, 0x00, 0x02};
  jpeg.resize(200'000, 0x11);
  EXPECT_EQ(fm::media_feed_size(jpeg, "jpeg"), 8 + 1 + 65537u);  // fill byte skipped
  // The cut applies by extension: named png, the same bytes are fed whole.
  EXPECT_EQ(fm::media_feed_size(jpeg, "png"), jpeg.size());
  Bytes short_jpeg(jpeg.begin(), jpeg.begin() + 5000);
  // The limit lies beyond the end of this file, so the result is capped at its size.
  EXPECT_EQ(fm::media_feed_size(short_jpeg, "jpg"), 5000u);
  // A segment length counts its own two bytes, so 1 is invalid. The whole file is then fed,
  // although FF DA follows.
  Bytes bad_length = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 0xFF, 0xDA};
  EXPECT_EQ(fm::media_feed_size(bad_length, "jpg"), bad_length.size());
  // The end-of-image marker comes before FF DA, so that pair is not taken as a start of scan and
  // no cut is made.
  Bytes ended = {0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xDA, 1, 2};
  EXPECT_EQ(fm::media_feed_size(ended, "jpg"), ended.size());
}

TEST(MediaInfo, TheRegistryHoldsItOnlyWhenTheLibraryLoads) {
  std::vector<std::string> log;
  fm::ExtractorSetOptions o;
  o.log = [&](std::string_view l) { log.emplace_back(l); };
  o.mediainfo_library = "/nonexistent/libmediainfo.so.0";
  EXPECT_TRUE(fm::build_extractor_registry(o)->metadata_table().empty());
  if (!library()) GTEST_SKIP() << "libmediainfo0v5";
  o.mediainfo_library = fm::kSystemMediaInfoLibrary;
  auto reg = fm::build_extractor_registry(o);
  EXPECT_EQ(reg->metadata_table().size(), 33u);
  EXPECT_NE(reg->metadata_extractor_for("png"), nullptr);
  // One extension can have an extractor of each kind; for png they are two different objects.
  EXPECT_NE(reg->thumbnail_extractor_for("png"), reg->metadata_extractor_for("png"));
  // The log spans both builds: the first line comes from the path that cannot be loaded, the
  // second from the working library.
  EXPECT_EQ(log,
            (std::vector<std::string>{"MediaInfo library not staged; media file properties limited",
                                      "MediaInfo metadata extractor registered"}));
}

// A large picture is fed in pieces: the library reads its header and jumps over the pixels,
// holding no copy of the file, with the size its own tool reports.
TEST(MediaInfo, ALargePictureIsReadWithoutACopyOfIt) {
  using qm2::file_metadata::test::reset_peak;
  using qm2::file_metadata::test::status_bytes;
  if (!library()) GTEST_SKIP() << "libmediainfo0v5";
  if (!reset_peak()) GTEST_SKIP() << "no clear_refs to measure the peak with";
  namespace img = facilities::image;
  constexpr std::uint32_t kSide = 2048;
  img::Image noise{kSide, kSide, img::Layout::Rgba8, Bytes(std::size_t{kSide} * kSide * 4)};
  std::uint32_t x = 1;
  for (auto& b : noise.pixels) {
    // In a linear congruential generator the low bits repeat after short cycles, so the pixel
    // takes the top byte.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  const Bytes png = *img::encode_png(noise);
  // Gives up the 16 MiB of raw pixels before the baseline is read.
  noise.pixels = Bytes();
  // Noise hardly compresses, which keeps the file large enough for a copy to stand out: the
  // allowance of half the file is then over 6 MiB.
  ASSERT_GT(png.size(), 12u << 20);
  const std::uint64_t before = status_bytes("VmRSS:");
  // Encoding the PNG needed memory of its own, so the peak is reset after it and just before the
  // measured call.
  ASSERT_TRUE(reset_peak());
  auto r = library()->extract(png, 256, "png", "");
  const std::uint64_t peak = status_bytes("VmHWM:");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->metadata);
  EXPECT_EQ((*r->metadata)["width"], kSide);
  EXPECT_EQ((*r->metadata)["height"], kSide);
  // A copy of the file would show as its whole size; half of it leaves room for the pieces
  // and what a sanitizer's allocator keeps back.
  EXPECT_LT(peak, before + png.size() / 2)
      << "peak " << (peak - before) / (1 << 20) << " MiB above the " << before / (1 << 20)
      << " MiB before, for a file of " << png.size() / (1 << 20) << " MiB";
}
