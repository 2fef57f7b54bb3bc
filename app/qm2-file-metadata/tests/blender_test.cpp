#include "qm2-file-metadata/extractors/blender.hpp"
#include "peak_memory.hpp"

#include <cstring>

#include "extractor_support.hpp"

using namespace extractor_test;
using qm2::file_metadata::BlenderExtractor;
using qm2::file_metadata::test::reset_peak;
using qm2::file_metadata::test::status_bytes;

namespace {

struct BlendWriter {
  bool new_header = false;
  bool big_endian = false;
  int pointer = 4;
  Bytes out;

  void put(std::uint64_t v, int n, bool be) {
    for (int i = 0; i < n; ++i)
      out.push_back(static_cast<std::uint8_t>(v >> (8 * (be ? n - 1 - i : i))));
  }
  void header() {
    const std::string h = new_header ? std::string("BLENDER17") + (pointer == 8 ? "-" : "_") +
                                           "01" + (big_endian ? "V" : "v") + "0500"
                                     : std::string("BLENDER") + (pointer == 8 ? "-" : "_") +
                                           (big_endian ? "V" : "v") + "300";
    out.insert(out.end(), h.begin(), h.end());
  }
  void block(const char code[4], const Bytes& payload) {
    out.insert(out.end(), code, code + 4);
    if (new_header) {
      put(0, 4, big_endian);               // sdna index
      put(0, pointer, big_endian);         // old address
      put(payload.size(), 8, big_endian);  // length at pointer + 8
      put(1, 8, big_endian);               // count
    } else {
      put(payload.size(), 4, big_endian);
      put(0, pointer, big_endian);
      put(0, 4, big_endian);
      put(1, 4, big_endian);
    }
    out.insert(out.end(), payload.begin(), payload.end());
  }
};

// A w x h preview stored bottom row first: row y has the shade 10 * (h - 1 - y).
Bytes preview(std::uint32_t w, std::uint32_t h) {
  Bytes p;
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
  for (std::uint32_t stored = 0; stored < h; ++stored)
    for (std::uint32_t x = 0; x < w; ++x)
      p.insert(p.end(), {static_cast<std::uint8_t>(10 * stored), 0, 0, 255});
  return p;
}

Bytes blend(bool new_header, bool big_endian, int pointer, bool with_preview = true,
            std::size_t filler = 64) {
  BlendWriter w{new_header, big_endian, pointer, {}};
  w.header();
  w.block("REND", Bytes(filler, 7));
  if (with_preview) w.block("TEST", preview(6, 4));
  w.block("ENDB", {});
  return w.out;
}

std::string outcome(const Bytes& file) {
  auto r = BlenderExtractor().extract(file, 256, "blend", "");
  if (!r) return r.error().display();
  auto px = img::to_rgba8(*img::decode(r->thumbnail->bytes));
  // The top row comes from the last stored row (shade 30).
  return std::to_string(px.width) + "x" + std::to_string(px.height) + " top " +
         std::to_string(px.pixels[0]);
}

Bytes compress(const testing_support::TempDir& dir, const Bytes& in, const std::string& tool) {
  write_file(dir / "in.blend", in);
  std::filesystem::remove(dir / "out.z");
  EXPECT_EQ(run("sh -c '" + tool + " -c " + (dir / "in.blend").string() + " > " +
                (dir / "out.z").string() + "'"),
            0);
  return read_file(dir / "out.z");
}

// A gzip-compressed file: the header and blocks of `head`, then `zeros` zero bytes, then
// `tail`, compressed as a stream (never held whole in memory).
Bytes gzip_stream(const testing_support::TempDir& dir, const Bytes& head, std::uint64_t zeros,
                  const Bytes& tail) {
  write_file(dir / "head.bin", head);
  write_file(dir / "tail.bin", tail);
  std::filesystem::remove(dir / "out.gz");
  EXPECT_EQ(run("sh -c '(cat " + (dir / "head.bin").string() + "; head -c " +
                std::to_string(zeros) + " /dev/zero; cat " + (dir / "tail.bin").string() +
                ") | gzip -1 > " + (dir / "out.gz").string() + "'"),
            0);
  return read_file(dir / "out.gz");
}

}  // namespace

// Block sizes come from the file: a small compressed file may declare gigabytes. Skipped
// blocks are inflated into a bounded window and dropped, and a block too far in ends the walk.
TEST(Blender, DeclaredBlockSizesDoNotDriveMemory) {
  testing_support::TempDir dir;
  if (!reset_peak()) GTEST_SKIP() << "no clear_refs to measure the peak with";
  constexpr std::uint64_t kMiB = 1 << 20;
  auto rend_header = [](std::uint64_t declared) {
    BlendWriter w{false, false, 4, {}};
    w.header();
    w.out.insert(w.out.end(), {'R', 'E', 'N', 'D'});
    w.put(declared, 4, false);
    w.put(0, 4, false);
    w.put(0, 4, false);
    w.put(1, 4, false);
    return w.out;
  };
  // 2 GiB declared, 160 MiB present, no preview.
  const Bytes bomb = gzip_stream(dir, rend_header(2048 * kMiB), 160 * kMiB, {});
  // 48 MiB of render settings before a real preview.
  BlendWriter rest{false, false, 4, {}};
  rest.block("TEST", preview(6, 4));
  rest.block("ENDB", {});
  const Bytes far = gzip_stream(dir, rend_header(48 * kMiB), 48 * kMiB, rest.out);
  ASSERT_LT(bomb.size() + far.size(), 2 * kMiB);

  const std::uint64_t before = status_bytes("VmRSS:");
  ASSERT_TRUE(reset_peak());
  EXPECT_EQ(outcome(bomb), "extraction failed: TEST block not found");
  EXPECT_EQ(outcome(far), "6x4 top 30");
  const std::uint64_t peak = status_bytes("VmHWM:");
  EXPECT_LT(peak, before + 24 * kMiB)
      << "peak " << peak / kMiB << " MiB, before " << before / kMiB << " MiB";
}

// A compressed file of a few hundred kilobytes with a real 10240 x 10240 preview (400 MiB of
// pixels, within the decode limit): the rows are reduced as they are inflated, so neither the
// block nor the picture is ever held whole.
TEST(Blender, ALargePreviewIsReducedAsItsRowsCome) {
  testing_support::TempDir dir;
  if (!reset_peak()) GTEST_SKIP() << "no clear_refs to measure the peak with";
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint32_t kSide = 10240;
  const std::uint64_t pixels = std::uint64_t{kSide} * kSide * 4;
  BlendWriter head{false, false, 4, {}};
  head.header();
  head.out.insert(head.out.end(), {'T', 'E', 'S', 'T'});
  head.put(8 + pixels, 4, false);
  head.put(0, 4, false);
  head.put(0, 4, false);
  head.put(1, 4, false);
  head.put(kSide, 4, false);
  head.put(kSide, 4, false);
  BlendWriter tail{false, false, 4, {}};
  tail.block("ENDB", {});
  const Bytes file = gzip_stream(dir, head.out, pixels, tail.out);
  ASSERT_LT(file.size(), 2 * kMiB);
  const std::uint64_t before = status_bytes("VmRSS:");
  ASSERT_TRUE(reset_peak());
  EXPECT_EQ(outcome(file), "256x256 top 0");
  const std::uint64_t peak = status_bytes("VmHWM:");
  EXPECT_LT(peak, before + 48 * kMiB)
      << "peak " << peak / kMiB << " MiB, before " << before / kMiB << " MiB";
}

TEST(Blender, ReadsThePreviewOfEveryHeaderForm) {
  for (bool new_header : {false, true})
    for (bool be : {false, true})
      for (int pointer : {4, 8}) {
        EXPECT_EQ(outcome(blend(new_header, be, pointer)), "6x4 top 30")
            << new_header << be << pointer;
      }
  EXPECT_EQ(outcome(blend(false, false, 4, false)), "extraction failed: TEST block not found");
  auto cut = blend(false, false, 4);
  cut.resize(cut.size() - 60);  // into the preview's pixels (ENDB gone too)
  EXPECT_EQ(outcome(cut), "extraction failed: TEST block not found");
  BlendWriter short_pixels{false, false, 4, {}};
  short_pixels.header();
  Bytes p = preview(6, 4);
  p.resize(p.size() - 4);
  short_pixels.block("TEST", p);
  EXPECT_EQ(outcome(short_pixels.out), "extraction failed: incomplete pixel data");
  BlendWriter huge{false, false, 4, {}};
  huge.header();
  huge.block("TEST", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_EQ(outcome(huge.out), "extraction failed: implausible preview size");
  EXPECT_EQ(outcome(Bytes{'B', 'L', 'E', 'N', 'D'}), "extraction failed: not a Blender file");
  Bytes no_pointer{'B', 'L', 'E', 'N', 'D', 'E', 'R', 'x', 'v', '3', '0', '0'};
  EXPECT_EQ(outcome(no_pointer), "extraction failed: invalid pointer size");
}

TEST(Blender, CompressedFilesAreInflatedUpToThePreview) {
  testing_support::TempDir dir;
  EXPECT_EQ(outcome(compress(dir, blend(true, false, 8), "gzip")), "6x4 top 30");
  EXPECT_EQ(outcome(compress(dir, blend(true, false, 8), "zstd -q")), "6x4 top 30");
  // Cut inside the frame, before the preview: the decoder's complaint is the reason.
  auto z = compress(dir, blend(false, false, 4, true, 1 << 20), "zstd -q --no-check -1");
  z.resize(z.size() / 2);
  EXPECT_TRUE(outcome(z).starts_with("extraction failed: zstd: ")) << outcome(z);
  auto g = compress(dir, blend(false, false, 4, true, 1 << 20), "gzip");
  g.resize(g.size() / 2);
  EXPECT_TRUE(outcome(g).starts_with("extraction failed: gzip: ")) << outcome(g);
}

TEST(Blender, CorruptFilesFailCleanly) {
  testing_support::TempDir dir;
  BlenderExtractor extractor;
  for (const auto& seed : {blend(false, false, 4), blend(true, true, 8),
                           compress(dir, blend(true, false, 8), "gzip")}) {
    fuzz(
        seed, [&](const Bytes& b) { (void)extractor.extract(b, 64, "blend", ""); }, 300);
  }
}
