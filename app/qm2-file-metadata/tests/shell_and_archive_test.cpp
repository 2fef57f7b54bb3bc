/*
 * Exercises the extractors that get thumbnails from outside tools or from PNGs packed inside other
 * files, using real child processes, real ZIP archives and real images. Most tests write a small
 * shell script into a temporary folder, wrap it in a Thumbnailer record and pass that in the
 * options, so the options decide which tool answers. The checks then read the thumbnail's size,
 * its pixels or the error text. Tests that pass nullopt instead rely on the thumbnailers installed
 * on the machine, and those depend on XDG_DATA_DIRS, which the whole process shares, so the order
 * of the tests matters.
 */
#include <sys/stat.h>

#include "extractor_support.hpp"
#include "qm2-file-metadata/extractors/embedded_png.hpp"
#include "qm2-file-metadata/extractors/shell_thumbnail.hpp"

using namespace extractor_test;
namespace fm = qm2::file_metadata;

namespace {

// One shade fills all three channels, hence w * h * 3 bytes; w is widened first so the product is
// not computed in 32 bits. Tests give each picture its own width and use that to tell which one
// was chosen.
Bytes png_of(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  return *img::encode_png(img::Image{w, h, img::Layout::Rgb8,
                                     std::vector<std::uint8_t>(std::size_t{w} * h * 3, shade)});
}

// A ZIP archive made by python's zipfile from (name, bytes) entries.
Bytes make_zip(const testing_support::TempDir& dir,
               const std::vector<std::pair<std::string, Bytes>>& entries) {
  // Paths and entry names are pasted between single quotes in the Python source, so they must not
  // contain quotes or backslashes.
  std::string script =
      "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n";
  int n = 0;
  for (const auto& [name, bytes] : entries) {
    // Parts are numbered rather than named after their entry, so an entry such as
    // "Thumbnails/thumbnail.png" needs no subfolder on disk.
    const auto part = dir / ("part" + std::to_string(n++));
    write_file(part, bytes);
    script += "z.write('" + part.string() + "','" + name + "')\n";
  }
  script += "z.close()\n";
  // The unnamed stream closes at the end of this statement, so the script is complete on disk
  // before Python reads it.
  std::ofstream(dir / "zip.py") << script;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(run("/usr/bin/python3 " + (dir / "zip.py").string() + " " + (dir / "out.zip").string()),
            0);
  // The archive is returned as bytes, so a later call with the same folder may overwrite out.zip
  // and the parts.
  return read_file(dir / "out.zip");
}

// A thumbnailer whose Exec is a shell script of ours, serving every MIME type given.
fm::Thumbnailer script_thumbnailer(const testing_support::TempDir& dir, const std::string& name,
                                   const std::string& body, std::vector<std::string> mimes) {
  const auto script = dir / name;
  // The stream must be closed before the script is run: Linux refuses to execute a file that is
  // still open for writing.
  std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
  ::chmod(script.c_str(), 0755);
  // The quotes keep a script path with blanks in one argument. Inside the script, $1 is the input,
  // $2 the output and $3 the size.
  return fm::Thumbnailer{std::move(mimes), "\"" + script.string() + "\" %i %o %s",
                         dir / (name + ".thumbnailer")};
}

}  // namespace

TEST(ShellThumbnail, ExecLinesBecomeArgumentVectorsWithoutAShell) {
  // Placeholders are filled in after splitting: the blank in "/in/a b.doc" does not divide it even
  // though %i is unquoted. A backslash keeps the next blank, %% gives one percent sign, and the
  // semicolon is plain text, so "rm" is just another argument.
  auto argv = fm::thumbnailer_argv(R"(tool -i %i -o "%o" -s %s --pct 100%% "two words" a\ b; rm)",
                                   "/in/a b.doc", "/out/t.png", 128);
  EXPECT_EQ(argv, (std::vector<std::string>{"tool", "-i", "/in/a b.doc", "-o", "/out/t.png", "-s",
                                            "128", "--pct", "100%", "two words", "a b;", "rm"}));
  // %u gives a file URI, so the blank in the path turns into %20.
  EXPECT_EQ(fm::thumbnailer_argv("t %u", "/x/a b", "", 1)[1], "file:///x/a%20b");
}

TEST(ShellThumbnail, FindsThumbnailersInTheDataFolders) {
  testing_support::TempDir dir;
  // The list ends in a semicolon, which must not add an empty third type.
  dir.write("share/thumbnailers/a.thumbnailer",
            "[Thumbnailer Entry]\nExec=a %i %o\nMimeType=text/x-a;text/x-b;\n");
  // Has no [Thumbnailer Entry] group, so the search has to pass over it; that is why one result is
  // expected below.
  dir.write("share/thumbnailers/broken.thumbnailer", "[Other]\nExec=b\n");
  const char* old = std::getenv("XDG_DATA_DIRS");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_DIRS", (dir / "share").c_str(), 1);
  // The variable is put back before the first ASSERT, so a failing check cannot leave later tests
  // with this folder.
  auto found = fm::find_thumbnailers();
  ::setenv("XDG_DATA_DIRS", saved.c_str(), 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].mime_types, (std::vector<std::string>{"text/x-a", "text/x-b"}));
  EXPECT_EQ(found[0].exec, "a %i %o");
}

// The real office thumbnailer, found through the system's data folders, draws an
// OpenDocument file's stored preview. The folders are set before the process's first MIME
// lookup (GIO reads them once); no test before this one makes a lookup.
TEST(ShellThumbnail, TheOfficeThumbnailerDrawsAnOpenDocumentPreview) {
  ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
  testing_support::TempDir dir;
  auto odt =
      make_zip(dir, {{"mimetype", Bytes{}}, {"Thumbnails/thumbnail.png", png_of(60, 80, 200)}});
  fm::ShellThumbnailExtractor shell(
      fm::ShellThumbnailOptions{std::chrono::seconds(30), std::nullopt});
  // Ask with the file's own name so the MIME type comes from both name and content.
  write_file(dir / "letter.odt", odt);
  auto r = shell.extract(odt, 256, "odt", (dir / "letter.odt").string());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto px = img::to_rgba8(*img::decode(r->thumbnail->bytes));
  EXPECT_EQ(px.height, 256u);  // the thumbnailer scales its preview to the size asked for
  // The stored preview is 60 x 80, so at height 256 the width is 256 * 60 / 80 = 192.
  EXPECT_EQ(px.width, 192u);
  EXPECT_NEAR(px.pixels[0], 200, 2);
}

TEST(ShellThumbnail, NoThumbnailerAHangingOneAndAFailingOne) {
  testing_support::TempDir dir;
  const Bytes text{'h', 'e', 'l', 'l', 'o', '\n'};
  // An empty list means there are no thumbnailers at all, whereas nullopt leaves the search to the
  // system's folders. Neither extension nor path is given, so the text/plain in the message comes
  // from the content.
  fm::ShellThumbnailOptions none{std::chrono::seconds(30), std::vector<fm::Thumbnailer>{}};
  auto r = fm::shell_thumbnail(text, 64, "", "", none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "extraction failed: shell thumbnail: no thumbnailer for text/plain");

  // A limit of zero seconds runs out at once. With exec, sleep takes over the shell's own process,
  // so no second process is left behind when that one is ended.
  fm::ShellThumbnailOptions hang{
      std::chrono::seconds(0),
      std::vector{script_thumbnailer(dir, "hang", "exec sleep 1000", {"text/plain"})}};
  auto h = fm::shell_thumbnail(text, 64, "TXT", "", hang);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().display(),
            "extraction failed: shell thumbnail timed out (handler did not return)");

  // What the tool writes to standard error ends up at the end of the error text, which is the part
  // compared here.
  fm::ShellThumbnailOptions bad{
      std::chrono::seconds(30),
      std::vector{script_thumbnailer(dir, "bad", "echo cannot >&2; exit 3", {"text/plain"})}};
  auto b = fm::shell_thumbnail(text, 64, "", "", bad);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().display().ends_with("failed: cannot")) << b.error().display();
}

TEST(EmbeddedPng, TakesTheLastCompleteStreamAndFallsBack) {
  testing_support::TempDir dir;
  // The widths 10, 12 and 3 (the fallback's) identify the source of each result.
  const auto first = png_of(10, 10, 20), second = png_of(12, 6, 220);
  auto join = [](std::vector<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes junk(100, 0x55);
  // The junk bytes are the letter U, which content detection may take for text, so the fallback
  // serves both types it could be given.
  fm::ShellThumbnailOptions fallback{
      std::chrono::seconds(30),
      std::vector{script_thumbnailer(dir, "fallback",
                                     "cp \"" + (dir / "fb.png").string() + "\" \"$2\"",
                                     {"application/octet-stream", "text/plain"})}};
  write_file(dir / "fb.png", png_of(3, 3, 99));
  fm::EmbeddedPngExtractor extractor(fallback);
  auto width_of = [&](const Bytes& file) -> int {
    auto r = extractor.extract(file, 256, "afdesign", "");
    // No picture has this width, so a failure cannot pass for a match.
    if (!r) return -1;
    return static_cast<int>(r->thumbnail->width);
  };
  EXPECT_EQ(width_of(join({junk, first, junk, second, junk})), 12);
  Bytes cut(second.begin(), second.begin() + 20);  // a signature with no IEND after it
  // The cut stream is passed over and the complete one before it is used.
  EXPECT_EQ(width_of(join({junk, first, junk, cut})), 10);
  Bytes corrupt = second;
  corrupt[40] ^= 0xFF;  // inside the pixel data: the stream fails to decode
  // Here the last stream is complete but broken, and the answer is the fallback's 3, not the first
  // picture's 10: the search does not step back to an earlier stream.
  EXPECT_EQ(width_of(join({junk, first, junk, corrupt})), 3);
  EXPECT_EQ(width_of(junk), 3);
  // Shorter than the eight-byte PNG signature.
  EXPECT_EQ(width_of(Bytes{1, 2, 3}), 3);
}

TEST(FreeCad, PicksThePreviewEntryAndExplainsWhyNot) {
  testing_support::TempDir dir;
  // With no shell tool to fall back on, the extractor's own explanation reaches the caller.
  fm::ShellThumbnailOptions no_shell{std::chrono::seconds(30), std::vector<fm::Thumbnailer>{}};
  fm::FreeCadExtractor extractor(no_shell);
  // Gives the width or the error text as one string, so successes and failures are compared alike.
  auto width = [&](const Bytes& file) -> std::string {
    auto r = extractor.extract(file, 256, "FCStd", "");
    return r ? std::to_string(r->thumbnail->width) : r.error().display();
  };
  // The exact name wins over a.png, which comes earlier in the archive.
  EXPECT_EQ(width(make_zip(dir, {{"thumbnails/a.png", png_of(5, 5, 1)},
                                 {"thumbnails/Thumbnail.png", png_of(7, 7, 1)}})),
            "7");
  // Letter case does not matter in the folder or the file name.
  EXPECT_EQ(width(make_zip(dir, {{"Thumbnails/THUMBNAIL.PNG", png_of(9, 9, 1)}})), "9");
  // Without a Thumbnail.png another PNG of the folder serves: a.png, of width 6, although b.png is
  // stored first.
  EXPECT_EQ(width(make_zip(dir, {{"thumbnails/b.png", png_of(4, 4, 1)},
                                 {"thumbnails/a.png", png_of(6, 6, 1)}})),
            "6");
  // The name has to end in .png, so a .bak copy does not count as a preview.
  EXPECT_EQ(width(make_zip(dir, {{"thumbnails/Thumbnail.png.bak", png_of(4, 4, 1)},
                                 {"Document.xml", Bytes{'x'}}})),
            "extraction failed: no FreeCAD thumbnail: it carries no thumbnails/Thumbnail.png, so "
            "it was saved with "
            "FreeCAD's \"Save thumbnail into project file\" turned off");
  EXPECT_TRUE(
      width(Bytes{'n', 'o', 't', 'z', 'i', 'p'})
          .starts_with(
              "extraction failed: no FreeCAD thumbnail: its container could not be read: "));
  EXPECT_TRUE(width(make_zip(dir, {{"thumbnails/Thumbnail.png", Bytes{'b', 'a', 'd'}}}))
                  .starts_with("extraction failed: no FreeCAD thumbnail: its embedded thumbnail "
                               "could not be decoded: "));
  // An embedded picture of 600 x 300 is scaled down to the requested 256, not passed on as stored.
  EXPECT_EQ(width(make_zip(dir, {{"thumbnails/Thumbnail.png", png_of(600, 300, 1)}})), "256");
  // The result is dropped because a thumbnail and an error are equally acceptable for these
  // inputs.
  fuzz(
      make_zip(dir, {{"thumbnails/Thumbnail.png", png_of(16, 16, 7)},
                     {"Document.xml", Bytes(300, 'x')}}),
      [&](const Bytes& b) { (void)extractor.extract(b, 64, "fcstd", ""); }, 300);
}

// The real HEIF thumbnailer, found the same way, scales a HEIF photograph made by ImageMagick.
TEST(ShellThumbnail, TheHeifThumbnailerDrawsAHeifPhotograph) {
  // A machine without this thumbnailer reports a skip instead of a failure.
  if (!std::filesystem::exists("/usr/share/thumbnailers/heif.thumbnailer"))
    GTEST_SKIP() << "heif-thumbnailer";
  const auto file = std::filesystem::path(QM_TEST_DATA_DIR) / "photo.heic";
  fm::ShellThumbnailExtractor shell(
      fm::ShellThumbnailOptions{std::chrono::seconds(30), std::nullopt});
  auto r = shell.extract(read_file(file), 32, "heic", file.string());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->thumbnail->width, 32u);
  EXPECT_EQ(r->thumbnail->height, 24u);
  auto px = img::to_rgba8(*img::decode(r->thumbnail->bytes));
  // HEIF compression is lossy, so each channel may be off by 12 levels.
  EXPECT_NEAR(px.pixels[0], 0xc0, 12);
  EXPECT_NEAR(px.pixels[1], 0x20, 12);
}

// A 491-byte HEIF file whose image spatial extents declare 16448 x 8240 pixels (past the
// 512 MiB decode limit at four bytes a pixel): no tool runs for it. The file as it is runs one.
TEST(ShellThumbnail, AnImageDeclaredPastTheDecodeLimitRunsNoTool) {
  testing_support::TempDir dir;
  Bytes heic = read_file(std::filesystem::path(QM_TEST_DATA_DIR) / "photo.heic");
  // The script exits with 3 either way, so both calls fail; only this file tells a tool that ran
  // from one that was never started.
  const auto marker = dir / "ran";
  fm::ShellThumbnailOptions options{
      std::chrono::seconds(30),
      std::vector{script_thumbnailer(dir, "mark", "touch '" + marker.string() + "'; exit 3",
                                     {"image/heif", "image/heic", "application/octet-stream"})}};
  // The control run: unless the unchanged file reaches the tool, a missing marker further down
  // would prove nothing.
  auto small = fm::shell_thumbnail(heic, 64, "heic", "", options);
  ASSERT_FALSE(small.has_value());
  ASSERT_TRUE(std::filesystem::exists(marker)) << small.error().display();
  std::filesystem::remove(marker);
  // The second extents box of the file is the whole image's.
  ASSERT_EQ(std::string(heic.begin() + 370, heic.begin() + 374), "ispe");
  // Writes big-endian, as HEIF stores its numbers: 16448 becomes 00 00 40 40.
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) heic[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // The type name ends at 374 and four bytes of version and flags follow, so the width starts at
  // 378 and the height at 382.
  put(378, 16448);
  put(382, 8240);
  auto large = fm::shell_thumbnail(heic, 64, "heic", "", options);
  ASSERT_FALSE(large.has_value());
  // 16448 * 8240 = 135531520 pixels, or 542126080 bytes at four each, against a limit of
  // 536870912.
  EXPECT_EQ(large.error().display(),
            "extraction failed: shell thumbnail: the image declares 135531520 pixels, more than "
            "can be decoded");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The tool runs with an address-space limit of its own (768 MiB).
TEST(ShellThumbnail, TheToolRunsUnderAMemoryLimitOfItsOwn) {
  testing_support::TempDir dir;
  const Bytes text{'h', 'e', 'l', 'l', 'o', '\n'};
  // The limit is printed to standard error and followed by a failing exit, since that is how a
  // script's output gets into the error text.
  fm::ShellThumbnailOptions options{
      std::chrono::seconds(30),
      std::vector{script_thumbnailer(dir, "limit", "ulimit -v >&2; exit 3", {"text/plain"})}};
  auto r = fm::shell_thumbnail(text, 64, "", "", options);
  ASSERT_FALSE(r.has_value());
  // The shell reports the limit in KiB: 768 * 1024 = 786432.
  EXPECT_TRUE(r.error().display().ends_with("failed: 786432")) << r.error().display();
}
