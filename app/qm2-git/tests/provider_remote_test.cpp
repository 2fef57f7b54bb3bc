/*
 * Drives the remote side of the provider (fetch, push, branch renaming and deletion, pull preview,
 * pull, and the restoring of conflicted large files) against real repositories on disk. A
 * RemotePair supplies a bare repository, a working repository used through its handles, and a
 * second one that publishes commits to create incoming work. Results are mostly read back with
 * plain git or from the file system, so they do not rest on the provider's own reporting. Tests
 * that need incoming commits fetch first, because the preview and the expected counts depend on
 * origin/main being up to date.
 */
#include "qm2-git/provider/remote.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "provider_fixture.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/provider/queries.hpp"

namespace qm2::git {
namespace {

using test::git;
using test::git_status_of;
using test::RemotePair;
using test::trimmed;

// An empty context has no relay to receive progress, and nobody holds its token to cancel it.
vcs::OperationContext no_relay() { return {}; }

// An error without git detail is folded into Unknown, so comparing with a specific tag fails
// normally instead of dereferencing null.
GitErrorTag tag_of(const vcs::VcsErrorKind& e) {
  const auto* d = git_error_detail(e);
  return d ? d->tag : GitErrorTag::Unknown;
}

TEST(Fetch, RefUpdatesProgressAndFailures) {
  RemotePair pair;
  pair.push_from_other("o.txt", "o", "theirs");
  // A push of a branch does not carry a lightweight tag along, so the tag is pushed by itself to
  // give the fetch a second ref to report.
  git(pair.other, {"tag", "v1"});
  git(pair.other, {"push", "-q", "origin", "v1"});
  auto [tx, rx] = vcs::new_progress_relay();
  // No remote is named here, and the first update still has to mention origin/main.
  auto updates = fetch_remote(pair.repo.handles, std::nullopt, true, true, {{}, tx, nullptr});
  ASSERT_TRUE(updates) << vcs::display_vcs_error(updates.error());
  // The size is asserted because the next checks index both entries: the branch update first, then
  // the tag.
  ASSERT_EQ(updates->size(), 2u);
  EXPECT_NE(updates->at(0).find("main       -> origin/main"), std::string::npos) << updates->at(0);
  EXPECT_NE(updates->at(1).find("[new tag]"), std::string::npos);
  // The fetch has already returned, so try_recv can drain the relay without waiting, and the loop
  // ends once it is empty.
  std::size_t received = 0;
  while (rx.try_recv()) ++received;
  EXPECT_GT(received, 0u);  // git's progress reached the relay

  // With nothing new on the remote the call succeeds with an empty list; being up to date is not
  // an error.
  auto again = fetch_remote(pair.repo.handles, "origin", false, false, no_relay());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // An unknown but well-formed name produces an error with git detail, unlike the option-like name
  // below, which comes back as Internal.
  auto unknown = fetch_remote(pair.repo.handles, "nowhere", false, false, no_relay());
  ASSERT_FALSE(unknown);
  EXPECT_NE(git_error_detail(unknown.error()), nullptr);
  // If the remote name were taken as an option, git would run touch as its upload-pack command and
  // create this file, so its absence shows that the command never ran.
  const auto marker = pair.root.path() / "ran";
  auto refused =
      fetch_remote(pair.repo.handles, "--upload-pack=touch " + marker.string(), false, false, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<vcs::VcsErrorKind::Internal>());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Checks only the argument list, without running git. A missing remote becomes "origin", and an
// explicit branch goes last, after the flags.
TEST(Push, ArgumentLines) {
  struct Case {
    std::optional<std::string> remote, branch;
    bool force, set_upstream;
    // Stands in for the branch when an upstream must be set and no branch was given: the third row
    // ends in "feature/x", while the first row has target "HEAD" and leaves it out.
    std::string target;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, false, "HEAD", {"push", "origin"}},
      {"upstream",
       "main",
       true,
       true,
       "main",
       {"push", "upstream", "--force", "--set-upstream", "main"}},
      {std::nullopt,
       std::nullopt,
       false,
       true,
       "feature/x",
       {"push", "origin", "--set-upstream", "feature/x"}},
      {std::nullopt, "topic", false, false, "HEAD", {"push", "origin", "topic"}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one of them fails.
  for (const auto& c : cases)
    EXPECT_EQ(push_args(c.remote, c.branch, c.force, c.set_upstream, c.target), c.args);
}

TEST(Push, UnpushedSubmoduleReader) {
  // A header opens a submodule, and it is listed only if a line with content follows. Two commits
  // under libs/a still give one entry, and libs/b has none, so it is left out.
  EXPECT_EQ(parse_unpushed_submodules("Entering 'libs/a'\nabc one\ndef two\nEntering 'libs/b'\n"),
            (std::vector<std::string>{"libs/a"}));
  // A path that comes up again later is not repeated, and the result keeps the order of first
  // appearance.
  EXPECT_EQ(parse_unpushed_submodules("Entering 'a'\nx\nEntering 'b'\ny\nEntering 'a'\nz\n"),
            (std::vector<std::string>{"a", "b"}));
  // Text before the first header belongs to no submodule, and lines that are blank or only spaces
  // do not count as commits.
  EXPECT_TRUE(parse_unpushed_submodules("before\nEntering 'a'\n   \n\n").empty());
  EXPECT_TRUE(parse_unpushed_submodules("orphan line\n").empty());
  // Ten characters: one apostrophe, no header; eleven: a header with an empty path.
  EXPECT_TRUE(parse_unpushed_submodules("Entering '\n").empty());
  // An empty path is still an entry, so the result is a list of one empty string and not an empty
  // list.
  EXPECT_EQ(parse_unpushed_submodules("Entering ''\nabc\n"), (std::vector<std::string>{""}));
}

TEST(Push, SucceedsRejectsAndDeclines) {
  RemotePair pair;
  auto& repo = pair.repo;
  // One local commit on top of what the bare repository has makes the first push a plain
  // fast-forward.
  repo.commit_file("b.txt", "b", "local");
  ASSERT_TRUE(git_push(repo.handles, std::nullopt, std::nullopt, false, false, no_relay()));
  EXPECT_EQ(trimmed(git(pair.bare, {"rev-parse", "main"})), repo.rev("HEAD"));

  // The new branch has no upstream yet. No branch name is passed either, so the push has to find
  // feature/x from the checkout before it can set one.
  git(repo.path(), {"checkout", "-q", "-b", "feature/x"});
  ASSERT_TRUE(git_push(repo.handles, std::nullopt, std::nullopt, false, true, no_relay()));
  EXPECT_EQ(trimmed(git(repo.path(), {"rev-parse", "--abbrev-ref", "@{upstream}"})),
            "origin/feature/x");
  git(repo.path(), {"checkout", "-q", "main"});

  // The second repository must first take in b.txt, or its own push would be rejected. After that
  // both sides add a commit to the same parent, which makes the next push non-fast-forward.
  git(pair.other, {"pull", "-q"});
  pair.push_from_other("o.txt", "o", "theirs");
  repo.commit_file("c.txt", "c", "diverged");
  auto rejected = git_push(repo.handles, std::nullopt, std::nullopt, false, false, no_relay());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(tag_of(rejected.error()), GitErrorTag::NonFastForward);

  // Merging the remote commit removes the divergence, so that the hook is the only thing left that
  // can refuse the next push.
  git(repo.path(), {"pull", "-q", "--no-rebase", "--no-edit"});
  // A pre-receive hook that exits non-zero makes the receiving repository refuse the whole push.
  std::ofstream(pair.bare / "hooks/pre-receive")
      << "#!/bin/sh\necho 'policy says no' >&2\nexit 1\n";
  // Git skips a hook file that is not executable, and the push would then succeed.
  std::filesystem::permissions(pair.bare / "hooks/pre-receive", std::filesystem::perms::owner_all);
  auto declined = git_push(repo.handles, std::nullopt, std::nullopt, false, false, no_relay());
  ASSERT_FALSE(declined);
  EXPECT_EQ(tag_of(declined.error()), GitErrorTag::PreReceiveHookDeclined);
  EXPECT_FALSE(git_push(repo.handles, "--receive-pack=x", std::nullopt, false, false, {}));
}

TEST(Push, RefusedWhileASubmoduleHasUnpushedCommits) {
  // Two independent pairs are needed: one serves as the submodule's remote, the other as the
  // superproject with its own remote.
  RemotePair lib;
  RemotePair pair;
  auto& repo = pair.repo;
  // Git blocks submodule clones over the file transport by default, and the -c setting lifts that
  // for this one command.
  git(repo.path(),
      {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.url(), "libs/lib"});
  git(repo.path(), {"commit", "-qm", "sub"});
  const auto sub = repo.path() / "libs/lib";
  // The submodule is a repository with its own configuration, so it needs a committer identity of
  // its own before the commit below.
  test::identity(sub);
  // The superproject still records the older, published submodule commit. The push must be refused
  // all the same, so the check looks at the submodule's own unpushed commits and not just at the
  // recorded one.
  git(sub, {"commit", "-q", "--allow-empty", "-m", "only here"});
  const auto before = trimmed(git(pair.bare, {"rev-parse", "main"}));
  auto r = git_push(repo.handles, std::nullopt, std::nullopt, false, false, no_relay());
  ASSERT_FALSE(r);
  // The refusal has the form of a failed command with exit code 1, and it names the submodule both
  // in the text and, for callers that need the path itself, in the detail.
  const auto* f = std::get_if<vcs::VcsErrorKind::CommandFailed>(&r.error().value);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->exit_code, 1);
  EXPECT_EQ(f->stderr_text, "submodules have unpushed commits: libs/lib");
  ASSERT_EQ(tag_of(r.error()), GitErrorTag::SubmodulesNotPushed);
  EXPECT_EQ(git_error_detail(r.error())->paths, (std::vector<std::filesystem::path>{"libs/lib"}));
  EXPECT_EQ(trimmed(git(pair.bare, {"rev-parse", "main"})), before);  // nothing pushed
}

TEST(BranchRemote, RenameAndRemoteDelete) {
  RemotePair pair;
  auto& repo = pair.repo;
  git(repo.path(), {"branch", "old"});
  ASSERT_TRUE(rename_local_branch(repo.handles, "old", "new"));
  EXPECT_TRUE(ref_exists(repo.handles, "refs/heads/new"));
  EXPECT_FALSE(rename_local_branch(repo.handles, "missing", "other"));
  // Publishes the renamed branch so that the remote deletion has something to delete.
  git(repo.path(), {"push", "-q", "origin", "new"});
  ASSERT_TRUE(delete_remote_branch_run(repo.handles, "new"));
  // With --verify -q, rev-parse exits with 1 and prints nothing when the name does not resolve.
  EXPECT_EQ(git_status_of(pair.bare, {"rev-parse", "--verify", "-q", "new"}), 1);
  // Deleting the branch a second time is an error, not a silent success, and git's own message has
  // to reach the displayed text.
  auto gone = delete_remote_branch_run(repo.handles, "new");
  ASSERT_FALSE(gone);
  EXPECT_NE(git_error_detail(gone.error()), nullptr);
  EXPECT_NE(vcs::display_vcs_error(gone.error()).find("remote ref does not exist"),
            std::string::npos);
  // As an argument to git push this would be an option and not a branch name, so it must fail.
  EXPECT_FALSE(delete_remote_branch_run(repo.handles, "--mirror"));
}

TEST(PullPreview, CountsFilesConflictsAndStrategy) {
  RemotePair pair;
  auto& repo = pair.repo;
  // The second argument is the list of pending local changes; null means that none are compared.
  auto s = compute_pull_state(repo.handles, nullptr);
  EXPECT_EQ(s, vcs::PullStateInfo{});  // in step: nothing either way, Merge

  // Both commits touch the same file, so files_to_pull lists it twice below: the list has an entry
  // for each commit that changes a path and is not a set.
  pair.push_from_other("shared.txt", "1", "in 1");
  pair.push_from_other("shared.txt", "2", "in 2");
  git(repo.path(), {"fetch", "-q"});
  s = compute_pull_state(repo.handles, nullptr);
  EXPECT_EQ(s.commits_to_pull, 2u);
  EXPECT_EQ(s.files_to_pull, (std::vector<std::string>{"shared.txt", "shared.txt"}));
  EXPECT_EQ(s.recommended_strategy, vcs::PullStrategy::Merge);  // nothing to push
  EXPECT_FALSE(s.timed_out);

  // One commit on each side and no path in common is the case in which Rebase is recommended.
  repo.commit_file("mine.txt", "m", "out");
  s = compute_pull_state(repo.handles, nullptr);
  EXPECT_EQ(s.commits_to_push, 1u);
  EXPECT_TRUE(s.conflicting_paths.empty());
  EXPECT_EQ(s.recommended_strategy, vcs::PullStrategy::Rebase);
  // Now both sides change shared.txt. The overlap is reported, and the recommendation goes back to
  // Merge.
  repo.commit_file("shared.txt", "mine", "out 2");
  s = compute_pull_state(repo.handles, nullptr);
  EXPECT_EQ(s.conflicting_paths, (std::vector<std::string>{"shared.txt"}));
  EXPECT_EQ(s.recommended_strategy, vcs::PullStrategy::Merge);

  // An untracked file counts as well, because the pull would have to write a file at that same
  // path.
  StatusEntry untracked;
  untracked.path = "shared.txt";
  untracked.worktree_status.code = GitFileStatus::Code::Untracked;
  const std::vector<StatusEntry> local = {untracked};
  EXPECT_TRUE(compute_pull_state(repo.handles, &local).has_conflicting_pending_changes);
  // No incoming commit touches this path, so a pending change there is no obstacle.
  StatusEntry other;
  other.path = "other.txt";
  const std::vector<StatusEntry> unrelated = {other};
  EXPECT_FALSE(compute_pull_state(repo.handles, &unrelated).has_conflicting_pending_changes);

  // Without an upstream: the listing fails, and pushes count commits no remote has.
  git(repo.path(), {"checkout", "-q", "-b", "loose"});
  repo.commit_file("l.txt", "l", "loose");
  s = compute_pull_state(repo.handles, nullptr);
  // The flag is also set when the listing fails, as here, where nothing has run out of time.
  EXPECT_TRUE(s.timed_out);
  EXPECT_EQ(s.commits_to_pull, 0u);
  // The three commits are "out", "out 2" and "loose"; everything older is already reachable from
  // origin/main.
  EXPECT_EQ(s.commits_to_push, 3u);
  // A detached HEAD has no branch to push, so the count is 0 although the same three commits are
  // still checked out.
  git(repo.path(), {"checkout", "-q", "--detach"});
  EXPECT_EQ(compute_pull_state(repo.handles, nullptr).commits_to_push, 0u);
  test::ProviderRepo alone;
  EXPECT_EQ(compute_pull_state(alone.handles, nullptr).commits_to_push, 0u);
  // The repeated "b" comes out once, and a name ending in a backslash stays different from "a".
  EXPECT_EQ(collect_path_intersection({"a", "b", "b"}, {"b", "c", "a\\"}),
            (std::vector<std::string>{"b"}));
}

// Leaves the remote and the branch unset, so that the tests differ only in strategy and rely on
// the upstream of the current branch.
struct PullCase : RemotePair {
  std::expected<PullOutcome, vcs::VcsErrorKind> pull(vcs::PullStrategy mode) {
    return git_pull(repo.handles, std::nullopt, std::nullopt, mode, no_relay());
  }
};

TEST(Pull, UpToDateFastForwardAndDiverged) {
  PullCase p;
  auto r = p.pull(vcs::PullStrategy::Merge);
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  // The values are commits_pulled, used_rebase and no_merge_commit: nothing came in, nothing was
  // rebased and no merge commit was made.
  EXPECT_EQ(*r, (PullOutcome{0, false, true}));

  p.push_from_other("o.txt", "o", "theirs 1");
  git(p.repo.path(), {"fetch", "-q"});
  r = p.pull(vcs::PullStrategy::RebaseIfPossible);  // nothing to push: merged (fast-forward)
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (PullOutcome{1, false, true}));

  p.push_from_other("o2.txt", "o", "theirs 2");
  git(p.repo.path(), {"fetch", "-q"});
  // Committed after the fetch, so both sides now have a commit of their own and a fast-forward is
  // impossible.
  p.repo.commit_file("mine.txt", "m", "mine");
  r = p.pull(vcs::PullStrategy::Merge);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->commits_pulled, 2u);  // the incoming commit and the merge commit
  EXPECT_FALSE(r->no_merge_commit);
  EXPECT_EQ(git(p.repo.path(), {"status", "--porcelain"}), "");
}

TEST(Pull, RebaseWithLocalCommitsAndAutostash) {
  PullCase p;
  p.push_from_other("o.txt", "o", "theirs");
  git(p.repo.path(), {"fetch", "-q"});
  p.repo.commit_file("mine.txt", "m", "mine");
  // Git will not start a rebase over uncommitted changes to a tracked file, so the pull has to set
  // this edit aside and put it back, as the last check confirms.
  p.repo.dir.write("a.txt", "dirty\n");
  auto r = p.pull(vcs::PullStrategy::Rebase);
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  EXPECT_TRUE(r->used_rebase);
  // Counts the incoming commit alone; the local commit replayed on top of it is not added.
  EXPECT_EQ(r->commits_pulled, 1u);
  EXPECT_TRUE(r->no_merge_commit);
  // The parent of HEAD is the remote tip, which shows that the local commit was replayed and not
  // merged.
  EXPECT_EQ(p.repo.rev("HEAD~1"), p.repo.rev("origin/main"));
  EXPECT_EQ(p.repo.dir.read("a.txt"), "dirty\n");
}

TEST(Pull, ConflictStopsAndStaysAndNoUpstreamFails) {
  PullCase p;
  p.push_from_other("a.txt", "theirs\n", "theirs");
  git(p.repo.path(), {"fetch", "-q"});
  p.repo.commit_file("a.txt", "mine\n", "mine");
  auto r = p.pull(vcs::PullStrategy::Merge);
  // Stopping on a conflict is not an error: the call succeeds and leaves the merge open for the
  // user to resolve, so callers must check for unmerged paths themselves.
  ASSERT_TRUE(r);
  EXPECT_TRUE(has_unmerged_paths(p.repo.handles, no_relay()));
  EXPECT_TRUE(std::filesystem::exists(p.repo.path() / ".git/MERGE_HEAD"));
  // Returns to the diverged state, so that the rebase below meets the same conflict.
  git(p.repo.path(), {"merge", "--abort"});

  r = p.pull(vcs::PullStrategy::Rebase);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->used_rebase);
  // Git keeps this directory for as long as a rebase is in progress.
  EXPECT_TRUE(std::filesystem::exists(p.repo.path() / ".git/rebase-merge"));
  EXPECT_EQ(list_unmerged_paths(p.repo.handles, no_relay()).size(), 1u);
  git(p.repo.path(), {"rebase", "--abort"});

  // The new branch has no upstream, so git has nothing to merge, and the failure must not leave a
  // merge half started.
  git(p.repo.path(), {"checkout", "-q", "-b", "loose"});
  r = p.pull(vcs::PullStrategy::Merge);
  ASSERT_FALSE(r);
  EXPECT_NE(git_error_detail(r.error()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(p.repo.path() / ".git/MERGE_HEAD"));
  EXPECT_FALSE(
      git_pull(p.repo.handles, "--upload-pack=x", std::nullopt, vcs::PullStrategy::Merge, {}));
}

// Cancelled while git waits in a hook half way through the rebase: the abort still runs to its
// end, so the branch is back where it was and no rebase is left in progress.
TEST(Pull, CancelledRebaseIsUndone) {
  PullCase p;
  p.push_from_other("o.txt", "o", "theirs");
  git(p.repo.path(), {"fetch", "-q"});
  p.repo.commit_file("mine.txt", "m", "mine");
  const auto tip = p.repo.rev("HEAD");
  const auto started = p.repo.path() / "started.fifo";
  const auto hold = p.repo.path() / "hold.fifo";
  // Opening a fifo blocks until its other end is opened. The first one tells the test that git has
  // arrived, and the second has no writer, so the hook stays blocked until it is killed.
  test::make_fifo(started);
  test::make_fifo(hold);
  const auto hook = p.repo.path() / ".git/hooks/post-checkout";
  // The script reports its process id before it blocks, so the test can check later that it is
  // gone.
  std::ofstream(hook) << "#!/bin/sh\necho $$ > '" << started.string() << "'\ncat '" << hold.string()
                      << "' >/dev/null\n";
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  vcs::OperationContext control;
  // Starts out as a success value, so the check for failure below also proves that the thread
  // stored its result.
  std::expected<PullOutcome, vcs::VcsErrorKind> r;
  // The pull blocks until it is cancelled, so it needs its own thread; r must not be read before
  // the join.
  std::thread run([&] {
    r = git_pull(p.repo.handles, std::nullopt, std::nullopt, vcs::PullStrategy::Rebase, control);
  });
  // Returns once the hook has written its line, which fixes the point of cancellation without any
  // sleeping.
  const auto lines = test::read_fifo_lines(started, 1);
  ASSERT_EQ(lines.size(), 1u);
  const pid_t hook_pid = std::stoi(lines[0]);
  std::filesystem::remove(hook);  // the abort's own checkout must not wait
  control.token.cancel();
  run.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vcs::VcsErrorKind::Cancelled>());
  // The hook is a child of git, so cancelling has to end the processes below git too.
  EXPECT_FALSE(test::process_alive(hook_pid));
  EXPECT_FALSE(std::filesystem::exists(p.repo.path() / ".git/rebase-merge"));
  EXPECT_EQ(p.repo.rev("HEAD"), tip);
  // A rebase works on a detached HEAD, so the branch must be attached again and not just point at
  // the same commit.
  EXPECT_EQ(trimmed(git(p.repo.path(), {"symbolic-ref", "--short", "HEAD"})), "main");
}

// HEAD, the index (every entry's mode, object and stage) and every file of the working tree
// with its content.
struct TreeState {
  std::string head;
  std::string index;
  // Keyed by path relative to the root. A directory has a trailing slash in its key and an empty
  // value, so a leftover empty directory also makes two states differ.
  std::map<std::string, std::string> files;
  friend bool operator==(const TreeState&, const TreeState&) = default;
};

TreeState tree_state(const test::ProviderRepo& repo) {
  TreeState s;
  s.head = repo.rev("HEAD");
  s.index = git(repo.path(), {"ls-files", "--stage", "-z"});
  for (auto it = std::filesystem::recursive_directory_iterator(repo.path());
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // The pull is free to change .git, and the test keeps its fifos there, where reading one would
    // block. Recursion has to be switched off before the iterator advances.
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    const auto rel = std::filesystem::relative(it->path(), repo.path()).string();
    if (it->is_directory()) {
      s.files[rel + "/"] = "";
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    s.files[rel] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return s;
}

// A fast-forward pull of 1,500 new files stopped half way through its checkout: git blocks in
// a filter on the 750th file until the runner's cancellation ends it. A killed fast-forward
// leaves no merge state to abort; the pull still puts HEAD, the index and the working tree
// back as they were (the user's own changes and untracked files kept), and the next pull
// goes through.
TEST(Pull, CancelledFastForwardPartWayThroughTheCheckoutIsUndone) {
  PullCase p;
  // Published to both sides first, so that the user's later edit is to a tracked file that the
  // incoming commit leaves alone.
  p.repo.commit_file("keep.txt", "k\n", "keep");
  git(p.repo.path(), {"push", "-q", "origin", "main"});
  git(p.other, {"pull", "-q"});
  std::filesystem::create_directories(p.other / "new" / "deep");
  for (int i = 0; i < 1500; ++i) {
    char name[32];
    // Multiples of three go into new/deep, the rest straight into new. Padding to four digits
    // makes name order equal to number order, which decides the order in which git writes the
    // files.
    std::snprintf(name, sizeof name, "new/%s%04d.txt", i % 3 == 0 ? "deep/" : "", i);
    std::ofstream(p.other / name) << "file " << i << "\n";
  }
  // Changes an existing file too, so undoing the pull means restoring old content and not only
  // deleting new files.
  std::ofstream(p.other / "a.txt") << "theirs\n";
  git(p.other, {"add", "-A"});
  git(p.other, {"commit", "-q", "-m", "many"});
  git(p.other, {"push", "-q", "origin", "HEAD"});
  git(p.repo.path(), {"fetch", "-q"});
  // The user's own work: a change the pull does not touch and an untracked file.
  p.repo.dir.write("keep.txt", "edited\n");
  p.repo.dir.write("mine.txt", "mine\n");
  // Taken after the user's edits, so the comparison at the end covers them as well.
  const TreeState before = tree_state(p.repo);
  const std::string status_before = git(p.repo.path(), {"status", "--porcelain"});

  // Inside .git neither git status nor tree_state sees the helper files, so they cannot disturb
  // the comparisons.
  const auto started = p.repo.path() / ".git" / "started.fifo";
  const auto hold = p.repo.path() / ".git" / "hold.fifo";
  test::make_fifo(started);
  test::make_fifo(hold);
  const auto filter = p.repo.path() / ".git" / "hold.sh";
  // Once released, the final cat would pass the content through unchanged; here the script is
  // killed before it gets that far.
  std::ofstream(filter) << "#!/bin/sh\necho $$ > '" << started.string() << "'\ncat '"
                        << hold.string() << "' >/dev/null\ncat\n";
  std::filesystem::permissions(filter, std::filesystem::perms::owner_all);
  git(p.repo.path(), {"config", "filter.hold.smudge", filter.string()});
  const auto attributes = p.repo.path() / ".git" / "info" / "attributes";
  std::filesystem::create_directories(attributes.parent_path());
  // This attributes file is local to the repository and leaves the working tree alone. 751 is not
  // a multiple of three, so the file sits directly in new, after 0749 and ahead of everything in
  // new/deep.
  std::ofstream(attributes) << "new/0751.txt filter=hold\n";

  vcs::OperationContext control;
  std::expected<PullOutcome, vcs::VcsErrorKind> r;
  std::thread run([&] {
    r = git_pull(p.repo.handles, std::nullopt, std::nullopt, vcs::PullStrategy::Merge, control);
  });
  const auto lines = test::read_fifo_lines(started, 1);
  ASSERT_EQ(lines.size(), 1u);
  const pid_t filter_pid = std::stoi(lines[0]);
  // Part of the new files are on disk now.
  EXPECT_TRUE(std::filesystem::exists(p.repo.path() / "new" / "0749.txt"));
  // The name sorts before new/, so git has already overwritten this file by now.
  EXPECT_EQ(p.repo.dir.read("a.txt"), "theirs\n");
  // Both settings must go before the cancellation, otherwise the undo or the second pull could run
  // the blocking filter again.
  std::filesystem::remove(attributes);
  git(p.repo.path(), {"config", "--unset", "filter.hold.smudge"});
  control.token.cancel();
  run.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vcs::VcsErrorKind::Cancelled>()) << vcs::display_vcs_error(r.error());
  EXPECT_FALSE(test::process_alive(filter_pid));
  std::filesystem::remove(started);
  std::filesystem::remove(hold);
  std::filesystem::remove(filter);
  // Directories are part of the state, so new/ itself must be gone as well as the files that were
  // written into it.
  EXPECT_EQ(tree_state(p.repo), before);
  EXPECT_EQ(git(p.repo.path(), {"status", "--porcelain"}), status_before);

  // A leftover index lock or half-written state from the killed git would make this second pull
  // fail.
  auto again =
      git_pull(p.repo.handles, std::nullopt, std::nullopt, vcs::PullStrategy::Merge, no_relay());
  ASSERT_TRUE(again) << vcs::display_vcs_error(again.error());
  EXPECT_EQ(p.repo.rev("HEAD"), p.repo.rev("origin/main"));
  EXPECT_EQ(p.repo.dir.read("new/0751.txt"), "file 751\n");
  EXPECT_EQ(p.repo.dir.read("mine.txt"), "mine\n");
  EXPECT_EQ(p.repo.dir.read("keep.txt"), "edited\n");
}

// The size line says 5, which matches the two five-byte objects, "OURS!" and "THEIR", stored by
// the test further down.
std::string pointer_for(const std::string& id) {
  return "version https://git-lfs.github.com/spec/v1\noid sha256:" + id + "\nsize 5\n";
}

TEST(LfsConflictRestore, SideChoiceByMarkers) {
  // Each id is one repeated hex digit, so it has the length of a SHA-256 and a wrong choice of
  // side is obvious.
  const std::string ours(64, 'a'), base(64, 'b'), theirs(64, 'c');
  const std::string merged = "<<<<<<< HEAD\n" + pointer_for(ours) + "||||||| base\n" +
                             pointer_for(base) + "=======\n" + pointer_for(theirs) +
                             ">>>>>>> topic\n";
  // False selects the section above "=======", true the one below it; the base section in between
  // must not be taken for either.
  EXPECT_EQ(conflicted_pointer_id(merged, false), ours);
  EXPECT_EQ(conflicted_pointer_id(merged, true), theirs);
  // The upper side is empty, so asking for it falls back to the only pointer there is.
  const std::string only_theirs = "<<<<<<< HEAD\n=======\n" + pointer_for(theirs) + ">>>>>>> x\n";
  EXPECT_EQ(conflicted_pointer_id(only_theirs, false), theirs);
  EXPECT_EQ(conflicted_pointer_id("plain text\n", false), std::nullopt);
  // A pointer that appears only in the base section belongs to neither side, so nothing is chosen.
  EXPECT_EQ(conflicted_pointer_id("<<<<<<< a\n||||||| b\n" + pointer_for(base) + "=======\n", true),
            std::nullopt);
}

TEST(LfsConflictRestore, AfterMergeAndRebasePulls) {
  // The two strategies put the local commit on opposite sides of the conflict markers, so both
  // have to be tried.
  for (bool rebase : {false, true}) {
    SCOPED_TRACE(rebase);
    PullCase p;
    const std::string ours(64, 'a'), theirs(64, 'c');
    // The pattern is in upper case while the file is art.psd, and the file must be restored all
    // the same.
    p.repo.commit_file(".gitattributes", "*.PSD filter=lfs diff=lfs merge=lfs -text\n", "attrs");
    git(p.repo.path(), {"push", "-q"});
    git(p.other, {"pull", "-q"});
    p.push_from_other("art.psd", pointer_for(theirs), "theirs");
    p.push_from_other("notes.txt", "theirs\n", "theirs text");
    git(p.repo.path(), {"fetch", "-q"});
    p.repo.dir.write("art.psd", pointer_for(ours));
    p.repo.dir.write("notes.txt", "ours\n");
    git(p.repo.path(), {"add", "art.psd", "notes.txt"});
    git(p.repo.path(), {"commit", "-qm", "ours"});
    // Objects are stored under the first two pairs of digits of their id. Both are present, so
    // picking the wrong side would show up as "THEIR" instead of leaving the pointer text behind.
    p.repo.dir.write(".git/lfs/objects/aa/aa/" + ours, "OURS!");
    p.repo.dir.write(".git/lfs/objects/cc/cc/" + theirs, "THEIR");
    auto r = p.pull(rebase ? vcs::PullStrategy::Rebase : vcs::PullStrategy::Merge);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->used_rebase, rebase);
    // Takes the flag from the outcome and not from the requested strategy, because it decides
    // which side of the markers holds the local content.
    restore_conflicted_lfs_files(p.repo.handles, r->used_rebase);
    // Both keep the local commit's content: a rebase writes it below "=======".
    EXPECT_EQ(p.repo.dir.read("art.psd"), "OURS!");
    // An ordinary text conflict is left for the user, markers included.
    EXPECT_NE(p.repo.dir.read("notes.txt").find("<<<<<<<"), std::string::npos);
    EXPECT_EQ(list_unmerged_paths(p.repo.handles, no_relay()).size(), 2u);  // index untouched
  }
}

}  // namespace
}  // namespace qm2::git
