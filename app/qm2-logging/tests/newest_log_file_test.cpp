#include "qm2-logging/newest_log_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.hpp"

namespace qm2::logging {
namespace {

TEST(NewestLogFile, NamesThatPass) {
  const std::pair<std::string, bool> cases[] = {
      {".log", true},
      {"app.log", true},
      {"app.3.log", false},
      {"app..log", false},
      {"app.2025-01-31.log", true},
      {"APP.LOG", false},
      {"app.txt", false},
      {"log", false},
      {"app\xFF.log", true},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_current_log_file_name(name), want) << name;
}

TEST(NewestLogFile, LatestTimeAndLastOfEqualTimes) {
  const LogFolderEntry entries[] = {
      {"a.log", 5}, {"b.1.log", 9}, {"c.log", 7}, {"d.log", 7}, {"e.txt", 99}};
  EXPECT_EQ(newest_log_file(entries), 3u);
  const LogFolderEntry none[] = {{"a.1.log", 1}};
  EXPECT_EQ(newest_log_file(none), std::nullopt);
}

TEST(NewestLogFile, OverARealFolder) {
  testing_support::TempDir dir;
  const auto older = dir.write("desktop.log", "a");
  const auto newer = dir.write("desktop-42.log", "b");
  dir.write("desktop.1.log", "c");
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(older, now - std::chrono::hours(2));
  std::filesystem::last_write_time(newer, now - std::chrono::hours(1));
  std::filesystem::last_write_time(dir / "desktop.1.log", now);
  EXPECT_EQ(newest_log_file_in(dir.path()), newer);
  EXPECT_EQ(newest_log_file_in(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace qm2::logging
