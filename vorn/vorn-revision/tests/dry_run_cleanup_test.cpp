#include "vorn-revision/util/fs/dry_run_cleanup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.hpp"

namespace vorn::revision {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const char* text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// What a dry-run clone made goes; what was there before, what others put there meanwhile and
// what a link inside points at stay.
TEST(DryRunCleanup, RemovesOnlyWhatTheCloneMade) {
  struct Case {
    const char* name;
    bool root_before;
    bool dry_run;
    bool user_file_after;  // a file put into the target folder while the clone ran
    bool root_after;
    bool metadata_after;
  };
  const Case cases[] = {
      {"dry run into a new folder", false, true, false, false, false},
      {"dry run into an existing empty folder", true, true, false, true, false},
      {"a real clone", false, false, false, true, true},
      {"dry run into a new folder that gained a file", false, true, true, true, false},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "clone";
    const fs::path metadata = root / ".vorn";
    const fs::path outside = dir.path() / "outside";
    put(outside / "kept.txt", "kept");
    if (c.root_before) fs::create_directories(root);
    {
      DryRunCleanup cleanup(root, metadata, c.dry_run);
      EXPECT_EQ(cleanup.root_was_missing(), c.dry_run && !c.root_before) << c.name;
      EXPECT_EQ(cleanup.metadata_was_missing(), c.dry_run) << c.name;
      put(metadata / "stores" / "pack", "data");
      fs::create_directory_symlink(outside, metadata / "stores" / "elsewhere");
      fs::create_symlink(outside / "kept.txt", metadata / "file-link");
      if (c.user_file_after) put(root / "notes.txt", "mine");
    }
    EXPECT_EQ(fs::exists(root), c.root_after) << c.name;
    EXPECT_EQ(fs::exists(metadata), c.metadata_after) << c.name;
    EXPECT_TRUE(fs::exists(outside / "kept.txt")) << c.name;
    if (c.user_file_after) {
      EXPECT_TRUE(fs::exists(root / "notes.txt")) << c.name;
    }
  }
}

// A metadata folder that was there before the dry run is left whole.
TEST(DryRunCleanup, KeepsAMetadataFolderThatExisted) {
  testing_support::TempDir dir;
  const fs::path root = dir.path() / "clone";
  put(root / ".vorn" / "config.toml", "x");
  { DryRunCleanup cleanup(root, root / ".vorn", true); }
  EXPECT_TRUE(fs::exists(root / ".vorn" / "config.toml"));
}

}  // namespace
}  // namespace vorn::revision
