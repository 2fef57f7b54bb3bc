/*
 * Reads file content at a revision from a real repository, by path and by content address, and
 * checks which reads give the whole content, which give a head with the full size and which are
 * refused. The fixture points TMPDIR at a folder of its own, so the tests can count the temporary
 * blobs left behind and measure how much was written out. The fixture's tests run once in process
 * and once delegated, chosen by the Bool parameter. The last test uses no repository and looks
 * only at the private temporary folder.
 */
#include "qm2-vorn/ops/file_content.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <fstream>
#include <mutex>

#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_backend {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// 2 MiB, or 2097152 bytes. The expected refusal texts below spell out this number and the one
// after it, so a change here has to be made in those strings too.
constexpr std::uint64_t kWhole = 2 * 1024 * 1024;
constexpr std::uint64_t kHead = 8192;

// Content that can be rebuilt from its length alone, so expected bytes are computed and not
// stored. The i / 251 term moves the letter cycle on by one every 251 bytes: at i = 251 the sum is
// 1757 + 1, which modulo 26 is 16 or 'q', where a plain cycle would give 'p'. A block that is
// dropped or read twice therefore shows up in a comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Searches recursively because blobs are created in a per-user folder below TMPDIR, not in TMPDIR
// itself.
std::size_t blobs_left(const fs::path& tmp) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(tmp))
    n += e.path().filename().string().starts_with("qm2-vorn-blob-");
  return n;
}

// The order of the members matters: the TMPDIR override takes its path from tmp_, and both exist
// before repo_ is created, so work on the repository already sees the test's own temporary folder.
class FileContent : public test::BothPaths {
 protected:
  void SetUp() override {
    test::BothPaths::SetUp();
    // Two files sit on either side of the limit, one of exactly kWhole bytes and one a single byte
    // longer, so an off-by-one in the comparison fails one of them.
    repo_.write("exact.bin", pattern(kWhole));
    repo_.write("over.bin", pattern(kWhole + 1));
    repo_.write("empty.txt", "");
    repo_.write("small.txt", "small");
    repo_.stage({"exact.bin", "over.bin", "empty.txt", "small.txt"});
    repo_.commit("files");
  }
  TempDir tmp_{"blob-tmp"};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  test::VornRepo repo_;
};

TEST_P(FileContent, WholeUpToTheLimitHeadBeyondAndNothingLeftBehind) {
  auto exact =
      read_file_at_rev(repo_.root(), "", "HEAD", "exact.bin", kWhole, kHead, fresh_op_context());
  ASSERT_TRUE(exact) << vcs::display_vcs_error(exact.error());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(*exact));
  EXPECT_EQ(std::get<0>(*exact), bytes_of(pattern(kWhole)));

  // One byte over the limit changes the kind of answer: the result holds the first 8192 bytes,
  // while total_size still reports all 2097153.
  auto over =
      read_file_at_rev(repo_.root(), "", "HEAD", "over.bin", kWhole, kHead, fresh_op_context());
  ASSERT_TRUE(over) << vcs::display_vcs_error(over.error());
  ASSERT_TRUE(std::holds_alternative<FileHead>(*over));
  EXPECT_EQ(std::get<FileHead>(*over).total_size, kWhole + 1);
  EXPECT_EQ(std::get<FileHead>(*over).bytes, bytes_of(pattern(kWhole + 1).substr(0, kHead)));

  // A head length of zero is valid and still gives a FileHead, so a caller can learn the size
  // without receiving content.
  auto none = read_file_at_rev(repo_.root(), "", "HEAD", "over.bin", kWhole, 0, fresh_op_context());
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<FileHead>(*none).bytes.empty());
  EXPECT_EQ(std::get<FileHead>(*none).total_size, kWhole + 1);

  // An empty file is a success with no bytes, which keeps it apart from the missing path further
  // down, where the read fails.
  auto empty = read_file_at_revision(repo_.root(), "", "HEAD", "empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An absolute path below the root is accepted as well as a relative one.
  auto small = read_file_at_revision(repo_.root(), "", "HEAD", repo_.root() / "small.txt");
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, bytes_of("small"));
  EXPECT_FALSE(read_file_at_revision(repo_.root(), "", "HEAD", "missing.txt"));

  // A cap on the whole read: up to it the content, past it a refusal, by path and by address.
  auto capped = read_file_at_revision(repo_.root(), "", "HEAD", "exact.bin", kWhole);
  ASSERT_TRUE(capped) << vcs::display_vcs_error(capped.error());
  EXPECT_EQ(capped->size(), kWhole);
  const std::string too_large = "file too large to read: 2097153 bytes, at most 2097152";
  auto refused = read_file_at_revision(repo_.root(), "", "HEAD", "over.bin", kWhole);
  ASSERT_FALSE(refused);
  EXPECT_EQ(vcs::display_vcs_error(refused.error()), too_large);
  auto entry = file_entry_at_rev(repo_.root(), "", "HEAD", "over.bin", fresh_op_context());
  // Three things are checked before the hash is used: the lookup succeeded, the path exists in the
  // revision, and the entry carries a hash.
  ASSERT_TRUE(entry && *entry && (*entry)->hash);
  // By address no size is recorded: the refusal knows only that the content is over the cap.
  auto by_address = read_content_at_address(repo_.root(), "", *(*entry)->hash, kWhole);
  ASSERT_FALSE(by_address);
  EXPECT_EQ(vcs::display_vcs_error(by_address.error()),
            "file too large to read: more than 2097152 bytes, at most 2097152");
  // A cap equal to the size still lets the content through, here 2097153 bytes with a cap of
  // 2097153.
  auto whole = read_content_at_address(repo_.root(), "", *(*entry)->hash, kWhole + 1);
  ASSERT_TRUE(whole) << vcs::display_vcs_error(whole.error());
  EXPECT_EQ(whole->size(), kWhole + 1);
  // Counted last, so it covers successful, shortened and refused reads alike.
  EXPECT_EQ(blobs_left(tmp_.path()), 0u);
}

// A file over the cap is refused by the size its revision records, before any of it is written
// out: with no temporary folder to write into, the refusal is still the size's.
TEST_P(FileContent, AFileOverTheCapIsRefusedBeforeItIsWrittenOut) {
  // A plain file takes the name the per-user folder would have, so the folder cannot be created.
  // This has to happen while no such folder exists, since a file cannot be opened over a
  // directory.
  std::ofstream(tmp_.path() / ("qm2-vorn-" + std::to_string(::geteuid()))) << "in the way";
  auto refused = read_file_at_revision(repo_.root(), "", "HEAD", "over.bin", kWhole);
  ASSERT_FALSE(refused);
  EXPECT_EQ(vcs::display_vcs_error(refused.error()),
            "file too large to read: 2097153 bytes, at most 2097152");
  // Within the cap the content is written out as before, so the folder in the way fails it.
  auto within = read_file_at_revision(repo_.root(), "", "HEAD", "exact.bin", kWhole);
  ASSERT_FALSE(within);
  EXPECT_NE(vcs::display_vcs_error(within.error()).find("is not a private folder"),
            std::string::npos)
      << vcs::display_vcs_error(within.error());
}

// The most bytes the private folder held when any library call returned, while it lives.
class LargestWrittenOut {
 public:
  // Every backend call is passed on unchanged, and the folder is measured after it returns and
  // before its caller goes on, while blobs the caller will remove are still there.
  explicit LargestWrittenOut(fs::path tmp)
      : folder_(tmp / ("qm2-vorn-" + std::to_string(::geteuid()))),
        altered_([this](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                        vorn::CallRequest request, const vorn::CallRunOptions& options) {
          const auto status = vorn::delegate_call(std::move(handler), std::move(globals),
                                                  std::move(request), options);
          std::uint64_t held = 0;
          std::error_code ec;
          // Opening the folder with an error code makes one that does not exist yet count as zero
          // bytes instead of throwing.
          for (const auto& e : fs::directory_iterator(folder_, ec))
            if (e.is_regular_file(ec)) held += e.file_size(ec);
          // The lock guards only the maximum, so a call made on another thread can record its
          // figure while the test reads it.
          std::lock_guard lock(mutex_);
          largest_ = std::max(largest_, held);
          return status;
        }) {}
  std::uint64_t largest() {
    std::lock_guard lock(mutex_);
    return largest_;
  }

 private:
  fs::path folder_;
  std::mutex mutex_;
  std::uint64_t largest_ = 0;
  // Declared last, so the mutex and the maximum exist before the hook can run and are destroyed
  // only after it.
  ScopedBackendCall altered_;
};

// With a cap, content by address is read no further than one byte past it: a file far over
// the cap is refused without being written out whole, and what fits comes back exact.
TEST_P(FileContent, ContentByAddressIsReadNoFurtherThanTheCap) {
  constexpr std::uint64_t kCap = 64 * 1024;
  // A failed lookup is recorded and gives an empty string, because a fatal assertion cannot be
  // used in a lambda that returns a value.
  auto hash_of = [&](const char* path) {
    auto entry = file_entry_at_rev(repo_.root(), "", "HEAD", path, fresh_op_context());
    EXPECT_TRUE(entry && *entry && (*entry)->hash) << path;
    return entry && *entry && (*entry)->hash ? *(*entry)->hash : std::string();
  };
  struct Case {
    const char* path;
    std::uint64_t cap;
    std::optional<std::string> content;  // none: refused as over the cap
  } cases[] = {
      {"over.bin", kCap, std::nullopt},       {"over.bin", kWhole, std::nullopt},
      {"exact.bin", kWhole, pattern(kWhole)}, {"over.bin", kWhole + 1, pattern(kWhole + 1)},
      {"small.txt", kCap, "small"},           {"small.txt", 5, "small"},
      {"small.txt", 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at most " + std::to_string(c.cap));
    const std::string address = hash_of(c.path);
    // Created after the address lookup, so the calls that lookup makes do not count towards this
    // read's maximum.
    LargestWrittenOut written(tmp_.path());
    auto read = read_content_at_address(repo_.root(), "", address, c.cap);
    // The one extra byte is what tells content that just fits from content that is too long. For
    // small.txt, 5 bytes long, a cap of 5 succeeds, while a cap of 4 allows a fifth byte to be
    // written and is then refused.
    EXPECT_LE(written.largest(), c.cap + 1);
    if (c.content) {
      ASSERT_TRUE(read) << vcs::display_vcs_error(read.error());
      EXPECT_EQ(*read, bytes_of(*c.content));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(vcs::display_vcs_error(read.error()),
                "file too large to read: more than " + std::to_string(c.cap) + " bytes, at most " +
                    std::to_string(c.cap));
    }
  }
  auto invalid = read_content_at_address(repo_.root(), "", "not-an-address", kCap);
  ASSERT_FALSE(invalid);
  EXPECT_NE(vcs::display_vcs_error(invalid.error()).find("invalid address: not-an-address"),
            std::string::npos)
      << vcs::display_vcs_error(invalid.error());
  EXPECT_EQ(blobs_left(tmp_.path()), 0u);
}

// A folder or a path the revision does not hold is answered for itself, never with the bytes
// and size of a file below it or elsewhere.
TEST_P(FileContent, AFolderOrAMissingPathIsNotAnotherFile) {
  // The nested file is over the limit, so a folder lookup that wrongly picked it up would show its
  // size or return a head.
  repo_.write("dir/inner/huge.bin", pattern(kWhole + 1));
  repo_.stage({"dir"});
  repo_.commit("folder");
  auto nested =
      file_entry_at_rev(repo_.root(), "", "HEAD", "dir/inner/huge.bin", fresh_op_context());
  ASSERT_TRUE(nested && *nested);
  EXPECT_TRUE((*nested)->is_file());
  EXPECT_EQ((*nested)->path, "dir/inner/huge.bin");
  EXPECT_EQ((*nested)->size, kWhole + 1);
  for (const char* folder : {"dir", "dir/inner"}) {
    auto entry = file_entry_at_rev(repo_.root(), "", "HEAD", folder, fresh_op_context());
    ASSERT_TRUE(entry && *entry) << folder;
    // A folder has an entry of its own under its own path; only reading it as a file fails.
    EXPECT_FALSE((*entry)->is_file()) << folder;
    EXPECT_EQ((*entry)->path, folder);
    auto read =
        read_file_at_rev(repo_.root(), "", "HEAD", folder, kWhole, kHead, fresh_op_context());
    EXPECT_FALSE(read) << folder << " read as a file";
  }
  for (const char* missing : {"missing.txt", "dir/missing.txt"}) {
    auto entry = file_entry_at_rev(repo_.root(), "", "HEAD", missing, fresh_op_context());
    // For a path the revision does not hold, the lookup succeeds with an empty optional, whereas
    // the read reports an error.
    ASSERT_TRUE(entry) << missing << ": " << vcs::display_vcs_error(entry.error());
    EXPECT_FALSE(*entry) << missing;
    EXPECT_FALSE(
        read_file_at_rev(repo_.root(), "", "HEAD", missing, kWhole, kHead, fresh_op_context()))
        << missing;
  }
  EXPECT_EQ(blobs_left(tmp_.path()), 0u);
}

TEST_P(FileContent, HeadOfAnEmptyRepositoryFails) {
  test::VornRepo empty;
  auto read =
      read_file_at_rev(empty.root(), "", "HEAD", "a.txt", kWhole, kHead, fresh_op_context());
  ASSERT_FALSE(read);
  EXPECT_EQ(vcs::display_vcs_error(read.error()),
            "cannot resolve HEAD: repository has no revisions");
  EXPECT_EQ(blobs_left(tmp_.path()), 0u);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, FileContent, ::testing::Bool(), test::path_name);

TEST(PrivateBlobFolder, OwnedByTheUserModeSevenHundredAndNoLink) {
  TempDir tmp("blob-tmp");
  ScopedEnv env("TMPDIR", tmp.path().c_str());
  auto folder = private_blob_folder();
  ASSERT_TRUE(folder);
  struct stat st {};
  // lstat does not follow links, so a link in the folder's place would be examined itself and not
  // its target.
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // This gives a name and creates no file: the removal of the folder below works only while the
  // folder is empty.
  auto path = temp_blob_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), *folder);
  EXPECT_TRUE(path->filename().string().starts_with("qm2-vorn-blob-"));
  EXPECT_EQ(path->filename().string().size(), std::string("qm2-vorn-blob-").size() + 36 + 4);

  // A link in its place, or a folder open to others, is refused.
  fs::remove(*folder);
  TempDir elsewhere("elsewhere");
  fs::create_directory_symlink(elsewhere.path(), *folder);
  EXPECT_FALSE(private_blob_folder());
  // Removes the link and leaves the folder it points to in place.
  fs::remove(*folder);
  fs::create_directory(*folder);
  // Mode 0704: a single read bit for others is enough for the folder to be refused.
  fs::permissions(*folder, fs::perms::owner_all | fs::perms::others_read);
  EXPECT_FALSE(private_blob_folder());
}

}  // namespace
}  // namespace qm2::vorn_backend
