/*
 * Checks how a GitContext and a GitCommand turn into the command line and environment that git
 * runs with. The settings travel as numbered GIT_CONFIG_* variables from git_config_environment,
 * and add_git_config_override appends to the same numbering. apply_git_environment then folds
 * these into a process command, whose final environment the tests read back through env_of.
 * Further tests run real git and sh, to show that the variables mean to them what the tables say.
 * Several tests change the process's own environment and put it back, so they must not run in
 * parallel threads of one process.
 */
#include "qm2-git/command.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "git_fixture.hpp"

namespace qm2::git {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Turns the numbered GIT_CONFIG_KEY_i and GIT_CONFIG_VALUE_i variables back into an ordered list.
// at() throws on a missing name, so a gap in the numbering below GIT_CONFIG_COUNT fails the test
// instead of being skipped.
Pairs overrides(const std::map<std::string, std::string>& env) {
  Pairs out;
  const int n = std::stoi(env.at("GIT_CONFIG_COUNT"));
  for (int i = 0; i < n; ++i) {
    out.emplace_back(env.at("GIT_CONFIG_KEY_" + std::to_string(i)),
                     env.at("GIT_CONFIG_VALUE_" + std::to_string(i)));
  }
  return out;
}

// This pair and the next are expected in each context below, even a default GitContext, and they
// come before the optional settings except for the two signing ones.
const std::pair<std::string, std::string> kIncomplete{"lfs.allowincompletepush", "0"};
const std::pair<std::string, std::string> kAzure{"credential.https://dev.azure.com.usehttppath",
                                                 "true"};

TEST(GitConfigEnvironment, OverridesInOrderForEachContext) {
  struct Case {
    std::string name;
    GitContext ctx;
    Pairs want;
  };
  GitContext full;
  full.disable_signing = true;
  full.long_paths = true;
  full.credential_helper = "/opt/helper";
  full.many_files = true;
  full.git_version = {{2, 45}};
  full.fsmonitor = true;
  GitContext old_many;
  old_many.many_files = true;
  old_many.fsmonitor = true;
  // Has the same many_files and fsmonitor flags as the full context but an older git.
  // feature.manyFiles is still expected, while core.fsmonitor is left out altogether, neither true
  // nor false.
  old_many.git_version = {{2, 36}};
  GitContext v3_no_monitor;
  // With fsmonitor not asked for, a new enough git gets an explicit "false", which beats a "true"
  // in the user's own config. Minor version 0 is lower than 36, so the version test has to weigh
  // the major number first.
  v3_no_monitor.git_version = {{3, 0}};
  GitContext overridden;
  overridden.many_files = false;
  // The shared flag wins over many_files = false. Copying the context into the table copies the
  // pointer, so the copy and the original see the same flag.
  overridden.many_files_override = std::make_shared<std::atomic<bool>>(true);
  overridden.extra_config = {{"x.a", "1"}, {"x.b", "2"}};
  const Case cases[] = {
      {"full",
       full,
       {{"commit.gpgsign", "false"},
        {"tag.gpgsign", "false"},
        kIncomplete,
        kAzure,
        {"core.longpaths", "true"},
        {"credential.helper", "!'/opt/helper'"},
        {"feature.manyFiles", "true"},
        {"core.fsmonitor", "true"},
        {"checkout.workers", "1"}}},
      {"bare", GitContext{}, {kIncomplete, kAzure}},
      {"2.36",
       old_many,
       {kIncomplete, kAzure, {"feature.manyFiles", "true"}, {"checkout.workers", "1"}}},
      {"3.0", v3_no_monitor, {kIncomplete, kAzure, {"core.fsmonitor", "false"}}},
      {"override",
       overridden,
       {kIncomplete,
        kAzure,
        {"feature.manyFiles", "true"},
        {"checkout.workers", "1"},
        {"x.a", "1"},
        {"x.b", "2"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overrides(git_config_environment(c.ctx)), c.want) << c.name;
  }
  // The flag is read on each call: after this store the same context loses feature.manyFiles and
  // the checkout.workers entry that goes with it, while extra_config stays.
  overridden.many_files_override->store(false);
  EXPECT_EQ(overrides(git_config_environment(overridden)),
            (Pairs{kIncomplete, kAzure, {"x.a", "1"}, {"x.b", "2"}}));
}

TEST(AddGitConfigOverride, NumbersFromTheCountItFinds) {
  struct Case {
    std::optional<std::string> count;
    std::string want_index;
  };
  // A readable count is the index of the next pair: "+3" writes GIT_CONFIG_KEY_3 and raises the
  // count to 4. Absent, empty, negative or non-numeric counts start again at 0 and leave a count
  // of 1.
  const Case cases[] = {{std::nullopt, "0"}, {"+3", "3"}, {"2", "2"},
                        {"x", "0"},          {"-1", "0"}, {"", "0"}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.count) env["GIT_CONFIG_COUNT"] = *c.count;
    add_git_config_override(env, "k", "v");
    EXPECT_EQ(env["GIT_CONFIG_KEY_" + c.want_index], "k") << c.count.value_or("absent");
    EXPECT_EQ(env["GIT_CONFIG_COUNT"], std::to_string(std::stoi(c.want_index) + 1));
  }
}

struct EnvOf {
  std::vector<std::string> entries;
  std::optional<std::string> get(const std::string& name) const {
    std::optional<std::string> v;
    // Keeps scanning after a match, so the last of several entries for a name wins. The "=" in the
    // prefix keeps a name from matching a longer one that begins with it.
    for (const auto& e : entries) {
      if (e.starts_with(name + "=")) v = e.substr(name.size() + 1);
    }
    return v;
  }
};

// Builds the whole environment the child would see, inherited variables included, without starting
// a process.
EnvOf env_of(const GitCommand& cmd) {
  return {facilities::process::child_environment(apply_git_environment(cmd))};
}

TEST(ApplyGitEnvironment, CommandLineAndPrecedence) {
  auto ctx = std::make_shared<GitContext>();
  ctx->git_executable = "/opt/git/bin/git";
  GitCommand bare = git_command_new(ctx, "/tmp", {});
  const auto child = apply_git_environment(bare);
  EXPECT_EQ(child.program, "/opt/git/bin/git");
  EXPECT_EQ(child.args, (std::vector<std::string>{"-c", "core.quotepath=false"}));
  EXPECT_EQ(child.cwd, std::filesystem::path("/tmp"));
  EXPECT_EQ(child.stdin_mode, facilities::process::Stdio::Null);

  // Precedence runs both ways here. The command's "0" for GIT_LFS_FORCE_PROGRESS loses to the
  // fixed "1", but its GIT_OPTIONAL_LOCKS of "1" survives LockedReadOnly, which by itself would
  // give "0".
  auto cmd = git_command_env(git_command_arg(git_command_new(ctx, "/tmp", {}), "status"),
                             "GIT_LFS_FORCE_PROGRESS", "0");
  cmd = git_command_env(std::move(cmd), "GIT_OPTIONAL_LOCKS", "1");
  cmd.lock_mode = GitLockMode::LockedReadOnly;
  ::setenv("LANGUAGE", "de", 1);
  const auto env = env_of(cmd);
  ::unsetenv("LANGUAGE");
  EXPECT_EQ(env.get("GIT_LFS_FORCE_PROGRESS"), "1");
  EXPECT_EQ(env.get("GIT_OPTIONAL_LOCKS"), "1");
  EXPECT_EQ(env.get("LC_ALL"), "C.UTF-8");
  EXPECT_EQ(env.get("GIT_TERMINAL_PROMPT"), "0");
  // gettext looks at LANGUAGE ahead of LC_ALL, so an inherited "de" could translate git's
  // messages, and the failure classifier matches English wording.
  EXPECT_EQ(env.get("LANGUAGE"), std::nullopt);

  GitCommand ro = git_command_new(ctx, "/tmp", {});
  ro.lock_mode = GitLockMode::LockedReadOnly;
  EXPECT_EQ(env_of(ro).get("GIT_OPTIONAL_LOCKS"), "0");
  EXPECT_EQ(env_of(bare).get("GIT_OPTIONAL_LOCKS"), std::nullopt);
}

TEST(GitCommandHugePages, AddsTheTunableToThoseTheChildWouldGet) {
  struct Case {
    std::optional<std::string> ours;     // our GLIBC_TUNABLES
    std::optional<std::string> command;  // the command's own, set before
    // The tunable is appended after a colon to the command's own value if it has one, else to
    // ours; the two are not merged, so check=3 is gone when the command sets arena_max=2. An
    // existing hugetlb setting is kept whatever its value, and an empty string counts as none.
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt, "glibc.malloc.hugetlb=1"},
      {"", std::nullopt, "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.check=3", std::nullopt, "glibc.malloc.check=3:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.check=3", "glibc.malloc.arena_max=2",
       "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", std::nullopt, "glibc.malloc.hugetlb=0"},
      {std::nullopt, "glibc.malloc.hugetlb=2:glibc.malloc.check=3",
       "glibc.malloc.hugetlb=2:glibc.malloc.check=3"},
  };
  const char* saved = ::getenv("GLIBC_TUNABLES");
  // Copied into a string before the loop, because setenv and unsetenv may invalidate the pointer
  // getenv returned. An empty optional records that the variable was unset, which is restored
  // differently from an empty value.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    if (c.ours) {
      ::setenv("GLIBC_TUNABLES", c.ours->c_str(), 1);
    } else {
      ::unsetenv("GLIBC_TUNABLES");
    }
    auto cmd = git_command_new(std::make_shared<GitContext>(), "/tmp", {});
    if (c.command) cmd = git_command_env(std::move(cmd), "GLIBC_TUNABLES", *c.command);
    EXPECT_EQ(env_of(git_command_huge_pages(std::move(cmd))).get("GLIBC_TUNABLES"), c.want)
        << c.ours.value_or("(none)") << " / " << c.command.value_or("(none)");
  }
  if (restore) {
    ::setenv("GLIBC_TUNABLES", restore->c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

// git run so answers byte for byte as without the tunable (a blob inflated whole by --filters).
TEST(GitCommandHugePages, GitWritesTheSameBytes) {
  test::Repo repo;
  std::string content;
  // Adds up to 2,888,890 bytes, so the blob is a large allocation when inflated whole. The two
  // bytes before the line feed are one UTF-8 letter, which puts non-ASCII data on the path as
  // well.
  for (int i = 0; i < 200000; ++i) content += "line " + std::to_string(i) + " \xc3\xa9\n";
  repo.dir.write("f.txt", content);
  test::git(repo.path(), {"add", "f.txt"});
  test::git(repo.path(), {"commit", "-q", "-m", "f"});
  auto cat = [&](bool huge) {
    auto cmd = git_command_new(repo.context, repo.path(), repo.lock);
    cmd.args = {"cat-file", "--filters", "HEAD:f.txt"};
    if (huge) cmd = git_command_huge_pages(std::move(cmd));
    auto out = run_git_command_bytes(std::move(cmd), vcs::CancelToken());
    // A lambda that returns a value can't use ASSERT. On failure it returns an empty string, which
    // then also fails the comparison with the content.
    EXPECT_TRUE(out) << vcs::display_vcs_error(out.error());
    return out ? out->stdout_bytes : std::string();
  };
  EXPECT_EQ(cat(true), content);
  EXPECT_EQ(cat(false), content);
}

TEST(GitConfigEnvironment, PathPutsTheGitFolderFirst) {
  GitContext ctx;
  ctx.git_executable = "/opt/git/bin/git";
  const std::string saved = ::getenv("PATH");
  ::unsetenv("PATH");
  // With PATH unset the result is the folder alone, without a trailing colon: an empty PATH
  // element would mean the current directory.
  EXPECT_EQ(git_config_environment(ctx)["PATH"], "/opt/git/bin");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  EXPECT_EQ(git_config_environment(ctx)["PATH"], "/opt/git/bin:/usr/bin:/bin");
  ::setenv("PATH", saved.c_str(), 1);
  ctx.git_executable = "git";
  // A bare "git" has no folder to put first, so PATH is left out of the map and the child keeps
  // the inherited one. count() is used because operator[] would insert the name.
  EXPECT_EQ(git_config_environment(ctx).count("PATH"), 0u);
}

TEST(FindGitOnPath, TakesTheFirstExecutableGitAlongPath) {
  testing_support::TempDir dir;
  for (const char* d : {"one", "two", "three", "four"})
    std::filesystem::create_directories(dir / d);
  auto make = [&](const std::string& rel) {
    auto p = dir.write(rel, "#!/bin/sh\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  };
  const auto third = make("three/git");
  // A second candidate later in PATH, so the test fails if the search takes the last match.
  // Folders "one" and "two" hold no git and must be passed over.
  make("four/git");
  const std::string saved = ::getenv("PATH");
  ::setenv("PATH",
           ((dir / "one").string() + ":" + (dir / "two").string() + ":" + (dir / "three").string() +
            ":" + (dir / "four").string())
               .c_str(),
           1);
  auto found = find_git_on_path();
  ::setenv("PATH", (dir / "one").string().c_str(), 1);
  auto missing = find_git_on_path();
  ::setenv("PATH", saved.c_str(), 1);
  // Both lookups are done and PATH is restored before the first ASSERT, so an early return can't
  // leave the changed PATH to later tests.
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, third);
  ASSERT_FALSE(missing);
  EXPECT_EQ(vcs::display_vcs_error(missing.error()), "vcs binary not found: git not found in PATH");
}

// What git itself reads from the environment we build: every override at "command" scope.
TEST(GitConfigEnvironment, GitReadsTheOverridesAsCommandScope) {
  test::Repo repo;
  auto ctx = std::make_shared<GitContext>(*repo.context);
  ctx->disable_signing = true;
  ctx->long_paths = true;
  ctx->extra_config = {{"qm.extra", "yes"}};
  auto cmd = git_command_new(ctx, repo.path(), repo.lock);
  cmd.args = {"config", "--show-scope", "--get-regexp",
              "^(commit\\.gpgsign|core\\.longpaths|core\\.fsmonitor|qm\\.extra|core\\.quotepath)$"};
  cmd.lock_mode = GitLockMode::Unlocked;
  auto out = run_git_command(std::move(cmd), vcs::CancelToken());
  ASSERT_TRUE(out) << vcs::display_vcs_error(out.error());
  // git lists the environment's pairs before the "-c" on the command line.
  EXPECT_EQ(out->stdout_text,
            "command\tcommit.gpgsign false\n"
            "command\tcore.longpaths true\n"
            "command\tcore.fsmonitor false\n"
            "command\tqm.extra yes\n"
            "command\tcore.quotepath false\n");
}

// Paths that a shell would expand inside double quotes stay literal.
TEST(GitConfigEnvironment, HelperAndKeyPathsReachTheShellLiterally) {
  test::Repo repo;
  // The single quote would end a single-quoted shell word, and the dollar and backtick parts would
  // run as commands if the path were put in double quotes or left bare.
  const auto odd = repo.dir.path() / "it's $(touch pwned) `x`";
  std::filesystem::create_directories(odd);
  const auto helper = odd / "helper";
  // The temporary stream closes at the end of this statement. The script has to be closed before
  // git runs it, since Linux refuses to execute a file that is open for writing.
  std::ofstream(helper) << "#!/bin/sh\necho username=u\necho password=p\n";
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  auto ctx = std::make_shared<GitContext>(*repo.context);
  ctx->credential_helper = helper;
  ctx->ssh_key = odd / "key";
  auto cmd = git_command_new(ctx, repo.path(), repo.lock);
  cmd.args = {"credential", "fill"};
  cmd.lock_mode = GitLockMode::Unlocked;
  auto out = run_git_command_with_input(std::move(cmd), "protocol=https\nhost=example.com\n\n", {});
  ASSERT_TRUE(out) << vcs::display_vcs_error(out.error());
  // The password comes only from the helper script, so finding it shows that the shell ran the
  // file at its literal path.
  EXPECT_NE(out->stdout_text.find("password=p\n"), std::string::npos) << out->stdout_text;

  auto sh = facilities::process::Command("sh");
  // eval splits the variable into words as a shell would, and printf puts each on its own line.
  // Exactly three words must come out, the last being the key path unchanged; the key file need
  // not exist.
  sh.args = {"-c", "eval \"set -- $GIT_SSH_COMMAND\"; printf '%s\\n' \"$@\""};
  // If the touch in the folder name were ever expanded, it would create "pwned" here, where the
  // last check looks.
  sh.cwd = repo.path();
  sh.set_env("GIT_SSH_COMMAND", git_config_environment(*ctx)["GIT_SSH_COMMAND"]);
  auto words = facilities::process::run(sh);
  ASSERT_TRUE(words);
  EXPECT_EQ(words->out, "ssh\n-i\n" + (odd / "key").string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(repo.path() / "pwned"));
}

}  // namespace
}  // namespace qm2::git
