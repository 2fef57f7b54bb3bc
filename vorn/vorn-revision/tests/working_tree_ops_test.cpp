/*
 * Exercises delete_path and rename_path on real temporary folders, and uses an IoSeam to inject
 * the system errors that a test can't bring about reliably. The delete tests follow one pattern: a
 * plain attempt, then a second one after write permission has been set, with the log showing which
 * attempts failed. The rename tests go from a plain replace through the fallbacks, which are
 * removing the target, copying and deleting, and merging folders, to the cases that must be
 * refused. Checks are made on the files left behind as well as on the returned result.
 */
#include "vorn-revision/util/fs/working_tree_ops.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

#include <fstream>
#include <optional>

#include "testing/temp_dir.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-io/io_seam.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::io::IoErrorKind;
using vorn::io::IoFault;
using vorn::io::IoOp;
using vorn::io::IoSeam;
using vorn::revision::delete_path;
using vorn::revision::rename_path;

// Ends the message of a first failed attempt, which tells it apart from the final failure in the
// log.
constexpr std::string_view kRetry = " - retry after setting write permission";

TEST(DeletePath, RemovesFilesEmptyFoldersAndLinksButNeverThroughALink) {
  testing_support::TempDir dir;
  testing_support::TempDir outside;
  outside.write("keep/inner.txt", "x");
  dir.write("file.txt", "x");
  fs::create_directory(dir / "empty");
  fs::create_directory_symlink(outside / "keep", dir / "to_folder");
  fs::create_symlink(dir / "missing", dir / "dangling");
  testing_support::LogCapture logs;

  for (const char* name : {"file.txt", "empty", "to_folder", "absent"}) {
    EXPECT_TRUE(delete_path(dir / name).has_value()) << name;
    // symlink_status looks at the name itself. A plain exists follows links and would call a link
    // absent when just its target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  // Removing "to_folder" must take away the link and leave the contents of the folder behind it.
  EXPECT_TRUE(fs::exists(outside / "keep" / "inner.txt"));
  // A dangling link reads as absent: success, and it stays.
  EXPECT_TRUE(delete_path(dir / "dangling").has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_TRUE(logs.records().empty());
}

TEST(DeletePath, AFolderWithEntriesFailsAfterTwoAttempts) {
  testing_support::TempDir dir;
  dir.write("full/a.txt", "x");
  testing_support::LogCapture logs;
  // Setting write permission can't help with a folder that still has entries, so both attempts
  // fail and each one leaves a log record.
  auto removed = delete_path(dir / "full");
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(fs::exists(dir / "full" / "a.txt"));
  ASSERT_EQ(logs.records().size(), 2u);
  EXPECT_TRUE(logs.records()[0].message.starts_with("Error deleting directory "));
  EXPECT_TRUE(logs.records()[0].message.ends_with(kRetry));
  EXPECT_TRUE(
      logs.records()[1].message.starts_with("Error deleting directory with write permissions "));
  EXPECT_EQ(logs.records()[1].target, "vorn_revision::util::fs");
}

TEST(DeletePath, ARefusedFileIsRetriedOnceWithWritePermission) {
  testing_support::TempDir dir;
  const fs::path file = dir.write("ro.txt", "x");
  fs::permissions(file, fs::perms::owner_read);
  testing_support::LogCapture logs;
  IoSeam seam;
  // Root may remove anything: the first refusal comes from the seam.
  seam.fail(IoFault{IoOp::RemoveFile, file, EACCES, 0, 1});
  ASSERT_TRUE(delete_path(file).has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(logs.count_prefix("Error deleting file "), 1u);
  // Metadata queries are left out so that the comparison covers only the steps that change
  // something: remove, set attributes, remove again.
  std::vector<IoOp> ops;
  for (const auto& call : seam.calls()) {
    if (call.op != IoOp::Metadata) ops.push_back(call.op);
  }
  EXPECT_EQ(ops, (std::vector<IoOp>{IoOp::RemoveFile, IoOp::SetAttributes, IoOp::RemoveFile}));

  // A held file refuses both times: the second error comes back.
  const fs::path held = dir.write("held.txt", "x");
  // Unlike the fault above, this one has no limit of one use, so it also hits the retry.
  seam.fail(IoFault{IoOp::RemoveFile, held, EBUSY});
  auto refused = delete_path(held);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().raw_os_error(), EBUSY);
  // The capture spans the whole test, so a count of one also shows that the successful retry of
  // the first file logged no second failure.
  EXPECT_EQ(logs.count_prefix("Error deleting file with write permissions "), 1u);

  // Gone between the query and the removal: removed.
  const fs::path racing = dir.write("racing.txt", "x");
  // The wanted end state is that the path is gone, so ENOENT from the removal counts as success
  // and not as an error to retry.
  seam.fail(IoFault{IoOp::RemoveFile, racing, ENOENT});
  EXPECT_TRUE(delete_path(racing).has_value());
}

TEST(RenamePath, FilesReplaceAndFallBackToCopyAndDelete) {
  testing_support::TempDir dir;
  dir.write("a", "new");
  dir.write("b", "old");
  ASSERT_TRUE(rename_path(dir / "a", dir / "b").has_value());
  EXPECT_EQ(dir.read("b"), "new");

  // The plain rename refused once: the target is removed and the rename tried again.
  dir.write("c", "third");
  {
    // The seam is scoped to this one rename, which keeps its fault away from the cases that
    // follow.
    IoSeam seam;
    seam.fail(IoFault{IoOp::Rename, dir / "c", EPERM, 0, 1});
    ASSERT_TRUE(rename_path(dir / "c", dir / "b").has_value());
  }
  EXPECT_EQ(dir.read("b"), "third");
  EXPECT_FALSE(fs::exists(dir / "c"));

  // Another device both times: copied, then the source removed.
  dir.write("d", "fourth");
  // Capture starts only here, so the refused rename of "c" above isn't counted and the two records
  // expected below both belong to "d".
  testing_support::LogCapture logs;
  {
    IoSeam seam;
    seam.fail(IoFault{IoOp::Rename, dir / "d", EXDEV});
    ASSERT_TRUE(rename_path(dir / "d", dir / "b").has_value());
  }
  EXPECT_EQ(dir.read("b"), "fourth");
  EXPECT_FALSE(fs::exists(dir / "d"));
  EXPECT_EQ(logs.count_prefix("Failed rename "), 2u);
}

TEST(RenamePath, FoldersOntoFoldersMergeTheirTrees) {
  testing_support::TempDir dir;
  dir.write("from/only_from.txt", "1");
  dir.write("from/both.txt", "from");
  dir.write("from/sub/deep.txt", "2");
  dir.write("to/both.txt", "to");
  dir.write("to/only_to.txt", "3");
  dir.write("to/sub/kept.txt", "4");
  // A system rename can't replace a folder that has entries, so the trees have to be merged. On a
  // name clash the source wins, as with both.txt, while entries found only in the target stay,
  // also inside the shared "sub".
  ASSERT_TRUE(rename_path(dir / "from", dir / "to").has_value());
  EXPECT_FALSE(fs::exists(dir / "from"));
  EXPECT_EQ(dir.read("to/only_from.txt"), "1");
  EXPECT_EQ(dir.read("to/both.txt"), "from");
  EXPECT_EQ(dir.read("to/sub/deep.txt"), "2");
  EXPECT_EQ(dir.read("to/only_to.txt"), "3");
  EXPECT_EQ(dir.read("to/sub/kept.txt"), "4");
}

TEST(RenamePath, RefusesMismatchesMissingFoldersAndLinkedTargets) {
  testing_support::TempDir dir;
  testing_support::TempDir outside;
  outside.write("target/x.txt", "outside");
  dir.write("folder/a.txt", "a");
  dir.write("file.txt", "f");
  dir.write("other/b.txt", "b");
  fs::create_directory_symlink(outside / "target", dir / "link");

  auto mismatch = rename_path(dir / "folder", dir / "file.txt");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), IoErrorKind::Unsupported);
  EXPECT_EQ(mismatch.error().message(), "Unable to rename, file/directory mismatch");
  // The mismatch is refused in the other direction too: a file doesn't replace a folder.
  EXPECT_FALSE(rename_path(dir / "file.txt", dir / "folder").has_value());

  // Missing parent folders of the target are not created; the call fails with NotFound and the
  // source keeps its content.
  auto missing = rename_path(dir / "file.txt", dir / "no" / "such" / "file.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(dir.read("file.txt"), "f");

  // A link to a folder outside is not a folder to merge into: nothing outside changes.
  EXPECT_FALSE(rename_path(dir / "other", dir / "link").has_value());
  EXPECT_EQ(fs::directory_iterator(outside / "target")->path().filename(), "x.txt");
  EXPECT_TRUE(fs::exists(dir / "other" / "b.txt"));
}

TEST(RenamePath, MovesAcrossDevicesToAFreshPlace) {
  testing_support::TempDir dir;
  dir.write("tree/sub/a.txt", "a");
  dir.write("tree/b.txt", "b");
  dir.write("single.txt", "s");
  const fs::path shm = "/dev/shm";
  // The struct keyword is needed because stat is also the name of the function called below.
  struct stat here {
  }, there{};
  // Different st_dev values mean different file systems, between which a rename fails with EXDEV.
  // Both stat calls must succeed, otherwise the seam is used.
  const bool other_device = ::stat(shm.c_str(), &there) == 0 &&
                            ::stat(dir.path().c_str(), &here) == 0 && here.st_dev != there.st_dev;
  // The real other device when there is one, else the seam's EXDEV.
  std::optional<IoSeam> seam;
  fs::path away = dir / "away";
  if (other_device) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    away = shm / ("vorn-rename-test-" + std::to_string(::getpid()));
  } else {
    seam.emplace();
    // No path is given, since this one fault has to serve the renames of both "single.txt" and
    // "tree".
    seam->fail(IoFault{IoOp::Rename, {}, EXDEV});
  }
  // Needed first because rename_path doesn't create the target's parent folder.
  fs::create_directories(away);
  ASSERT_TRUE(rename_path(dir / "single.txt", away / "single.txt").has_value());
  ASSERT_TRUE(rename_path(dir / "tree", away / "tree").has_value());
  seam.reset();
  EXPECT_FALSE(fs::exists(dir / "single.txt"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  // Read through a plain stream because the target may lie outside the temporary folder, to which
  // dir.read is relative.
  std::ifstream a(away / "tree" / "sub" / "a.txt");
  std::string content((std::istreambuf_iterator<char>(a)), {});
  EXPECT_EQ(content, "a");
  EXPECT_TRUE(fs::exists(away / "tree" / "b.txt"));
  EXPECT_TRUE(fs::exists(away / "single.txt"));
  // On the real other device this folder is not inside dir, so the cleanup of TempDir wouldn't
  // reach it.
  fs::remove_all(away);
}

}  // namespace
