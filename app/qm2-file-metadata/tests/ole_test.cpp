/*
 * Checks that a preview is found inside OLE compound files and turned into a thumbnail. Whole
 * sample files go through the extractor, with the size or the error text as the result, while
 * hand-built clipboard data goes straight to the conversion that puts an image file header in
 * front of it. One test compares the stream with what the Python olefile module reads, and the
 * last feeds damaged files to the extractor.
 */
#include "qm2-file-metadata/extractors/ole.hpp"

#include "extractor_support.hpp"

using namespace extractor_test;
namespace fm = qm2::file_metadata;

namespace {

const std::filesystem::path kData = QM_TEST_DATA_DIR;

// "w x h" of the thumbnail, or the error's display text.
std::string outcome(const Bytes& b, std::uint32_t size = 256) {
  // Errors and sizes share one string type, so a table of cases can hold either as its expected
  // value.
  auto r = fm::OleExtractor().extract(b, size, "max", "");
  if (!r) return r.error().display();
  EXPECT_FALSE(r->metadata.has_value());
  return std::to_string(r->thumbnail->width) + "x" + std::to_string(r->thumbnail->height);
}

}  // namespace

TEST(Ole, FindsTheStreamFirstThenEitherSummaryNameAndSkipsWhatDoesNotDecode) {
  const struct {
    const char* file;
    const char* expected;
  } cases[] = {
      {"both.max", "40x30"},           // the PNG stream wins over the summary's 20 x 10 DIB
      {"dib_stream.max", "24x12"},     // a bare DIB in the stream is wrapped as BMP
      {"plain_summary.max", "20x10"},  // the summary name without the 0x05 character
      {"tag8.max", "16x8"},            // the tag itself is the clipboard format
      {"type30.max", "extraction failed: no thumbnail in OLE file"},
      {"format2.max", "extraction failed: no thumbnail in OLE file"},
      {"bom.max", "extraction failed: no thumbnail in OLE file"},
      {"metafile.max", "extraction failed: no thumbnail in OLE file"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_file(kData / c.file)), c.expected) << c.file;
  // A limit of 20 halves the 40 x 30 preview on both sides.
  EXPECT_EQ(outcome(read_file(kData / "both.max"), 20), "20x15");
}

TEST(Ole, ThePreviewHasTheStoredColours) {
  auto r = fm::OleExtractor().extract(read_file(kData / "plain_summary.max"), 256, "max", "");
  ASSERT_TRUE(r) << r.error().display();
  auto image = img::decode(r->thumbnail->bytes);
  ASSERT_TRUE(image);
  const auto rgba = img::to_rgba8(*image);
  // A DIB stores blue first, so a missed swap of channels would show here as 200, 0, 0.
  EXPECT_EQ(std::vector<int>(rgba.pixels.begin(), rgba.pixels.begin() + 4),
            (std::vector<int>{0, 0, 200, 255}));
}

TEST(Ole, ADibWithAFortyByteHeaderBecomesABmpWithPixelsAtFiftyFour) {
  // A row of 2 pixels at 24 bits takes 6 bytes and is padded to a multiple of four, hence 8 bytes
  // after the 40-byte header.
  Bytes dib(40 + 2 * 4, 0);
  const std::uint8_t header[] = {40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0};
  std::copy(std::begin(header), std::end(header), dib.begin());
  auto file = fm::clipboard_to_image_file(8, dib);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), dib.size() + 14);
  EXPECT_EQ((*file)[0], 'B');
  // Offset 10 of a BMP file holds the start of the pixels: 14 bytes of file header plus 40 of DIB
  // header make 54.
  EXPECT_EQ((*file)[10], 54);
  EXPECT_TRUE(fm::decode_thumbnail_bytes(*file));
  // The same bytes under clipboard format 2 are refused, so the format number decides, not the
  // content.
  EXPECT_FALSE(fm::clipboard_to_image_file(2, dib));
}

TEST(Ole, AMetafilePictureGetsAPlaceableHeaderWithItsChecksum) {
  Bytes pict = {8, 0, 0xD0, 0x07, 0xE8, 0x03, 0, 0, 1, 0, 9, 0};  // extents 2000 x 1000
  auto file = fm::clipboard_to_image_file(3, pict);
  ASSERT_TRUE(file);
  // The 8 bytes in front of the metafile are replaced by a 22-byte placeable header, so the file
  // grows by 14.
  ASSERT_EQ(file->size(), pict.size() + 14);
  // Reads a little-endian word as unsigned, so negative coordinates need the cast to 16 bits:
  // -20000 is stored as 45536.
  auto w = [&](std::size_t at) { return (*file)[at] | (*file)[at + 1] << 8; };
  EXPECT_EQ(w(0) | w(2) << 16, 0x9AC6CDD7);
  // The box is centred on zero and reaches ten times the extent each way: 2000 gives -20000 to
  // 20000, and 1000 gives -10000 to 10000.
  EXPECT_EQ(static_cast<std::int16_t>(w(6)), -20000);
  EXPECT_EQ(static_cast<std::int16_t>(w(8)), -10000);
  EXPECT_EQ(w(10), 20000);
  EXPECT_EQ(w(12), 10000);
  EXPECT_EQ(w(14), 1000);
  int sum = 0;
  // The checksum is the XOR of the ten words before it, offsets 0 to 18, and is stored at offset
  // 20.
  for (std::size_t i = 0; i < 20; i += 2) sum ^= w(i);
  EXPECT_EQ(w(20), sum);
  EXPECT_EQ(Bytes(file->begin() + 22, file->end()), Bytes(pict.begin() + 8, pict.end()));
  EXPECT_FALSE(fm::clipboard_to_image_file(3, Bytes(11, 0)));
  EXPECT_FALSE(fm::decode_thumbnail_bytes(*file));  // no metafile renderer
}

TEST(Ole, NotACompoundFileNamesTheReader) {
  const auto text = outcome(read_file(kData / "strips.dng"));
  EXPECT_TRUE(text.starts_with("extraction failed: OLE error: ")) << text;
  // Some detail from the reader must follow the prefix.
  EXPECT_GT(text.size(), std::string("extraction failed: OLE error: ").size());
}

TEST(Ole, TheSameStreamsAsAnIndependentReaderSees) {
  // python3-olefile reads the files the fixture script wrote with libgsf: the stream it finds
  // holds a PNG of the size our thumbnail has.
  if (run("/usr/bin/python3 -c 'import olefile'") != 0) GTEST_SKIP() << "python3-olefile";
  // In a PNG the width and height are big-endian numbers at bytes 16 to 23, which '>II' unpacks.
  // The script uses single quotes because the shell argument is in double quotes.
  const auto peer = capture(
      "/usr/bin/python3 -c \"import olefile,struct,sys\n"
      "o=olefile.OleFileIO(sys.argv[1])\n"
      "t=o.openstream('Thumbnail').read()\n"
      "print('%dx%d' % struct.unpack('>II', t[16:24]), sorted('/'.join(p) for p in "
      "o.listdir()))\" " +
      (kData / "both.max").string());
  ASSERT_TRUE(peer.starts_with("40x30 ")) << peer;
  EXPECT_NE(peer.find("SummaryInformation"), std::string::npos) << peer;
  // The first five characters of the output are the size, "40x30".
  EXPECT_EQ(outcome(read_file(kData / "both.max")), peer.substr(0, 5));
}

TEST(Ole, MutatedFilesNeverCrash) {
  // The two files reach the preview by different routes, the thumbnail stream and the summary, so
  // both parsers meet damaged data.
  for (const char* f : {"both.max", "plain_summary.max"}) {
    fuzz(read_file(kData / f),
         [](const Bytes& b) { (void)fm::OleExtractor().extract(b, 64, "max", ""); });
  }
}
