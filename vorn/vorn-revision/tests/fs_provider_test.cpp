/*
 * Runs working tree operations against a real temporary folder and checks what they leave on disk:
 * look-ups, writes from the immutable store, change checks, removals, copies and moves. The
 * fixture gives a test its folder, a repository whose worktree is that folder, and an operation
 * begun on it. Failures come from an IoSeam, which records file calls and can make chosen ones
 * fail for as long as the object lives, so many tests keep it in a narrow block. The tests then
 * look at the bytes, the leftover temporaries and the recorded calls, not just at the returned
 * result. A probe provider takes the place of the real one where the order of finishing linked
 * operations matters.
 */
#include "vorn-revision/fs/filesystem_provider.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "log_records.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-io/temp_beside.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"
#include "vorn-storage/metadata_keys.hpp"

namespace vorn::revision {
namespace {

namespace fs = std::filesystem;
using io::IoFault;
using io::IoOp;
using io::IoSeam;

// Gives a test its own folder, repository and operation, so notes and time records made by one
// test cannot reach another.
struct ProviderFixture : ::testing::Test {
  testing_support::TempDir dir;
  std::shared_ptr<Repository> repository = test::memory_repository();
  std::shared_ptr<FilesystemOperation> operation;

  // The worktree is set before the operation begins, so the operation starts on a repository that
  // already has its folder.
  void SetUp() override {
    repository->worktree = dir.path();
    auto begun = working_tree_provider()->begin_operation(repository);
    ASSERT_TRUE(begun.has_value());
    operation = *begun;
  }

  // Puts content into the repository's immutable store and returns the address to read it back by.
  // It uses EXPECT because gtest's ASSERT macros need a void function; on failure the test is
  // marked failed and an empty address lets the caller go on.
  error_set::Address store(std::string_view content) {
    auto stored = write_immutable_content(
        *repository,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()),
                                      content.size()),
        0);
    EXPECT_TRUE(stored.has_value());
    return stored ? *stored : error_set::Address{};
  }

  // Builds the tracked side of a comparison by hand. The node's address is the 32 hash bytes
  // followed by the 16 context bytes, 48 in all, and the size is taken as given, not checked
  // against what is stored.
  StateNode file_node(const error_set::Address& address, std::uint64_t size) {
    StateNode node;
    node.flags = node_flags::File;
    node.size = size;
    std::memcpy(node.address.data(), address.hash.bytes.data(), 32);
    std::memcpy(node.address.data() + 32, address.context.bytes.data(), 16);
    return node;
  }

  // Records a modification time for a path as if an earlier check had vouched for it. The key is
  // made from the repository id and the path as given, so the path must be spelled as the tracked
  // path is, such as "a.txt". The milliseconds fill the first 8 bytes of the value in the host's
  // byte order. A failing ASSERT leaves only this helper, not the calling test.
  void record_mtime(std::string_view path, std::uint64_t ms) {
    storage::Context id;
    std::memcpy(id.bytes.data(), repository->repository_id.data(), 16);
    error_set::Hash value;
    std::memcpy(value.bytes.data(), &ms, 8);
    auto key = storage::file_mtime_key(
        id, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(path.data()),
                                          path.size()));
    ASSERT_TRUE(repository->mutable_store->store(repository->partition(), key, value, 0));
  }
};

// Existence is asked of what a link points to, kind of the path itself. A link to a file therefore
// exists but is neither file nor folder, which keeps callers from treating it as tracked content.
TEST_F(ProviderFixture, LocalFileInfoFollowsLinksForExistenceButNotForKind) {
  dir.write("file.txt", "hello");
  dir.write("folder/inner", "x");
  fs::create_symlink(dir / "file.txt", dir / "to_file");
  fs::create_directory_symlink(dir / "folder", dir / "to_folder");
  fs::create_symlink(dir / "gone", dir / "dangling");
  dir.write("old.txt", "ancient");
  struct utimbuf before_epoch {
    - 5000, -5000
  };
  // Sets access and modification time to 5000 seconds before the epoch. The reported time is
  // unsigned, so the check further down expects such a file to give 0 and not a huge wrapped
  // number.
  ASSERT_EQ(::utime((dir / "old.txt").c_str(), &before_epoch), 0);

  // The size is compared for regular files, and must be 0 for paths that do not exist; for folders
  // and working links it is left open.
  struct Case {
    const char* name;
    bool exists, is_file, is_dir;
    std::uint64_t size;
  };
  // The last row asks for a path below a regular file. The system reports that differently from a
  // plain missing name, yet the look-up must also answer "does not exist" and not fail.
  for (const Case& c : std::initializer_list<Case>{
           {"file.txt", true, true, false, 5},
           {"folder", true, false, true, 0},
           {"to_file", true, false, false, 5},
           {"to_folder", true, false, false, 0},
           {"dangling", false, false, false, 0},
           {"missing", false, false, false, 0},
           {"file.txt/below", false, false, false, 0},
       }) {
    auto info = operation->local_file_info(dir / c.name);
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(info->exists, c.exists) << c.name;
    EXPECT_EQ(info->is_file, c.is_file) << c.name;
    EXPECT_EQ(info->is_dir, c.is_dir) << c.name;
    if (c.is_file) {
      EXPECT_EQ(info->size, c.size) << c.name;
    }
    if (!c.exists) {
      EXPECT_EQ(info->size, 0u) << c.name;
      EXPECT_EQ(info->mtime, 0u) << c.name;
    }
    EXPECT_FALSE(info->reserved);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "file.txt").c_str(), &st), 0);
  auto info = operation->local_file_info(dir / "file.txt");
  // Times are whole milliseconds, cut and not rounded: 12 s and 345,678,901 ns give 12 * 1000 +
  // 345 = 12345.
  EXPECT_EQ(info->mtime, static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000);
  EXPECT_EQ(operation->local_file_info(dir / "old.txt")->mtime, 0u);

  IoSeam seam;
  // An I/O error must come back as an error. If it were reported as a missing file, a caller could
  // take a file it cannot look at for one that is gone.
  seam.fail(IoFault{IoOp::Metadata, dir / "file.txt", EIO});
  EXPECT_FALSE(operation->local_file_info(dir / "file.txt").has_value());
}

// Checks that the new content appears under the target's name complete or not at all: after
// success the target holds the whole content, and after a failed write, a failed rename or a
// failed read from the store it still holds the old bytes.
TEST_F(ProviderFixture, WriteFromStoreReplacesTheTargetOnlyWhenWhole) {
  const std::string small = "small content\n";
  // Three full chunks and 123 bytes cannot fit in one chunk, so this content takes the path that
  // puts a file together from several pieces, while the small one does not need to.
  std::string large(3 * kStateChunkSize + 123, '\0');
  // The bytes repeat only every 251 positions (0, 131, 11, 142, ...), so pieces written in the
  // wrong order or at a wrong offset show up in the comparison unless the shift is a multiple of
  // 251.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) % 251);
  for (const std::string* content : std::initializer_list<const std::string*>{&small, &large}) {
    dir.write("target.bin", "old bytes");
    ::chmod((dir / "target.bin").c_str(), 0755);
    auto written =
        operation->write_file_from_store(dir / "target.bin", *repository, store(*content));
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(dir.read("target.bin"), *content);
    EXPECT_EQ(written->size, content->size());
    EXPECT_TRUE(written->is_file);
    EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty());
    // What the write reports is what a look-up of the target finds; the new file has no
    // execute bit, whatever the old one had.
    auto found = operation->local_file_info(dir / "target.bin");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(written->mtime, found->mtime);
    EXPECT_EQ(written->size, found->size);
    EXPECT_EQ(written->exists, found->exists);
    EXPECT_EQ(written->is_dir, found->is_dir);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "target.bin").c_str(), &st), 0);
    // The mask 0111 covers the execute bits of owner, group and others. The old file had 0755, so
    // a write that reused the old file or copied its mode would fail here.
    EXPECT_EQ(st.st_mode & 0111, 0u);
  }

  // A write of a list's pieces fails: the old content stays and no scratch file is left.
  {
    dir.write("target.bin", "old bytes");
    IoSeam seam;
    // Fails with "disk full" just for writes to a temporary in the target's own folder. The
    // content is stored while the seam is already in place, since store(large) is an argument of
    // the call, and those writes must not be hit.
    seam.fail_when([&](const io::IoCall& call) -> std::optional<int> {
      if (call.op != IoOp::Write || call.path.parent_path() != dir.path()) return std::nullopt;
      if (!io::is_temp_beside_name(call.path.filename().string())) return std::nullopt;
      return ENOSPC;
    });
    auto written = operation->write_file_from_store(dir / "target.bin", *repository, store(large));
    ASSERT_FALSE(written.has_value());
    // Shows that writes did pass through the seam, so the failure above can be put down to the
    // injected fault.
    EXPECT_FALSE(seam.calls(IoOp::Write).empty());
    EXPECT_EQ(dir.read("target.bin"), "old bytes");
    EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty());
  }

  // The final rename fails: the old content stays and no scratch file is left.
  dir.write("target.bin", "old bytes");
  {
    IoSeam seam;
    // The fault names the rename's destination, while the recorded call has the temporary as its
    // path and the destination as its target.
    seam.fail(IoFault{IoOp::Rename, dir / "target.bin", EIO});
    auto written = operation->write_file_from_store(dir / "target.bin", *repository, store(small));
    ASSERT_FALSE(written.has_value());
    // Exactly one rename: a failed one is reported at once and not tried again.
    ASSERT_EQ(seam.calls(IoOp::Rename).size(), 1u);
    EXPECT_EQ(seam.calls(IoOp::Rename)[0].target, dir / "target.bin");
    EXPECT_TRUE(io::is_temp_beside_name(seam.calls(IoOp::Rename)[0].path.filename().string()));
  }
  EXPECT_EQ(dir.read("target.bin"), "old bytes");
  EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty());

  // Content the store does not hold.
  error_set::Address absent;
  // An address that nothing was stored under. The read fails before the target is replaced, and
  // the error text must carry both the outer step and the store read that caused it.
  absent.hash.bytes.fill(0x42);
  auto missing = operation->write_file_from_store(dir / "target.bin", *repository, absent);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().debug_string().find("Failed to read file"), std::string::npos);
  EXPECT_NE(missing.error().debug_string().find("reading immutable data"), std::string::npos);
  EXPECT_EQ(dir.read("target.bin"), "old bytes");
}

// A write goes ahead only while the path still shows what its check noted: an edit made
// between the note and the rename (here: during the download, at the temporary's first write)
// is kept with its bytes and no temporary left; a path nothing noted is written as before.
TEST_F(ProviderFixture, WriteFromStoreKeepsAPathChangedSinceItsCheck) {
  const std::string incoming = "incoming content\n";
  struct Case {
    const char* name;
    bool noted;
    const char* edit;  // written to the target during the write; null: none, "": removed
    bool kept;
  };
  // The four rows part the note from the edit. The same edit is kept when the path was noted and
  // overwritten when it was not, and a noted path with no edit is written normally. A removal
  // counts as a change too: the file must not come back.
  for (const Case& c : std::initializer_list<Case>{
           {"unchanged since the check", true, nullptr, false},
           {"rewritten since the check", true, "the user's bytes", true},
           {"removed since the check", true, "", true},
           {"never checked", false, "the user's bytes", false},
       }) {
    SCOPED_TRACE(c.name);
    // A new operation for each row, because notes belong to an operation. With a shared one, the
    // note of an earlier row would still cover target.bin in the "never checked" row.
    auto begun = working_tree_provider()->begin_operation(repository);
    ASSERT_TRUE(begun.has_value());
    operation = *begun;
    dir.write("target.bin", "old bytes");
    auto seen = operation->entry_info(dir / "target.bin");
    ASSERT_TRUE(seen.has_value());
    // Hands the operation the state the path was seen in; the write later compares the path with
    // it before the rename.
    if (c.noted) operation->note_checked(dir / "target.bin", *seen);
    std::optional<IoSeam> seam;
    bool edited = false;
    if (c.edit) {
      seam.emplace();
      // The fault hook serves as a callback here: it returns no error in any case, so the write
      // itself goes on. The first write to a temporary is a moment that surely lies after the note
      // and before the rename.
      seam->fail_when([&](const io::IoCall& call) -> std::optional<int> {
        // One edit per row is enough; without the flag each further write to a temporary would
        // repeat it.
        if (edited || call.op != IoOp::Write) return std::nullopt;
        if (!io::is_temp_beside_name(call.path.filename().string())) return std::nullopt;
        edited = true;
        // Not through the file layer the seam guards.
        if (*c.edit == '\0') {
          ::unlink((dir / "target.bin").c_str());
        } else {
          std::ofstream(dir / "target.bin", std::ios::binary | std::ios::trunc) << c.edit;
        }
        return std::nullopt;
      });
    }
    auto written =
        operation->write_file_from_store(dir / "target.bin", *repository, store(incoming));
    seam.reset();
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    // Proves that the hook really ran in the rows with an edit. Otherwise a row could pass without
    // the race it is meant to create.
    EXPECT_EQ(edited, c.edit != nullptr);
    // Keeping the user's file is a success with a flag, not an error, so callers have to look at
    // kept to learn that their content was not written.
    EXPECT_EQ(written->kept, c.kept);
    EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty());
    // Rows that are kept all have an edit, so c.edit may be read in the branches below.
    if (!c.kept) {
      EXPECT_EQ(dir.read("target.bin"), incoming);
    } else if (*c.edit == '\0') {
      EXPECT_FALSE(fs::exists(dir / "target.bin"));
      EXPECT_FALSE(written->exists);
    } else {
      EXPECT_EQ(dir.read("target.bin"), c.edit);
      // When the path is kept, the returned info describes the user's file: 16 bytes here, where
      // the incoming content has 17.
      EXPECT_EQ(written->size, std::strlen(c.edit));
    }
    fs::remove(dir / "target.bin");
  }
}

// Walks through the order of the decision: size first, then the recorded time, and the content
// only when those two cannot settle it or the caller forces a read.
TEST_F(ProviderFixture, CheckFileModificationReadsContentOnlyWhenItMust) {
  const std::string content = "stored bytes";
  const StateNode node = file_node(store(content), content.size());
  const SharedPath path = SharedPath::from_str("a.txt");
  dir.write("a.txt", "STORED BYTES");  // same size, other content
  const std::uint64_t mtime = operation->local_file_info(dir / "a.txt")->mtime;
  // The time and size are passed in as the caller saw them and need not match the disk, which lets
  // the lines below try values one at a time. Unreadable stands in for a failed result, after the
  // test is already marked failed.
  auto check = [&](std::uint64_t t, std::uint64_t size, bool force) {
    auto r = operation->check_file_modification(t, size, *repository, node, path, force);
    EXPECT_TRUE(r.has_value());
    return r ? *r : ModificationState::Unreadable;
  };
  // 13 bytes against the node's 12: a different size settles it.
  EXPECT_EQ(check(mtime, content.size() + 1, false), ModificationState::SizeChanged);
  // No recorded time: the content decides whatever the local time.
  EXPECT_EQ(check(mtime, content.size(), false), ModificationState::ContentChanged);
  // From here on the recorded time equals the file's. The next check must answer Unchanged
  // although the bytes differ, and the count of 0 opened files shows that the time alone decided
  // it.
  record_mtime("a.txt", mtime);
  {
    IoSeam seam;
    EXPECT_EQ(check(mtime, content.size(), false), ModificationState::Unchanged);
    EXPECT_EQ(seam.count(IoOp::OpenRead), 0u);
  }
  // One millisecond off the record is enough to lose its trust, so the file is read and the
  // difference found. The forced check after it reads in spite of a matching time.
  EXPECT_EQ(check(mtime + 1, content.size(), false), ModificationState::ContentChanged);
  EXPECT_EQ(check(mtime, content.size(), true), ModificationState::ContentChanged);
  dir.write("a.txt", content);
  // SameContent differs from Unchanged in how it was found: the bytes were read and compared, not
  // vouched for by the time.
  EXPECT_EQ(check(0, content.size(), true), ModificationState::SameContent);
  {
    IoSeam seam;
    seam.fail(IoFault{IoOp::OpenRead, dir / "a.txt", EIO});
    // A file that cannot be opened is an answer of its own, not a failed call; the error result is
    // left for cases such as the missing working tree below.
    EXPECT_EQ(check(0, content.size(), true), ModificationState::Unreadable);
  }
  // Without a working tree there is nothing to compare.
  auto bare = test::memory_repository();
  auto r = operation->check_file_modification(0, content.size(), *bare, node, path, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().debug_string().find("Failed to check file modification"), std::string::npos);
}

// An operation whose own finishing step fails for chosen repositories.
class FinishProbe : public FilesystemProvider {
 public:
  // Repositories are told apart by pointer, so a test must put in the very object it links.
  std::set<const Repository*> failing;
  std::vector<const Repository*> finished;
  // Guards the finished list, and the look into failing, in case operations finish on several
  // threads. The test fills failing before it starts the finish.
  std::mutex mu;

  class Operation : public FilesystemOperation {
   public:
    // The probe is held as a plain pointer, so it has to outlive the use of its operations; the
    // test keeps it in a shared_ptr for that.
    Operation(std::shared_ptr<FilesystemProvider> source, SharedRepository repository,
              FinishProbe* probe)
        : FilesystemOperation(std::move(source), std::move(repository)), probe_(probe) {}

   protected:
    // The repository is noted before the failure is returned, so finished lists the attempts,
    // failed ones included.
    FsResult<void> finish_own() override {
      std::lock_guard lock(probe_->mu);
      probe_->finished.push_back(repository().get());
      if (probe_->failing.count(repository().get())) {
        return std::unexpected(filesystem_error(io::IoError::from_errno(EIO)));
      }
      return {};
    }

   private:
    FinishProbe* probe_;
  };

  FsResult<std::shared_ptr<FilesystemOperation>> begin_operation(
      const SharedRepository& repository) override {
    // shared_from_this needs the probe to be owned by a shared_ptr already, which is why the test
    // creates it with make_shared.
    return std::make_shared<Operation>(shared_from_this(), repository, this);
  }
};

TEST_F(ProviderFixture, FinishingRunsEveryLinkedOperationOnceAndKeepsTheFirstFailure) {
  auto probe = std::make_shared<FinishProbe>();
  set_filesystem_provider(probe);
  auto root_op = probe->begin_operation(repository);
  ASSERT_TRUE(root_op.has_value());
  std::vector<SharedRepository> links;
  for (std::uint8_t i = 1; i <= 3; ++i) links.push_back(test::memory_repository(i));
  // The middle one of three links fails, so the test sees that the links before and after it are
  // finished as well.
  probe->failing.insert(links[1].get());
  std::vector<std::shared_ptr<FilesystemOperation>> ops;
  for (auto& link : links) {
    auto op = (*root_op)->linked_operation(link);
    ASSERT_TRUE(op.has_value());
    ops.push_back(*op);
  }
  // The same handle gives the same operation; a link of a link is finished too.
  EXPECT_EQ((*root_op)->linked_operation(links[0]).value(), ops[0]);
  // Linked below the last link and not below the root, so it is reached only if finishing goes
  // down through linked operations, and it comes last in the expected order.
  auto deeper = test::memory_repository(9);
  ASSERT_TRUE(ops[2]->linked_operation(deeper).has_value());

  auto applied = (*root_op)->apply_fs_operations();
  // The provider is process-wide. It is put back before the result is checked, so a failing check
  // cannot leave the probe in place for later tests.
  set_filesystem_provider(nullptr);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(filesystem_io_error(applied.error())->raw_os_error(), EIO);
  const std::vector<const Repository*> order{repository.get(), links[0].get(), links[1].get(),
                                             links[2].get(), deeper.get()};
  EXPECT_EQ(probe->finished, order);
  // The operation that failed and the one after it also count as finished.
  for (auto& op : ops) EXPECT_TRUE(op->finished());

  // A finish that failed is still final: neither a second finish nor a new link is accepted, even
  // for a repository that was linked before.
  auto again = (*root_op)->apply_fs_operations();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "Operation already finalized");
  auto late = (*root_op)->linked_operation(links[0]);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().to_string(), "Operation already finalized");
}

// Checks three promises of the removal: one more attempt after making the path writable, links
// removed as links, and an absent path counted as success.
TEST_F(ProviderFixture, TreeRemovalRetriesOnceWithWritePermissionAndNeverEntersALink) {
  testing_support::TempDir outside;
  outside.write("keep/inner.txt", "x");
  dir.write("tree/a/b.txt", "x");
  dir.write("tree/c.txt", "x");
  fs::create_directory_symlink(outside / "keep", dir / "tree" / "link");
  dir.write("locked.txt", "x");
  test::LogRecords logs;
  {
    IoSeam seam;
    // Just the first removal fails. The counts below show the steps that follow: one change of
    // attributes and a second removal that goes through.
    seam.fail(IoFault{IoOp::RemoveFile, dir / "locked.txt", EACCES, 0, 1});
    ASSERT_TRUE(operation->remove_path_tree(dir / "locked.txt").has_value());
    EXPECT_EQ(seam.count(IoOp::SetAttributes, dir / "locked.txt"), 1u);
    EXPECT_EQ(seam.count(IoOp::RemoveFile, dir / "locked.txt"), 2u);
  }
  EXPECT_FALSE(fs::exists(dir / "locked.txt"));
  EXPECT_EQ(logs.with("Error deleting file ").size(), 1u);
  EXPECT_EQ(logs.with(" - retry after setting write permission").size(), 1u);

  ASSERT_TRUE(operation->remove_path_tree(dir / "tree").has_value());
  EXPECT_FALSE(fs::exists(dir / "tree"));
  // The link inside the tree is gone with it, but the folder it pointed to still has its file.
  EXPECT_TRUE(fs::exists(outside / "keep" / "inner.txt"));
  EXPECT_TRUE(operation->remove_path_tree(dir / "absent").has_value());

  // A removal that keeps failing reports the second attempt's error.
  dir.write("held.txt", "x");
  IoSeam seam;
  // This fault stays in force for every attempt, so the retry fails as well and the file must
  // still be there at the end.
  seam.fail(IoFault{IoOp::RemoveFile, dir / "held.txt", EBUSY});
  auto held = operation->remove_path_tree(dir / "held.txt");
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(filesystem_io_error(held.error())->raw_os_error(), EBUSY);
  EXPECT_EQ(logs.with("Error deleting file with write permissions ").size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "held.txt"));
}

TEST_F(ProviderFixture, ProviderFailuresBecomeTheInternalOperationError) {
  // A disk-full error from the provider is turned into the general internal kind, with the failed
  // file operation still named in its text.
  auto failure = fs_operation_error(filesystem_error(io::IoError::from_errno(ENOSPC)));
  EXPECT_EQ(failure.kind(), error_set::Kind::Internal);
  EXPECT_NE(failure.to_string().find("Failed during internal filesystem operation"),
            std::string::npos);
  // Copies go through a sibling and replace the target.
  dir.write("src.txt", "new");
  dir.write("dst.txt", "old");
  ASSERT_TRUE(operation->copy_file(dir / "src.txt", dir / "dst.txt").has_value());
  EXPECT_EQ(dir.read("dst.txt"), "new");
  EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty());
  ASSERT_TRUE(operation->create_directory(dir / "x/y/z").has_value());
  // Creating a folder that exists already succeeds, so callers need not look first. A regular file
  // in that place is an error.
  ASSERT_TRUE(operation->create_directory(dir / "x/y/z").has_value());
  EXPECT_FALSE(operation->create_directory(dir / "src.txt").has_value());
  // The file exists with content from above; writing it empty must cut it to 0 bytes.
  ASSERT_TRUE(operation->write_empty_file(dir / "src.txt").has_value());
  EXPECT_EQ(fs::file_size(dir / "src.txt"), 0u);
}

}  // namespace
}  // namespace vorn::revision

namespace vorn::revision {
namespace {

// A rename cannot cross file systems, so a move has to fall back to copying and then deleting the
// source. The test needs /dev/shm to be a different file system from the one holding the temporary
// folder.
TEST_F(ProviderFixture, MovesAcrossDevicesCopyAndRemoveTheSource) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  testing_support::TempDir shm_root;  // a name only: the folder lives on /dev/shm
  const fs::path shm = fs::path("/dev/shm") / shm_root.path().filename();
  fs::create_directories(shm / "folder" / "inner");
  std::ofstream(shm / "file.bin", std::ios::binary) << std::string(70000, 'e');
  std::ofstream(shm / "folder" / "inner" / "x.txt") << "x";
  // Set up without faults, just to count the calls.
  IoSeam seam;
  ASSERT_TRUE(operation->move_path(shm / "file.bin", dir / "file.bin").has_value());
  ASSERT_TRUE(operation->move_path(shm / "folder", dir / "folder").has_value());
  // At least one copy for file.bin and one for folder/inner/x.txt.
  EXPECT_GE(seam.count(IoOp::Copy), 2u);  // the plain renames failed across devices
  EXPECT_EQ(dir.read("file.bin"), std::string(70000, 'e'));
  EXPECT_EQ(dir.read("folder/inner/x.txt"), "x");
  EXPECT_FALSE(fs::exists(shm / "file.bin"));
  EXPECT_FALSE(fs::exists(shm / "folder"));
  // This folder was made by hand and is not the one shm_root stands for, so it is removed here.
  fs::remove_all(shm);
}

}  // namespace
}  // namespace vorn::revision
