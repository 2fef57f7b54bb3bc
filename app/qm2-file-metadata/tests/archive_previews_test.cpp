/*
 * Tests two extractors that pull a preview picture out of a container file. The helpers build the
 * inputs, ZIPs through a Python script and RIFF chunks by hand, and outcome() turns a result into
 * "WxH" or the error text for comparison. The machine needs /usr/bin/python3 and ImageMagick's
 * convert.
 */
#include "qm2-file-metadata/extractors/archive_previews.hpp"

#include "extractor_support.hpp"

using namespace extractor_test;
namespace fm = qm2::file_metadata;

namespace {

Bytes png_of(std::uint32_t w, std::uint32_t h) {
  return *img::encode_png(
      img::Image{w, h, img::Layout::Rgb8, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 90)});
}

Bytes zip_of(const testing_support::TempDir& dir,
             const std::vector<std::pair<std::string, Bytes>>& entries) {
  std::string script =
      "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n";
  int n = 0;
  for (const auto& [name, bytes] : entries) {
    const auto part = dir / ("e" + std::to_string(n++));
    write_file(part, bytes);
    // Paths and names are pasted between single quotes unescaped, so they must hold no quote or
    // backslash.
    script += "z.write('" + part.string() + "','" + name + "')\n";
  }
  // The temporary stream closes at the end of this statement, so the script is on disk before
  // Python runs.
  std::ofstream(dir / "z.py") << script << "z.close()\n";
  EXPECT_EQ(run("/usr/bin/python3 " + (dir / "z.py").string() + " " + (dir / "a.zip").string()), 0);
  return read_file(dir / "a.zip");
}

// A bare 24-bit DIB of w x h (the BMP file made by ImageMagick without its 14-byte header).
Bytes dib_of(const testing_support::TempDir& dir, std::uint32_t w, std::uint32_t h) {
  write_file(dir / "d.png", png_of(w, h));
  EXPECT_EQ(run("convert " + (dir / "d.png").string() +
                " -type truecolor BMP3:" + (dir / "d.bmp").string()),
            0);
  auto bmp = read_file(dir / "d.bmp");
  return Bytes(bmp.begin() + 14, bmp.end());
}

// The length is little-endian and leaves out the padding byte: a 3-byte payload is stored with
// length 3 and takes 4 + 4 + 3 + 1 = 12 bytes.
Bytes chunk(const std::string& id, const Bytes& payload) {
  Bytes c(id.begin(), id.end());
  for (int i = 0; i < 4; ++i) c.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
  c.insert(c.end(), payload.begin(), payload.end());
  if (payload.size() & 1) c.push_back(0);
  return c;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The size field after "RIFF" stays 0, so a passing test shows that the extractor finds chunks
// without it.
Bytes riff(const Bytes& chunks) {
  Bytes r{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'C', 'D', 'R', 'X'};
  r.insert(r.end(), chunks.begin(), chunks.end());
  return r;
}

// Reads the thumbnail unchecked on success, so it suits extractors that supply one whenever they
// succeed.
std::string outcome(const qm2::core::Extractor& e, const Bytes& b) {
  auto r = e.extract(b, 256, "", "");
  return r ? std::to_string(r->thumbnail->width) + "x" + std::to_string(r->thumbnail->height)
           : r.error().display();
}

Bytes disp(const Bytes& dib, std::uint32_t format = 8) {
  Bytes p;
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(format >> (8 * i)));
  p.insert(p.end(), dib.begin(), dib.end());
  return chunk("DISP", p);
}

// Each level wraps the previous one in a LIST whose payload starts with a four-byte type; 0 levels
// return `inner` unchanged.
Bytes nested(Bytes inner, int levels) {
  for (int i = 0; i < levels; ++i) {
    Bytes payload{'d', 'o', 'c', ' '};
    payload.insert(payload.end(), inner.begin(), inner.end());
    inner = chunk("LIST", payload);
  }
  return inner;
}

}  // namespace

TEST(SketchPreview, TakesTheExactEntryAndNamesEachFailure) {
  testing_support::TempDir dir;
  fm::SketchPreviewExtractor sketch;
  // 600x300 is scaled to fit 256, which halves to 128 for the height.
  EXPECT_EQ(outcome(sketch, zip_of(dir, {{"previews/preview.png", png_of(600, 300)}})), "256x128");
  write_file(dir / "p.png", png_of(20, 10));
  ASSERT_EQ(run("convert " + (dir / "p.png").string() + " " + (dir / "p.jpg").string()), 0);
  // JPEG bytes under a .png name must decode by content, and a picture below the limit is not
  // enlarged.
  EXPECT_EQ(outcome(sketch, zip_of(dir, {{"previews/preview.png", read_file(dir / "p.jpg")}})),
            "20x10");
  EXPECT_TRUE(outcome(sketch, zip_of(dir, {{"Previews/Preview.png", png_of(4, 4)}}))
                  .starts_with("extraction failed: preview not found: "));
  EXPECT_TRUE(outcome(sketch, Bytes{'n', 'o'}).starts_with("extraction failed: ZIP error: "));
  EXPECT_TRUE(outcome(sketch, zip_of(dir, {{"previews/preview.png", Bytes{'x'}}}))
                  .starts_with("extraction failed: image decode: "));
}

TEST(CorelDraw, ZipEntriesThenTheRiffBitmap) {
  testing_support::TempDir dir;
  fm::EmbeddedThumbnailArchiveExtractor cdr;
  write_file(dir / "b.png", png_of(30, 15));
  ASSERT_EQ(run("convert " + (dir / "b.png").string() + " BMP3:" + (dir / "b.bmp").string()), 0);
  // The BMP wins although the PNG comes first in the archive.
  EXPECT_EQ(
      outcome(cdr, zip_of(dir, {{"metadata/thumbnails/thumbnail.png", png_of(8, 8)},
                                {"metadata/thumbnails/thumbnail.bmp", read_file(dir / "b.bmp")}})),
      "30x15");
  EXPECT_EQ(outcome(cdr, zip_of(dir, {{"metadata/thumbnails/thumbnail.png", png_of(8, 8)}})),
            "8x8");
  EXPECT_EQ(outcome(cdr, zip_of(dir, {{"other.png", png_of(8, 8)}})),
            "extraction failed: no thumbnail in CDR");
  const Bytes dib = dib_of(dir, 9, 5);
  // The 3-byte chunk is padded, so the bitmap is found just if the padding is skipped.
  EXPECT_EQ(outcome(cdr, riff(chunk("odd ", Bytes{1, 2, 3}) + disp(dib))), "9x5");
  // Pins the nesting limit: 8 levels are searched, 9 are not.
  EXPECT_EQ(outcome(cdr, riff(nested(disp(dib), 8))), "9x5");
  EXPECT_EQ(outcome(cdr, riff(nested(disp(dib), 9))), "extraction failed: no thumbnail in CDR");
  EXPECT_EQ(outcome(cdr, riff(disp(dib, 2))), "extraction failed: no thumbnail in CDR");
  // The result is ignored, as damaged input may either decode or fail.
  fuzz(
      riff(nested(disp(dib), 3)), [&](const Bytes& b) { (void)cdr.extract(b, 64, "cdr", ""); },
      400);
}
