/*
 * Checks on the real file system how temporaries are made beside a target and how a symbolic link
 * is put in a target's place. The tests that touch the disk work in a TempDir, and two failures
 * that are hard to provoke there, a refused open and a failed rename, are injected through an
 * IoSeam for one operation and path. Besides the returned value they look at the folder
 * afterwards, so a leftover counts as a failure too.
 */
#include "vorn-io/temp_beside.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"

namespace vorn::io {
namespace {

namespace fs = std::filesystem;

// The longest name a folder here can hold.
const std::string kLongName = std::string(251, 'n') + ".bin";

TEST(TempBeside, ATargetOfTheLongestNameGetsAShortTemporaryOfItsOwn) {
  testing_support::TempDir dir;
  // 251 letters and the 4 of ".bin" make 255, so a temporary named by adding to the target's name
  // would be too long to create.
  ASSERT_EQ(kLongName.size(), 255u);
  std::set<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    auto temp = io_create_temp_beside(dir / kLongName);
    ASSERT_TRUE(temp.has_value()) << temp.error().to_string();
    EXPECT_EQ(temp->parent_path(), dir.path());
    const std::string name = temp->filename().string();
    EXPECT_TRUE(name.starts_with(kTempBesidePrefix)) << name;
    EXPECT_TRUE(is_temp_beside_name(name)) << name;
    EXPECT_LT(name.size(), 40u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*temp)));
    EXPECT_EQ(fs::file_size(*temp), 0u);
    made.insert(*temp);
  }
  // Nothing is removed between the rounds, so 3 entries mean that each call found a name not yet
  // taken.
  EXPECT_EQ(made.size(), 3u);
  EXPECT_FALSE(fs::exists(dir / kLongName));
}

TEST(TempBeside, NamesOfOldAndNewTemporariesAreRecognised) {
  for (const char* name : {".~vorn-AbCdEf012345.~vorntemp", "model.fbx.~vorntemp", ".~vorntemp"})
    EXPECT_TRUE(is_temp_beside_name(name)) << name;
  // The suffix has to stand at the end: the prefix alone, the suffix before ".txt" and its letters
  // without the leading ".~" do not count.
  for (const char* name : {"model.fbx", "a.~vorntemp.txt", ".~vorn-x", "vorntemp"})
    EXPECT_FALSE(is_temp_beside_name(name)) << name;
}

TEST(TempBeside, CreateFailuresKeepTheirKind) {
  testing_support::TempDir dir;
  auto missing = io_create_temp_beside(dir / "no" / "such" / "target");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);

  IoSeam seam;
  // The temporary's name is not known before the call, so the failure is keyed on the folder.
  seam.fail({.op = IoOp::OpenWrite, .path = dir.path(), .error = EACCES});
  auto refused = io_create_temp_beside(dir / "target");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TempBeside, ALinkReplacesWhatStandsThereWithoutWritingThroughIt) {
  testing_support::TempDir dir;
  testing_support::TempDir outside;
  const fs::path victim = outside.write("victim.txt", "keep me\n");

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> before;  // what stands at the target first
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}},
      {"a file", [&](const fs::path& at) { dir.write(at.filename(), "old\n"); }},
      {"a link out of the folder", [&](const fs::path& at) { fs::create_symlink(victim, at); }},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink("gone", at); }},
  };
  for (const std::string text : {"../elsewhere/target.txt", "/absolute/path", "dangling"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " -> " + text);
      const fs::path at = dir / kLongName;
      // fs::remove takes away a link itself, not what it points to, and accepts a missing name.
      // The name must be free here, as create_symlink throws when it is taken.
      fs::remove(at);
      c.before(at);
      auto put = io_replace_with_link(at, text);
      ASSERT_TRUE(put.has_value()) << put.error().to_string();
      ASSERT_TRUE(fs::is_symlink(at));
      EXPECT_EQ(fs::read_symlink(at).string(), text);
      auto read = io_read_link(at);
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(*read, text);
      EXPECT_EQ(outside.read("victim.txt"), "keep me\n");
      EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty());
    }
  }

  // A folder is never replaced, and nothing is left beside it.
  fs::create_directories(dir / "folder" / "inside");
  auto onto_folder = io_replace_with_link(dir / "folder", "target");
  ASSERT_FALSE(onto_folder.has_value());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "folder")));
  EXPECT_TRUE(fs::is_directory(dir / "folder" / "inside"));
  EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty());

  // A failed rename removes the link made under the temporary name.
  {
    IoSeam seam;
    seam.fail({.op = IoOp::Rename, .path = dir / "renamed", .error = EIO});
    auto failed = io_replace_with_link(dir / "renamed", "target");
    ASSERT_FALSE(failed.has_value());
  }
  // Nothing named "target" exists in the folder, so a plain exists would follow a stray link and
  // answer false; symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "renamed")));
  EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty());
}

TEST(TempBeside, ReadingALinkNeverFollowsIt) {
  testing_support::TempDir dir;
  dir.write("file.txt", "text\n");
  auto plain = io_read_link(dir / "file.txt");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind(), IoErrorKind::InvalidInput);
  auto missing = io_read_link(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  // The longest text a link can hold here comes back whole.
  const std::string longest = std::string(4095, 'x');
  // 4095 bytes are PATH_MAX, 4096 on Linux, less the closing null. The text names nothing that
  // exists and is only read back.
  fs::create_symlink(longest, dir / "long");
  auto read = io_read_link(dir / "long");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, longest);
}

}  // namespace
}  // namespace vorn::io
