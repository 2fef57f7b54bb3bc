/*
 * Renders a thumbnail for one sample file of each listed format through the extractor registry and
 * has the external webpinfo tool judge the encoded bytes. Each result is written to a temporary
 * file for the tool to read, and the width and height it prints must equal those the extractor
 * reported. Where webpinfo can't be run, the test skips.
 */
#include <regex>

#include "extractor_support.hpp"
#include "qm2-file-metadata/extractor_set.hpp"

using namespace extractor_test;
namespace fm = qm2::file_metadata;

// Every thumbnail is lossless WebP of the size it claims, as the webp tools' own inspector
// reads the bytes.
TEST(ThumbnailFormat, LosslessWebpOfTheClaimedSizeAsWebpinfoSeesIt) {
  if (run("webpinfo -version") != 0) GTEST_SKIP() << "webp";
  const std::filesystem::path data = QM_TEST_DATA_DIR;
  auto registry = fm::build_extractor_registry();
  testing_support::TempDir dir;
  const struct {
    const char* file;
    const char* ext;
  } cases[] = {{"plain.png", "png"},  {"camera.jpg", "jpg"}, {"strips.dng", "dng"},
               {"header.raf", "raf"}, {"both.max", "max"},   {"sheet.schdoc", "schdoc"},
               {"tone.wav", "wav"}};
  for (const auto& c : cases) {
    auto extractor = registry->thumbnail_extractor_for(c.ext);
    ASSERT_NE(extractor, nullptr) << c.ext;
    auto r = extractor->extract(read_file(data / c.file), 256, c.ext, "");
    ASSERT_TRUE(r && r->thumbnail) << c.file << ": " << (r ? "no thumbnail" : r.error().display());
    EXPECT_EQ(r->thumbnail->format, "webp");
    const auto out = dir / (std::string(c.file) + ".webp");
    write_file(out, r->thumbnail->bytes);
    const auto info = capture("webpinfo " + out.string() + " 2>&1");
    EXPECT_NE(info.find("Format: Lossless"), std::string::npos) << c.file << "\n" << info;
    // One lossless chunk satisfies the search above, so this one rules out a lossy chunk beside
    // it.
    EXPECT_EQ(info.find("Lossy"), std::string::npos) << c.file;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Width: (\d+)\s+Height: (\d+))"))) << info;
    EXPECT_EQ(std::stoul(m[1]), r->thumbnail->width) << c.file;
    EXPECT_EQ(std::stoul(m[2]), r->thumbnail->height) << c.file;
    // The 256 given to extract bounds the longer side.
    EXPECT_LE(std::max(r->thumbnail->width, r->thumbnail->height), 256u) << c.file;
  }
}
