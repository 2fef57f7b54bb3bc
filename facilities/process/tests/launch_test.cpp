#include "facilities/process/launch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "process_test_support.hpp"

namespace facilities::process {
namespace {

using test::Fifo;
using test::sh;

TEST(Launch, ReportsTheStatusOfAProgramThatEndsWithinTheWait) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {{"echo out; echo err >&2; exit 0", 0}, {"read x; exit 4", 4}};
  for (const auto& c : cases) {
    // Pipes asked for are ignored: nothing is left to read, so a chatty launcher cannot stall.
    Command cmd = sh(c.script);
    cmd.stdin_mode = Stdio::Pipe;
    auto r = launch(cmd, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(*r) << c.script;
    EXPECT_EQ((*r)->code, c.code) << c.script;
  }
  auto missing = launch(Command("qm-no-such-launcher"), std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SpawnError::Kind::NotFound);
}

TEST(Launch, LeavesAProgramRunningPastTheWait) {
  testing_support::TempDir dir;
  Fifo fifo(dir / "block");
  auto r = launch(sh("cat '" + fifo.path.string() + "' >/dev/null"), std::chrono::seconds(0));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);
  // The open for writing returns only once the launched reader opens its end: it still runs.
  fifo.release();
}

}  // namespace
}  // namespace facilities::process
