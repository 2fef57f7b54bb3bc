/*
 * Checks how the folder set is derived from two root paths, first given directly and then taken
 * from the environment. The environment test changes process-wide variables, so it keeps the old
 * values and writes them back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/temp_dir.hpp"
#include "vorn-base/library_folders.hpp"

namespace vorn::base {
namespace {

namespace fs = std::filesystem;

TEST(LibraryFolders, FromRoots) {
  auto f = library_folders_from(fs::path("/home/a/.local/share"), fs::path("/home/a/.config"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->relative_path, fs::path("Vask Games/vorn"));
  // Cache and the two local folders hang below the first root, config and data below the second;
  // data_folder therefore lies under .config.
  EXPECT_EQ(f->cache_folder, fs::path("/home/a/.local/share/Vask Games/vorn/cache"));
  EXPECT_EQ(f->config_folder, fs::path("/home/a/.config/Vask Games/vorn/config"));
  EXPECT_EQ(f->config_local_folder, fs::path("/home/a/.local/share/Vask Games/vorn/config"));
  EXPECT_EQ(f->data_folder, fs::path("/home/a/.config/Vask Games/vorn/data"));
  EXPECT_EQ(f->data_local_folder, fs::path("/home/a/.local/share/Vask Games/vorn/data"));
  EXPECT_EQ(f->preference_folder, f->config_folder);
}

// Either root missing is enough to give nothing, and so is a relative first root.
TEST(LibraryFolders, MissingOrRelativeRootGivesNothing) {
  EXPECT_FALSE(library_folders_from(std::nullopt, fs::path("/r")));
  EXPECT_FALSE(library_folders_from(fs::path("/l"), std::nullopt));
  EXPECT_FALSE(library_folders_from(fs::path("rel"), fs::path("/r")));
}

TEST(LibraryFolders, EnvironmentRootsAndFallbacksCreateNothing) {
  testing_support::TempDir dir;
  // Copied into strings, as later setenv calls may change the storage getenv points to.
  const std::string saved_data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  const std::string saved_config =
      std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";

  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "conf").c_str(), 1);
  auto first = library_folders();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cache_folder, dir / "data/Vask Games/vorn/cache");
  EXPECT_EQ(first->config_folder, dir / "conf/Vask Games/vorn/config");
  auto second = library_folders();
  EXPECT_EQ(second->data_folder, first->data_folder);
  // Working out the paths must not create the roots on disk.
  EXPECT_FALSE(fs::exists(dir / "data"));
  EXPECT_FALSE(fs::exists(dir / "conf"));

  // Relative XDG values are ignored in favour of the HOME defaults.
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  // Both roots now come from HOME: .local/share for the first, .config for the second.
  auto fallback = library_folders();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->cache_folder, dir / ".local/share/Vask Games/vorn/cache");
  EXPECT_EQ(fallback->config_folder, dir / ".config/Vask Games/vorn/config");

  ::unsetenv("HOME");
  // The XDG variables still hold the unusable values, so without HOME no root is left.
  EXPECT_FALSE(library_folders());

  ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace vorn::base
