/*
 * These tests build a file with an SQLite database inside it and check that the extractor finds
 * the database, reads the preview row and decodes the picture. Python's sqlite3 writes the
 * database, so the input does not depend on the code under test. Each failure is told apart by its
 * message: no database, no usable query result, or a blob that is no picture.
 */
#include "qm2-file-metadata/extractors/clip_studio.hpp"

#include "extractor_support.hpp"

using namespace extractor_test;
using qm2::file_metadata::ClipStudioExtractor;

namespace {

// A Clip Studio-like file: a header, then an SQLite database made by python's sqlite3 with a
// CanvasPreview row holding `blob` (or no row).
Bytes clip_file(const testing_support::TempDir& dir, const Bytes& blob, bool with_row = true,
                const Bytes& prefix = {}) {
  write_file(dir / "blob.bin", blob);
  // The tests reuse one folder, and CREATE TABLE would fail on the database left by an earlier
  // call.
  std::filesystem::remove(dir / "inner.db");
  std::ofstream(dir / "mk.py")
      << "import sqlite3,sys\n"
         "c=sqlite3.connect(sys.argv[1])\n"
         "c.execute('CREATE TABLE CanvasPreview (ImageData BLOB)')\n"
         "if sys.argv[3]=='1': c.execute('INSERT INTO CanvasPreview VALUES (?)', "
         "(open(sys.argv[2],'rb').read(),))\n"
         "c.commit()\n";
  EXPECT_EQ(run("/usr/bin/python3 " + (dir / "mk.py").string() + " " + (dir / "inner.db").string() +
                " " + (dir / "blob.bin").string() + (with_row ? " 1" : " 0")),
            0);
  // The leading bytes keep the database away from offset 0, so it has to be found by searching for
  // its header. An empty prefix selects the default 8 bytes.
  Bytes out = prefix.empty() ? Bytes{'C', 'S', 'F', 'C', 'H', 'U', 'N', 'K'} : prefix;
  auto db = read_file(dir / "inner.db");
  out.insert(out.end(), db.begin(), db.end());
  return out;
}

// Success becomes the thumbnail's width alone and failure its message, so both can be compared as
// one text.
std::string outcome(const Bytes& b) {
  auto r = ClipStudioExtractor().extract(b, 256, "clip", "");
  return r ? std::to_string(r->thumbnail->width) : r.error().display();
}

}  // namespace

TEST(ClipStudio, ReadsThePreviewFromTheEmbeddedDatabase) {
  testing_support::TempDir dir;
  // 50 by 20 pixels at 3 bytes each need the 3000 bytes. The width is below the limit of 256, so
  // the picture must come out at 50 and not be enlarged.
  const auto png =
      *img::encode_png(img::Image{50, 20, img::Layout::Rgb8, std::vector<std::uint8_t>(3000, 5)});
  EXPECT_EQ(outcome(clip_file(dir, png)), "50");
  EXPECT_EQ(outcome(clip_file(dir, png, true, Bytes{})), "50");
  EXPECT_EQ(outcome(clip_file(dir, png, false)), "extraction failed: query: no preview row");
  // Here the row is found and read, and the failure comes only from decoding its four bytes.
  EXPECT_TRUE(outcome(clip_file(dir, Bytes{'n', 'o', 'p', 'e'}))
                  .starts_with("extraction failed: image decode: "));
  EXPECT_EQ(outcome(Bytes{'s', 'h', 'o', 'r', 't'}),
            "extraction failed: SQLite DB not found in .clip");
  // A header string followed by junk is no database.
  Bytes junk{'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};
  // The first 16 bytes are SQLite's full header string with its closing zero, so the search
  // succeeds and the error has to come from SQLite itself.
  junk.resize(4096, 0x42);
  EXPECT_TRUE(outcome(junk).starts_with("extraction failed: query: ")) << outcome(junk);
}

TEST(ClipStudio, CorruptDatabasesFailCleanly) {
  testing_support::TempDir dir;
  const auto png =
      *img::encode_png(img::Image{8, 8, img::Layout::Rgb8, std::vector<std::uint8_t>(192, 5)});
  // The seed is a complete file with a valid 8 by 8 preview, so altered copies can get past the
  // search and reach the database and image steps. The result is dropped, because either outcome
  // is acceptable.
  fuzz(
      clip_file(dir, png),
      [](const Bytes& b) { (void)ClipStudioExtractor().extract(b, 64, "clip", ""); }, 150);
}
