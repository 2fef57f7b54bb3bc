/*
 * Runs merge_text_files on small files in a temporary folder and checks both its result and what
 * is left on disk. A successful call yields a bool that is true when the merge has conflicts,
 * while unreadable input or a failed write comes back as an error. The last argument decides
 * whether the output is replaced.
 */
#include "vorn-revision/merge/merge_text_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.hpp"

namespace {

using vorn::revision::merge_text_files;

class MergeTextFiles : public ::testing::Test {
 protected:
  // Declared before the paths, which are built from it in member order.
  testing_support::TempDir dir;
  std::filesystem::path base = dir / "base";
  std::filesystem::path mine = dir / "mine";
  std::filesystem::path theirs = dir / "theirs";
  std::filesystem::path output = dir / "out";
};

TEST_F(MergeTextFiles, WritesTheMergeOnlyWhenAsked) {
  dir.write("base", "a\nb\nc\n");
  dir.write("mine", "A\nb\nc\n");
  dir.write("theirs", "a\nb\nC\n");
  dir.write("out", "before\n");

  auto dry = merge_text_files(base, mine, theirs, output, false);
  ASSERT_TRUE(dry.has_value()) << dry.error().to_string();
  EXPECT_FALSE(*dry);
  EXPECT_EQ(dir.read("out"), "before\n");

  auto wet = merge_text_files(base, mine, theirs, output, true);
  ASSERT_TRUE(wet.has_value()) << wet.error().to_string();
  EXPECT_FALSE(*wet);
  EXPECT_EQ(dir.read("out"), "A\nb\nC\n");
  EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty());
}

TEST_F(MergeTextFiles, AnOutputOfTheLongestNameIsReplacedWhole) {
  // With the name already at the limit, a scratch name made by lengthening it could not be
  // created.
  const std::string name = std::string(251, 'n') + ".txt";  // 255 bytes, a folder's limit
  dir.write("base", "a\nb\nc\n");
  dir.write("mine", "A\nb\nc\n");
  dir.write("theirs", "a\nb\nC\n");
  dir.write(name, "before\n");
  auto merged = merge_text_files(base, mine, theirs, dir / name, true);
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  EXPECT_FALSE(*merged);
  EXPECT_EQ(dir.read(name), "A\nb\nC\n");
  EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty());
}

TEST_F(MergeTextFiles, ConflictsAreWrittenWithTheirBlock) {
  dir.write("base", "x\n");
  dir.write("mine", "m\n");
  dir.write("theirs", "t\n");
  // A conflict is still a success: the call has a value, that value is true, and the output is
  // written.
  auto merged = merge_text_files(base, mine, theirs, output, true);
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(*merged);
  EXPECT_EQ(dir.read("out"), "<<<<<<< ours\nm\n||||||| original\nx\n=======\nt\n>>>>>>> theirs\n");
}

TEST_F(MergeTextFiles, InvalidUtf8TakesPartAsReplacementCharacters) {
  dir.write("base", "a\n\xff\n");
  dir.write("mine", "a\n\xff\nm\n");
  dir.write("theirs", "t\n\xfe\n");
  auto merged = merge_text_files(base, mine, theirs, output, true);
  ASSERT_TRUE(merged.has_value());
  // Both bad bytes decode to U+FFFD, so theirs only changed the first line.
  EXPECT_FALSE(*merged);
  // The output holds U+FFFD in UTF-8, three bytes in place of the one bad byte; the input's raw
  // byte is not restored.
  EXPECT_EQ(dir.read("out"), "t\n\xEF\xBF\xBD\nm\n");
}

TEST_F(MergeTextFiles, TheFirstMissingInputFailsAndNothingIsWritten) {
  // Neither base nor theirs exists. The old output must survive, so inputs have to be read before
  // it is touched.
  dir.write("mine", "m\n");
  dir.write("out", "kept\n");
  auto merged = merge_text_files(base, mine, theirs, output, true);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().kind(), vorn::io::IoErrorKind::NotFound);
  EXPECT_EQ(dir.read("out"), "kept\n");
}

TEST_F(MergeTextFiles, AFailedWriteLeavesNoScratchFile) {
  dir.write("base", "a\n");
  dir.write("mine", "a\n");
  // Mine equals base, so the merge is simply theirs and has no conflict; the failure can then come
  // only from the write.
  dir.write("theirs", "b\n");
  // A folder in the output's place: the rename over it fails.
  std::filesystem::create_directories(dir / "out" / "inside");
  auto merged = merge_text_files(base, mine, theirs, output, true);
  ASSERT_FALSE(merged.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out" / "inside"));
  EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty());
}

}  // namespace
