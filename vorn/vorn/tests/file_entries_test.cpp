#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn/file_reset.hpp"
#include "vorn/file_write.hpp"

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
  EXPECT_NE(debug_arguments(args).find("path: \"a.txt\""), std::string::npos);
  CallStatus status = rev::with_execution_context(ctx, [&] { return file::write(args); });
  EXPECT_NE(status.code, 0u);
  ASSERT_TRUE(status.message);
  EXPECT_FALSE(fs::exists(output));
}

TEST(FileResetEntry, AFolderWithoutRepositoryFails) {
  testing_support::TempDir dir;
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->globals.repository_path = dir.path().string();
  VornFileResetArgs args{{"a.txt", "b"}, "", true};
  EXPECT_EQ(debug_arguments(args),
            "VornFileResetArgs { paths: [\"a.txt\", \"b\"], revision: \"\", purge: 1 }");
  CallStatus status = rev::with_execution_context(ctx, [&] { return file::reset(args); });
  EXPECT_NE(status.code, 0u);
}

}  // namespace
}  // namespace vorn
