/*
 * Exercises the store's file helpers on real temporary folders: a guard that deletes a temporary
 * file, removal of a store path with one retry, bucket group names, and the search for bucket
 * files of an old version. IoSeam injects system errors and counts calls, while LogLines captures
 * the log. Together they let a test tell apart a failure that is returned, one that is only logged
 * and one that is passed over.
 */
#include "vorn-storage/store_files.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "storage_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-base/log.hpp"
#include "vorn-io/io_seam.hpp"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
using storage_test::put_file;

// The log callback keeps a raw pointer to this object, so the destructor unregisters it before the
// members go. The mutex member makes the type neither copyable nor movable, which keeps that
// pointer valid for the object's whole life.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;  // "<target>|<message>"
  static void record(std::uint32_t, std::string_view target, std::string_view message, void* user) {
    auto* self = static_cast<LogLines*>(user);
    std::lock_guard l(self->mu);
    self->lines.push_back(std::string(target) + "|" + std::string(message));
  }
  LogLines() { base::set_log_callback(&LogLines::record, this); }
  ~LogLines() { base::set_log_callback(nullptr, nullptr); }
  // Moving the vector out leaves it empty, so a call returns just the lines logged since the one
  // before.
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::move(lines);
  }
};

TEST(TempFileGuard, RemovesUnlessReleasedAndLogsOnlyRealFailures) {
  testing_support::TempDir dir;
  LogLines log;
  const fs::path held = dir / "held.tmp";
  const fs::path kept = dir / "kept.tmp";
  put_file(held, {1});
  put_file(kept, {2});
  {
    TempFileGuard a(held);
    TempFileGuard b(kept);
    b.release();
    EXPECT_TRUE(a.holding());
    EXPECT_FALSE(b.holding());
    // A guard without a path must end quietly: no removal and no log line, as the empty log below
    // confirms.
    TempFileGuard empty;
  }
  EXPECT_FALSE(fs::exists(held));
  EXPECT_TRUE(fs::exists(kept));
  // A file already gone is no failure.
  { TempFileGuard gone(dir / "never-made.tmp"); }
  EXPECT_TRUE(log.take().empty());

  // Moving hands the file over: only the last owner removes it, once.
  {
    TempFileGuard first(kept);
    TempFileGuard second(std::move(first));
    EXPECT_FALSE(first.holding());
    io::IoSeam seam;
    { TempFileGuard third(std::move(second)); }
    // The count is read while the two emptied guards are still alive, so this one removal belongs
    // to the inner guard.
    EXPECT_EQ(seam.count(io::IoOp::RemoveFile, kept), 1u);
  }
  EXPECT_FALSE(fs::exists(kept));

  put_file(held, {1});
  {
    io::IoSeam seam;
    // A destructor cannot return an error, so the log line is the only trace of this failure, and
    // the file stays.
    seam.fail({.op = io::IoOp::RemoveFile, .path = held, .error = EACCES});
    { TempFileGuard a(held); }
  }
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "vorn_storage::read|failed to remove temporary file " + held.string() + ": " +
                          io::IoError::from_errno(EACCES).to_string());
}

TEST(RemoveStorePath, MissingFileAndFolderWithTheirRetries) {
  testing_support::TempDir dir;
  LogLines log;
  const std::string retry_suffix = " - retry after setting write permission";

  // Nothing there: success, no log, no removal tried.
  {
    io::IoSeam seam;
    EXPECT_TRUE(remove_store_path(dir / "absent"));
    EXPECT_EQ(seam.count(io::IoOp::RemoveFile) + seam.count(io::IoOp::RemoveDir), 0u);
  }

  // A read-only file and a folder tree go at the first attempt.
  put_file(dir / "file", {1});
  // On POSIX, deleting a file needs write permission on its folder, not on the file, so read-only
  // mode alone does not force the second attempt.
  fs::permissions(dir / "file", fs::perms::owner_read);
  put_file(dir / "tree/a/b", {1});
  put_file(dir / "tree/c", {1});
  EXPECT_TRUE(remove_store_path(dir / "file"));
  EXPECT_TRUE(remove_store_path(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(log.take().empty());

  struct Case {
    const char* name;
    bool folder;
    std::uint32_t failures;  // of the removal
    bool ok;
    std::size_t log_lines;
  };
  // A target gets at most two attempts: with one injected failure the second removes it, with two
  // the EPERM is returned. Only folders log, and only for the first failure, so the last case has
  // one line and not two. A file's failure shows in the result alone.
  const Case cases[] = {
      {"file, second attempt passes", false, 1, true, 0},
      {"file, both attempts fail", false, 2, false, 0},
      {"folder, second attempt passes", true, 1, true, 1},
      {"folder, both attempts fail", true, 2, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / "target";
    if (c.folder)
      put_file(target / "inner", {1});
    else
      put_file(target, {1});
    io::IoSeam seam;
    seam.fail({.op = c.folder ? io::IoOp::RemoveDir : io::IoOp::RemoveFile,
               .path = target,
               .error = EPERM,
               .times = c.failures});
    auto r = remove_store_path(target);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().raw_os_error(), EPERM);
    }
    EXPECT_EQ(fs::exists(target), !c.ok);
    // The write permission is given back to the named path between the attempts.
    EXPECT_EQ(seam.count(io::IoOp::SetAttributes, target), 1u);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), c.log_lines);
    if (c.log_lines) {
      EXPECT_EQ(lines[0], "vorn_storage::fs_util|Error deleting directory " + target.string() +
                              ": " + io::IoError::from_errno(EPERM).to_string() + retry_suffix);
    }
    std::error_code ec;
    // Clears what a failed case left behind. The cases share one name, so the file kept by the
    // second case would stop the third from creating a folder there.
    fs::remove_all(target, ec);
  }

  // A link to a folder goes as a link; the folder it names stays.
  put_file(dir / "real/kept", {1});
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(remove_store_path(dir / "link"));
  // symlink_status looks at the link itself. A plain exists() follows it and would also say false
  // for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::exists(dir / "real/kept"));

  // A failed metadata query other than not-found is returned and nothing is removed.
  io::IoSeam seam;
  seam.fail({.op = io::IoOp::Metadata, .path = dir / "real", .error = EIO});
  EXPECT_FALSE(remove_store_path(dir / "real"));
  EXPECT_TRUE(fs::exists(dir / "real/kept"));
}

TEST(BucketGroupDir, TwoLowercaseHexDigits) {
  const struct {
    std::uint8_t group;
    // 10 needs both the leading zero and a lowercase letter.
    const char* name;
  } cases[] = {{0, "00"}, {10, "0a"}, {0x5f, "5f"}, {255, "ff"}};
  for (const auto& c : cases)
    EXPECT_EQ(bucket_group_dir("/s/index", c.group), fs::path("/s/index") / c.name);
}

// Builds a file image with the version in its first four bytes, in native byte order, and zeros
// after it. A size below 4 cuts the version short: versioned(1, 2) gives two bytes, too few to
// hold one.
std::vector<std::uint8_t> versioned(std::uint32_t version, std::size_t size = 16) {
  std::vector<std::uint8_t> out(size, 0);
  std::memcpy(out.data(), &version, std::min<std::size_t>(4, size));
  return out;
}

TEST(HasOldBucketFiles, OnlyTheFirstBucketFileOfEachGroupCounts) {
  struct File {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  struct Case {
    const char* name;
    std::vector<File> files;  // below "index/"
    bool old;
  };
  // The line runs between 3 and 4: a version 3 file is old, a version 4 file is not. In the last
  // case group 00 is at 5 and 7f at 3, so one old group is enough, whichever is listed first.
  const Case cases[] = {
      {"empty folder", {}, false},
      {"version 3", {{"00/index_00", versioned(3)}}, true},
      {"version 4 and 5", {{"00/index_00", versioned(4)}, {"01/index_00", versioned(5)}}, false},
      {"a .new file is never read", {{"00/index_05.new", versioned(1)}}, false},
      {"a file named exactly index_ is read", {{"00/index_", versioned(2)}}, true},
      {"a 2-byte file is passed over", {{"00/index_00", versioned(1, 2)}}, false},
      {"other names are passed over",
       {{"00/level", versioned(1)}, {"00/xindex_00", versioned(1)}},
       false},
      {"a plain file beside the groups is no group", {{"index_00", versioned(1)}}, false},
      {"an old group among new ones",
       {{"00/index_00", versioned(5)}, {"7f/index_00", versioned(3)}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    fs::create_directories(dir / "index");
    for (const File& f : c.files) put_file(dir / "index" / f.name, f.bytes);
    EXPECT_EQ(has_old_bucket_files(dir / "index"), c.old);
  }
  testing_support::TempDir dir;
  // A missing folder answers false, the same as an empty one.
  EXPECT_FALSE(has_old_bucket_files(dir / "missing"));

  // Within a group only the first file in listing order is read: whichever the system lists
  // first decides, the other is never opened.
  put_file(dir / "index/00/index_00", versioned(5));
  put_file(dir / "index/00/index_01", versioned(3));
  std::string first;
  for (const auto& e : fs::directory_iterator(dir / "index/00")) {
    first = e.path().filename().string();
    break;
  }
  io::IoSeam seam;
  // The file at version 3 decides only if it is listed first. This relies on two listings of an
  // unchanged folder giving the same order.
  EXPECT_EQ(has_old_bucket_files(dir / "index"), first == "index_01");
  EXPECT_EQ(seam.count(io::IoOp::OpenRead), 1u);
  EXPECT_EQ(seam.calls(io::IoOp::OpenRead)[0].path, dir / "index/00" / first);

  // A group folder that cannot be listed or a file that cannot be opened is passed over.
  seam.fail({.op = io::IoOp::OpenRead, .path = dir / "index/00", .error = EACCES});
  // Group 01 is old, so a true answer shows that trouble in group 00 does not end the search.
  put_file(dir / "index/01/index_00", versioned(3));
  EXPECT_TRUE(has_old_bucket_files(dir / "index"));
  // With group 01 unlistable its old file is never seen, and failing to look does not count as
  // finding an old one.
  seam.fail({.op = io::IoOp::ReadDir, .path = dir / "index/01", .error = EACCES});
  EXPECT_FALSE(has_old_bucket_files(dir / "index"));
}

}  // namespace
}  // namespace vorn::storage
