/*
 * Drives revert, commit checkout, branch switch and the finishing of stopped merges on real
 * repositories, then reads back files, refs, stashes and listener calls. Each test builds a
 * project that joins a repository, its state and a service, brings it into a given condition with
 * plain git commands and runs one action. Listener calls are collected until taken, so a test that
 * checks twice sees only what came in between. Some tests put a shell wrapper in git's place to
 * count or delay runs, and others keep an executable running so that its file cannot be written.
 */
#include "qm2-git-service/actions/working_copy.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "provider_fixture.hpp"
#include "qm2-git/writability.hpp"
#include "recording_listener.hpp"

namespace qm2::git_service {
namespace {

namespace fs = std::filesystem;
using git::test::git;
using S = VcsStateSection;
using test::Calls;
using test::Listener;

// A git wrapper that writes each run's arguments to a log, then runs the real git.
struct GitRecorder {
  // Members are initialised in this order, and both paths below are built from the folder.
  testing_support::TempDir dir{"gitrec"};
  fs::path log = dir.path() / "runs.log";
  fs::path wrapper = dir.path() / "git";
  explicit GitRecorder(const fs::path& real) {
    // "$*" joins the arguments so that each run is one log line, while "$@" hands them on with
    // their boundaries intact. The exec replaces the shell, so git's exit code and signals pass
    // straight through. The stream is a temporary and closes at the end of the statement, before
    // anyone runs the script.
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log.string() << "'\nexec '"
                           << real.string() << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
  }
  // Options such as -c may stand before the subcommand, so the word is looked for inside the line
  // as well as at its start. It must be followed by a space, so a run that ends in the word is not
  // counted.
  std::vector<std::string> runs_starting(std::string_view word) const {
    std::ifstream in(log);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
      if (line.find(" " + std::string(word) + " ") != std::string::npos ||
          line.starts_with(std::string(word) + " "))
        out.push_back(line);
    return out;
  }
};

// The service shares the state that the listener is attached to, so every refresh an action asks
// for ends up in the listener. Extra services made by a test pass the same state for that reason.
struct Project {
  git::test::ProviderRepo repo;
  std::shared_ptr<GitServiceState> state = std::make_shared<GitServiceState>(repo.path().string());
  std::shared_ptr<GitService> service =
      std::make_shared<GitService>(repo.handles, state, provider_local_operations());
  Listener listener;
  Project() { state->set_listener(listener.sink()); }
  bool exists(const std::string& p) const { return fs::exists(repo.path() / p); }
  // A missing file reads as an empty string, so a test for absence has to use exists.
  std::string read(const std::string& p) const {
    std::ifstream in(repo.path() / p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  int stash_count() const {
    std::istringstream s(git(repo.path(), {"stash", "list"}));
    std::string line;
    int n = 0;
    while (std::getline(s, line)) ++n;
    return n;
  }
};

TEST(Revert, EachStatusClassAndLiteralNames) {
  Project p;
  p.repo.commit_file("tracked.txt", "base\n", "t");
  p.repo.commit_file("gone.txt", "g\n", "g");
  p.repo.dir.write("tracked.txt", "edited\n");
  p.repo.dir.write("staged_new.txt", "n\n");
  git(p.repo.path(), {"add", "staged_new.txt"});
  git(p.repo.path(), {"rm", "-q", "gone.txt"});
  for (const char* f : {"x*", "xa", "xb", "untracked.txt"}) p.repo.dir.write(f, "u");
  // The leading "./" must be dropped before the selection is compared with git's status, which
  // prints paths without it.
  ASSERT_TRUE(revert_files(
      *p.service, {"./tracked.txt", "staged_new.txt", "gone.txt", "x*", "untracked.txt"}, {}));
  EXPECT_EQ(p.read("tracked.txt"), "base\n");
  EXPECT_FALSE(p.exists("staged_new.txt"));
  EXPECT_EQ(p.read("gone.txt"), "g\n");
  EXPECT_FALSE(p.exists("x*"));
  EXPECT_FALSE(p.exists("untracked.txt"));
  // The clean ran with literal names: the pattern-looking name took nothing else.
  EXPECT_TRUE(p.exists("xa"));
  EXPECT_TRUE(p.exists("xb"));
  // The whole revert gives one refresh, however many git runs it took. History is not in it, since
  // HEAD did not move.
  EXPECT_EQ(p.listener.take(), (Calls{{S::changes, S::tree}}));
}

// Paths the index added or moved a file to have nothing in HEAD to check out: an added file
// edited since is deleted, a staged move is taken back to its old name.
TEST(Revert, AddedThenEditedAndAStagedMoveGoBackToHead) {
  Project p;
  p.repo.commit_file("old.txt", "old\n", "old");
  p.repo.dir.write("fresh.txt", "new\n");
  git(p.repo.path(), {"add", "fresh.txt"});
  // The index and the file now differ from each other, and HEAD has no version of either.
  p.repo.dir.write("fresh.txt", "new, then edited\n");
  git(p.repo.path(), {"mv", "old.txt", "moved.txt"});
  // Only the new name is selected; the old one has to come from the rename that git's status
  // reports.
  auto r = revert_files(*p.service, {"fresh.txt", "moved.txt"}, {});
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  EXPECT_FALSE(p.exists("fresh.txt"));
  EXPECT_FALSE(p.exists("moved.txt"));
  EXPECT_EQ(p.read("old.txt"), "old\n");
  // An empty status covers the index as well as the files: nothing is staged, changed or left
  // behind as untracked.
  EXPECT_EQ(git(p.repo.path(), {"status", "--porcelain", "--untracked-files=all"}), "");
}

// One file name that is not UTF-8 anywhere in the working tree leaves a revert of other files
// alone: git's status is read as bytes.
TEST(Revert, AFileNameThatIsNotUtf8ElsewhereDoesNotStopIt) {
  Project p;
  // A lone E9 byte followed by a dot is no valid UTF-8 sequence, though Linux accepts it as a file
  // name.
  const std::string latin1 = "caf\xe9.txt";
  std::ofstream(p.repo.path() / latin1, std::ios::binary) << "untracked\n";
  p.repo.dir.write("a.txt", "edited\n");
  auto r = revert_files(*p.service, {"a.txt"}, {});
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  EXPECT_EQ(p.read("a.txt"), "one\n");
  EXPECT_TRUE(p.exists(latin1));
}

TEST(Revert, HundredTwentyUntrackedFilesInThreeCleanRuns) {
  Project p;
  GitRecorder rec(p.repo.context->git_executable);
  // The context is copied so that only this service runs the wrapper; the fixture's own git calls
  // stay out of the log.
  auto ctx = std::make_shared<git::GitContext>(*p.repo.context);
  ctx->git_executable = rec.wrapper;
  git::GitRepoHandles handles{ctx, p.repo.lock, p.repo.path()};
  GitService service(handles, p.state, provider_local_operations());
  std::vector<std::string> selection;
  for (int i = 0; i < 120; ++i) {
    // All files share one untracked folder, which a plain git status would shorten to the single
    // line "u/". The revert must still find each file by name.
    selection.push_back("u/f" + std::to_string(i) + ".txt");
    p.repo.dir.write(selection.back(), "x");
  }
  ASSERT_TRUE(revert_files(service, selection, {}));
  const auto cleans = rec.runs_starting("clean");
  // Paths go to git in groups of at most 50, which bounds the length of a command line: 120 files
  // give 50, 50 and 20.
  ASSERT_EQ(cleans.size(), 3u);
  auto count_paths = [](const std::string& line) {
    // The paths start 4 characters after " -- " begins. None of them holds a space, so the spaces
    // between them plus one is their number.
    const std::string after = line.substr(line.find(" -- ") + 4);
    return std::count(after.begin(), after.end(), ' ') + 1;
  };
  EXPECT_EQ(count_paths(cleans[0]), 50);
  EXPECT_EQ(count_paths(cleans[1]), 50);
  EXPECT_EQ(count_paths(cleans[2]), 20);
  EXPECT_FALSE(p.exists("u/f0.txt"));
}

TEST(Revert, ConflictedOrUnchangedSelections) {
  Project p;
  p.repo.dir.write("a.txt", "edited\n");
  // Nothing selected has a change: no git run beyond the status, no refresh.
  ASSERT_TRUE(revert_files(*p.service, {"b.txt"}, {}));
  EXPECT_TRUE(p.listener.take().empty());
  EXPECT_EQ(p.read("a.txt"), "edited\n");

  // Puts the edit aside, so the commits and branch switches below start from clean files.
  git(p.repo.path(), {"stash", "-q"});
  git(p.repo.path(), {"checkout", "-q", "-b", "side"});
  p.repo.commit_file("a.txt", "side\n", "side");
  git(p.repo.path(), {"checkout", "-q", "main"});
  p.repo.commit_file("a.txt", "main\n", "main");
  p.repo.dir.write("other.txt", "o");
  // Both branches rewrote the only line of a.txt, so the merge must stop with a conflict.
  EXPECT_NE(git::test::git_status_of(p.repo.path(), {"merge", "side"}), 0);
  auto r = revert_files(*p.service, {"a.txt", "other.txt"}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vcs::VcsErrorKind::ConflictsInIndex>());
  // One conflicted path refuses the whole selection: the untracked file beside it is not deleted.
  EXPECT_TRUE(p.exists("other.txt"));
}

TEST(Revert, FileInUseStopsBeforeAnythingChanges) {
  Project p;
  // A real binary is needed, because the kernel refuses writes to an executable while it runs. For
  // a script it would guard the interpreter instead.
  fs::copy_file("/bin/sleep", p.repo.path() / "tool");
  git(p.repo.path(), {"add", "tool"});
  git(p.repo.path(), {"commit", "-qm", "tool"});
  // The extra byte makes the tool differ from its commit, so the revert has to rewrite it. It must
  // be added before the start, when the file can still be written.
  std::ofstream(p.repo.path() / "tool", std::ios::app) << "x";
  p.repo.dir.write("a.txt", "edited\n");
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl((p.repo.path() / "tool").c_str(), "tool", "600", nullptr);
    ::_exit(127);
  }
  // Wait until the executable runs (ETXTBSY on open for writing). The bound only stops a broken
  // run: on a loaded machine the exec alone has taken over five seconds.
  bool running = false;
  // The bound is 12000 waits of 10 ms, about two minutes, and the tool sleeps for 600 seconds, so
  // it cannot end while the test still waits for it.
  for (int i = 0; i < 12000 && !running; ++i) {
    running = !git::check_writability(p.repo.path(), {"tool"}).empty();
    if (!running) ::usleep(10000);
  }
  if (!running) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // FAIL returns from the test at once, so the child is killed and reaped first.
    FAIL() << "the tool never started running";
  }
  auto r = revert_files(*p.service, {"a.txt", "tool"}, {});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child is already gone here, so a failing assertion cannot leave it running.
  ASSERT_FALSE(r);
  EXPECT_EQ(vcs::display_vcs_error(r.error()),
            "Cannot revert: file is locked by another application: tool");
  // The whole selection is checked for locks before the first write, so even the file that was
  // free keeps its edit.
  EXPECT_EQ(p.read("a.txt"), "edited\n");
}

TEST(CheckoutCommit, ResetsPastTheCancelAndRefreshesSixSections) {
  Project p;
  const std::string first = p.repo.rev("HEAD");
  p.repo.commit_file("b.txt", "b", "second");
  p.repo.dir.write("a.txt", "dirty\n");
  vcs::OperationContext control;
  control.token.cancel();  // cancelled during the preparation: the reset still runs
  ASSERT_TRUE(checkout_commit(*p.service, first, control));
  EXPECT_EQ(p.repo.rev("HEAD"), first);
  EXPECT_FALSE(p.exists("b.txt"));
  EXPECT_EQ(p.read("a.txt"), "one\n");
  const auto calls = p.listener.take();
  // One refresh, and history leads it because HEAD moved.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0], S::history);

  // The id is well formed but names no commit. The failed reset asks for no refresh.
  auto bad = checkout_commit(*p.service, "0000000000000000000000000000000000000001", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(p.listener.take().empty());
  // A name with a leading dash would reach git as an option and not as a commit, so it is turned
  // down.
  EXPECT_FALSE(checkout_commit(*p.service, "--hard", {}));
}

TEST(FastForward, PlansAndCounts) {
  EXPECT_EQ(parse_left_right_counts("0\t3\n"), (std::pair<std::uint32_t, std::uint32_t>{0, 3}));
  EXPECT_EQ(parse_left_right_counts("+2 3"), (std::pair<std::uint32_t, std::uint32_t>{2, 3}));
  // A missing second number, a minus, a sign without digits, letters and empty text are refused.
  // 4294967296 is one more than 32 bits can hold and must not wrap to 0.
  for (std::string_view bad : {"3", "-1 2", "+ 2", "1 4294967296", "a b", ""})
    EXPECT_EQ(parse_left_right_counts(bad), std::nullopt) << bad;
}

// A project on a clone tracking origin/main, with a branch "topic" on the remote.
struct RemoteProject {
  git::test::RemotePair pair;
  std::shared_ptr<GitServiceState> state =
      std::make_shared<GitServiceState>(pair.repo.path().string());
  std::shared_ptr<GitService> service =
      std::make_shared<GitService>(pair.repo.handles, state, provider_local_operations());
  std::vector<std::string> lines;
  std::vector<std::string> messages;
  // Replaced by each call of control(), so drain() gives only the messages of the latest
  // operation. Calling drain() before any control() would read an empty optional.
  std::optional<vcs::ProgressReceiver> progress_rx;
  SwitchDiagnostics say() {
    // The callback holds a pointer to this project, so the project must outlive the switch. Lines
    // pile up over several switches and are not cleared.
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  vcs::OperationContext control() {
    auto [tx, rx] = vcs::new_progress_relay();
    progress_rx.emplace(std::move(rx));
    vcs::OperationContext c;
    c.progress = tx;
    return c;
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    // Takes what has already arrived without waiting, and drops updates that are not messages.
    while (auto u = progress_rx->try_recv())
      if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value)) out.push_back(m->text);
    return out;
  }
  const fs::path& path() const { return pair.repo.path(); }
};

bool has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(SwitchBranch, CleanBehindByThreeAndDiverged) {
  RemoteProject p;
  // Made from a local branch, "side" gets no upstream, so the first switch has nothing to
  // fast-forward to.
  git(p.path(), {"branch", "side"});
  auto r = switch_branch(*p.service, "side", true, p.control(), p.say());
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  // Both fields are written as null when nothing happened, and not left out.
  EXPECT_EQ(to_json(*r).dump(), R"({"stashPopError":null,"fastForwarded":null})");
  auto msgs = p.drain();
  EXPECT_FALSE(has(msgs, "Stashing changes\u2026"));
  EXPECT_FALSE(has(msgs, "Updating to server state\u2026"));
  EXPECT_TRUE(has(msgs, "Switching branch\u2026"));
  EXPECT_TRUE(has(msgs, "Refreshing\u2026"));
  EXPECT_EQ(git::test::trimmed(git(p.path(), {"branch", "--show-current"})), "side");

  // main is now three behind origin/main.
  for (int i = 0; i < 3; ++i) p.pair.push_from_other("r" + std::to_string(i), "x", "remote");
  // The current branch is "side", so the fetch moves origin/main while main stays where it was.
  git(p.path(), {"fetch", "-q"});
  r = switch_branch(*p.service, "main", true, p.control(), p.say());
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  ASSERT_TRUE(r->fast_forwarded);
  EXPECT_EQ(*r->fast_forwarded, (FastForwardInfo{"main", 3}));
  EXPECT_TRUE(has(p.drain(), "Updating to server state\u2026"));
  EXPECT_EQ(p.pair.repo.rev("main"), p.pair.repo.rev("origin/main"));
  // The reflog entry shows that the branch was moved as a step of its own, with a message naming
  // the target.
  EXPECT_NE(git(p.path(), {"reflog", "--format=%gs", "refs/heads/main"})
                .find("checkout: fast-forward to refs/remotes/origin/main"),
            std::string::npos);

  // Diverged: no fast-forward.
  git(p.path(), {"checkout", "-q", "side"});
  // Git refuses to force a branch that is checked out, hence the change to "side" before it.
  // Dropping one commit leaves main one behind, and the commit made next puts it one ahead as
  // well.
  git(p.path(), {"branch", "-f", "main", "main~1"});
  git(p.path(), {"checkout", "-q", "main"});
  p.pair.repo.commit_file("mine", "m", "mine");
  git(p.path(), {"checkout", "-q", "side"});
  // With commits on both sides, one each, a fast-forward would lose "mine", so there is no plan.
  EXPECT_FALSE(plan_fast_forward(*p.service, "main"));
  r = switch_branch(*p.service, "main", true, p.control(), p.say());
  ASSERT_TRUE(r);
  // Without a plan the switch still succeeds and leaves main as it is.
  EXPECT_FALSE(r->fast_forwarded);
  EXPECT_FALSE(has(p.drain(), "Updating to server state\u2026"));
}

TEST(SwitchBranch, WorktreeHeldBranchCannotBeFastForwarded) {
  RemoteProject p;
  git(p.path(), {"branch", "--track", "held", "origin/main"});
  p.pair.push_from_other("r", "x", "remote");
  // After the fetch "held" is one commit behind its upstream, which is what makes a plan possible.
  git(p.path(), {"fetch", "-q"});
  // A folder of the test's own: a shared name would still hold the last run's worktree.
  testing_support::TempDir held{"held"};
  const fs::path other = held / "wt";
  git(p.path(), {"worktree", "add", "-q", other.string(), "held"});
  // Planning looks only at how the two refs stand to each other; the worktree is noticed when the
  // plan is applied.
  const auto plan = plan_fast_forward(*p.service, "held");
  ASSERT_TRUE(plan);
  const std::string before = p.pair.repo.rev("held");
  auto r = apply_fast_forward(*p.service, *plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(vcs::display_vcs_error(r.error()), "held is checked out at " + other.string());
  // Moving the ref from here would leave the other worktree's files out of step with its branch,
  // so the ref must be untouched.
  EXPECT_EQ(p.pair.repo.rev("held"), before);
  // The switch prints the line and still tries the checkout (which git refuses here).
  auto s = switch_branch(*p.service, "held", true, p.control(), p.say());
  ASSERT_EQ(p.lines.size(), 1u);
  // The line names the full ref and ends in a newline of its own.
  EXPECT_EQ(p.lines[0],
            "Failed to fast-forward held to refs/remotes/origin/main: held is checked out at " +
                other.string() + "\n");
  EXPECT_FALSE(s);
}

TEST(SwitchBranch, LockedFileStopsBeforeAnyStash) {
  RemoteProject p;
  git(p.path(), {"checkout", "-q", "-b", "tools"});
  fs::copy_file("/bin/sleep", p.path() / "tool");
  git(p.path(), {"add", "tool"});
  git(p.path(), {"commit", "-qm", "tool"});
  // Going back to main removes the tracked tool, which frees the name for the copy below.
  git(p.path(), {"checkout", "-q", "main"});
  // The same name runs on main as an untracked executable that the switch would overwrite.
  fs::copy_file("/bin/sleep", p.path() / "tool");
  // This edit would need a stash, so an empty stash list at the end shows that the lock check came
  // first.
  p.pair.repo.dir.write("a.txt", "dirty\n");
  const pid_t child = ::fork();
  if (child == 0) {
    // A child another thread forked while the copy was open holds it for writing a moment.
    for (int i = 0; i < 500; ++i) {
      ::execl((p.path() / "tool").c_str(), "tool", "30", nullptr);
      // Only a busy file is worth another try; any other error would come back each time, so the
      // child gives up. 500 tries of 10 ms make about 5 seconds.
      if (errno != ETXTBSY) break;
      ::usleep(10000);
    }
    ::_exit(127);
  }
  // A loaded machine (a sanitizer build beside the suite) can take seconds to start it.
  bool running = false;
  // At most 3000 waits of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && !running; ++i) {
    running = !git::check_writability(p.path(), {"tool"}).empty();
    if (!running) ::usleep(10000);
  }
  if (!running) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child is killed and reaped before this, since FAIL leaves the test at once.
    FAIL() << "the tool never started";
  }
  auto r = switch_branch(*p.service, "tools", true, p.control(), p.say());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(vcs::display_vcs_error(r.error()),
            "Cannot switch \u2014 files are locked by another application: tool");
  // The edit to a.txt was never stashed, so a refused switch leaves the user's files in place.
  EXPECT_EQ(git(p.path(), {"stash", "list"}), "");
}

TEST(SwitchBranch, ConflictingPopKeepsTheStash) {
  RemoteProject p;
  git(p.path(), {"checkout", "-q", "-b", "other"});
  p.pair.repo.commit_file("a.txt", "other\n", "other");
  git(p.path(), {"checkout", "-q", "main"});
  // Main's edit and the commit on "other" change the same line, so the stash applies to neither
  // side cleanly.
  p.pair.repo.dir.write("a.txt", "mine\n");
  auto r = switch_branch(*p.service, "other", true, p.control(), p.say());
  // The switch itself worked, so the result is a success that carries the pop error as a field.
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  ASSERT_TRUE(r->stash_pop_error);
  EXPECT_TRUE(has(p.drain(), "Restoring changes\u2026"));
  // Git keeps a stash entry when its pop conflicts, so the user's text can still be recovered.
  EXPECT_NE(git(p.path(), {"stash", "list"}).find("Autostash on switching to other"),
            std::string::npos);
  ASSERT_FALSE(p.lines.empty());
  EXPECT_TRUE(p.lines.back().starts_with("Failed to pop stash after branch switch: "));
}

TEST(SwitchBranch, KeptChangesAndSubmoduleOnlyDirt) {
  RemoteProject p;
  git(p.path(), {"branch", "other"});
  p.pair.repo.dir.write("a.txt", "mine\n");
  // With false the changes are stashed for the switch but not put back, so the entry stays and no
  // restoring message is sent.
  auto r = switch_branch(*p.service, "other", false, p.control(), p.say());
  ASSERT_TRUE(r);
  EXPECT_FALSE(has(p.drain(), "Restoring changes\u2026"));
  EXPECT_NE(git(p.path(), {"stash", "list"}).find("Autostash on switching to other"),
            std::string::npos);

  // An older stash of the user's and a working copy whose only change is inside a submodule:
  // the autostash stashes nothing, so nothing may be popped.
  git::test::ProviderRepo lib;
  git(p.path(), {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                 "file://" + lib.path().string(), "sub"});
  git(p.path(), {"commit", "-qm", "sub"});
  git(p.path(), {"branch", "third"});
  // Git's status reports the submodule as changed, but a stash in the outer repository does not
  // record edits inside it.
  std::ofstream(p.path() / "sub" / "a.txt") << "dirty inside\n";
  // The entry left by the first half plays the user's older stash.
  const std::string users = git(p.path(), {"stash", "list"});
  r = switch_branch(*p.service, "third", true, p.control(), p.say());
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  EXPECT_FALSE(r->stash_pop_error);
  // A pop without an entry of its own would take the older one, and this list would get shorter.
  EXPECT_EQ(git(p.path(), {"stash", "list"}), users);
}

struct FailingHook : OperationHook {
  // Points at a vector owned by the test, which must live as long as the hook is registered.
  std::vector<std::string>* calls;
  std::string name;
  bool fail;
  FailingHook(std::vector<std::string>* c, std::string n, bool f)
      : calls(c), name(std::move(n)), fail(f) {}
  std::expected<void, std::string> before_switch(const SwitchHookContext& c) override {
    // The call is recorded before the refusal, so a hook that refuses shows up as well. A dash
    // stands for no previous branch.
    calls->push_back(name + " before " + c.target + " from " + c.previous_branch.value_or("-"));
    if (fail) return std::unexpected(name + " refuses");
    return {};
  }
  std::expected<void, std::string> after_switch(const SwitchHookContext&) override {
    calls->push_back(name + " after");
    return {};
  }
};

TEST(SwitchBranch, FailingBeforeHookStopsTheSwitch) {
  RemoteProject p;
  git(p.path(), {"branch", "other"});
  std::vector<std::string> calls;
  p.service->register_hook(std::make_shared<FailingHook>(&calls, "one", false));
  p.service->register_hook(std::make_shared<FailingHook>(&calls, "two", true));
  p.service->register_hook(std::make_shared<FailingHook>(&calls, "three", false));
  // The edit makes the switch stash before the hooks run.
  p.pair.repo.dir.write("a.txt", "mine\n");
  auto r = switch_branch(*p.service, "other", true, p.control(), p.say());
  ASSERT_FALSE(r);
  const auto* f = std::get_if<vcs::VcsErrorKind::CommandFailed>(&r.error().value);
  // A hook's refusal arrives as a failed command, with exit code 1 and the hook's text as its
  // error output.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->exit_code, 1);
  EXPECT_EQ(f->stderr_text, "two refuses");
  // Hooks run in the order they were registered. The second refuses, so the third is not asked and
  // no after_switch runs.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"one before other from main", "two before other from main"}));
  EXPECT_EQ(git::test::trimmed(git(p.path(), {"branch", "--show-current"})), "main");
  // The autostash was made before the refusal and is still listed, so the edit is in the stash and
  // not in the file.
  EXPECT_NE(git(p.path(), {"stash", "list"}).find("Autostash"), std::string::npos);
  // The busy count must return to zero on the error path too.
  EXPECT_EQ(p.service->busy_count(), 0u);
  EXPECT_FALSE(switch_branch(*p.service, "-f", true, p.control(), p.say()));
}

// Leaves `repo` stopped on a conflict of "a.txt" by `start` (merge, rebase, cherry-pick, revert).
void stop_on_conflict(git::test::ProviderRepo& repo, const std::string& how) {
  // Both branches rewrite a.txt from the same base, which is what makes each of the operations
  // below stop.
  git(repo.path(), {"checkout", "-q", "-b", "side"});
  repo.commit_file("a.txt", "side\n", "side");
  git(repo.path(), {"checkout", "-q", "main"});
  repo.commit_file("a.txt", "main\n", "main");
  if (how == "merge") {
    EXPECT_NE(git::test::git_status_of(repo.path(), {"merge", "side"}), 0);
  } else if (how == "rebase") {
    // A rebase replays the current branch, so "side" has to be checked out first.
    git(repo.path(), {"checkout", "-q", "side"});
    EXPECT_NE(git::test::git_status_of(repo.path(), {"rebase", "main"}), 0);
  } else if (how == "cherry-pick") {
    EXPECT_NE(git::test::git_status_of(repo.path(), {"cherry-pick", "side"}), 0);
  } else {
    // The commit to be undone is no longer the last to touch a.txt, so undoing it conflicts with
    // "later". Without the third commit the revert would go through.
    repo.commit_file("a.txt", "later\n", "later");
    // --no-edit keeps git from opening an editor for the message.
    EXPECT_NE(git::test::git_status_of(repo.path(), {"revert", "--no-edit", "HEAD~1"}), 0);
  }
}

TEST(Finalize, AfterMergeRebaseCherryPickAndRevert) {
  for (const std::string how : {"merge", "rebase", "cherry-pick", "revert"}) {
    Project p;
    stop_on_conflict(p.repo, how);
    // Comparing with false demands a success that holds false; an error would not be equal to it.
    EXPECT_EQ(finalize_if_resolved(*p.service, {}), false) << how << ": still conflicted";
    EXPECT_TRUE(p.listener.take().empty()) << how;
    p.repo.dir.write("a.txt", "resolved\n");
    // Adding the file clears its conflict entries in the index. Writing the text alone would leave
    // git's conflict in place.
    git(p.repo.path(), {"add", "a.txt"});
    auto r = finalize_if_resolved(*p.service, {});
    ASSERT_TRUE(r) << how << ": " << vcs::display_vcs_error(r.error());
    EXPECT_TRUE(*r) << how;
    EXPECT_EQ(git(p.repo.path(), {"status", "--porcelain"}), "") << how;
    const auto calls = p.listener.take();
    ASSERT_EQ(calls.size(), 1u) << how;
    // Finishing makes or moves commits, so the one refresh has to include history.
    EXPECT_NE(std::find(calls[0].begin(), calls[0].end(), S::history), calls[0].end()) << how;
    EXPECT_EQ(p.service->busy_count(), 0u);
    // Nothing left to finish.
    EXPECT_EQ(finalize_if_resolved(*p.service, {}), false) << how;
  }
}

TEST(Finalize, RebaseAdvancesToTheNextConflictAndNotReady) {
  Project p;
  git(p.repo.path(), {"checkout", "-q", "-b", "side"});
  p.repo.commit_file("a.txt", "side 1\n", "s1");
  // Two commits on "side" each rewrite the same line, so the rebase stops twice: first against
  // "main", then against the first resolution.
  p.repo.commit_file("a.txt", "side 2\n", "s2");
  git(p.repo.path(), {"checkout", "-q", "main"});
  p.repo.commit_file("a.txt", "main\n", "main");
  git(p.repo.path(), {"checkout", "-q", "side"});
  EXPECT_NE(git::test::git_status_of(p.repo.path(), {"rebase", "main"}), 0);
  p.repo.dir.write("a.txt", "r1\n");
  git(p.repo.path(), {"add", "a.txt"});
  auto r = finalize_if_resolved(*p.service, {});
  ASSERT_TRUE(r);
  // Continuing succeeded but stopped at the second commit, so the result is false and not an
  // error.
  EXPECT_FALSE(*r);
  for (const auto& c : p.listener.take())
    EXPECT_EQ(std::find(c.begin(), c.end(), S::history), c.end());
  p.repo.dir.write("a.txt", "r2\n");
  git(p.repo.path(), {"add", "a.txt"});
  // The last conflict is resolved and the rebase runs to its end, so this time the result is true.
  EXPECT_EQ(finalize_if_resolved(*p.service, {}), true);

  p.state->loading_from_cache = true;
  // While the state is still loading from the cache, the call fails with StateNotReady and does
  // not answer false, which would mean that there is nothing to finish.
  auto not_ready = finalize_if_resolved(*p.service, {});
  ASSERT_FALSE(not_ready);
  EXPECT_TRUE(not_ready.error().is<vcs::VcsErrorKind::StateNotReady>());
}

TEST(Revert, CancelDuringACleanRunStopsThatGit) {
  Project p;
  testing_support::TempDir dir{"gitwait"};
  const fs::path started = dir.path() / "started";
  // Opening a fifo waits for the other end, so the test learns the moment the clean run begins
  // without polling.
  git::test::make_fifo(started);
  const fs::path wrapper = dir.path() / "git";
  // Only a run with the word clean reports and then sleeps; every other command goes straight to
  // the real git. The spaces around $* let the pattern match the word in first or last place too.
  std::ofstream(wrapper) << "#!/bin/sh\ncase \" $* \" in *\" clean \"*) echo started > '"
                         << started.string() << "'; sleep 30;; esac\nexec '"
                         << p.repo.context->git_executable.string() << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  auto ctx = std::make_shared<git::GitContext>(*p.repo.context);
  ctx->git_executable = wrapper;
  GitService service({ctx, p.repo.lock, p.repo.path()}, p.state, provider_local_operations());
  // A staged new file makes the revert unstage before it cleans, so there is a finished step to
  // look at after the cancel.
  p.repo.dir.write("staged.txt", "s");
  git(p.repo.path(), {"add", "staged.txt"});
  p.repo.dir.write("untracked.txt", "u");
  vcs::OperationContext control;
  std::expected<void, vcs::VcsErrorKind> result;
  // The revert blocks until its git ends, so it needs a thread of its own while this one cancels.
  std::thread run([&] {
    result = revert_files(service, {"staged.txt", "untracked.txt"}, control);
  });
  ASSERT_EQ(git::test::read_fifo_lines(started, 1).size(), 1u);  // the clean run is waiting
  control.token.cancel();
  // The result is written by the other thread and may be read only after the join.
  run.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<vcs::VcsErrorKind::Cancelled>())
      << vcs::display_vcs_error(result.error());
  // The unstaging before it stays done; the deletions did not happen.
  EXPECT_EQ(git(p.repo.path(), {"diff", "--cached", "--name-only"}), "");
  EXPECT_TRUE(p.exists("untracked.txt"));
  // A cancelled revert asks for no refresh.
  EXPECT_TRUE(p.listener.take().empty());
  EXPECT_EQ(service.busy_count(), 0u);
}

}  // namespace
}  // namespace qm2::git_service
