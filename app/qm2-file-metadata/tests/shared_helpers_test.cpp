/*
 * Covers the small rules that the extractors and their callers share, then the registry that maps
 * file extensions to extractors. The helper tests feed literal values straight into the functions.
 * The registry tests build one registry without a tool folder and one with it, collect the log
 * lines through a callback and look extractors up by extension.
 */
#include "qm2-file-metadata/shared_helpers.hpp"

#include <gtest/gtest.h>

#include "qm2-file-metadata/binary_extensions.hpp"
#include "qm2-file-metadata/extractor_set.hpp"
#include "testing/temp_dir.hpp"

namespace fm = qm2::file_metadata;

TEST(SharedHelpers, StagedPathsSplitAtLineFeeds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fm::split_staged_paths(""), V{});
  EXPECT_EQ(fm::split_staged_paths("a\nb"), (V{"a", "b"}));
  // A final line feed ends the last path and adds no empty one, while a blank line in the middle
  // is kept. A carriage return is removed only directly before a line feed, so the lone one at the
  // end stays.
  EXPECT_EQ(fm::split_staged_paths("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(fm::split_staged_paths("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(fm::split_staged_paths("a\r\nb"), (V{"a", "b"}));
  EXPECT_EQ(fm::split_staged_paths("a\r"), (V{"a\r"}));
}

TEST(SharedHelpers, ThumbnailEntriesAndSchematicProperties) {
  EXPECT_TRUE(fm::is_thumbnail_png_entry("Thumbnails/Thumbnail.PNG"));
  // Each of these misses one condition: the thumbnails folder, the png ending, or the full folder
  // name. Upper and lower case do not matter, as the accepted entry shows.
  for (const char* no : {"thumbnails.png", "thumbnails/a.jpg", "thumb/a.png"})
    EXPECT_FALSE(fm::is_thumbnail_png_entry(no));
  fm::SchematicRecord both{{"%UTF8%TEXT", "utf"}, {"TEXT", "plain"}}, plain{{"TEXT", "plain"}};
  EXPECT_EQ(fm::schematic_property(both, "TEXT"), "utf");
  EXPECT_EQ(fm::schematic_property(plain, "TEXT"), "plain");
  // Only the single letter counts as set, in either case; whole words and an empty value do not.
  for (const char* v : {"True", "TRUE ", ""})
    EXPECT_FALSE(fm::schematic_flag({{"F", v}}, "F")) << v;
  EXPECT_TRUE(fm::schematic_flag({{"F", "t"}}, "F"));
  std::vector<fm::SchematicFont> fonts;
  // Even an empty record adds a font, so a font's place in the list keeps matching its number. The
  // size may have blanks around it, but "12pt" is not a number and falls back to 10.
  fm::push_schematic_font(fonts, {}, 1);
  fm::push_schematic_font(fonts, {{"SIZE2", " 12.5 "}, {"BOLD2", "T"}}, 2);
  fm::push_schematic_font(fonts, {{"SIZE3", "12pt"}}, 3);
  EXPECT_EQ(fonts, (std::vector<fm::SchematicFont>{{"sans-serif", 10.0, false, false},
                                                   {"sans-serif", 12.5, false, true},
                                                   {"sans-serif", 10.0, false, false}}));
  EXPECT_FALSE(fm::schematic_point({{"X3", "1"}}, 3).has_value());
  // Bytes pair up lowest first, so 0x42, 0x01 becomes 0x142, and the odd last byte is dropped.
  EXPECT_EQ(fm::utf16_units(std::vector<std::uint8_t>{0x41, 0, 0x42, 0x01, 0x7}),
            (std::vector<std::uint16_t>{0x41, 0x142}));
}

TEST(BinaryExtensions, FiftyLowerCaseMembersAndSafePathArguments) {
  EXPECT_EQ(fm::binary_extensions().size(), 50u);
  for (const char* e : {"jpeg", "jpg", "tiff", "tif", "dasset", "pcbdoc"})
    EXPECT_TRUE(fm::is_binary_extension(e)) << e;
  // The lookup compares exactly, so callers must lower-case the extension first.
  EXPECT_FALSE(fm::is_binary_extension("DASSET"));
  // Backslashes become slashes, but a name with a line feed or carriage return is left out
  // entirely, since cleaning it would name a different file.
  EXPECT_EQ(fm::git_path_args({"Textures\\wood.png", "bad\nname.png", "cr\rname", "a/b.txt"}),
            (std::vector<std::string>{"Textures/wood.png", "a/b.txt"}));
}

TEST(ExtractorSet, RegistersTheBuiltExtractorsInOrder) {
  std::vector<std::string> log;
  fm::ExtractorSetOptions plain;
  // The callback copies each view into a string, and the log is declared first so that it outlives
  // the options holding a reference to it.
  plain.log = [&](std::string_view l) { log.emplace_back(l); };
  auto reg = fm::build_extractor_registry(plain);
  for (const char* e : {"png",    "JPG", "tga",  "ico",      "svg",    "exr",  "hdr", "psd",
                        "psb",    "wav", "caf",  "afdesign", "fcstd1", "docx", "pur", "blend1",
                        "sketch", "cdr", "clip", "zmt",      "dwg",    "max",  "NEF", "raf"}) {
    EXPECT_NE(reg->thumbnail_extractor_for(e), nullptr) << e;
  }
  // These three need a tool folder, which is not set here.
  for (const char* e : {"obj", "spine", "c4d"}) EXPECT_EQ(reg->thumbnail_extractor_for(e), nullptr);
  EXPECT_TRUE(reg->metadata_table().empty());
  // The whole log is compared, so an extra line fails the test too.
  EXPECT_EQ(
      log, std::vector<std::string>{"MediaInfo library not staged; media file properties limited"});
}

TEST(ExtractorSet, AToolFolderAddsThe3dSpineAndCinema4dExtractorsEvenWithoutAPool) {
  testing_support::TempDir dir;
  std::vector<std::string> log;
  fm::ExtractorSetOptions o;
  o.log = [&](std::string_view l) { log.emplace_back(l); };
  // The folder is new and empty: setting the path is enough to register these extractors.
  o.tool_dir = dir.path();
  auto reg = fm::build_extractor_registry(o);
  for (const char* e : {"obj", "GLB", "spine", "c4d"})
    EXPECT_NE(reg->thumbnail_extractor_for(e), nullptr) << e;
  // Only the first line is checked, so other messages may follow it.
  EXPECT_EQ(log.front(), "3D + Cineware thumbnail extractors enabled (shared warm worker pool)");
  // Without a pool the Spine extractor has no renderer.
  EXPECT_EQ(reg->thumbnail_extractor_for("spine")->extract({}, 256, "spine", "").error(),
            qm2::core::ExtractError::unsupported());
}
