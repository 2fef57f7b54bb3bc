#include "vorn-io/deferred_sync.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-io/whole_file.hpp"

namespace vorn::io {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string content(const fs::path& p) {
  if (!fs::exists(p)) return "-";
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A new tree below `root` written as the stores write: durable replaces, flushed writes and
// folders made on the way.
void build_tree(const fs::path& root) {
  ASSERT_TRUE(io_create_dir_all(root / "a" / "b"));
  ASSERT_TRUE(io_sync_folder(root / "a"));
  ASSERT_TRUE(
      io_replace_file(root / "a" / "b" / "f.tmp", bytes_of("deep"), root / "a" / "b" / "f"));
  ASSERT_TRUE(io_write_file(root / "top", bytes_of("top"), true));
}

class Deferred : public ::testing::Test {
 protected:
  // The root of a new tree for case `round`, below a folder the call makes (its parent
  // exists and is flushed).
  fs::path new_root(int round) {
    const fs::path holder = dir_ / std::to_string(round) / "made-by-the-call";
    fs::create_directories(holder.parent_path());
    seam_.hold_until_sync(holder.parent_path());
    return holder / "new";
  }

  testing_support::TempDir dir_{"deferred"};
  IoSeam seam_;
};

// Each case builds a new tree below `new` (its parent folder exists and is flushed) and then
// loses power: only a finished deferral leaves the tree, and the folder holding its name.
TEST_F(Deferred, TheTreeIsOnTheDiskOnlyOnceFinished) {
  struct Case {
    const char* name;
    bool finish;
    const char* want_deep;
    const char* want_top;
  };
  const Case cases[] = {{"finished", true, "deep", "top"}, {"not finished", false, "-", "-"}};
  int round = 0;
  for (const auto& c : cases) {
    const fs::path root = new_root(round++);
    {
      DeferredSync deferred(root);
      build_tree(root);
      seam_.clear_calls();
      build_tree(root);
      // No flush below the root reached the system while the deferral lived.
      EXPECT_EQ(seam_.count(IoOp::Sync), 0u) << c.name;
      EXPECT_EQ(seam_.count(IoOp::SyncFolder), 0u) << c.name;
      if (c.finish) {
        ASSERT_TRUE(deferred.finish()) << c.name;
      }
    }
    seam_.lose_power();
    EXPECT_EQ(content(root / "a" / "b" / "f"), c.want_deep) << c.name;
    EXPECT_EQ(content(root / "top"), c.want_top) << c.name;
    EXPECT_FALSE(fs::exists(root / "a" / "b" / "f.tmp")) << c.name;
  }
}

TEST_F(Deferred, FlushesOutsideTheRootAndAfterTheDeferralReachTheSystem) {
  const fs::path root = dir_ / "root";
  const fs::path beside = dir_ / "beside";
  fs::create_directories(root);
  {
    DeferredSync deferred(root);
    // A sibling whose name starts as the root's does is not below it.
    ASSERT_TRUE(io_write_file(beside, bytes_of("b"), true));
    ASSERT_TRUE(io_write_file(dir_ / "rootish", bytes_of("r"), true));
    EXPECT_EQ(seam_.count(IoOp::Sync), 2u);
    ASSERT_TRUE(deferred.finish());
  }
  seam_.clear_calls();
  ASSERT_TRUE(io_write_file(root / "later", bytes_of("l"), true));
  EXPECT_EQ(seam_.count(IoOp::Sync, root / "later"), 1u);
}

TEST_F(Deferred, AFailedFlushOfTheFinishIsReturned) {
  const fs::path root = dir_ / "root";
  DeferredSync deferred(root);
  build_tree(root);
  seam_.fail({IoOp::Sync, root / "a" / "b" / "f", EIO});
  auto done = deferred.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().raw_os_error(), std::optional<int>(EIO)) << done.error().to_string();
  // Every other flush still ran.
  EXPECT_EQ(seam_.count(IoOp::Sync, root / "top"), 1u);
}

// A tree far larger than the syscall pool's share of the flushes (its own threads take the
// rest): every entry is durable once finished, and a failed flush among them is returned
// while every other one still runs.
TEST_F(Deferred, AWideTreeIsFlushedWhole) {
  struct Case {
    const char* name;
    int folders;
    int files;  // in each folder
    bool fail_one;
  };
  const Case cases[] = {
      {"small", 2, 3, false}, {"wide", 40, 30, false}, {"wide, one fails", 40, 30, true}};
  int round = 0;
  for (const auto& c : cases) {
    const fs::path root = new_root(round++);
    const fs::path failing = root / "d7" / "f11";
    {
      DeferredSync deferred(root);
      for (int d = 0; d < c.folders; ++d) {
        const fs::path folder = root / ("d" + std::to_string(d));
        ASSERT_TRUE(io_create_dir_all(folder));
        for (int f = 0; f < c.files; ++f) {
          const std::string name = "f" + std::to_string(f);
          ASSERT_TRUE(io_replace_file(folder / (name + ".tmp"), bytes_of(name), folder / name));
        }
      }
      seam_.clear_calls();
      if (c.fail_one) seam_.fail({IoOp::Sync, failing, EIO});
      auto done = deferred.finish();
      if (c.fail_one) {
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error().raw_os_error(), std::optional<int>(EIO)) << c.name;
      } else {
        ASSERT_TRUE(done) << c.name << ": " << done.error().to_string();
      }
      // Each file once, the failing one included.
      const auto files = static_cast<std::size_t>(c.folders * c.files);
      EXPECT_EQ(seam_.count(IoOp::Sync), files) << c.name;
    }
    seam_.lose_power();
    for (int d = 0; d < c.folders; ++d) {
      for (int f = 0; f < c.files; ++f) {
        const fs::path file = root / ("d" + std::to_string(d)) / ("f" + std::to_string(f));
        if (c.fail_one && file == failing) continue;
        EXPECT_EQ(content(file), "f" + std::to_string(f)) << c.name << " " << file;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::io
