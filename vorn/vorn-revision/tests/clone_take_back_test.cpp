#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/clone/clone_tree.hpp"

namespace vorn::revision {
namespace {

namespace fs = std::filesystem;

void put_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void record_written(CloneWrites& writes, const fs::path& path) {
  auto now = io::io_link_metadata(path);
  ASSERT_TRUE(now);
  writes.wrote({path, now->len, now->modified_ns, now->volume, now->file_index});
}

// A cancelled clone's take-back removes the files it wrote only while they are as it left them,
// and its folders only while empty; whatever the user changed, replaced or added stays.
TEST(CloneTakeBack, RemovesOnlyWhatTheCloneWroteAndLeftAsItWas) {
  testing_support::TempDir dir;
  const fs::path root = dir.path();
  CloneWrites writes;
  for (const char* folder : {"art", "art/set", "docs"}) {
    fs::create_directory(root / folder);
    writes.made(root / folder);
  }
  put_file(root / "art/set/a.bin", "aaaa");
  put_file(root / "art/set/b.bin", "bbbb");
  put_file(root / "art/c.bin", "cccc");
  put_file(root / "art/d.bin", "dddd");
  put_file(root / "docs/e.txt", "eeee");
  ASSERT_EQ(::symlink("a.bin", (root / "art/set/link").c_str()), 0);
  for (const char* file : {"art/set/a.bin", "art/set/b.bin", "art/c.bin", "art/d.bin",
                           "docs/e.txt", "art/set/link"}) {
    record_written(writes, root / file);
  }
  // The user's: c.bin edited (same size, another time), d.bin replaced by a file of their own,
  // a file of their own in docs/; and notes.txt, there before.
  put_file(root / "notes.txt", "my notes");
  const struct timespec edited[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  put_file(root / "art/c.bin", "CCCC");
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "art/c.bin").c_str(), edited, 0), 0);
  put_file(root / "art/d.tmp", "dddd");
  fs::rename(root / "art/d.tmp", root / "art/d.bin");
  put_file(root / "docs/mine.txt", "mine");

  take_back_clone_writes(writes);
  std::vector<std::string> left;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it)
    left.push_back(it->path().lexically_relative(root).generic_string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"art", "art/c.bin", "art/d.bin", "docs",
                                            "docs/mine.txt", "notes.txt"}));
  // Taken: a second take-back has nothing left to do.
  EXPECT_TRUE(writes.take().first.empty());
}

}  // namespace
}  // namespace vorn::revision
