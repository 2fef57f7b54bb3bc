/*
 * Tests how log files are gathered as crash attachments from temporary folders, and how the fatal
 * handler passes them on before calling the handler that was there before it.
 */
#include "qm2-logging/crash_logs.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace {

using namespace qm2::logging;
namespace fs = std::filesystem;
using testing_support::TempDir;

std::vector<std::string> names(const std::vector<LogAttachment>& a) {
  std::vector<std::string> out;
  for (const auto& x : a) out.push_back(x.name);
  return out;
}

// Attachment names join the folder and file name. Left out are the rotated file, the text file,
// the directory named like a log, the loose file and the symlinked folder. "app-desktop-4242.log"
// sorts first because '-' comes before '.'.
TEST(CrashLogs, CurrentFilesOfRealFoldersSortedByName) {
  TempDir dir;
  dir.write("logs/git/desktop.log", "g");
  dir.write("logs/app/desktop.log", "a");
  dir.write("logs/app/desktop.1.log", "old");
  dir.write("logs/app/desktop-4242.log", "second instance");
  dir.write("logs/app/notes.txt", "x");
  fs::create_directories(dir / "logs" / "app" / "folder.log");
  dir.write("logs/loose.log", "ignored: not in a route folder");
  dir.write("elsewhere/desktop.log", "outside");
  fs::create_directory_symlink(dir / "elsewhere", dir / "logs" / "linked");
  auto got = collect_log_attachments(dir / "logs");
  EXPECT_EQ(names(got), (std::vector<std::string>{"app-desktop-4242.log", "app-desktop.log",
                                                  "git-desktop.log"}));
  EXPECT_EQ(got[1].content, "a");
  EXPECT_EQ(got[1].content_type, "text/plain");
}

TEST(CrashLogs, LongFilesKeepTheirLastTwoMebibytes) {
  TempDir dir;
  std::string big(3 * 1024 * 1024, 'a');
  // Marks the first byte of the tail to be kept, so a window shifted by one byte would not start
  // with "S".
  big.replace(big.size() - kCrashLogTailBytes, 1, "S");
  dir.write("logs/app/desktop.log", big);
  auto got = collect_log_attachments(dir / "logs");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content.size(), kCrashLogTailBytes);
  EXPECT_EQ(got[0].content.front(), 'S');
}

TEST(CrashLogs, HookAttachesThenCallsThePreviousHandler) {
  TempDir dir;
  dir.write("logs/vorn/desktop.log", "v");
  std::vector<std::string> calls;
  FatalHandler previous = [&](std::string_view m) {
    calls.push_back("previous:" + std::string(m));
  };
  FatalHandler old = set_fatal_handler(previous);
  install_crash_log_hook(dir / "logs", [&](std::vector<LogAttachment> a) {
    calls.push_back("attach:" + std::to_string(a.size()));
  });
  run_fatal_handler("boom");
  EXPECT_EQ(calls, (std::vector<std::string>{"attach:1", "previous:boom"}));

  calls.clear();
  // With a missing folder and no attach callback, the previous handler must still run.
  FatalHandler no_client = make_crash_log_hook(dir / "missing", nullptr, previous);
  no_client("again");
  EXPECT_EQ(calls, std::vector<std::string>{"previous:again"});
  // The installed handlers refer to local variables, so the old one is restored before they go out
  // of scope.
  set_fatal_handler(old);
}

}  // namespace
