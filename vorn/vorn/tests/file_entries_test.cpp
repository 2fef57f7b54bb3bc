/*
 * Calls the write, reset and stage entry points the way a caller would, with an argument record,
 * and checks the returned status. The write and reset tests build an execution context by hand
 * around an empty temporary folder and expect a non-zero code. The stage test creates a real
 * repository first, expects code 0, and then reads the captured log to see how the record's raw
 * numbers were turned into options.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn/file_reset.hpp"
#include "vorn/file_stage.hpp"
#include "vorn/file_write.hpp"
#include "vorn/library_start.hpp"
#include "working_copy_calls.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;

TEST(FileWriteEntry, AFolderWithoutRepositoryFailsAndWritesNothing) {
  testing_support::TempDir dir;
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->globals.repository_path = dir.path().string();
  ctx->globals.working_directory = dir.path().string();
  const std::string output = (dir / "out.txt").string();
  VornFileWriteArgs args{"", "a.txt", "", output};
  // The trailing comma pins the end of the value, so a longer path such as a.txt.bak would not
  // match.
  EXPECT_NE(debug_arguments(args).find("path: a.txt,"), std::string::npos);
  CallStatus status = rev::with_execution_context(ctx, [&] { return file::write(args); });
  EXPECT_NE(status.code, 0u);
  ASSERT_TRUE(status.message);
  // A failed call must leave no output behind, not even an empty file.
  EXPECT_FALSE(fs::exists(output));
}

TEST(FileResetEntry, AFolderWithoutRepositoryFails) {
  testing_support::TempDir dir;
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->globals.repository_path = dir.path().string();
  VornFileResetArgs args{{"a.txt", "b"}, "", true};
  // The whole text is compared, so field order, quoting and the flag shown as 1 rather than true
  // are all fixed here.
  EXPECT_EQ(debug_arguments(args),
            "VornFileResetArgs { paths: [\"a.txt\", \"b\"], revision: \"\", purge: 1 }");
  CallStatus status = rev::with_execution_context(ctx, [&] { return file::reset(args); });
  EXPECT_NE(status.code, 0u);
}

// The stage call's options line names the case-change choice, the node flags as their text
// and the scan, as the record asked for them.
TEST(FileStageEntry, TheOptionsLineShowsWhatTheRecordAsked) {
  start_library();
  testing_support::TempDir dir;
  test::create_repository(dir.path(), "project", "");
  std::ofstream(dir / "a.txt") << "a";
  struct Case {
    std::uint32_t case_change;
    std::uint8_t scan;
    std::string line;
  };
  // Each row pairs raw numbers with their expected text: 2 shows as Rename and 7 as Error, while
  // scan 1 and 0 show as true and false.
  const std::vector<Case> cases = {
      {2, 1,
       "Stage options: StageOptions { case_change: Rename, node_flags: NodeFlags(0x0), file_id: "
       "None, no_children: false, scan: true }"},
      {7, 0,
       "Stage options: StageOptions { case_change: Error, node_flags: NodeFlags(0x0), file_id: "
       "None, no_children: false, scan: false }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Declared inside the loop and before the call, so each case counts only its own lines.
    testing_support::LogCapture logs;
    const CallStatus staged = test::in_call(dir.path(), true, [&] {
      return file::stage(VornFileStageArgs{{"a.txt"}, c.case_change, c.scan});
    });
    EXPECT_EQ(staged.code, 0u) << staged.message.value_or("");
    EXPECT_EQ(logs.count(c.line), 1u);
    // Together with the exact match above, this rules out a second options line with different
    // values.
    EXPECT_EQ(logs.count_prefix("Stage options: "), 1u);
  }
}

}  // namespace
}  // namespace vorn
