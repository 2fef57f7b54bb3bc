/*
 * Runs the desktop's `checkout_branch` and `continue_in_progress` commands against real Git
 * repositories in temporary folders and checks the reply, the events sent and what Git holds
 * afterwards. A test prepares a repository, opens it through `SwitchProject`, sets the answers a
 * question may get, dispatches a command and then compares branch, files and stash by running git
 * itself. The opening refresh sends events of its own, so `mark()` sets the point from which
 * `since_opening()` counts; work done on the side must come before the last mark. A switch is
 * wrapped in an operation with start and end events, whereas continuing a stopped merge, rebase or
 * cherry-pick sends state events alone.
 */
#include <gtest/gtest.h>

#include <qm2-git-service/state.hpp>

#include "desktop/branch_commands.hpp"
#include "desktop/conflict_commands.hpp"
#include "opened_project.hpp"
#include "provider_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace gs = qm2::git_service;
using qm2::git::test::git;
using qm2::git::test::git_status_of;
using qm2::git::test::trimmed;

// A Git project opened as the desktop opens it, whose questions are answered from `answers`
// ("abort" once they run out). Each question also notes how many events had gone out when it
// came, so a test can place it among them.
struct SwitchProject : OpenedProject {
  std::vector<std::size_t> events_at_question;

  // The working copy must hold a change when it opens (the opening refresh then announces all
  // five sections, which is waited for); `settle` makes the cache match the disk afterwards.
  void open_project(const qm2::git::GitRepoHandles& handles) {
    PromptSink sink;
    sink.to_all = [this](const std::string& payload) {
      {
        // The count is taken before `answer()` runs, so an event that the answer sets off cannot
        // be part of it. The lock covers just this append and is released before `answer()` is
        // called.
        std::lock_guard lock(questions_mu);
        events_at_question.push_back(events->events().size());
      }
      answer(payload);
    };
    auto project = open_git_project(
        handles, kId, data.path() / "vcs-cache" / (kIdText + "-git.snap"), events, sink);
    // The project has to be in the open list before a command is dispatched, because `service()`
    // and the commands find it there by `kId`.
    state->open_projects.write()->insert_or_assign(kId, project);
    // Waiting before `mark()` keeps late events of the opening refresh from being counted as
    // events of the command under test.
    events->wait_for_events(5);
    mark();
  }
  std::shared_ptr<gs::GitService> service() const {
    // The lookup result is dereferenced unchecked, so `open_project` must have run first.
    return (*lookup_project(*state, kId))->git->git_service();
  }
  // Every section read again from the repository; its events are not the test's.
  void settle() {
    using S = gs::VcsStateSection;
    // A failed ASSERT leaves just this helper, not the calling test: the mark below is then
    // skipped and the test goes on with a failure recorded.
    ASSERT_TRUE(service()->refresh_git_state(
        {S::history, S::changes, S::branches, S::tree, S::repo_info, S::pull_state}, {}));
    mark();
  }
  // Opened with a scratch file that is then removed: the cache shows a clean working copy.
  void open_clean(const qm2::git::GitRepoHandles& handles) {
    const auto scratch = handles.repo_dir / "scratch.txt";
    // The unnamed stream is destroyed at the end of this statement, so the file is closed and on
    // disk before the project opens.
    std::ofstream(scratch) << "x\n";
    open_project(handles);
    fs::remove(scratch);
    // The opening refresh saw scratch.txt, so the cache would still count it as a change without
    // this second read.
    settle();
  }
  // On failure the string holds a JSON object with fields such as "category" and "message", which
  // the tests parse.
  std::expected<json, std::string> checkout(const std::string& name) {
    return dispatch("checkout_branch", project_args({{"name", name}}));
  }
};

std::string current_branch(const fs::path& dir) {
  // Git prints an empty line's worth of nothing on a detached HEAD, so during a stopped rebase
  // this gives an empty string rather than a branch name.
  return trimmed(git(dir, {"branch", "--show-current"}));
}
std::string stash_subjects(const fs::path& dir) {
  // One line per stash entry, each with its newline, newest first; an empty string means that
  // nothing is stashed.
  return git(dir, {"stash", "list", "--format=%s"});
}

// The operation's events and the state events the listener sent inside it, in order.
void expect_switch_operation(const std::vector<testing_support::EmittedEvent>& events,
                             const std::string& last) {
  // The first and last events are read below, so a list with fewer than two must stop here.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().name, "op:started");
  const json started = json::parse(events.front().payload);
  EXPECT_EQ(started["kind"], "checkout_branch");
  EXPECT_EQ(started["title"], "Switch Branch");
  EXPECT_EQ(started["icon"], (json{{"type", "builtin"}, {"name", "gitBranch"}}));
  EXPECT_EQ(started["cancelable"], true);
  EXPECT_EQ(started["autoOpen"], true);
  EXPECT_EQ(events.back().name, last);
  // The order in which sections may be announced. A section may be missing, but none may come
  // twice or after a later one.
  const std::vector<std::string> order = {"vcs://state/history",   "vcs://state/changes",
                                          "vcs://state/tree",      "vcs://state/branches",
                                          "vcs://state/repo_info", "vcs://state/pull_state"};
  // Index of the first section still allowed. After "history" (index 0) it is 1, and after "tree"
  // (index 2) it is 3, so a "changes" event (index 1) coming next is no longer found and fails the
  // check.
  std::size_t at = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const auto& e = events[i];
    auto found = std::find(order.begin() + static_cast<std::ptrdiff_t>(at), order.end(), e.name);
    ASSERT_NE(found, order.end()) << e.name << " out of order or not a switch section";
    at = static_cast<std::size_t>(found - order.begin()) + 1;
    // The payload is the project id as a JSON string, hence the added quotes.
    EXPECT_EQ(e.payload, "\"" + kIdText + "\"");
  }
}

// A clone tracking origin/main, with a local branch "feature" one commit ahead of main that
// changes `feature_file`.
struct FeatureRepo {
  qm2::git::test::RemotePair pair;
  // The commit is made on "feature" and main is checked out again afterwards, so main lacks it.
  // With the default f.txt the branch does not touch a.txt, and local edits there can be carried
  // over without a clash; passing "a.txt" sets one up.
  explicit FeatureRepo(const std::string& feature_file = "f.txt") {
    git(path(), {"checkout", "-q", "-b", "feature"});
    pair.repo.commit_file(feature_file, "feature\n", "feature work");
    git(path(), {"checkout", "-q", "main"});
  }
  const fs::path& path() const { return pair.repo.path(); }
};

TEST(GitCheckoutBranch, NoLocalChangesSwitchesWithoutAQuestion) {
  FeatureRepo repo;
  SwitchProject o;
  o.open_clean(repo.pair.repo.handles);
  // Viewing another branch first gives the switch something to reset; the mark that follows keeps
  // this command's own events out of the comparison.
  ASSERT_TRUE(o.dispatch("set_viewed_branch", project_args({{"branch", "feature"}})));
  o.mark();

  auto out = o.checkout("feature");
  ASSERT_TRUE(out) << out.error();
  // Comparing the dumped text pins the field names, their order and that both are sent as explicit
  // nulls.
  EXPECT_EQ(o.last_reply.dump(), R"({"stashPopError":null,"fastForwarded":null})");
  EXPECT_TRUE(o.questions.empty());
  EXPECT_EQ(current_branch(repo.path()), "feature");
  EXPECT_EQ(read_file(repo.path() / "f.txt"), "feature\n");
  EXPECT_EQ(git(repo.path(), {"status", "--porcelain"}), "");
  EXPECT_EQ(stash_subjects(repo.path()), "");
  // The timeline follows the checked-out branch again.
  EXPECT_EQ(*o.service()->state()->viewed_branch.read(), std::nullopt);
  const auto events = o.since_opening();
  expect_switch_operation(events, "op:finished");
  const auto names = event_names(events);
  // The shared check accepts missing sections, so the two that a switch to a different commit must
  // announce are asked for by name.
  EXPECT_NE(std::find(names.begin(), names.end(), "vcs://state/history"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "vcs://state/branches"), names.end());
}

// Local changes on main: an edit of a.txt and a new file; each answer of the question.
TEST(GitCheckoutBranch, LocalChangesFollowTheAnswer) {
  struct Case {
    std::string answer;
    std::string feature_file;  // what "feature" changes
    bool switched;
    std::string a_txt;    // a.txt after the call
    bool new_file;        // new.txt still there
    std::string stashed;  // the stash list after the call
    bool pop_error;
  };
  // Git puts "On main: " before the message given to the stash, naming the branch the changes were
  // made on.
  const std::string kept = "On main: Autostash on switching to feature\n";
  // "abort" leaves all as it was. "continue" stashes and leaves the entry there: a.txt returns to
  // its committed "one" and the untracked new.txt goes into the stash too. "bringChanges" stashes,
  // switches and pops, so the list ends up empty unless the pop clashes; even then new.txt is
  // restored.
  const std::vector<Case> cases = {
      {"abort", "f.txt", false, "mine\n", true, "", false},
      {"continue", "f.txt", true, "one\n", false, kept, false},
      {"bringChanges", "f.txt", true, "mine\n", true, "", false},
      // The branch changes the edited file too: git leaves the clash in the file and keeps
      // the stash entry.
      {"bringChanges", "a.txt", true,
       "<<<<<<< Updated upstream\nfeature\n=======\nmine\n>>>>>>> Stashed changes\n", true, kept,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer + " with feature changing " + c.feature_file);
    FeatureRepo repo(c.feature_file);
    // Both files are written before the project opens, which gives the opening refresh the change
    // it needs and lets the cache know of them without `settle()`.
    repo.pair.repo.dir.write("a.txt", "mine\n");
    repo.pair.repo.dir.write("new.txt", "new\n");
    SwitchProject o;
    o.open_project(repo.pair.repo.handles);
    o.answers = {c.answer};
    auto out = o.checkout("feature");

    // Stops the test before `questions[0]` and `events_at_question[0]` are read if no question
    // came.
    ASSERT_EQ(o.questions.size(), 1u);
    // The count of 2 is the edited a.txt plus the untracked new.txt.
    EXPECT_EQ(o.questions[0]["prompt"],
              (json{{"type", "dirtyWorkingCopy"},
                    {"title", "Switch branch"},
                    {"description", "You have changed files. What should happen with them?"},
                    {"changedCount", 2},
                    {"icon", "gitBranch"}}));
    // Asked before anything of the operation went out.
    EXPECT_EQ(o.events_at_question[0], o.opening_events);
    EXPECT_EQ(read_file(repo.path() / "a.txt"), c.a_txt);
    EXPECT_EQ(fs::exists(repo.path() / "new.txt"), c.new_file);
    EXPECT_EQ(stash_subjects(repo.path()), c.stashed);
    EXPECT_EQ(current_branch(repo.path()), c.switched ? "feature" : "main");
    // Aborting is reported as an error of category "cancelled", not as a reply, and no operation
    // is started, so there is nothing further to check for this case.
    if (!c.switched) {
      ASSERT_FALSE(out);
      const json error = json::parse(out.error());
      EXPECT_EQ(error["category"], "cancelled");
      EXPECT_TRUE(o.since_opening().empty());
      continue;
    }
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE((*out)["fastForwarded"].is_null());
    // A clash while popping does not undo or fail the switch: the call succeeds, the branch is
    // "feature", the operation ends with "op:finished", and the text in `stashPopError` is how the
    // caller learns of it.
    if (c.pop_error) {
      ASSERT_TRUE((*out)["stashPopError"].is_string());
      EXPECT_FALSE((*out)["stashPopError"].get<std::string>().empty());
    } else {
      EXPECT_TRUE((*out)["stashPopError"].is_null()) << *out;
    }
    if (c.feature_file == "f.txt") {
      EXPECT_EQ(read_file(repo.path() / "f.txt"), "feature\n");
    }
    expect_switch_operation(o.since_opening(), "op:finished");
  }
}

TEST(GitCheckoutBranch, BehindItsUpstreamIsFastForwardedAndARemoteNameGetsALocalBranch) {
  qm2::git::test::RemotePair pair;
  const auto& dir = pair.repo.path();
  // Sets up a local "ff" that falls behind: it is created at main's commit, then the other clone
  // adds r0.txt, r1.txt and r2.txt in three commits, and the last fetch moves origin/ff to them.
  // "topic" is pushed from the same commit and has no local branch.
  git(dir, {"push", "-q", "origin", "main:ff"});
  git(dir, {"fetch", "-q"});
  git(dir, {"branch", "-q", "--track", "ff", "origin/ff"});
  git(pair.other, {"fetch", "-q"});
  git(pair.other, {"checkout", "-q", "-b", "ff", "origin/ff"});
  for (int i = 0; i < 3; ++i) pair.push_from_other("r" + std::to_string(i) + ".txt", "r\n", "r");
  git(pair.other, {"push", "-q", "origin", "HEAD:refs/heads/topic"});
  git(dir, {"fetch", "-q"});
  SwitchProject o;
  o.open_clean(pair.repo.handles);

  auto out = o.checkout("ff");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(o.last_reply.dump(),
            R"({"stashPopError":null,"fastForwarded":{"branch":"ff","commits":3}})");
  EXPECT_EQ(current_branch(dir), "ff");
  // Equal revisions show that "ff" itself was moved, and r2.txt, added by the last of the three
  // commits, that the working copy followed.
  EXPECT_EQ(pair.repo.rev("ff"), pair.repo.rev("origin/ff"));
  EXPECT_TRUE(fs::exists(dir / "r2.txt"));

  // Only on the remote: a local "topic" is made that tracks it.
  auto remote = o.checkout("origin/topic");
  ASSERT_TRUE(remote) << remote.error();
  // The new branch starts at origin/topic, so there is nothing to fast-forward.
  EXPECT_TRUE((*remote)["fastForwarded"].is_null());
  EXPECT_EQ(current_branch(dir), "topic");
  EXPECT_EQ(trimmed(git(dir, {"rev-parse", "--abbrev-ref", "topic@{upstream}"})), "origin/topic");
  EXPECT_TRUE(o.questions.empty());
}

// A merge or rebase stopped at conflicts: refused from the cached state, before any question
// or operation; the stopped operation is left as it was.
TEST(GitCheckoutBranch, AStoppedMergeOrRebaseRefusesTheSwitch) {
  struct Case {
    // Arguments of the git command that is expected to stop at a conflict.
    std::vector<std::string> stop;
    std::string category;
    std::string message;
    std::string marker;  // what git keeps of the stopped operation
  };
  const std::vector<Case> cases = {
      {{"merge", "-q", "feature"},
       "repository_state",
       "A merge is in progress. Resolve conflicts or abort the merge first.",
       "MERGE_HEAD"},
      {{"rebase", "-q", "feature"},
       "repository_state",
       "A rebase is in progress. Complete or abort the rebase first.",
       "rebase-merge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop[0]);
    FeatureRepo repo("a.txt");
    // Main now changes a.txt as well, so both merging and rebasing onto "feature" clash in that
    // file. A zero exit status below would mean that git never stopped and the case tested
    // nothing.
    repo.pair.repo.commit_file("a.txt", "main\n", "main work");
    EXPECT_NE(git_status_of(repo.path(), c.stop), 0);
    SwitchProject o;
    o.open_project(repo.pair.repo.handles);
    // If a question were asked by mistake, this answer would let the switch go ahead, and the
    // checks below would show it.
    o.answers = {"continue"};
    // Read after git has stopped, because a rebase has already moved HEAD onto "feature" by then.
    const std::string head = repo.pair.repo.rev("HEAD");
    auto out = o.checkout("feature");
    ASSERT_FALSE(out);
    const json error = json::parse(out.error());
    EXPECT_EQ(error["category"], c.category);
    EXPECT_EQ(error["message"], c.message);
    EXPECT_TRUE(o.questions.empty());
    EXPECT_TRUE(o.since_opening().empty());
    EXPECT_EQ(repo.pair.repo.rev("HEAD"), head);
    // MERGE_HEAD or the rebase-merge folder still being there shows that the refusal did not end
    // the stopped operation.
    EXPECT_TRUE(fs::exists(repo.path() / ".git" / c.marker));
    EXPECT_EQ(stash_subjects(repo.path()), "");
  }
}

// While the cached state is still the saved one, neither command touches the repository.
TEST(GitCheckoutBranch, RefusedWhileTheStateIsStillLoading) {
  FeatureRepo repo;
  repo.pair.repo.dir.write("a.txt", "mine\n");
  SwitchProject o;
  o.open_project(repo.pair.repo.handles);
  // Set by hand after the opening refresh, so the state is refused because of this flag although
  // its sections have been read.
  o.service()->state()->loading_from_cache = true;
  o.answers = {"continue"};
  auto out = o.checkout("feature");
  ASSERT_FALSE(out);
  // The two commands report the same condition differently: the switch with a JSON error that has
  // a category, the continue command with plain text.
  EXPECT_EQ(json::parse(out.error())["category"], "state_not_ready");
  auto continued = o.dispatch("continue_in_progress", project_args());
  ASSERT_FALSE(continued);
  EXPECT_EQ(continued.error(), "state not ready: still loading from cache");
  EXPECT_TRUE(o.questions.empty());
  EXPECT_TRUE(o.since_opening().empty());
  EXPECT_EQ(current_branch(repo.path()), "main");
  EXPECT_EQ(stash_subjects(repo.path()), "");
}

// A name git cannot check out fails in the operation before anything is stashed, so local
// changes stay where they are whatever the answer was.
TEST(GitCheckoutBranch, UnknownAndOptionLikeNamesFailBeforeTheStash) {
  FeatureRepo repo;
  SwitchProject o;
  o.open_clean(repo.pair.repo.handles);
  const std::string branches = git(repo.path(), {"branch", "--list"});
  // The clean pass comes first, since the edit made in the second pass is kept until the end.
  for (const bool dirty : {false, true}) {
    if (dirty) {
      repo.pair.repo.dir.write("a.txt", "mine\n");
      // The opening left a clean state in the cache; reading the sections again makes it take in
      // the edit, so that the question is asked.
      o.settle();
    }
    // The last two would be read as options if git received them as they are; the unchanged branch
    // list below shows that they created no branch.
    for (const std::string name : {"no-such-branch", "--orphan=evil", "-b"}) {
      SCOPED_TRACE(name + (dirty ? " with local changes" : ""));
      // Answers are set anew for each name, as a list that has run out answers "abort" and the
      // switch would then stop before its operation begins.
      o.answers = {"bringChanges"};
      o.mark();
      auto out = o.checkout(name);
      ASSERT_FALSE(out);
      if (name == "no-such-branch") {
        EXPECT_EQ(json::parse(out.error())["message"], "invalid reference: no-such-branch");
      }
      const auto events = o.since_opening();
      // Exactly two events: a switch that fails here announces no state section, and its end event
      // carries the same error text as the reply.
      ASSERT_EQ(event_names(events), (std::vector<std::string>{"op:started", "op:failed"}));
      EXPECT_EQ(json::parse(events.back().payload)["error"], out.error());
      EXPECT_EQ(current_branch(repo.path()), "main");
      EXPECT_EQ(git(repo.path(), {"branch", "--list"}), branches);
      EXPECT_EQ(git(repo.path(), {"status", "--porcelain"}), dirty ? " M a.txt\n" : "");
      EXPECT_EQ(stash_subjects(repo.path()), "");
    }
  }
  // Six attempts were made, three names in two passes, and just the three with local changes led
  // to a question.
  EXPECT_EQ(o.questions.size(), 3u);
}

// "a.txt" changed on main and on "topic"; main is checked out.
struct DivergedRepo : qm2::git::test::ProviderRepo {
  DivergedRepo() {
    git(path(), {"checkout", "-q", "-b", "topic"});
    commit_file("a.txt", "topic\n", "topic one");
    commit_file("b.txt", "topic\n", "topic two");
    git(path(), {"checkout", "-q", "main"});
    commit_file("a.txt", "main\n", "main one");
    commit_file("b.txt", "main\n", "main two");
  }
  // Staging the file is what tells git that its conflict is resolved; writing the content alone
  // would leave it unmerged.
  void resolve(const std::string& file, const std::string& content) {
    dir.write(file, content);
    git(path(), {"add", "--", file});
  }
  std::string subject() const { return trimmed(git(path(), {"log", "-1", "--format=%s"})); }
};

// An empty list gives false, so a true result also proves that a refresh took place.
bool only_state_events(const std::vector<testing_support::EmittedEvent>& events) {
  for (const auto& e : events)
    if (!e.name.starts_with("vcs://state/")) return false;
  return !events.empty();
}

TEST(GitContinueInProgress, MergeLeftConflictedThenResolved) {
  DivergedRepo repo;
  SwitchProject o;
  // An untracked file supplies the change that `open_project` waits on, without getting in the way
  // of the merge.
  repo.dir.write("scratch.txt", "x\n");
  o.open_project(repo.handles);

  // Nothing in progress: done, nothing run and nothing refreshed.
  auto idle = o.dispatch("continue_in_progress", project_args());
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(o.last_reply.dump(), R"({"type":"Done"})");
  EXPECT_TRUE(o.since_opening().empty());

  EXPECT_NE(git_status_of(repo.path(), {"merge", "-q", "topic"}), 0);
  // The merge was started outside the application, so the mark is set again after it and before
  // the command.
  o.mark();
  auto still = o.dispatch("continue_in_progress", project_args());
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(o.last_reply.dump(),
            R"({"type":"StillConflicted","conflict_paths":["a.txt","b.txt"]})");
  EXPECT_TRUE(o.since_opening().empty());
  EXPECT_TRUE(fs::exists(repo.path() / ".git/MERGE_HEAD"));

  // With both files staged the next call can finish the merge; HEAD is saved first because the
  // merge commit moves it.
  repo.resolve("a.txt", "both\n");
  repo.resolve("b.txt", "both\n");
  const std::string before = repo.rev("HEAD");
  auto done = o.dispatch("continue_in_progress", project_args());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(o.last_reply.dump(), R"({"type":"Done"})");
  EXPECT_FALSE(fs::exists(repo.path() / ".git/MERGE_HEAD"));
  // %P lists the parents in order: the old HEAD of main, then the tip of "topic", which proves a
  // true merge commit.
  EXPECT_EQ(trimmed(git(repo.path(), {"log", "-1", "--format=%P"})),
            before + " " + repo.rev("topic"));
  EXPECT_EQ(read_file(repo.path() / "a.txt"), "both\n");
  // No operation of its own: only the refresh's state events.
  EXPECT_TRUE(only_state_events(o.since_opening()));
}

TEST(GitContinueInProgress, RebaseStopsAtItsNextConflictThenCompletes) {
  DivergedRepo repo;
  SwitchProject o;
  repo.dir.write("scratch.txt", "x\n");
  o.open_project(repo.handles);
  // Rebasing "topic" onto main replays "topic one" first, which clashes in a.txt.
  git(repo.path(), {"checkout", "-q", "topic"});
  EXPECT_NE(git_status_of(repo.path(), {"rebase", "-q", "main"}), 0);

  auto still = o.dispatch("continue_in_progress", project_args());
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(o.last_reply.dump(), R"({"type":"StillConflicted","conflict_paths":["a.txt"]})");
  EXPECT_TRUE(o.since_opening().empty());

  // Once a.txt is staged the rebase moves on to "topic two" and stops at b.txt. That is
  // "NewConflicts", as opposed to "StillConflicted", where the old conflict was unresolved and
  // nothing was run.
  repo.resolve("a.txt", "rebased\n");
  auto next = o.dispatch("continue_in_progress", project_args());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(o.last_reply.dump(), R"({"type":"NewConflicts","conflict_paths":["b.txt"]})");
  EXPECT_TRUE(fs::exists(repo.path() / ".git/rebase-merge"));
  EXPECT_TRUE(only_state_events(o.since_opening()));

  repo.resolve("b.txt", "rebased\n");
  auto done = o.dispatch("continue_in_progress", project_args());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(o.last_reply.dump(), R"({"type":"Done"})");
  EXPECT_FALSE(fs::exists(repo.path() / ".git/rebase-merge"));
  EXPECT_EQ(current_branch(repo.path()), "topic");
  // The log is newest first: both replayed commits now sit on top of main's two, keeping their
  // subjects.
  EXPECT_EQ(trimmed(git(repo.path(), {"log", "--format=%s", "-4"})),
            "topic two\ntopic one\nmain two\nmain one");
}

TEST(GitContinueInProgress, CherryPickLeftConflictedThenResolved) {
  DivergedRepo repo;
  SwitchProject o;
  repo.dir.write("scratch.txt", "x\n");
  o.open_project(repo.handles);
  // `topic~1` is "topic one", which changes a.txt alone, so that is the single path in conflict.
  EXPECT_NE(git_status_of(repo.path(), {"cherry-pick", repo.rev("topic~1")}), 0);

  auto still = o.dispatch("continue_in_progress", project_args());
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(o.last_reply.dump(), R"({"type":"StillConflicted","conflict_paths":["a.txt"]})");
  EXPECT_TRUE(o.since_opening().empty());
  EXPECT_TRUE(fs::exists(repo.path() / ".git/CHERRY_PICK_HEAD"));

  repo.resolve("a.txt", "picked\n");
  auto done = o.dispatch("continue_in_progress", project_args());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(o.last_reply.dump(), R"({"type":"Done"})");
  EXPECT_FALSE(fs::exists(repo.path() / ".git/CHERRY_PICK_HEAD"));
  // The new commit takes over the picked commit's subject, and its content is read from HEAD
  // rather than from disk to show that the resolution was committed.
  EXPECT_EQ(repo.subject(), "topic one");
  EXPECT_EQ(trimmed(git(repo.path(), {"show", "HEAD:a.txt"})), "picked");
  EXPECT_TRUE(only_state_events(o.since_opening()));
}

}  // namespace
