/*
 * Runs the staging, commit, stash, branch switching, content sniffing and LFS tracking code
 * against throwaway git repositories, then checks what git did and not just what the calls
 * returned. Most tests set up files with plain git commands, call one operation through a set of
 * repo handles, and read the result back from the index, the log or the working tree. Where the
 * exact command line matters, the handles carry a context whose git is a logging wrapper script,
 * so a test can count the calls and look at their arguments. Progress goes through a relay that is
 * drained once the operation has returned. Path counts sit on either side of 20, the most paths
 * put on the command line before a temporary file in the git folder is used.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "facilities/runtime/channel.hpp"
#include "facilities/text/file_signature.hpp"
#include "provider_fixture.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/lfs_track.hpp"
#include "qm2-git/mime_sniff.hpp"
#include "qm2-git/provider/branches_tags.hpp"
#include "qm2-git/provider/stage_commit.hpp"
#include "qm2-git/provider/stash.hpp"

namespace qm2::git {
namespace {

using test::git;
namespace fs = std::filesystem;

// A last piece without a newline still counts as a line, while a closing newline adds no empty
// one: "a\nb" and "a\nb\n" both give {"a", "b"}. Blank lines inside the text are kept as empty
// strings, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// With -z git ends each name with a zero byte and does not quote it, so names with odd bytes can
// be compared exactly. For "a\0bc\0" the loop takes "a" at 0 and "bc" at 2, then stops because
// start is 5, the size of the text.
std::vector<std::string> staged(const fs::path& dir) {
  std::vector<std::string> out;
  const auto text = git(dir, {"diff", "--cached", "--name-only", "-z"});
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    // Without this break, end + 1 would wrap round to 0 and the loop would start over for ever.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Files in the git folder whose name begins with `stem`.
int files_named(const fs::path& repo, std::string_view stem) {
  // Only direct entries of .git are counted, not those in its subfolders. Tests use a count of 0
  // to show that a temporary paths file is gone, and the cancel test uses a nonzero count as the
  // sign that staging has begun.
  int n = 0;
  for (const auto& e : fs::directory_iterator(repo / ".git"))
    if (e.path().filename().native().starts_with(stem)) ++n;
  return n;
}

// Stops at the first moment the queue is empty instead of waiting, so call it after the operation
// has returned. Updates of other kinds are taken off the queue and dropped, and a second call does
// not see the same messages again.
std::vector<std::string> drain_messages(vcs::ProgressReceiver& rx) {
  std::vector<std::string> out;
  while (auto u = rx.try_recv())
    if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value)) out.push_back(m->text);
  return out;
}

// A folder with a "git" that runs the real one, and a "git-lfs" that logs its arguments and
// does nothing; `refuse_sparse` makes "git" answer "--sparse" as an older git would.
struct StandIns {
  // Must stay declared before log, whose initializer reads the path of this folder.
  testing_support::TempDir bin{"bin"};
  fs::path log = bin.path() / "calls.log";
  explicit StandIns(bool refuse_sparse = false, bool fake_lfs = false) {
    // The full path is written into the script, so the wrapper cannot end up running itself if its
    // own folder comes first on PATH. The value() call throws when no git is found, which fails
    // the test at once.
    const std::string real = find_git_on_path().value().string();
    // The call is logged before anything else happens, so a refused call is logged too. "$*" joins
    // the arguments with single spaces and no quotes, which means an argument holding a space
    // can't be told from two arguments in the log.
    std::string script = "#!/bin/sh\necho \"GIT $*\" >> '" + log.string() + "'\n";
    // Looks for an argument that is exactly --sparse, prints git's unknown option message to
    // stderr and exits with 129, git's status for wrong usage. The real git is not reached in that
    // case.
    if (refuse_sparse) {
      script +=
          "for a in \"$@\"; do [ \"$a\" = --sparse ] && { echo \"error: unknown option "
          "\\`sparse'\" >&2; exit 129; }; done\n";
    }
    // exec replaces the shell with the real git under the same process id, so signals and the exit
    // status pass straight through, and "$@" keeps each argument whole.
    script += "exec '" + real + "' \"$@\"\n";
    // A freshly written file is not executable, and the script could not be started without this.
    fs::permissions(bin.write("git", script), fs::perms::owner_all);
    if (fake_lfs) {
      fs::permissions(
          bin.write("git-lfs", "#!/bin/sh\necho \"LFS $*\" >> '" + log.string() + "'\nexit 0\n"),
          fs::perms::owner_all);
    }
  }
  // Works on a copy, so the context of the fixture keeps the real git and setup commands stay out
  // of the log.
  std::shared_ptr<GitContext> context(const std::shared_ptr<GitContext>& base) const {
    auto ctx = std::make_shared<GitContext>(*base);
    ctx->git_executable = bin.path() / "git";
    return ctx;
  }
  // The prefix is compared with the logged text as it stands, including the global options git was
  // given. "GIT -c core.quotepath=false add" therefore matches only when that option is the sole
  // one before the subcommand.
  std::vector<std::string> calls(std::string_view prefix) const {
    std::vector<std::string> out;
    // The log appears with the first call, so a missing file means that nothing was run.
    if (!fs::exists(log)) return out;
    for (auto& l : lines_of(bin.read("calls.log")))
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
};

TEST(StagedPathProgress, ReadsOnlyAddLines) {
  // The text shows the last component of the quoted path. 'a/..' has no usable name and gives an
  // empty one, while the slash at the end of 'dir/' is ignored. Both quotes are required: "add '"
  // has a single quote character, which may not serve as opening and closing quote at once.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"add 'Art/Hero Sword.psd'", "Staging Hero Sword.psd"},
      {"add ''", "Staging "},
      {"add 'a/..'", "Staging "},
      {"add 'dir/'", "Staging dir"},
      {"warning: in the working copy of 'a.txt', LF will be replaced", std::nullopt},
      {"add 'x", std::nullopt},
      {"add '", std::nullopt},
      {"remove 'a.txt'", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(staged_path_progress_text(line), want) << line;
}

TEST(StagePaths, CommandLineAndPathsFileBothStageExactlyTheNamedPaths) {
  // 20 is the last count passed on the command line and 21 the first that goes through the paths
  // file. Both routes have to treat the names in the same way.
  for (const std::size_t count : {std::size_t{20}, std::size_t{21}}) {
    test::ProviderRepo repo;
    StandIns stand;
    const GitRepoHandles handles{stand.context(repo.context), repo.lock, repo.path()};
    std::vector<fs::path> paths;
    // Leaves room for the two names appended below: for 20 this makes 18 files, f0 to f17.
    for (std::size_t i = 0; i + 2 < count; ++i) {
      const auto name = "f" + std::to_string(i) + ".txt";
      repo.dir.write(name, "x");
      paths.emplace_back(name);
    }
    // A hyphen name, a glob-like name beside the file it would match, and a name that is not
    // UTF-8: each staged as itself.
    repo.dir.write("-n.txt", "x");
    // Read as a glob, a[b].psd matches ab.psd and not itself, so the absence of ab.psd from the
    // index below shows that the path was taken literally.
    repo.dir.write("a[b].psd", "x");
    repo.dir.write("ab.psd", "x");
    // The byte 0xff can't occur in valid UTF-8.
    const std::string bad = std::string("bad\xff") + ".txt";
    repo.dir.write(bad, "x");
    // Takes the place of the last plain name, whose file stays on disk. For 20 paths f17.txt is
    // now unnamed, so the size check on the staged list also catches an add that takes in more
    // than it was given.
    paths.back() = "-n.txt";
    paths.emplace_back("a[b].psd");
    paths.emplace_back(bad);
    auto [tx, rx] = vcs::new_progress_relay();
    ASSERT_EQ(paths.size(), count);
    ASSERT_TRUE(stage_paths(handles, paths, StagingRunContext{vcs::CancelToken(), tx})) << count;
    const auto adds = stand.calls("GIT -c core.quotepath=false add");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].find("--pathspec-from-file=") != std::string::npos, count == 21) << adds[0];
    auto got = staged(repo.path());
    EXPECT_EQ(got.size(), paths.size()) << count;
    EXPECT_EQ(std::count(got.begin(), got.end(), "ab.psd"), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "-n.txt"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), bad), 1);
    EXPECT_EQ(files_named(repo.path(), "qm2_stage_paths"), 0);
    const auto texts = drain_messages(rx);
    EXPECT_EQ(texts.size(), paths.size());
    // The index holds the raw byte, but progress text has to be valid UTF-8, so there the byte
    // shows up as the replacement character U+FFFD.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Staging bad\xEF\xBF\xBD.txt"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Staging -n.txt"), texts.end());
  }
}

TEST(StagePaths, FailureRemovesThePathsFileAndIsClassified) {
  test::ProviderRepo repo;
  std::vector<fs::path> paths;
  // 25 paths are over the limit of 20, so the failing add goes through the paths file, and the
  // check at the end shows that the file is removed on failure as well.
  for (int i = 0; i < 25; ++i) paths.emplace_back("missing" + std::to_string(i));
  auto r = stage_paths(repo.handles, paths, StagingRunContext{});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<vcs::VcsErrorKind::CommandFailed>());
  EXPECT_NE(git_error_detail(r.error()), nullptr);
  EXPECT_EQ(files_named(repo.path(), "qm2_stage_paths"), 0);
}

TEST(StagePaths, AnOlderGitGetsOnePlainAddWithEveryPath) {
  test::ProviderRepo repo;
  StandIns stand(/*refuse_sparse=*/true);
  const GitRepoHandles handles{stand.context(repo.context), repo.lock, repo.path()};
  std::vector<fs::path> paths;
  // 23 paths would normally use the paths file. The fallback puts them all on the command line
  // instead, because a git that lacks --sparse can't be relied on for the newer option.
  for (int i = 0; i < 23; ++i) {
    repo.dir.write("p" + std::to_string(i), "x");
    paths.emplace_back("p" + std::to_string(i));
  }
  auto [tx, rx] = vcs::new_progress_relay();
  ASSERT_TRUE(stage_paths(handles, paths, StagingRunContext{vcs::CancelToken(), tx}));
  EXPECT_EQ(staged(repo.path()).size(), 23u);
  const auto adds = stand.calls("GIT -c core.quotepath=false add");
  // The first call is the one refused with 129, the second is the fallback.
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_NE(adds[0].find("--sparse"), std::string::npos);
  EXPECT_EQ(adds[1].find("--verbose"), std::string::npos);
  // The first names and the last one stand for the whole list, and the staged count of 23 above
  // covers those in between.
  EXPECT_NE(adds[1].find("-- p0 p1"), std::string::npos);
  EXPECT_NE(adds[1].find(" p22"), std::string::npos);
  // Progress is read from the lines that a verbose add prints, and the fallback runs without
  // --verbose.
  EXPECT_TRUE(drain_messages(rx).empty());
}

TEST(StagePaths, OtherFailuresAreNotRetried) {
  test::ProviderRepo repo;
  StandIns stand;
  const GitRepoHandles handles{stand.context(repo.context), repo.lock, repo.path()};
  // The path does not exist, so git fails for a reason other than an unknown option. A single
  // logged add shows that the plain fallback is kept for that one case.
  EXPECT_FALSE(stage_paths(handles, {"nope"}, StagingRunContext{}));
  EXPECT_EQ(stand.calls("GIT -c core.quotepath=false add").size(), 1u);
}

TEST(StagePaths, CancelEndsGitAndLeavesNoPathsFile) {
  test::ProviderRepo repo;
  // Lies beside the repository and not in it, so it is not part of the working tree being staged.
  const auto fifo =
      repo.dir.path().parent_path() / ("block-" + repo.dir.path().filename().string());
  // Opening a FIFO for reading blocks until someone opens it for writing. Nobody does here, so the
  // filter hangs for as long as it is left alone.
  test::make_fifo(fifo);
  // A clean filter that waits on the FIFO holds "git add" until the test cancels it.
  git(repo.path(), {"config", "filter.block.clean", "cat '" + fifo.string() + "' >/dev/null; cat"});
  repo.dir.write(".gitattributes", "*.blk filter=block\n");
  std::vector<fs::path> paths;
  // 21 files force the use of the paths file, and its appearance tells the main thread when to
  // cancel.
  for (int i = 0; i < 21; ++i) {
    repo.dir.write("b" + std::to_string(i) + ".blk", "x");
    paths.emplace_back("b" + std::to_string(i) + ".blk");
  }
  vcs::CancelToken token;
  // Ends the wait below if stage_paths returns before the paths file is ever seen; without it an
  // early failure would spin for ever.
  std::atomic<bool> done{false};
  std::expected<void, vcs::VcsErrorKind> r;
  std::thread t([&] {
    r = stage_paths(repo.handles, paths, StagingRunContext{token, std::nullopt});
    done = true;
  });
  while (files_named(repo.path(), "qm2_stage_paths") == 0 && !done) std::this_thread::yield();
  token.cancel();
  // The result is written by the other thread, so it may be read only after this join.
  t.join();
  ::unlink(fifo.c_str());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vcs::VcsErrorKind::Cancelled>());
  EXPECT_EQ(files_named(repo.path(), "qm2_stage_paths"), 0);
  // An index.lock left behind by the stopped git would make later commands that write the index
  // fail.
  EXPECT_FALSE(fs::exists(repo.path() / ".git" / "index.lock"));
}

TEST(CommitPaths, TwentyOnCommandLineTwentyOneThroughTheFile) {
  for (const std::size_t count : {std::size_t{20}, std::size_t{21}}) {
    test::ProviderRepo repo;
    StandIns stand;
    const GitRepoHandles handles{stand.context(repo.context), repo.lock, repo.path()};
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < count; ++i) {
      repo.dir.write("c" + std::to_string(i), "x");
      paths.emplace_back("c" + std::to_string(i));
    }
    repo.dir.write("left.txt", "staged but not named");
    // Stages left.txt along with the named files, so a commit of the whole index would be noticed.
    git(repo.path(), {"add", "."});
    // The message begins like an option, to show that it reaches git as a value and is not parsed.
    auto hash = commit_paths(handles, "-m looks like an option", paths, vcs::CancelToken());
    ASSERT_TRUE(hash) << vcs::display_vcs_error(hash.error());
    // The returned hash may be abbreviated, so it is compared with as many leading characters of
    // HEAD.
    EXPECT_EQ(*hash, repo.rev("HEAD").substr(0, hash->size()));
    EXPECT_EQ(test::trimmed(git(repo.path(), {"log", "-1", "--format=%s"})),
              "-m looks like an option");
    // --only: the staged file that was not named stays staged and uncommitted.
    EXPECT_EQ(staged(repo.path()), std::vector<std::string>{"left.txt"});
    const auto commits = stand.calls("GIT -c core.quotepath=false commit");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].find("--pathspec-from-file") != std::string::npos, count == 21);
    EXPECT_EQ(files_named(repo.path(), "qm2_stage_paths"), 0);
  }
}

TEST(CommitPaths, SigningOffPutsTheOverrideFirstAndAHookVetoIsClassified) {
  test::ProviderRepo repo;
  StandIns stand;
  auto ctx = stand.context(repo.context);
  ctx->disable_signing = true;
  const GitRepoHandles handles{ctx, repo.lock, repo.path()};
  repo.dir.write(".git/hooks/pre-commit", "#!/bin/sh\necho 'hook says no' >&2\nexit 1\n");
  // git skips a hook that is not executable, and the commit would then succeed.
  fs::permissions(repo.path() / ".git/hooks/pre-commit", fs::perms::owner_all);
  repo.dir.write("n.txt", "x");
  git(repo.path(), {"add", "n.txt"});
  auto r = commit_paths(handles, "msg", {"n.txt"}, vcs::CancelToken());
  ASSERT_FALSE(r);
  auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&r.error().value);
  ASSERT_NE(failed, nullptr);
  // What the hook prints to stderr must reach the caller, since it is the user's only explanation
  // for the refused commit.
  EXPECT_NE(failed->stderr_text.find("hook says no"), std::string::npos) << failed->stderr_text;
  EXPECT_NE(failed->classification, nullptr);
  // -c is an option of git itself and not of commit, so it has to come before the subcommand. The
  // prefix checks that position too.
  const auto calls = stand.calls("GIT -c core.quotepath=false -c commit.gpgsign=false commit");
  EXPECT_EQ(calls.size(), 1u);
}

TEST(Stash, DefaultMessagesOnBranchDetachedAndUnborn) {
  test::ProviderRepo repo;
  repo.commit_file("b.txt", "b", "Add ladder");
  // The message is made of the branch name and the subject of the last commit, joined by a slash.
  // A detached HEAD has no branch, so "HEAD" takes the place of the name.
  EXPECT_EQ(default_stash_message(repo.handles), "Stash on main/Add ladder");
  git(repo.path(), {"checkout", "-q", "--detach"});
  EXPECT_EQ(default_stash_message(repo.handles), "Stash on HEAD/Add ladder");
  testing_support::TempDir empty{"unborn"};
  git(empty.path(), {"init", "-q", "-b", "trunk"});
  const GitRepoHandles unborn{repo.context, repo.lock, empty.path()};
  // Before the first commit the branch has a name but there is no subject, so the text ends at the
  // slash and the call does not fail.
  EXPECT_EQ(default_stash_message(unborn), "Stash on trunk/");
}

TEST(Stash, PartialStashTakesOnlyTheChosenFilesUntrackedIncluded) {
  test::ProviderRepo repo;
  repo.commit_file("b.txt", "b\n", "b");
  repo.dir.write("a.txt", "changed\n");
  repo.dir.write("b.txt", "changed\n");
  repo.dir.write("new.txt", "untracked\n");
  // b.txt is staged but not chosen, to show what a partial stash does to the rest of the index.
  git(repo.path(), {"add", "b.txt"});
  // Naming an untracked file is enough to have it stashed: new.txt goes in although both flags are
  // false.
  ASSERT_TRUE(
      stash_push(repo.handles, StashPushRequest{{"a.txt", "new.txt"}, "mine", false, false}));
  EXPECT_EQ(test::trimmed(git(repo.path(), {"stash", "list", "--format=%s"})), "On main: mine");
  EXPECT_EQ(repo.dir.read("a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(repo.path() / "new.txt"));
  // Not chosen: still changed, and no longer staged (the stash unstages first).
  EXPECT_EQ(repo.dir.read("b.txt"), "changed\n");
  EXPECT_TRUE(staged(repo.path()).empty());
  // A stash keeps untracked files in a commit of their own, and stash show leaves them out unless
  // asked.
  const auto files =
      git(repo.path(), {"stash", "show", "--name-only", "--include-untracked", "stash@{0}"});
  EXPECT_EQ(lines_of(files), (std::vector<std::string>{"a.txt", "new.txt"}));
}

TEST(Stash, PopConflictsAreClassifiedAndNothingIsLost) {
  test::ProviderRepo repo;
  repo.dir.write("a.txt", "stashed\n");
  repo.dir.write("u.txt", "stashed untracked\n");
  // An empty path list stashes the whole tree, and with the first flag set the untracked u.txt
  // goes in as well.
  ASSERT_TRUE(stash_push(repo.handles, StashPushRequest{{}, std::nullopt, true, false}));
  // An untracked file of the same name is in the way.
  repo.dir.write("u.txt", "in the way\n");
  auto r = stash_pop(repo.handles, 0);
  ASSERT_FALSE(r);
  // Two different conflicts follow, and each must get its own classification. The first is refused
  // over a file in the way, which is left untouched.
  auto* kind = git_error_detail(r.error());
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->name(), "StashUntrackedConflict") << kind->debug_text();
  EXPECT_EQ(repo.dir.read("u.txt"), "in the way\n");
  fs::remove(repo.path() / "u.txt");
  // A committed change that the stash's change conflicts with.
  repo.commit_file("a.txt", "committed meanwhile\n", "meanwhile");
  // Index 0 still works because the failed pop did not drop the stash.
  auto applied = stash_apply(repo.handles, 0);
  ASSERT_FALSE(applied);
  kind = git_error_detail(applied.error());
  ASSERT_NE(kind, nullptr);
  // The runner's classifier names this one by the unmerged paths git left (its "unmerged" rule
  // comes before the stash rule): the conflict is in the working tree now, to be resolved
  // there. The stash and both sides stay.
  EXPECT_EQ(kind->name(), "UnmergedPaths") << kind->debug_text();
  const auto merged = repo.dir.read("a.txt");
  // Both texts are found in the file because git writes the two sides between conflict markers.
  EXPECT_NE(merged.find("committed meanwhile"), std::string::npos);
  EXPECT_NE(merged.find("stashed"), std::string::npos);
  EXPECT_EQ(lines_of(git(repo.path(), {"stash", "list"})).size(), 1u);
  // One stash is left, at index 0, so index 2 does not exist and the call has to fail.
  EXPECT_FALSE(stash_pop(repo.handles, 2));
}

TEST(SwitchToBranch, Table) {
  test::RemotePair pair;
  auto& repo = pair.repo;
  // Both branches are made in the other clone and fetched, so at first this repository knows them
  // only as origin/feature and origin/team/x.
  git(pair.other, {"checkout", "-q", "-b", "feature"});
  git(pair.other, {"push", "-q", "origin", "feature"});
  git(pair.other, {"checkout", "-q", "-b", "team/x"});
  git(pair.other, {"push", "-q", "origin", "team/x"});
  git(repo.path(), {"fetch", "-q", "origin"});
  git(repo.path(), {"tag", "v1"});
  git(repo.path(), {"branch", "local"});

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string head_after;
  };
  // The order matters, because each switch changes what the next name resolves to. The first
  // origin/feature creates a tracking branch, and the second finds it and checks it out. Only the
  // remote's name is cut off, so origin/team/x becomes team/x. The closing "--" makes git read the
  // name as a revision and not as a file. A tag detaches HEAD, which is why v1 ends on "HEAD".
  const Case cases[] = {
      {"local", {"checkout", "local", "--"}, "local"},
      {"origin/feature", {"checkout", "-b", "feature", "--track", "origin/feature"}, "feature"},
      {"origin/team/x", {"checkout", "-b", "team/x", "--track", "origin/team/x"}, "team/x"},
      {"main", {"checkout", "main", "--"}, "main"},
      // Now a local "feature" exists: the remote name picks it.
      {"origin/feature", {"checkout", "feature", "--"}, "feature"},
      {"v1", {"checkout", "v1", "--"}, "HEAD"},
  };
  for (const auto& c : cases) {
    // Compared before the switch, since the switch itself may create the local branch and change
    // the answer.
    EXPECT_EQ(switch_branch_args(resolve_branch_ref(repo.handles, c.name)), c.args) << c.name;
    ASSERT_TRUE(switch_to_branch(repo.handles, c.name)) << c.name;
    EXPECT_EQ(test::trimmed(git(repo.path(), {"rev-parse", "--abbrev-ref", "HEAD"})), c.head_after)
        << c.name;
  }
  // checkout would read this name as an option that starts a new branch, so it has to be refused.
  EXPECT_FALSE(switch_to_branch(repo.handles, "--orphan=x"));
}

// The target's LFS object is missing: git stops after writing the files before it. The
// branch stays, and so does the tree: nothing of the target is left, the user's edit is kept.
TEST(SwitchToBranch, AFailedCheckoutLeavesTheTreeAsItWas) {
  test::ProviderRepo repo;
  git(repo.path(), {"lfs", "install", "--local"});
  git(repo.path(), {"checkout", "-q", "-b", "feat"});
  git(repo.path(), {"lfs", "track", "*.bin"});
  repo.dir.write("a.bin", "lfs content\n");
  repo.dir.write("z.txt", "from feat\n");
  repo.dir.write("a.txt", "feat's a\n");
  git(repo.path(), {"add", "."});
  git(repo.path(), {"commit", "-q", "-m", "feat"});
  git(repo.path(), {"checkout", "-q", "main"});
  // Without its stored object the LFS filter can't turn the pointer for a.bin back into content,
  // and the checkout fails part of the way through.
  std::filesystem::remove_all(repo.path() / ".git" / "lfs" / "objects");
  repo.dir.write("notes.txt", "mine\n");
  // -uall lists each untracked file and not just its folder, so comparing this text before and
  // after shows any file left over or changed.
  const std::string before = git(repo.path(), {"status", "--porcelain", "-uall"});
  auto r = switch_to_branch(repo.handles, "feat");
  ASSERT_FALSE(r);
  EXPECT_EQ(test::trimmed(git(repo.path(), {"rev-parse", "--abbrev-ref", "HEAD"})), "main");
  EXPECT_EQ(git(repo.path(), {"status", "--porcelain", "-uall"}), before);
  EXPECT_FALSE(std::filesystem::exists(repo.path() / "z.txt"));
  EXPECT_FALSE(std::filesystem::exists(repo.path() / ".gitattributes"));
  EXPECT_EQ(repo.dir.read("notes.txt"), "mine\n");
}

TEST(SwitchToBranch, ANameThatIsOnlyAFileKeepsTheFilesEdits) {
  test::ProviderRepo repo;
  // A plain "git checkout a.txt" would restore the file from the index and throw this edit away.
  // The name must be taken as a branch only, and then it fails.
  repo.dir.write("a.txt", "unsaved edit\n");
  auto r = switch_to_branch(repo.handles, "a.txt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vcs::VcsErrorKind::CommandFailed>());
  EXPECT_EQ(repo.dir.read("a.txt"), "unsaved edit\n");
}

TEST(MimeSniff, SignaturesAndTheZeroByteFallback) {
  using namespace std::string_literals;
  // A known signature decides first, and otherwise a zero byte among the first 8192 bytes means
  // binary. In the last case the zero is at index 8192, just past that window, so the content
  // counts as text. XML and scripts are recognised types but still text, and "BM" alone is not
  // enough to make a bitmap. The s suffix keeps the zero bytes, which would otherwise end the
  // string.
  const std::pair<std::string, bool> cases[] = {
      {"\x89PNG\r\n\x1a\n...."s, true},
      {"8BPS\x00\x01"s, true},
      {"ID3\x03"s, true},
      {"\x00\x00\x00\x18"
       "ftypmp42"s,
       true},
      {"PK\x03\x04rest"s, true},
      {"%PDF-1.7\n"s, true},
      {"<?xml version=\"1.0\"?><a/>"s, false},
      {"#!/bin/sh\necho hi\n"s, false},
      {"plain text\n"s, false},
      {""s, false},
      {"text with a \0 zero"s, true},
      {"BMW notes, no zero"s, false},
      {std::string(8192, 'a') + "\0"s, false},
  };
  for (const auto& [bytes, binary] : cases)
    EXPECT_EQ(is_binary_content(bytes), binary) << bytes.substr(0, 12);
  EXPECT_FALSE(facilities::text::sniff_file_type(""));
}

// A sparse file of `size` bytes (no blocks on disk).
void sized_file(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  // resize_file needs an existing file, so an empty one is made first.
  std::ofstream(p).close();
  fs::resize_file(p, size);
}

TEST(AutoTrackLfs, ScanTable) {
  test::ProviderRepo repo;
  StandIns stand(false, /*fake_lfs=*/true);
  const GitRepoHandles handles{stand.context(repo.context), repo.lock, repo.path()};
  // The second line is a comment, so *.png still counts as untracked. Art.PSD is covered by *.psd
  // in spite of its case.
  repo.dir.write(".gitattributes",
                 "*.psd filter=lfs diff=lfs merge=lfs -text\n# *.png filter=lfs\n");
  repo.dir.write("Art.PSD", "8BPS");
  repo.dir.write("pic.png", "\x89PNG\r\n\x1a\n");
  repo.dir.write("pic2.png", "x");
  repo.dir.write("notes.txt", "hello\n");
  // This is the content of an LFS pointer: the file already stands for a stored object and must
  // not be tracked again.
  repo.dir.write("ptr.bin", "version https://git-lfs.github.com/spec/v1\noid sha256:" +
                                std::string(64, 'a') + "\nsize 5\n");
  sized_file(repo.path() / "under.raw", 99'999'999);
  // The limit is inclusive: 100,000,000 bytes is large, and one byte less, as in under.raw, is
  // not.
  sized_file(repo.path() / "Big Files/at limit.raw", 100'000'000);
  sized_file(repo.path() / "-odd[1].raw", 100'000'001);
  // Reading the pipe would block and reading the link's target would never end, so the scan has to
  // pass over both without reading them.
  test::make_fifo(repo.path() / "pipe.bin");
  ::symlink("/dev/zero", (repo.path() / "link.dat").c_str());
  std::vector<fs::path> paths = {"Art.PSD",
                                 "pic.png",
                                 "pic2.png",
                                 "notes.txt",
                                 "ptr.bin",
                                 "under.raw",
                                 "Big Files/at limit.raw",
                                 "pipe.bin",
                                 "link.dat",
                                 "-odd[1].raw",
                                 "../outside.bin",
                                 repo.path() / "notes.txt"};
  auto [tx, rx] = vcs::new_progress_relay();
  auto r = auto_track_lfs(handles, paths, tx, vcs::CancelToken());
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  EXPECT_EQ(r->large_files, (std::vector<LargeFile>{{"Big Files/at limit.raw", 100'000'000},
                                                    {"-odd[1].raw", 100'000'001}}));
  // The stand-in changes nothing: .gitattributes unchanged.
  EXPECT_FALSE(r->gitattributes_changed);
  // The two PNG files lead to one pattern for their extension, while large files are tracked by
  // name in a single call. --filename takes the brackets literally, and "--" keeps -odd[1].raw
  // from being read as an option.
  EXPECT_EQ(stand.calls("LFS "),
            (std::vector<std::string>{
                "LFS track *.png", "LFS track --filename -- Big Files/at limit.raw -odd[1].raw"}));
  const auto texts = drain_messages(rx);
  // Skipped paths are announced too, including the one outside the repository and the absolute
  // one.
  ASSERT_EQ(texts.size(), paths.size());
  EXPECT_EQ(texts.front(), "Checking Art.PSD");
}

TEST(AutoTrackLfs, FortyFiveLargeFilesGoInRunsOfTwentyTwentyFive) {
  test::ProviderRepo repo;
  StandIns stand(false, true);
  const GitRepoHandles handles{stand.context(repo.context), repo.lock, repo.path()};
  std::vector<fs::path> paths;
  for (int i = 0; i < 45; ++i) {
    sized_file(repo.path() / ("l" + std::to_string(i) + ".raw"), 100'000'000);
    paths.emplace_back("l" + std::to_string(i) + ".raw");
  }
  ASSERT_TRUE(auto_track_lfs(handles, paths, std::nullopt, vcs::CancelToken()));
  const auto runs = stand.calls("LFS track");
  ASSERT_EQ(runs.size(), 3u);
  const auto count_args = [](const std::string& l) {
    // In "LFS track --filename -- l0.raw" there are three spaces before the one in front of the
    // first name, so n names give n + 3 spaces: 23 - 3 = 20. This works because none of these
    // names holds a space.
    return std::count(l.begin(), l.end(), ' ') - 3;
  };
  EXPECT_EQ(count_args(runs[0]), 20);
  EXPECT_EQ(count_args(runs[1]), 20);
  EXPECT_EQ(count_args(runs[2]), 5);
}

TEST(AutoTrackLfs, RealLfsTracksNewExtensionOnceAndReportsTheChange) {
  test::ProviderRepo repo;
  for (int i = 0; i < 3; ++i) repo.dir.write("m" + std::to_string(i) + ".fbx", "mesh");
  sized_file(repo.path() / "big.raw", 100'000'000);
  std::vector<fs::path> paths = {"m0.fbx", "m1.fbx", "m2.fbx", "big.raw"};
  // Uses the fixture's own handles, so the installed git-lfs runs and edits .gitattributes.
  auto r = auto_track_lfs(repo.handles, paths, std::nullopt, vcs::CancelToken());
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  EXPECT_TRUE(r->gitattributes_changed);
  const auto attrs = repo.dir.read(".gitattributes");
  EXPECT_NE(attrs.find("*.fbx filter=lfs"), std::string::npos) << attrs;
  // Tracked by its relative path: git check-attr agrees it goes through LFS.
  EXPECT_NE(git(repo.path(), {"check-attr", "filter", "--", "big.raw"}).find("filter: lfs"),
            std::string::npos)
      << attrs;
  // A second scan changes nothing.
  auto again = auto_track_lfs(repo.handles, paths, std::nullopt, vcs::CancelToken());
  ASSERT_TRUE(again);
  // The flag tells whether .gitattributes changed. The rules written by the first scan already
  // cover these files, so there is nothing to add.
  EXPECT_FALSE(again->gitattributes_changed);
}

TEST(AutoTrackLfs, CancelBeforeAFileTracksNothing) {
  test::ProviderRepo repo;
  StandIns stand(false, true);
  const GitRepoHandles handles{stand.context(repo.context), repo.lock, repo.path()};
  repo.dir.write("x.psd", "8BPS");
  vcs::CancelToken token;
  // Cancelled before the call, so the scan has to notice it before LFS is run even once.
  token.cancel();
  auto r = auto_track_lfs(handles, {"x.psd"}, std::nullopt, token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vcs::VcsErrorKind::Cancelled>());
  EXPECT_TRUE(stand.calls("LFS").empty());
}

}  // namespace
}  // namespace qm2::git
