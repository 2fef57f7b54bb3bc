/*
 * Checks how the repository configuration is loaded, saved and locked, each time in a fresh
 * temporary folder. A save writes the new text to a temporary file beside the target, flushes it,
 * renames it onto the target and flushes the folder, so a failed step leaves the old file in
 * place. A load reads only the real file, and mentions a leftover temporary file only when it
 * fails. The IO seam records calls and injects failures, which lets the tests check the order of
 * steps and stop a save halfway.
 */
#include "vorn-revision/config_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"

namespace vorn::revision {
namespace {

using testing_support::TempDir;

std::string message_of(const error_set::TracedInternal& e) { return e.to_string(); }

TEST(ConfigFile, MissingFileIsTheDefaultRecordAndCreatesNothing) {
  TempDir dir;
  auto got = load_repository_config(dir / "config.toml");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, RepositoryConfig{});
  // Loading must leave neither a configuration file nor a lock or temporary file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// `content` is not used when `folder` is set, and `error` may stand anywhere in the message.
struct LoadCase {
  std::string_view name;
  std::string content;
  bool folder;      // config.toml is a folder instead
  bool stale_temp;  // a regular config.toml.tmp lies beside it
  std::string_view error;
};

TEST(ConfigFile, LoadFailuresTable) {
  // The duplicate case uses two different table names, yet the error names one field:
  // `global_store_to_use` is read as another name for `shared_store_to_use`.
  const LoadCase cases[] = {
      {"folder", "", true, false, "failed to read config "},
      {"invalid utf-8", "remote_url = \"\xff\"\n", false, false, " is not valid UTF-8"},
      {"invalid utf-8 with a stale save", "remote_url = \"\xff\"\n", false, true,
       "which may hold a recoverable copy"},
      {"bad toml", "remote_url = = 1\n", false, false, "failed to parse config "},
      {"bad toml with a stale save", "[store]\nmax_size = \"x\"\n", false, true,
       ", an interrupted save left "},
      {"duplicate", "[shared_store_to_use]\n[global_store_to_use]\n", false, false,
       "duplicate field `shared_store_to_use`"},
  };
  for (const LoadCase& c : cases) {
    TempDir dir;
    const auto path = dir / "config.toml";
    if (c.folder) {
      std::filesystem::create_directory(path);
    } else {
      dir.write("config.toml", c.content);
    }
    if (c.stale_temp) dir.write("config.toml.tmp", "identity = \"new\"\n");
    auto got = load_repository_config(path);
    ASSERT_FALSE(got.has_value()) << c.name;
    const std::string m = message_of(got.error());
    EXPECT_NE(m.find(c.error), std::string::npos) << c.name << ": " << m;
    EXPECT_EQ(m.starts_with("Failed to load config file: "), true) << m;
    // Compared in both directions: the note must appear when a temporary file is there and must be
    // missing when it is not.
    const bool note =
        m.find("config.toml.tmp which may hold a recoverable copy") != std::string::npos;
    EXPECT_EQ(note, c.stale_temp) << c.name << ": " << m;
  }
}

TEST(ConfigFile, TemporaryFolderGivesNoNote) {
  TempDir dir;
  dir.write("config.toml", "\xff");
  // A folder under the temporary name cannot be the remains of a save, so the failed load must not
  // offer it as a copy to recover.
  std::filesystem::create_directory(dir / "config.toml.tmp");
  auto got = load_repository_config(dir / "config.toml");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(message_of(got.error()).find("interrupted"), std::string::npos);
}

TEST(ConfigFile, StaleTemporaryFileDoesNotChangeASuccessfulLoad) {
  TempDir dir;
  dir.write("config.toml", "identity = \"old\"\n");
  dir.write("config.toml.tmp", "identity = \"new\"\n");
  auto got = load_repository_config(dir / "config.toml");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->identity, "old");
  // The load neither takes values from the temporary file nor deletes it.
  EXPECT_EQ(dir.read("config.toml.tmp"), "identity = \"new\"\n");
}

TEST(ConfigFile, SaveFlushesTheFileAndTheFolderAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto path = dir / "config.toml";
  RepositoryConfig c;
  c.identity = "ann";
  io::IoSeam seam;
  ASSERT_TRUE(save_repository_config(path, c).has_value());
  c.identity = "bob";
  ASSERT_TRUE(save_repository_config(path, c).has_value());
  EXPECT_FALSE(std::filesystem::exists(config_temp_path(path)));
  EXPECT_EQ(load_repository_config(path)->identity, "bob");
  const auto calls = seam.calls();
  // Returns the number of calls when nothing matches. The chain of comparisons below therefore
  // proves both that each step happened and that it came in order: a missing flush would get the
  // highest index and fail the first one.
  auto index_of = [&](io::IoOp op, const std::filesystem::path& p, std::size_t from) {
    for (std::size_t i = from; i < calls.size(); ++i) {
      if (calls[i].op == op && calls[i].path == p) return i;
    }
    return calls.size();
  };
  const auto temp = config_temp_path(path);
  const std::size_t sync = index_of(io::IoOp::Sync, temp, 0);
  const std::size_t rename = index_of(io::IoOp::Rename, temp, 0);
  const std::size_t folder = index_of(io::IoOp::SyncFolder, dir.path(), 0);
  // The text must be on disk before the rename makes it the configuration, and the folder flush
  // then makes the rename itself last. In another order, a crash could leave an empty or partial
  // file under the real name.
  EXPECT_LT(sync, rename);
  EXPECT_LT(rename, folder);
  EXPECT_LT(folder, calls.size());
}

TEST(ConfigFile, DefaultRecordSavesAsAnEmptyFile) {
  TempDir dir;
  dir.write("config.toml", "identity = \"x\"\n");
  ASSERT_TRUE(save_repository_config(dir / "config.toml", RepositoryConfig{}).has_value());
  // Default values are not written, so the old identity is gone and the empty text loads as the
  // default record again.
  EXPECT_EQ(dir.read("config.toml"), "");
  EXPECT_EQ(*load_repository_config(dir / "config.toml"), RepositoryConfig{});
}

TEST(ConfigFile, FailedRenameKeepsTheOldFileAndTheNewTextInTheTemporaryFile) {
  TempDir dir;
  const auto path = dir / "config.toml";
  dir.write("config.toml", "identity = \"old\"\n");
  RepositoryConfig c;
  c.identity = "new";
  {
    io::IoSeam seam;
    // The temporary file is complete by the time the rename fails, so the new text survives there
    // and the message can point to it.
    seam.fail({io::IoOp::Rename, path, EACCES});
    auto saved = save_repository_config(path, c);
    ASSERT_FALSE(saved.has_value());
    const std::string m = message_of(saved.error());
    EXPECT_NE(
        m.find("failed to rename " + config_temp_path(path).string() + " onto " + path.string()),
        std::string::npos)
        << m;
    EXPECT_NE(m.find("the new configuration is in the temporary file"), std::string::npos) << m;
  }
  EXPECT_EQ(load_repository_config(path)->identity, "old");
  EXPECT_EQ(dir.read("config.toml.tmp"), "identity = \"new\"\n");
}

TEST(ConfigFile, FailedTemporaryWriteLeavesTheFileUnchanged) {
  TempDir dir;
  const auto path = dir / "config.toml";
  dir.write("config.toml", "identity = \"old\"\n");
  RepositoryConfig c;
  c.identity = "new";
  io::IoSeam seam;
  // Fails one step earlier, at opening the temporary file. There is no new text to recover, so the
  // message only says that the old file is unchanged.
  seam.fail({io::IoOp::OpenWrite, config_temp_path(path), ENOSPC});
  auto saved = save_repository_config(path, c);
  ASSERT_FALSE(saved.has_value());
  const std::string m = message_of(saved.error());
  EXPECT_TRUE(m.starts_with("Failed to save config file: failed to write config ")) << m;
  EXPECT_TRUE(m.ends_with(path.string() + " is unchanged")) << m;
  EXPECT_EQ(dir.read("config.toml"), "identity = \"old\"\n");
}

TEST(ConfigFile, LockIsExclusiveAndNamedBesideTheFile) {
  TempDir dir;
  const auto path = dir / "config.toml";
  auto first = lock_config(path);
  ASSERT_TRUE(first.has_value()) << message_of(first.error());
  EXPECT_TRUE(std::filesystem::exists(dir / "config.toml.lock"));
  // The lock is held on a separate file because a save replaces config.toml by rename, and a lock
  // on the replaced file would not cover the new one. This second open shows that the lock also
  // excludes another descriptor in the same process.
  auto fd = io::open_for_lock(dir / "config.toml.lock");
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(io::try_lock_exclusive(fd->get()).error().kind(), io::IoErrorKind::WouldBlock);
  *first = io::FileLock{};
  // Assigning an empty lock releases the first one, and the same descriptor that was refused can
  // now take it.
  EXPECT_TRUE(io::try_lock_exclusive(fd->get()).has_value());
}

}  // namespace
}  // namespace vorn::revision
