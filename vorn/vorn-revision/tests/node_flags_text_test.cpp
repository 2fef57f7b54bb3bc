// The flag word's text in log lines, against an independent script of the same rule.
#include "vorn-revision/change/node_change_ops.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "facilities/process/run.hpp"

namespace vorn::revision {
namespace {

TEST(NodeFlagsText, NamedExamples) {
  EXPECT_EQ(node_flags_text(0), "NodeFlags(0x0)");
  EXPECT_EQ(node_flags_text(0x30), "NodeFlags(Staged | StagedModify)");
  EXPECT_EQ(node_flags_text(0x9), "NodeFlags(File | Dirty)");
  // No name holds 0x4000 alone (StagedMergeTheirs needs 0x410 as well).
  EXPECT_EQ(node_flags_text(0x4000), "NodeFlags(0x4000)");
  EXPECT_EQ(node_flags_text(0x4001), "NodeFlags(File | 0x4000)");
}

TEST(NodeFlagsText, EveryValueAsTheScriptWritesIt) {
  facilities::process::Command cmd("/usr/bin/python3");
  cmd.arg(std::string(QM_TEST_DATA_DIR) + "/node_flags_text.py");
  auto out = facilities::process::run(cmd, "");
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->status.code, 0) << out->err;
  std::istringstream lines(out->out);
  std::string expected;
  std::uint32_t value = 0;
  std::size_t differing = 0;
  for (; std::getline(lines, expected); ++value) {
    ASSERT_LT(value, 1u << 16);
    const std::string ours = node_flags_text(static_cast<std::uint16_t>(value));
    if (ours != expected && ++differing <= 5)
      ADD_FAILURE() << "0x" << std::hex << value << ": " << ours << " vs " << expected;
  }
  EXPECT_EQ(value, 1u << 16);
  EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace vorn::revision
