#include "qm2-git/binary_detector.hpp"

#include <gtest/gtest.h>

namespace qm2::git {
namespace {

TEST(BinaryDetector, ExtensionsAndContent) {
  struct Case {
    std::string path;
    std::string bytes;
    bool by_extension;
    bool looks;
    bool file;
  };
  std::string late_zero(8192, 'a');
  late_zero.push_back('\0');
  const std::string utf16_odd("\xFF\xFEh\0i\0x", 7);
  const Case cases[] = {
      {"a.JPG", "text", true, true, true},
      {"dir/a.Jpg", "", true, true, true},
      {"a.tar.gz", "", true, true, true},
      {"rig.spine", "text", true, false, true},
      {".blend", "text", false, false, false},
      {".blend", std::string("a\0b", 3), false, true, true},
      {"notes.txt", std::string("x\0", 2), false, true, true},
      {"notes.txt", late_zero, false, false, false},
      {"notes.txt", utf16_odd, false, true, false},
      {"noext", "", false, false, false},
      {"name.", "", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_binary_extension(c.path), c.by_extension) << c.path;
    EXPECT_EQ(looks_binary(c.path, c.bytes), c.looks) << c.path;
    EXPECT_EQ(is_binary_file(c.path, c.bytes), c.file) << c.path;
  }
  EXPECT_EQ(path_extension("name."), "");
  EXPECT_EQ(path_extension(".."), std::nullopt);
}

TEST(DecodeFileText, Table) {
  const std::string le("\xFF\xFEh\0i\0", 6);
  const std::string be("\xFE\xFF\0h\0i", 6);
  const std::string lone_surrogate("\xFF\xFE\x00\xD8h\0", 6);
  const std::string with_nul("\xFF\xFEh\0\0\0", 6);
  struct Case {
    std::string path;
    std::string bytes;
    FileText want;
  };
  const Case cases[] = {
      {"a.txt", le, {"hi", 6, false}},
      {"a.txt", be, {"hi", 6, false}},
      {"a.txt", lone_surrogate, {std::nullopt, 6, true}},
      {"a.txt", with_nul, {std::nullopt, 6, true}},
      {"a.txt", std::string("\xFF\xFEh\0i", 5), {std::nullopt, 5, true}},
      {"a.png", "plain", {std::nullopt, 5, true}},
      {"a.txt", "\xC3\x28x", {std::nullopt, 3, true}},
      {"a.txt", "\xEF\xBB\xBFhi", {"\xEF\xBB\xBFhi", 5, false}},
      {"a.txt", "", {"", 0, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_file_text(c.path, c.bytes), c.want) << c.path << " " << c.bytes.size();

  const std::string at_limit(TEXT_PREVIEW_LIMIT, 'a');
  EXPECT_EQ(decode_file_text("big.txt", at_limit).text.value_or("").size(), TEXT_PREVIEW_LIMIT);
  const auto over = decode_file_text("big.txt", at_limit + "a");
  EXPECT_EQ(over, (FileText{std::nullopt, TEXT_PREVIEW_LIMIT + 1, false}));
  EXPECT_TRUE(is_text_application_mime("application/json"));
  EXPECT_FALSE(is_text_application_mime("application/JSON"));
}

}  // namespace
}  // namespace qm2::git
