/*
 * Checks how a child's environment is put together and how a program is looked up on a search
 * path. The environment tests set real variables or clear them and compare the resulting entries;
 * the lookup test builds files in a temporary directory and runs a table of cases over them.
 */
#include "facilities/process/command.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/temp_dir.hpp"

namespace facilities::process {
namespace {

TEST(ChildEnvironment, ChangesApplyInOrderOverOurs) {
  ::setenv("QM_PROC_KEEP", "kept", 1);
  ::setenv("QM_PROC_DROP", "x", 1);
  ::setenv("QM_PROC_CHANGE", "old", 1);
  Command c("true");
  c.set_env("QM_PROC_CHANGE", "first")
      .unset_env("QM_PROC_DROP")
      .set_env("QM_PROC_NEW", "a")
      .set_env("QM_PROC_NEW", "b")
      .set_env("QM_PROC_CHANGE", "second")
      .unset_env("QM_PROC_ABSENT");
  const auto env = child_environment(c);
  // Counting whole entries also catches a repeated set that adds a second entry instead of
  // replacing the first.
  auto count = [&](const std::string& entry) { return std::count(env.begin(), env.end(), entry); };
  EXPECT_EQ(count("QM_PROC_KEEP=kept"), 1);
  EXPECT_EQ(count("QM_PROC_CHANGE=second"), 1);
  EXPECT_EQ(count("QM_PROC_NEW=b"), 1);
  for (const auto& e : env) {
    EXPECT_FALSE(e.starts_with("QM_PROC_DROP=")) << e;
    // Unsetting a name that is not there must not create an entry.
    EXPECT_FALSE(e.starts_with("QM_PROC_ABSENT")) << e;
    EXPECT_NE(e, "QM_PROC_CHANGE=old");
    EXPECT_NE(e, "QM_PROC_NEW=a");
  }
  ::unsetenv("QM_PROC_KEEP");
  ::unsetenv("QM_PROC_DROP");
  ::unsetenv("QM_PROC_CHANGE");
}

TEST(ChildEnvironment, ClearedEnvironmentHoldsOnlyTheChanges) {
  Command c("true");
  c.clear_env = true;
  // A and B take slots 0 and 1, then the unset marks slot 0, so only B=2 is copied out.
  c.set_env("A", "1").set_env("B", "2").unset_env("A");
  EXPECT_EQ(child_environment(c), std::vector<std::string>{"B=2"});
}

TEST(FindExecutable, SearchesTheColonSplitPathForARegularExecutableFile) {
  testing_support::TempDir dir;
  auto make = [&](const std::string& rel, bool exec) {
    auto p = dir.write(rel, "#!/bin/sh\n");
    std::filesystem::permissions(
        p, exec ? std::filesystem::perms::owner_all
                : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return p;
  };
  // The first two hits for the name must be passed over: a file without execute bits, then a
  // directory. Both third and fourth hold a valid tool, which shows that the earlier one wins.
  make("plain/tool", false);
  std::filesystem::create_directories(dir / "folder/tool");
  const auto third = make("third/tool", true);
  make("fourth/tool", true);
  const std::string path = (dir / "missing").string() + ":" + (dir / "plain").string() + ":" +
                           (dir / "folder").string() + ":" + (dir / "third").string() + ":" +
                           (dir / "fourth").string();
  struct Case {
    std::string program;
    std::string path;
    std::optional<std::filesystem::path> want;
  };
  // CI runs as root, for which a file without execute bits is still not executable by
  // access(X_OK) only when no bit at all is set: the "plain" file has none.
  const Case cases[] = {
      {"tool", path, third},
      {"tool", "", std::nullopt},
      {"tool", (dir / "missing").string(), std::nullopt},
      {third.string(), "", third},
      {(dir / "plain/tool").string(), path, std::nullopt},
      {"tool", ":" + (dir / "fourth").string(), dir / "fourth/tool"},
  };
  // The call omits cwd, so the case with an empty path looks in the test's own working directory
  // and relies on no executable called tool being there. The cases whose program holds a slash
  // ignore the path entirely.
  for (const auto& c : cases) {
    EXPECT_EQ(find_executable(c.program, c.path), c.want) << c.program << " on " << c.path;
  }
  // An empty piece is the working directory.
  EXPECT_EQ(find_executable("tool", "::", dir / "third"), dir / "third" / "." / "tool");
}

}  // namespace
}  // namespace facilities::process
