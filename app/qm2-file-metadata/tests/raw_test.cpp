/*
 * Exercises the RAW preview extractor and the parsing helpers beneath it: the directory walk, the
 * reading of entry values, the slice checks, the byte scan and the Exif facts. Some tests read
 * sample files from the data folder; others assemble little-endian TIFFs with TiffBuilder, append
 * JPEGs from jpeg_of() and point directory entries at them by offset. Sizes are compared after the
 * picture has been turned and reduced. Where exiv2 is installed, its list of previews serves as an
 * independent check.
 */
#include "qm2-file-metadata/extractors/raw.hpp"

#include <regex>

#include "extractor_support.hpp"

using namespace extractor_test;
namespace fm = qm2::file_metadata;

namespace {

const std::filesystem::path kData = QM_TEST_DATA_DIR;

struct TiffBuilder {
  // Byte order, the number 42 and the offset of the first directory, which stays zero until a test
  // patches it with put32(4, ...).
  Bytes b{'I', 'I', 42, 0, 0, 0, 0, 0};
  // Overwrites two existing bytes, low byte first, and drops anything above 16 bits; put32 relies
  // on this for its two halves.
  void put16(std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void put32(std::size_t at, std::uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  }
  // A directory of (tag, type, count, value) entries; returns its offset.
  std::size_t ifd(const std::vector<std::array<std::uint32_t, 4>>& entries,
                  std::uint32_t next = 0) {
    const std::size_t at = b.size();
    // A directory takes 2 bytes for the count, 12 for each entry and 4 for the next offset, so
    // three entries need 42 bytes.
    b.resize(at + 2 + 12 * entries.size() + 4);
    put16(at, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::size_t e = at + 2 + 12 * i;
      put16(e, entries[i][0]);
      put16(e + 2, entries[i][1]);
      put32(e + 4, entries[i][2]);
      put32(e + 8, entries[i][3]);
    }
    put32(at + 2 + 12 * entries.size(), next);
    return at;
  }
  std::size_t append(const Bytes& data) {
    const std::size_t at = b.size();
    b.insert(b.end(), data.begin(), data.end());
    return at;
  }
};

Bytes jpeg_of(std::uint32_t w, std::uint32_t h) {
  testing_support::TempDir dir;
  const auto file = dir / "p.jpg";
  run("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " plasma:fractal -seed 3 " +
      file.string());
  return read_file(file);
}

std::string size_of(const qm2::core::ExtractResult<qm2::core::Extraction>& r) {
  // Gives the error text in place of a size, so a failed extraction shows its cause in the
  // comparison. A successful result must carry a thumbnail.
  if (!r) return r.error().display();
  return std::to_string(r->thumbnail->width) + "x" + std::to_string(r->thumbnail->height);
}

}  // namespace

TEST(Raw, TheLargestPreviewOfEachKindOfFileIsTurnedUpright) {
  const struct {
    const char* file;
    // The limit for the longer side; smaller previews are not enlarged. At 256 the upright 200x300
    // becomes 171x256, as 200 * 256 / 300 is 170.67.
    std::uint32_t size;
    const char* expected;
  } cases[] = {
      {"strips.dng", 512, "200x300"},  // two JPEG strips summed, orientation 6
      {"strips.dng", 256, "171x256"},
      {"pointers.nef", 512, "300x200"},  // two pointer pairs: the longer wins
      {"header.raf", 512, "300x200"},    // the RAF header's preview
      {"scanned.raf", 512, "300x200"},   // a wrong header offset: found by the byte scan
  };
  for (const auto& c : cases) {
    auto r = fm::RawExtractor().extract(read_file(kData / c.file), c.size, "", "");
    EXPECT_EQ(size_of(r), c.expected) << c.file;
  }
}

TEST(Raw, QuadrantsShowTheQuarterTurn) {
  auto r = fm::RawExtractor().extract(read_file(kData / "strips.dng"), 512, "dng", "");
  ASSERT_TRUE(r);
  auto rgba = img::to_rgba8(*img::decode(r->thumbnail->bytes));
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = &rgba.pixels[(std::size_t{y} * rgba.width + x) * 4];
    // Each channel is reduced to on or off, so that JPEG losses do not disturb the colour
    // comparison.
    return std::array<int, 3>{p[0] > 128, p[1] > 128, p[2] > 128};
  };
  // Turned clockwise, the stored bottom-left (blue) comes to the top-left.
  EXPECT_EQ(at(20, 20), (std::array<int, 3>{0, 0, 1}));
  // The same turn takes the stored top-left (red) to the top-right; x = 180 lies in the right half
  // of the 200 pixel width.
  EXPECT_EQ(at(180, 20), (std::array<int, 3>{1, 0, 0}));
}

TEST(Raw, TheCameraSettingsOfTheExifData) {
  auto r = fm::RawExtractor().extract(read_file(kData / "strips.dng"), 256, "dng", "");
  ASSERT_TRUE(r && r->metadata);
  EXPECT_EQ(
      r->metadata->dump(),
      R"({"make":"Testcam","model":"Q-1","lens":"Zoom 24-70","date_time":"2026:05:01 10:20:30",)"
      R"("exposure_time":"1/125","f_number":"f/2.8","iso":200,"width":4000,"height":3000,)"
      R"("resolution_ppi":300.0})");
  auto nef = fm::raw_exif_metadata(read_file(kData / "pointers.nef"));
  ASSERT_TRUE(nef);
  // The file gives 72 per centimetre, which is 182.88 per inch.
  EXPECT_NEAR((*nef)["resolution_ppi"].get<double>(), 72 * 2.54, 1e-9);  // per centimetre
  EXPECT_FALSE(nef->contains("iso"));
  EXPECT_FALSE(fm::raw_exif_metadata(read_file(kData / "header.raf")));
}

TEST(Raw, ThePreviewsAnIndependentReaderListsAreTheOnesWeFind) {
  // exiv2 lists the embedded previews of a TIFF-based RAW; the largest is ours.
  if (run("exiv2 --version") != 0) GTEST_SKIP() << "exiv2";
  const auto listing = capture("exiv2 -pp " + (kData / "pointers.nef").string() + " 2>&1");
  const std::regex line(R"(Preview \d+: image/jpeg, (\d+)x(\d+) pixels, (\d+) bytes)");
  std::size_t largest = 0;
  std::string largest_size;
  for (std::sregex_iterator it(listing.begin(), listing.end(), line), end; it != end; ++it) {
    // Starts from zero with an empty size text, so a listing in which no line matches is caught by
    // the assertion after the loop.
    if (std::stoul((*it)[3]) > largest) {
      largest = std::stoul((*it)[3]);
      largest_size = (*it)[1].str() + "x" + (*it)[2].str();
    }
  }
  ASSERT_FALSE(largest_size.empty()) << listing;
  const auto bytes = read_file(kData / "pointers.nef");
  auto slices = fm::tiff_preview_slices(bytes);
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(std::max(slices[0].size(), slices[1].size()), largest);
  // At a limit of 4096 the preview is not reduced, so its size can be compared with the listed one
  // directly.
  EXPECT_EQ(size_of(fm::RawExtractor().extract(bytes, 4096, "nef", "")), largest_size);
}

TEST(Raw, DirectoryWalkLimitsLoopsAndDuplicates) {
  const Bytes jpeg = jpeg_of(64, 48);
  TiffBuilder t;
  const auto data = static_cast<std::uint32_t>(t.append(jpeg));
  const auto len = static_cast<std::uint32_t>(jpeg.size());
  // A directory that points back at itself, listing the preview twice.
  const std::size_t first = t.b.size();
  // Tags 513 and 514 give the offset and length of a JPEG, and 330 names a subdirectory. Both the
  // subdirectory and the next offset lead back here.
  t.ifd({{513, 4, 1, data}, {514, 4, 1, len}, {330, 4, 1, static_cast<std::uint32_t>(first)}},
        static_cast<std::uint32_t>(first));
  t.put32(4, static_cast<std::uint32_t>(first));
  EXPECT_EQ(fm::tiff_preview_slices(t.b).size(), 1u);

  // 100 chained directories, each with a preview of its own at its own offset: 64 are read.
  TiffBuilder chain;
  std::vector<std::uint32_t> starts;
  // Each copy has its own offset, so the removal of duplicates cannot lower the count and the
  // limit alone decides it.
  for (int i = 0; i < 100; ++i) starts.push_back(static_cast<std::uint32_t>(chain.append(jpeg)));
  std::vector<std::size_t> dirs;
  for (int i = 0; i < 100; ++i)
    dirs.push_back(chain.ifd({{513, 4, 1, starts[i]}, {514, 4, 1, len}}));
  // The next offset follows the 2 count bytes and two entries of 12. The last directory keeps zero
  // there, which ends the chain.
  for (int i = 0; i + 1 < 100; ++i)
    chain.put32(dirs[i] + 2 + 24, static_cast<std::uint32_t>(dirs[i + 1]));
  chain.put32(4, static_cast<std::uint32_t>(dirs[0]));
  EXPECT_EQ(fm::tiff_preview_slices(chain.b).size(), 64u);
}

TEST(Raw, ValuesAndSlicesStayWithinTheBytes) {
  TiffBuilder t;
  // Entry k starts at dir + 2 + 12 * k. Two 16-bit values fit into the 4 value bytes, so
  // 0x00050004 reads as 4 and 5; three 32-bit values do not fit, so 0xFFFFFF00 is taken as an
  // offset.
  const std::size_t dir = t.ifd({{273, 3, 2, 0x00050004},
                                 {279, 4, 3, 0xFFFFFF00},
                                 {259, 3, 1, 7},
                                 {100, 7, 1, 1},
                                 {273, 4, 200001, 8}});
  auto inline_shorts = fm::read_ifd_values(t.b, true, dir + 2);
  ASSERT_TRUE(inline_shorts);
  EXPECT_EQ(*inline_shorts, (std::vector<std::uint32_t>{4, 5}));
  EXPECT_FALSE(fm::read_ifd_values(t.b, true, dir + 2 + 12));    // values past the end
  EXPECT_FALSE(fm::read_ifd_values(t.b, true, dir + 2 + 36));    // type 7
  EXPECT_FALSE(fm::read_ifd_values(t.b, true, dir + 2 + 48));    // count above 200,000
  EXPECT_FALSE(fm::read_ifd_values(t.b, true, t.b.size() - 4));  // entry cut short

  const Bytes b = {0, 0xFF, 0xD8, 0xFF, 1, 2};
  // A length running past the end is trimmed: from offset 1 of 6 bytes, 5 remain.
  EXPECT_EQ(fm::jpeg_slice(b, 1, 100)->size(), 5u);
  EXPECT_FALSE(fm::jpeg_slice(b, 0, 4));
  EXPECT_FALSE(fm::jpeg_slice(b, 4, 2));
  // Offset plus length would wrap round to 0 here, so this must be refused and not trimmed like
  // the length above.
  EXPECT_FALSE(fm::jpeg_slice(b, 1, UINT64_MAX));
  EXPECT_FALSE(fm::parse_tiff_header(Bytes{'I', 'M', 42, 0, 8, 0, 0, 0}));
  EXPECT_TRUE(fm::parse_tiff_header(Bytes{'I', 'I', 85, 0, 8, 0, 0, 0}));
  EXPECT_EQ(fm::parse_tiff_header(Bytes{'M', 'M', 0, 42, 0, 0, 1, 0})->first_ifd, 256u);
}

TEST(Raw, TheByteScanCutsAtTheFirstEndMarkerAndSkipsShortRuns) {
  Bytes b(10, 0);
  const Bytes jpeg = jpeg_of(80, 60);
  b.insert(b.end(), {0xFF, 0xD8, 0xFF, 0xFF, 0xD9});  // a short run
  const std::size_t big = b.size();
  b.insert(b.end(), jpeg.begin(), jpeg.end());
  auto runs = fm::scan_jpeg_runs(b);
  ASSERT_EQ(runs.size(), 1u);
  // Comparing addresses shows that a run is a view into the scanned buffer, which therefore has to
  // outlive it.
  EXPECT_EQ(runs[0].data(), b.data() + big);
  // An inner picture ends the run at its own end marker.
  Bytes nested = jpeg_of(200, 150);
  // The inner picture goes in at byte 1100, so the outer one must be longer than that.
  ASSERT_GT(nested.size(), 1100u);
  const Bytes inner = jpeg_of(8, 8);
  nested.insert(nested.begin() + 1100, inner.begin(), inner.end());
  runs = fm::scan_jpeg_runs(nested);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].size(), 1100 + inner.size());
  EXPECT_EQ(fm::RawExtractor().extract(Bytes(5000, 0), 256, "", "").error().display(),
            "extraction failed: no decodable preview found");
}

TEST(Raw, MutatedFilesNeverCrash) {
  // The results are dropped, as an error is as good an answer as a picture; what counts is that
  // each call returns.
  for (const char* f : {"strips.dng", "pointers.nef", "header.raf"}) {
    // Each mutation decodes JPEG previews; fewer rounds keep the sanitizer pass short.
    fuzz(
        read_file(kData / f),
        [](const Bytes& b) { (void)fm::RawExtractor().extract(b, 64, "", ""); }, 100);
  }
}
