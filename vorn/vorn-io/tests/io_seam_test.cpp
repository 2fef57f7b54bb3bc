/*
 * Runs the file operations while an IoSeam is alive, which records their calls, makes chosen ones
 * fail and plays through a power loss. The operations are not handed the seam: constructing one is
 * enough for it to see them. The first tests check the order of flushes and renames when a file is
 * replaced, the next ones how faults are matched and which operations they reach, including open
 * files on two backends. The power loss tests then check the reason for that order, by comparing
 * what is left on disk after flushed and unflushed changes.
 */
#include "vorn-io/io_seam.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_lock.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/io_driver.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-io/whole_file.hpp"

namespace vorn::io {
namespace {

namespace fs = std::filesystem;

// The span only borrows the bytes. A temporary string made from a literal lives until the end of
// the full expression, which is enough for the blocking calls here but not for a span that is kept
// longer.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A missing file also reads as an empty string, so a test that must tell the two apart has to
// check for existence first.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The calls of the durable steps, in the order made, with the paths they touched.
std::vector<IoCall> durable_steps(const IoSeam& seam) {
  // Opens and writes are left out, so replacements that write their data in different ways can be
  // compared with one expected list.
  std::vector<IoCall> out;
  for (const auto& c : seam.calls())
    if (c.op == IoOp::Sync || c.op == IoOp::Rename || c.op == IoOp::SyncFolder) out.push_back(c);
  return out;
}

class DurableReplace : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the seam is gone before the folder is cleaned up.
  // Keep the folder declared first.
  testing_support::TempDir dir_{"seam"};
  IoSeam seam_;
};

// The order is what makes a replacement durable. If the rename came before the file's flush, a
// power loss could leave the final name on incomplete contents; without the folder's flush, the
// new name itself could be lost after success was reported.
TEST_F(DurableReplace, EveryFormFlushesTheFileThenRenamesThenFlushesTheFolder) {
  IoOpenOptions create = IoOpenOptions::read_write();
  create.create = true;
  create.truncate = true;
  struct Form {
    const char* name;
    std::function<IoResult<void>(const fs::path& tmp, const fs::path& final_path)> replace;
  };
  const Form forms[] = {
      {"whole data",
       [](const fs::path& tmp, const fs::path& final_path) {
         return io_replace_file(tmp, bytes_of("new content"), final_path);
       }},
      {"segments",
       [&](const fs::path& tmp, const fs::path& final_path) {
         // The strings are named because the spans in segs outlive the statement that makes them;
         // temporaries would leave them dangling.
         std::string a = "new ", b = "content";
         std::span<const std::uint8_t> segs[] = {bytes_of(a), bytes_of(b)};
         return io_replace_segmented_file(tmp, create, segs, final_path);
       }},
      {"an open file flushed, then the durable rename",
       [&](const fs::path& tmp, const fs::path& final_path) -> IoResult<void> {
         auto f = io_open_file(tmp, create);
         if (!f) return std::unexpected(f.error());
         if (auto w = f->write_all_at(0, bytes_of("new content")); !w) return w;
         if (auto s = f->sync_all(); !s) return s;
         *f = IoFile();
         // By now f holds an empty IoFile and the contents are flushed, so only the rename and the
         // folder's flush remain to be done.
         return io_rename_durable(tmp, final_path);
       }},
  };
  for (const auto& form : forms) {
    // The position in the array gives each form its own file: f-0, f-1, f-2. Each starts out as
    // "old", so the replacement goes over an existing file.
    fs::path final_path = dir_.write(std::string("f-") + std::to_string(&form - forms), "old");
    fs::path tmp = final_path;
    tmp += ".tmp";
    // Drops the calls of earlier forms, so the exact comparison below covers this one alone.
    seam_.clear_calls();
    ASSERT_TRUE(form.replace(tmp, final_path)) << form.name;
    EXPECT_EQ(read_text(final_path), "new content") << form.name;
    EXPECT_FALSE(fs::exists(tmp)) << form.name;
    const std::vector<IoCall> want = {
        {IoOp::Sync, tmp, {}},
        {IoOp::Rename, tmp, final_path},
        {IoOp::SyncFolder, dir_.path(), {}},
    };
    EXPECT_EQ(durable_steps(seam_), want) << form.name;
  }
}

// Durability has to be asked for: the last argument flushes the file's contents, and a plain
// rename leaves the new name unflushed.
TEST_F(DurableReplace, AFlushedWriteAndAPlainRenameNeverFlushTheFolder) {
  fs::path final_path = dir_.write("f", "old");
  ASSERT_TRUE(io_write_file(dir_ / "f.tmp", bytes_of("new"), true));
  ASSERT_TRUE(io_rename(dir_ / "f.tmp", final_path));
  EXPECT_EQ(seam_.count(IoOp::Sync, dir_ / "f.tmp"), 1u);
  EXPECT_EQ(seam_.count(IoOp::SyncFolder), 0u);
}

TEST_F(DurableReplace, ARenameAcrossFoldersFlushesBoth) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  dir_.write("a/x", "moved");
  ASSERT_TRUE(io_rename_durable(dir_ / "a" / "x", dir_ / "b" / "x"));
  // The target folder comes first. A power loss between the two flushes can then leave the file
  // under both names, but not under neither.
  const std::vector<IoCall> want = {
      {IoOp::SyncFolder, dir_ / "b", {}},
      {IoOp::SyncFolder, dir_ / "a", {}},
  };
  EXPECT_EQ(seam_.calls(IoOp::SyncFolder), want);
}

// Each case breaks one step of the same replacement, in the order the steps are made. After a
// failed folder flush the call reports an error although the new contents are already in place, so
// a caller must not take an error as proof that the old file is still there.
TEST_F(DurableReplace, AFailedStepLeavesTheFinalFileAsItWas) {
  struct Case {
    IoOp op;
    int error;
    IoErrorKind kind;
    bool renamed;  // the failure comes after the new name took effect
  };
  const Case cases[] = {
      {IoOp::OpenWrite, EACCES, IoErrorKind::PermissionDenied, false},
      {IoOp::Write, ENOSPC, IoErrorKind::Other, false},
      {IoOp::Sync, EIO, IoErrorKind::Other, false},
      {IoOp::Rename, EACCES, IoErrorKind::PermissionDenied, false},
      {IoOp::SyncFolder, EIO, IoErrorKind::Other, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    fs::path final_path = dir_.write("final", "old");
    fs::path tmp = dir_ / "final.tmp";
    // A fault left from the previous case would strike first: a failing open, for example, would
    // hide the write fault that follows it.
    seam_.clear_faults();
    // Naming the folder covers the temporary file, the rename inside it and the flush of the
    // folder itself.
    seam_.fail({.op = c.op, .path = dir_.path(), .error = c.error});
    auto r = io_replace_file(tmp, bytes_of("new"), final_path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().raw_os_error(), c.error);
    EXPECT_EQ(read_text(final_path), c.renamed ? "new" : "old");
    // Failures after the open can leave the temporary file behind. Removing one that does not
    // exist is no error for fs::remove.
    fs::remove(tmp);
  }
}

class Seam : public ::testing::Test {
 protected:
  testing_support::TempDir dir_{"seam"};
  IoSeam seam_;
};

// The skip lets one matching call pass and the times value fails the next two, so four writes
// below "a" go pass, fail, fail, pass.
TEST_F(Seam, FaultsCountTheirMatchesAndStayWithinTheirFolder) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "ab");
  // The second and third writes below "a" fail; "ab" is not below "a".
  seam_.fail({.op = IoOp::OpenWrite, .path = dir_ / "a", .error = ENOSPC, .skip = 1, .times = 2});
  std::vector<bool> in_a, in_ab;
  // The two folders take turns, so if writes in "ab" used up the fault's count, the pattern in "a"
  // would shift.
  for (int i = 0; i < 4; ++i) {
    in_a.push_back(io_write_file(dir_ / "a" / "f", bytes_of("x")).has_value());
    in_ab.push_back(io_write_file(dir_ / "ab" / "f", bytes_of("x")).has_value());
  }
  EXPECT_EQ(in_a, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(in_ab, (std::vector<bool>{true, true, true, true}));
  // Failed calls are recorded as well: they were made.
  EXPECT_EQ(seam_.count(IoOp::OpenWrite, dir_ / "a"), 4u);
  EXPECT_EQ(seam_.count(IoOp::OpenWrite), 8u);
}

TEST_F(Seam, ADecidingFaultSeesEveryCallAndRenamesMatchByTheirTarget) {
  dir_.write("src", "s");
  // Returning an errno value fails the call with it; returning nothing lets the call go ahead.
  seam_.fail_when([&](const IoCall& call) -> std::optional<int> {
    if (call.op == IoOp::Rename && call.target.filename() == "locked") return EPERM;
    return std::nullopt;
  });
  auto r = io_rename(dir_ / "src", dir_ / "locked");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::PermissionDenied);
  // This works only because the injected failure kept the first rename from happening, so "src" is
  // still there.
  EXPECT_TRUE(io_rename(dir_ / "src", dir_ / "free"));

  seam_.clear_faults();
  // Both copies read from "free", so only the target can decide which of them fails.
  seam_.fail({.op = IoOp::Copy, .path = dir_ / "copies", .error = EROFS});
  EXPECT_FALSE(io_copy(dir_ / "free", dir_ / "copies"));
  EXPECT_TRUE(io_copy(dir_ / "free", dir_ / "other"));
}

// Each case fails one kind of operation and expects the public function to report it. Because the
// failed calls have no effect, later cases can go on using "file" after its removal was tried.
TEST_F(Seam, PathOperationsListingsAndLocksPassTheSeam) {
  struct Case {
    IoOp op;
    std::function<bool()> call;
  };
  dir_.write("file", "x");
  const Case cases[] = {
      {IoOp::CreateDir, [&] { return io_create_dir_all(dir_ / "d").has_value(); }},
      {IoOp::RemoveDir, [&] { return io_remove_dir(dir_ / "d").has_value(); }},
      {IoOp::RemoveFile, [&] { return io_remove_file(dir_ / "file").has_value(); }},
      {IoOp::Metadata, [&] { return io_file_metadata(dir_ / "file").has_value(); }},
      {IoOp::SetAttributes,
       [&] { return io_set_attributes(dir_ / "file", kAttrReadOnly).has_value(); }},
      {IoOp::ReadDir, [&] { return io_read_dir(dir_.path()).has_value(); }},
      {IoOp::ReadDir, [&] { return io_read_dir_names(dir_.path()).has_value(); }},
      {IoOp::ReadDirNext, [&] { return io_read_dir_names(dir_.path()).has_value(); }},
      {IoOp::Lock,
       [&] {
         return acquire_file_lock(dir_ / "lock",
                                  LockWait{.now = {}, .sleep = [](auto) { return true; }})
             .has_value();
       }},
      {IoOp::OpenRead, [&] { return io_read_file(dir_ / "file").has_value(); }},
      {IoOp::Read, [&] { return io_read_file(dir_ / "file").has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    seam_.clear_faults();
    // Without a path the fault applies wherever the operation takes place.
    seam_.fail({.op = c.op, .error = EACCES});
    EXPECT_FALSE(c.call());
    seam_.clear_faults();
    // Failure alone would prove little: removing "d" fails anyway, as the folder was never made.
    // The recorded call shows that the operation went through the seam.
    EXPECT_GE(seam_.count(c.op, dir_.path()), 1u);
  }
  EXPECT_TRUE(fs::exists(dir_ / "file"));
}

// A listing fails part-way (after the first batch too) or an entry's own lookup fails: the
// listing says so instead of ending early or yielding the entry as vanished.
TEST_F(Seam, ListingsReportFailuresOfLaterEntriesAndOfEntryLookups) {
  const fs::path folder = dir_ / "many";
  fs::create_directories(folder);
  // The 300 files leave room for a fault that lets 280 entries pass and takes the place of the
  // 281st.
  for (int i = 0; i < 300; ++i) dir_.write("many/f" + std::to_string(i), "x");
  struct Case {
    const char* name;
    IoFault fault;
    std::size_t entries_before_error;  // SIZE_MAX: no error item
    std::size_t with_error;            // entries yielded with their lookup's error
    // Counts entries with a lookup error as well as vanished ones. ENOENT during the lookup yields
    // an entry with neither metadata nor error, while EACCES yields one with the error set.
    std::size_t without_metadata;
  } cases[] = {
      {"second entry", {.op = IoOp::ReadDirNext, .path = folder, .skip = 1}, 1, 0, 0},
      {"past the first batch", {.op = IoOp::ReadDirNext, .path = folder, .skip = 280}, 280, 0, 0},
      {"one entry's lookup",
       {.op = IoOp::Metadata, .path = folder / "f7", .error = EACCES},
       SIZE_MAX,
       1,
       1},
      {"an entry gone before its lookup",
       {.op = IoOp::Metadata, .path = folder / "f7", .error = ENOENT},
       SIZE_MAX,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seam_.clear_faults();
    seam_.fail(c.fault);
    auto stream = io_read_dir(folder);
    ASSERT_TRUE(stream);
    std::size_t entries = 0, with_error = 0, without_metadata = 0, errors = 0;
    std::size_t error_at = SIZE_MAX;
    // There are three outcomes to keep apart: nothing at the end of the listing, an error item
    // when the listing itself breaks, and an entry that may carry the error of its own lookup.
    while (auto item = stream->next()) {
      if (!*item) {
        ++errors;
        error_at = entries;
        // The listing faults name no error, and EIO is what they then deliver.
        EXPECT_EQ(item->error().raw_os_error(), EIO);
        continue;
      }
      ++entries;
      if ((*item)->error) {
        ++with_error;
        EXPECT_EQ((*item)->error->raw_os_error(), EACCES);
        EXPECT_EQ((*item)->name, "f7");
      }
      if (!(*item)->metadata) ++without_metadata;
    }
    EXPECT_EQ(error_at, c.entries_before_error);
    // The loop goes on after an error item, so a listing that continued or repeated its error
    // would show up in these counts.
    EXPECT_EQ(errors, c.entries_before_error == SIZE_MAX ? 0u : 1u);  // the error ends it
    EXPECT_EQ(entries, c.entries_before_error == SIZE_MAX ? 300u : c.entries_before_error);
    EXPECT_EQ(with_error, c.with_error);
    EXPECT_EQ(without_metadata, c.without_metadata);
  }
  seam_.clear_faults();
}

class SeamOnBackend : public ::testing::TestWithParam<IoBackend> {};

TEST_P(SeamOnBackend, OpenFileOperationsFailAsInjected) {
  testing_support::TempDir dir("seam");
  IoDriverOptions options;
  options.backend = GetParam();
  options.reapers = 1;
  // Building the driver here, instead of using the process-wide one, lets both backends be tested
  // in the same process.
  auto driver = IoDriver::create(options);
  ASSERT_TRUE(driver) << driver.error().to_string();
  IoOpenOptions create = IoOpenOptions::read_write();
  create.create = true;
  auto f = io_open_file(*driver, dir / "f", create);
  ASSERT_TRUE(f);
  // Written before the seam exists, so this call is neither failed nor counted below.
  ASSERT_TRUE(f->write_all_at(0, bytes_of("0123456789")));

  // The file is already open at this point, and faults and path matching must still reach it.
  IoSeam seam;
  seam.fail({.op = IoOp::Write, .error = ENOSPC});
  seam.fail({.op = IoOp::Read, .error = EIO});
  seam.fail({.op = IoOp::Sync, .error = EIO});
  seam.fail({.op = IoOp::SetLen, .error = EFBIG});
  EXPECT_EQ(f->write_all_at(0, bytes_of("x")).error().raw_os_error(), ENOSPC);
  EXPECT_EQ(f->read_exact_at(0, 4).error().raw_os_error(), EIO);
  // A submitted read delivers its failure through wait, like any other result.
  EXPECT_EQ(f->submit_read_exact_at(0, 4).wait().error().raw_os_error(), EIO);
  std::uint8_t buf[4];
  EXPECT_EQ(f->read_fill_at(0, buf).error().raw_os_error(), EIO);
  EXPECT_EQ(f->sync_all().error().raw_os_error(), EIO);
  EXPECT_EQ(f->set_len(1).error().raw_os_error(), EFBIG);
  // Neither the failed write nor the failed change of length may have touched the ten bytes.
  EXPECT_EQ(read_text(dir / "f"), "0123456789");
  EXPECT_EQ(seam.count(IoOp::Write, dir / "f"), 1u);
  // The three reads are the direct one, the submitted one and the fill into a buffer.
  EXPECT_EQ(seam.count(IoOp::Read, dir / "f"), 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, SeamOnBackend,
                         ::testing::Values(IoBackend::Psync, IoBackend::Iocp),
                         [](const auto& info) { return std::string(io_backend_name(info.param)); });

// What a power loss keeps: flushed contents under flushed names, nothing else.
TEST_F(Seam, PowerLossKeepsOnlyWhatWasFlushed) {
  // Contents and names are kept separately: flushing a file saves its bytes, flushing the folder
  // saves which names exist in it. A file flushed under a new name is therefore still lost, and an
  // unflushed removal or rename brings the old file back.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string want_old, want_new;  // contents of "old" and "new" afterwards; "-": absent
  } cases[] = {
      {"unflushed new file",
       [](const fs::path& d) { (void)io_write_file(d / "new", bytes_of("n")); }, "durable", "-"},
      {"flushed file under an unflushed name",
       [](const fs::path& d) { (void)io_write_file(d / "new", bytes_of("n"), true); }, "durable",
       "-"},
      {"flushed file and folder",
       [](const fs::path& d) {
         (void)io_write_file(d / "new", bytes_of("n"), true);
         (void)io_sync_folder(d);
       },
       "durable", "n"},
      {"in-place write without a flush",
       [](const fs::path& d) {
         // The write turns "durable" into "duXYZle" and the new length cuts that to "duXY"; with
         // no flush, both changes are undone.
         auto f = io_open_file(d / "old", IoOpenOptions::read_write());
         (void)f->write_all_at(2, bytes_of("XYZ"));
         (void)f->set_len(4);
       },
       "durable", "-"},
      {"in-place write, flushed",
       [](const fs::path& d) {
         // The flush fixes the contents as "duXYZle", and only what was written before it counts.
         auto f = io_open_file(d / "old", IoOpenOptions::read_write());
         (void)f->write_all_at(2, bytes_of("XYZ"));
         (void)f->sync_all();
         (void)f->write_all_at(0, bytes_of("--"));  // after the flush: lost
       },
       "duXYZle", "-"},
      {"rename without a folder flush",
       [](const fs::path& d) {
         (void)io_write_file(d / "new", bytes_of("n"), true);
         (void)io_rename(d / "new", d / "old");
       },
       "durable", "-"},
      {"durable replace",
       [](const fs::path& d) {
         (void)io_replace_file(d / "old.tmp", bytes_of("replaced"), d / "old");
       },
       "replaced", "-"},
      {"removal without a folder flush", [](const fs::path& d) { (void)io_remove_file(d / "old"); },
       "durable", "-"},
      {"removal, flushed",
       [](const fs::path& d) {
         (void)io_remove_file(d / "old");
         (void)io_sync_folder(d);
       },
       "-", "-"},
      {"file in a folder whose creation was not flushed",
       [](const fs::path& d) {
         (void)io_create_dir_all(d / "sub" / "deeper");
         (void)io_write_file(d / "sub" / "deeper" / "f", bytes_of("x"), true);
         (void)io_sync_folder(d / "sub" / "deeper");
         (void)io_write_file(d / "new", bytes_of("n"), true);
         (void)io_sync_folder(d);  // flushes "new" and, with it, the name "sub"
       },
       "durable", "n"},
  };
  int round = 0;
  for (const auto& c : cases) {
    // A folder for each case keeps the files and the held state of one from mixing with the next.
    const fs::path d = dir_ / std::to_string(round++);
    fs::create_directories(d);
    // The stream is a temporary, so the file is closed and complete at the end of this statement,
    // before holding starts and takes it as the durable state.
    std::ofstream(d / "old", std::ios::binary) << "durable";
    // From here on changes below d count as lost until they are flushed, so this has to stand
    // between the set-up and the change.
    seam_.hold_until_sync(d);
    c.change(d);
    seam_.lose_power();
    auto content = [&](const char* n) {
      // The dash marks an absent file, which read_text alone would report as an empty one.
      return fs::exists(d / n) ? read_text(d / n) : std::string("-");
    };
    EXPECT_EQ(content("old"), c.want_old) << c.name;
    EXPECT_EQ(content("new"), c.want_new) << c.name;
    EXPECT_FALSE(fs::exists(d / "old.tmp")) << c.name;
    // Flushing a folder saves only the names directly inside it. The file "f" was flushed, and so
    // was its own folder, but "sub" was not, so the path to "f" is lost.
    if (std::string(c.name).starts_with("file in a folder")) {
      // The name "sub" was flushed with its parent, "deeper" never was.
      EXPECT_TRUE(fs::exists(d / "sub")) << c.name;
      EXPECT_FALSE(fs::exists(d / "sub" / "deeper")) << c.name;
    }
  }
}

TEST_F(Seam, PowerLossAtACallEndsTheProcessBeforeTheCall) {
  // The child runs the binary afresh: a forked copy would have no I/O pool threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path d = dir_ / "p";
  fs::create_directories(d);
  // The exit code tells the outcomes apart: 7 comes from the simulated power loss before the third
  // call, while 0 would mean the write ran to its end.
  EXPECT_EXIT(
      {
        seam_.hold_until_sync(d);
        seam_.lose_power_at(2, 7);  // open, write, then the flush never happens
        (void)io_write_file(d / "f", bytes_of("lost"), true);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_FALSE(fs::exists(d / "f"));
}

TEST(PathWithin, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  // A shared text prefix is not enough, so "/a/bc" is outside "/a/b". Dots are resolved first,
  // which turns "/a/./b/../b/c" into "/a/b/c"; a trailing slash on the root makes no difference,
  // an empty root contains "/x/y", and a relative path does not match an absolute root.
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/b/c", "/a/b/", true},
      {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},    {"/a/./b/../b/c", "/a/b", true},
      {"/x/y", "", true},       {"rel/f", "rel", true},   {"rel/f", "/rel", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(io_path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

}  // namespace
}  // namespace vorn::io
