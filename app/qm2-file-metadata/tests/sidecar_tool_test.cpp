/*
 * Checks the helper that runs a command-line tool from a given folder, and the one that puts a BMP
 * file header before a bare bitmap. The first test replaces the tools with shell scripts and walks
 * a table from tool to expected error text; the second builds a bitmap by hand and reads the
 * header back byte by byte.
 */
#include "qm2-file-metadata/sidecar_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "qm2-file-metadata/thumbnail_encoding.hpp"
#include "testing/temp_dir.hpp"

namespace fm = qm2::file_metadata;

namespace {

void write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

}  // namespace

TEST(SidecarTool, OutcomesAndTheirTexts) {
  testing_support::TempDir dir;
  const auto out = dir / "out.png";
  write_script(dir / "good", "echo \"$1\" > \"$2\"");
  write_script(dir / "bad", "echo bad >&2; exit 1");
  write_script(dir / "lazy", "exit 0");
  // Far more standard error than a pipe holds: drained while it runs, so it cannot block.
  write_script(dir / "chatty", "head -c 3000000 /dev/zero | tr '\\0' x >&2; echo done > \"$1\"");
  write_script(dir / "forever", "exec sleep 1000");
  // An empty error means the run must succeed.
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::chrono::seconds limit;
    std::optional<std::string> error;
  } cases[] = {
      {"good", {"hello", out.string()}, std::chrono::seconds(60), std::nullopt},
      {"bad", {}, std::chrono::seconds(60), "extraction failed: bad exited with 1: bad"},
      {"lazy",
       {},
       std::chrono::seconds(60),
       "extraction failed: lazy produced no output at " + (dir / "none").string()},
      {"chatty", {(dir / "chatty.png").string()}, std::chrono::seconds(60), std::nullopt},
      {"forever", {}, std::chrono::seconds(0), "extractor crashed"},
      {"missing",
       {},
       std::chrono::seconds(60),
       "extraction failed: tool not found: " + (dir / "missing").string()},
  };
  for (const auto& c : cases) {
    // "none" is never created, so "lazy" fails for its missing output although it exits with 0.
    const auto expected_output = c.tool == "good"     ? out
                                 : c.tool == "chatty" ? dir / "chatty.png"
                                                      : dir / "none";
    auto r = fm::run_sidecar_tool(dir.path(), c.tool, c.args, expected_output, c.limit);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.tool;
      EXPECT_EQ(r.error().display(), *c.error) << c.tool;
    } else {
      // gtest evaluates the streamed part only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r.has_value()) << c.tool << ": " << r.error().display();
    }
  }
}

TEST(SidecarTool, DibToBmpHeaderOffsets) {
  // A 40-byte header, 256 table entries of four bytes, and 16 bytes of pixels.
  std::vector<std::uint8_t> dib(40 + 1024 + 16, 0);
  dib[0] = 40;
  dib[14] = 8;  // 8 bits per pixel, colours used 0: a full 256-entry table
  auto bmp = fm::dib_to_bmp(dib);
  ASSERT_TRUE(bmp.has_value());
  EXPECT_EQ((*bmp)[0], 'B');
  // Pixels start after the file header, bitmap header and table: 14 + 40 + 1024 = 1078, stored
  // little-endian.
  EXPECT_EQ((*bmp)[10] | (*bmp)[11] << 8, 1078);
  EXPECT_EQ((*bmp)[2] | (*bmp)[3] << 8 | (*bmp)[4] << 16, static_cast<int>(dib.size() + 14));
  // One below the 40-byte header and one above the 124-byte V5 header.
  for (std::uint8_t header : {39, 125}) {
    dib[0] = header;
    EXPECT_FALSE(fm::dib_to_bmp(dib).has_value()) << int(header);
  }
  // Too short even for the four-byte header size.
  EXPECT_FALSE(fm::dib_to_bmp(std::vector<std::uint8_t>{12, 0, 0}).has_value());
}
