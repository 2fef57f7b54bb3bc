#include "vorn-revision/util/fs/temp_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <set>

#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::revision::temp_file_path;
using vorn::revision::temp_folder_for;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(TempFilePath, NamesAFreshFileInAPrivateFolderUnderTmpdir) {
  std::set<fs::path> seen;
  for (int k = 0; k < 50; ++k) {
    auto path = temp_file_path("theirs");
    ASSERT_TRUE(path.has_value()) << path.error().to_string();
    const std::string file = path->filename().string();
    ASSERT_EQ(file.size(), std::string("theirs-").size() + 16 + std::string(".~vorntemp").size());
    EXPECT_TRUE(file.starts_with("theirs-"));
    EXPECT_TRUE(file.ends_with(".~vorntemp"));
    for (char c : file.substr(7, 16)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    EXPECT_FALSE(fs::exists(*path));
    EXPECT_TRUE(seen.insert(*path).second);
    // Below the test's own TMPDIR, in this user's folder.
    EXPECT_EQ(path->parent_path(),
              fs::temp_directory_path() / ("vorn-" + std::to_string(::geteuid())));
  }
  EXPECT_EQ(mode_of(seen.begin()->parent_path()), 0700u);
}

TEST(TempFolderFor, NarrowsOurWideFolderAndRefusesForeignOnes) {
  testing_support::TempDir dir;
  const uid_t me = ::geteuid();
  const fs::path ours = dir / ("vorn-" + std::to_string(me));

  // Made fresh with 0700, whatever the umask allows.
  auto made = temp_folder_for(dir.path(), me);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, ours);
  EXPECT_EQ(mode_of(ours), 0700u);

  // Opened up by someone: narrowed again.
  fs::permissions(ours, fs::perms::all);
  ASSERT_TRUE(temp_folder_for(dir.path(), me).has_value());
  EXPECT_EQ(mode_of(ours), 0700u);

  // A folder of that name owned by another user (here: ours, asked for another uid).
  const uid_t other = me + 4242;
  fs::create_directory(dir / ("vorn-" + std::to_string(other)));
  auto foreign = temp_folder_for(dir.path(), other);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind(), vorn::io::IoErrorKind::PermissionDenied);
  EXPECT_NE(foreign.error().message().find("is not private to this user"), std::string::npos);

  // A link in the folder's place, even to a folder of ours, is refused.
  testing_support::TempDir elsewhere;
  const fs::path linked = dir / ("vorn-" + std::to_string(me + 1));
  fs::create_directory_symlink(elsewhere.path(), linked);
  EXPECT_FALSE(temp_folder_for(dir.path(), me + 1).has_value());
}

}  // namespace
