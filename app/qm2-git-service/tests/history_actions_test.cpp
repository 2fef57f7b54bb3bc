/*
 * Runs the undo, dissolve, worktree removal, fetch and file restore actions against real git
 * repositories and checks the returned result together with the state left on disk. Each test
 * arranges history with direct git calls, hands a service to the action, then reads files, refs
 * and status back through git rather than through the service. The fake service records the
 * refreshes and prompts an action asks for, and those lists grow over a test, so a count after a
 * later call includes the earlier ones. An unchanged count is how a refused or failed action is
 * shown to have refreshed nothing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "provider_fixture.hpp"
#include "qm2-git-service/actions/branches.hpp"
#include "qm2-git-service/actions/commit.hpp"
#include "qm2-git-service/actions/history.hpp"
#include "qm2-git/git_error.hpp"
#include "service_fake.hpp"

namespace qm2::git_service {
namespace {

namespace fs = std::filesystem;
using git::test::git;
using git::test::git_status_of;
using git::test::trimmed;
using test::FakeService;
using S = VcsStateSection;

// The fake works on the same handles as the repository it extends. The base is constructed first,
// so the handles exist by the time the service member takes them.
struct Repo : git::test::ProviderRepo {
  FakeService service{handles};
  std::string status() const { return git(path(), {"status", "--porcelain"}); }
};

TEST(UndoCommits, OneAndThreeCommitsRevertedUncommitted) {
  Repo r;
  r.commit_file("b.txt", "b\n", "add b");
  r.commit_file("c.txt", "c\n", "add c");
  r.commit_file("a.txt", "two\n", "edit a");
  // Taken before the undo so the later checks can show that no revert commit was made: the changes
  // land in the working tree while HEAD stays put.
  const auto head = r.rev("HEAD");
  int marks = 0;
  // Undoes "add c", which is not the newest commit, so the edit of a.txt on top of it has to
  // survive. The callback must run exactly once.
  ASSERT_TRUE(git_undo_commits(r.service, {r.rev("HEAD~1")}, {}, [&] { ++marks; }));
  EXPECT_EQ(marks, 1);
  EXPECT_FALSE(fs::exists(r.path() / "c.txt"));
  EXPECT_EQ(r.rev("HEAD"), head);
  EXPECT_FALSE(fs::exists(r.path() / ".git/sequencer"));
  // One inner list per refresh, naming its sections in order. A single undo therefore means one
  // refresh covering three sections, not three refreshes.
  EXPECT_EQ(r.service.refreshes, (std::vector<std::vector<S>>{{S::history, S::changes, S::tree}}));
  // Drops the uncommitted revert. Without this the next call would meet staged changes, which an
  // undo of several commits refuses.
  git(r.path(), {"reset", "-q", "--hard"});
  // Newest first: "edit a", "add c", "add b". Undoing all three brings a.txt back from "two" to
  // "one" and removes both added files, again without moving HEAD.
  ASSERT_TRUE(
      git_undo_commits(r.service, {r.rev("HEAD"), r.rev("HEAD~1"), r.rev("HEAD~2")}, {}, {}));
  EXPECT_EQ(r.dir.read("a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(r.path() / "b.txt"));
  EXPECT_EQ(r.rev("HEAD"), head);
}

TEST(UndoCommits, ASingleConflictStaysForTheUserOtherFailuresAreReported) {
  Repo r;
  r.commit_file("a.txt", "two\n", "edit a");
  const auto edit = r.rev("HEAD");
  r.commit_file("a.txt", "three\n", "edit again");
  // The commit changed "one" to "two", but the file now says "three", so the revert conflicts. For
  // a single commit that counts as success: git's revert state and the conflict markers stay in
  // place for the user to resolve.
  ASSERT_TRUE(git_undo_commits(r.service, {edit}, {}, {}));
  EXPECT_TRUE(fs::exists(r.path() / ".git/REVERT_HEAD"));
  EXPECT_NE(r.dir.read("a.txt").find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(r.service.refreshes.size(), 1u);
  // Ends the revert in progress, so the next failure comes from the unknown commit and not from
  // the leftover state.
  git(r.path(), {"revert", "--abort"});
  // A well-formed id that names no object in this repository. Unlike a conflict, this has to
  // surface as an error.
  auto unknown = git_undo_commits(r.service, {"0123456789abcdef0123456789abcdef01234567"}, {}, {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<vcs::VcsErrorKind::CommandFailed>());
  EXPECT_FALSE(git_undo_commits(r.service, {"--hard"}, {}, {}));
}

TEST(UndoCommits, SeveralWithAConflictRollBackAndStagedWorkIsProtected) {
  Repo r;
  r.commit_file("b.txt", "b\n", "add b");
  const auto add_b = r.rev("HEAD");
  r.commit_file("a.txt", "two\n", "edit a");
  const auto edit = r.rev("HEAD");
  r.commit_file("a.txt", "three\n", "edit again");
  // An untracked file that no commit touches. It shows that the rollback restores only what the
  // reverts changed.
  r.dir.write("mine.txt", "my unrelated edit\n");
  // "add b" can be reverted cleanly, while "edit a" conflicts with the later "three". One conflict
  // undoes the whole group, so b.txt must be back as well.
  auto failed = git_undo_commits(r.service, {add_b, edit}, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(vcs::display_vcs_error(failed.error()),
            "Conflicts encountered while undoing multiple commits. Please undo each commit "
            "individually to resolve conflicts.");
  EXPECT_TRUE(fs::exists(r.path() / "b.txt"));
  EXPECT_EQ(r.dir.read("a.txt"), "three\n");
  EXPECT_EQ(r.dir.read("mine.txt"), "my unrelated edit\n");
  // Staged work: refused before any revert, nothing touched.
  r.dir.write("staged.txt", "keep me\n");
  git(r.path(), {"add", "staged.txt"});
  // An unstaged edit on a tracked file next to the staged one. A rollback that reset the tree
  // would destroy both, which is why the refusal has to come before the first revert.
  r.dir.write("a.txt", "edit in progress\n");
  auto refused = git_undo_commits(r.service, {add_b, edit}, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<vcs::VcsErrorKind::UncommittedChanges>());
  EXPECT_EQ(r.dir.read("staged.txt"), "keep me\n");
  EXPECT_EQ(r.dir.read("a.txt"), "edit in progress\n");
  // The first status column is the index and the second the working tree: the file is still staged
  // as added and has no further change.
  EXPECT_NE(r.status().find("A  staged.txt"), std::string::npos);
}

TEST(DissolveCommits, MovesTheBranchBackKeepingEverythingStaged) {
  Repo r;
  r.commit_file("b.txt", "b\n", "add b");
  r.commit_file("c.txt", "c\n", "add c");
  // Resolved to a full id beforehand, because HEAD~2 would mean another commit once the branch has
  // moved.
  const auto base = r.rev("HEAD~2");
  ASSERT_TRUE(dissolve_commits_body(r.service, {r.rev("HEAD"), r.rev("HEAD~1")}));
  EXPECT_EQ(r.rev("HEAD"), base);
  // The comparison is exact: both files are staged as added, and nothing is unstaged, untracked or
  // missing.
  EXPECT_EQ(r.status(), "A  b.txt\nA  c.txt\n");
  EXPECT_EQ(r.service.refreshes.size(), 1u);
}

TEST(DissolveCommits, RootCommitOnABranchAndTheRefusals) {
  Repo r;
  const auto root = r.rev("HEAD");
  EXPECT_FALSE(dissolve_commits_body(r.service, {}));
  EXPECT_FALSE(dissolve_commits_body(r.service, {"no-such-rev"}));
  r.commit_file("b.txt", "b\n", "add b");
  // The side branch starts at the root commit, so its own commit is not part of main's history and
  // cannot be dissolved from there.
  git(r.path(), {"checkout", "-q", "-b", "side", root});
  r.commit_file("s.txt", "s\n", "side");
  const auto side = r.rev("HEAD");
  git(r.path(), {"checkout", "-q", "main"});
  auto not_ours = dissolve_commits_body(r.service, {side});
  ASSERT_FALSE(not_ours);
  EXPECT_EQ(r.rev("HEAD"), r.rev("main"));
  // Detached at the root commit: HEAD is never deleted.
  git(r.path(), {"checkout", "-q", "--detach", root});
  EXPECT_FALSE(dissolve_commits_body(r.service, {root}));
  EXPECT_TRUE(fs::exists(r.path() / ".git/HEAD"));
  EXPECT_EQ(r.rev("HEAD"), root);
  git(r.path(), {"checkout", "-q", "-b", "solo", root});
  // The root has no parent to move back to, so the branch itself goes away. HEAD still names
  // refs/heads/solo but no longer resolves to a commit, and the root's file is left staged as an
  // addition.
  ASSERT_TRUE(dissolve_commits_body(r.service, {root}));
  EXPECT_EQ(trimmed(git(r.path(), {"symbolic-ref", "HEAD"})), "refs/heads/solo");
  EXPECT_NE(git_status_of(r.path(), {"rev-parse", "--verify", "-q", "HEAD"}), 0);
  EXPECT_EQ(r.status(), "A  a.txt\n");
  // The refusals above add no refresh; this one belongs to the dissolve that succeeded.
  EXPECT_EQ(r.service.refreshes.size(), 1u);
}

TEST(WorktreeRemoval, CompleteLeftoversAndAFolderThatIsNoWorktree) {
  Repo r;
  // A sibling of the repository folder, so the worktree does not show up inside the repository's
  // own tree. The name derives from the repository folder's name.
  const auto wt = r.dir.path().parent_path() / (r.dir.path().filename().string() + "-wt");
  git(r.path(), {"worktree", "add", "-q", wt.string()});
  // The trailing slash must not stop the path from matching the worktree.
  auto done = remove_worktree_body(r.service, wt.string() + "/");
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  // The value of a successful removal says whether the folder is still on the disk: false here,
  // true for the unlisted folder below.
  EXPECT_FALSE(*done);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(r.service.refreshes.size(), 1u);
  // A folder git does not list (forgotten, or never a worktree): git's failure is no failure
  // of the removal; nothing is deleted and the folder is reported as left on the disk.
  testing_support::TempDir plain{"plain"};
  plain.write("keep.txt", "k");
  auto unlisted = remove_worktree_body(r.service, plain.path().string());
  ASSERT_TRUE(unlisted) << vcs::display_vcs_error(unlisted.error());
  EXPECT_TRUE(*unlisted);
  EXPECT_EQ(plain.read("keep.txt"), "k");
  EXPECT_EQ(r.service.refreshes.size(), 2u);
  // Locked: one "--force" does not remove it; git still lists it and its failure stands.
  git(r.path(), {"worktree", "add", "-q", wt.string()});
  git(r.path(), {"worktree", "lock", wt.string()});
  auto locked = remove_worktree_body(r.service, wt.string());
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<vcs::VcsErrorKind::CommandFailed>());
  EXPECT_TRUE(fs::exists(wt / "a.txt"));
  // Still two: the failed removal does not refresh, whereas the unlisted folder above counted as
  // done and did.
  EXPECT_EQ(r.service.refreshes.size(), 2u);
  // The lock has to go first, since a single "--force" does not remove a locked worktree.
  git(r.path(), {"worktree", "unlock", wt.string()});
  git(r.path(), {"worktree", "remove", "--force", wt.string()});
}

// A path written with backslashes names the same worktree as git's listing with slashes: while
// git still lists it the failed removal stands; once git has forgotten it the removal is done.
TEST(WorktreeRemoval, BackslashesMatchTheListingAndAForgottenWorktreeIsDone) {
  Repo r;
  const auto wt = r.dir.path().parent_path() / (r.dir.path().filename().string() + "-wt");
  git(r.path(), {"worktree", "add", "-q", wt.string()});
  // On a POSIX system a backslash is an ordinary character in a file name, so git itself finds no
  // worktree under this spelling. Only the comparison with git's listing can tell which worktree
  // is meant.
  std::string back = wt.string();
  std::replace(back.begin(), back.end(), '/', '\\');
  auto listed = remove_worktree_body(r.service, back);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().is<vcs::VcsErrorKind::CommandFailed>());
  EXPECT_TRUE(fs::exists(wt / "a.txt"));
  EXPECT_TRUE(r.service.refreshes.empty());
  git(r.path(), {"worktree", "remove", "--force", wt.string()});
  // The same spelling with a trailing backslash. The worktree is now gone from both the listing
  // and the disk, so git's failure is ignored and nothing is reported as left over.
  auto forgotten = remove_worktree_body(r.service, back + "\\");
  ASSERT_TRUE(forgotten) << vcs::display_vcs_error(forgotten.error());
  EXPECT_FALSE(*forgotten);
  EXPECT_EQ(r.service.refreshes.size(), 1u);
}

// Something writes into the folder while git removes it (an editor's swap file): the removal
// is complete as far as git is concerned, and what is left is reported. Git's own failure to
// delete a file still unregisters the worktree, so that failure is no failure of the removal.
TEST(WorktreeRemoval, LeftoversOnDiskWhetherGitSucceedsOrFailsOnThem) {
  for (const bool git_fails : {false, true}) {
    SCOPED_TRACE(git_fails ? "git fails" : "git succeeds");
    Repo r;
    testing_support::TempDir bin{"bin"};
    const std::string real = r.context->git_executable.string();
    const std::string script =
        "#!/bin/sh\n'" + real +
        "' \"$@\"; rc=$?\n"
        "case \" $* \" in *\" worktree remove \"*)\n"
        "  for last; do :; done\n"
        "  mkdir -p \"$last\" && echo open > \"$last/.notes.swp\"\n" +
        (git_fails
             ? "  echo \"error: failed to delete '$last': Directory not empty\" >&2; exit 1;;\n"
             : "  ;;\n") +
        "esac\nexit $rc\n";
    fs::permissions(bin.write("git", script), fs::perms::owner_all);
    // A copy of the context, so that only the service below runs the wrapper and the repository's
    // own context keeps the real executable.
    auto ctx = std::make_shared<git::GitContext>(*r.context);
    ctx->git_executable = bin.path() / "git";
    FakeService service(git::GitRepoHandles{ctx, r.lock, r.path()});
    const auto wt = r.dir.path().parent_path() / (r.dir.path().filename().string() + "-wt");
    git(r.path(), {"worktree", "add", "-q", wt.string()});
    auto removed = remove_worktree_body(service, wt.string());
    ASSERT_TRUE(removed) << vcs::display_vcs_error(removed.error());
    EXPECT_TRUE(*removed);
    EXPECT_TRUE(fs::exists(wt / ".notes.swp"));
    // The real removal did take place; only the file written afterwards remains.
    EXPECT_FALSE(fs::exists(wt / "a.txt"));
    EXPECT_EQ(git(r.path(), {"worktree", "list", "--porcelain"}).find(wt.string()),
              std::string::npos);
    EXPECT_EQ(service.refreshes, (std::vector<std::vector<S>>{{S::branches}}));
    EXPECT_FALSE(service.guard_held());
    fs::remove_all(wt);
  }
}

TEST(Fetch, TagsAndRefreshOrAFailureWithoutRecovery) {
  git::test::RemotePair p;
  FakeService service(p.repo.handles);
  p.push_from_other("o.txt", "o", "other");
  // The tag sits on the commit just pushed by the other clone, so the repository under test has
  // neither of them before the fetch.
  git(p.other, {"tag", "v9"});
  git(p.other, {"push", "-q", "origin", "v9"});
  auto lines = git_fetch(service, std::nullopt, false, true, {});
  ASSERT_TRUE(lines) << vcs::display_vcs_error(lines.error());
  EXPECT_FALSE(lines->empty());
  EXPECT_EQ(trimmed(git(p.repo.path(), {"tag", "-l", "v9"})), "v9");
  EXPECT_EQ(service.refreshes, (std::vector<std::vector<S>>{{S::pull_state, S::history}}));
  // With the bare repository deleted the remote cannot be reached. The fetch fails without a
  // prompt, and the refresh count stays at one.
  fs::remove_all(p.bare);
  auto gone = git_fetch(service, std::nullopt, false, true, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(service.refreshes.size(), 1u);
  vcs::OperationContext cancelled;
  // Cancelled before the call starts. The error has to be the cancellation, even though the remote
  // is also gone.
  cancelled.token.cancel();
  auto c = git_fetch(service, std::nullopt, false, true, cancelled);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is<vcs::VcsErrorKind::Cancelled>());
  EXPECT_TRUE(service.prompts.empty());
}

// A fetch that cannot update a remote-tracking ref held by a stale lock: the question about it
// may come with the user's fix (the lock removed) and an answer.
TEST(Fetch, AnAcceptedRecoveryFetchesOnceMore) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool remove_lock, remove_remote, fail_refresh;
    // Either the name of the git error expected or the marker "refresh", which stands for a
    // failure after the fetch itself has worked.
    const char* error_kind;  // nothing: success
  };
  const Case cases[] = {
      {"retried", "continue", true, false, false, nullptr},
      {"second failure", "continue", true, true, false, "RemoteGone"},
      {"declined", "cancel", true, false, false, "IndexLocked"},
      {"refresh fails", "continue", true, false, true, "refresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git::test::RemotePair p;
    // Runs the hook before handing out the scripted answer, which places the change between the
    // first failed fetch and the possible second one.
    struct Prompting : FakeService {
      using FakeService::FakeService;
      std::function<void()> on_prompt;
      std::optional<std::string> prompt_broker_request(const Prompt& prompt,
                                                       const vcs::CancelToken& token) override {
        if (on_prompt) on_prompt();
        return FakeService::prompt_broker_request(prompt, token);
      }
    } service(p.repo.handles);
    p.push_from_other("o.txt", "o", "other");
    const auto lock = p.repo.path() / ".git/refs/remotes/origin/main.lock";
    // Creates an empty file. Git takes the mere existence of main.lock as a sign that another
    // process is updating the ref, and refuses to write origin/main.
    std::ofstream(lock).flush();
    service.answers.push_back(c.answer);
    service.on_prompt = [&] {
      if (c.remove_lock) fs::remove(lock);
      if (c.remove_remote) fs::remove_all(p.bare);
    };
    if (c.fail_refresh) service.fail_refresh_at = 0;
    auto r = git_fetch(service, std::nullopt, false, true, {});
    // One question in every case: when the second attempt fails too, its error is returned without
    // asking again.
    ASSERT_EQ(service.prompts.size(), 1u);
    EXPECT_EQ(service.prompts[0].title, "Repository issue detected");
    // True once the remote-tracking ref has reached the commit pushed by the other clone. In the
    // declined case it stays false although the lock is gone, which shows that no second fetch
    // ran.
    const bool fetched = trimmed(git(p.repo.path(), {"rev-parse", "origin/main"})) ==
                         trimmed(git(p.other, {"rev-parse", "HEAD"}));
    if (!c.error_kind) {
      ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
      EXPECT_FALSE(r->empty());
      EXPECT_TRUE(fetched);
      EXPECT_EQ(service.refreshes, (std::vector<std::vector<S>>{{S::pull_state, S::history}}));
      continue;
    }
    ASSERT_FALSE(r);
    // Compared as a string view, since comparing two plain character pointers would compare
    // addresses.
    if (std::string_view(c.error_kind) == "refresh") {
      EXPECT_EQ(vcs::display_vcs_error(r.error()), "refresh failed");
      EXPECT_TRUE(fetched);
      continue;
    }
    const auto* kind = git::git_error_detail(r.error());
    ASSERT_NE(kind, nullptr);
    // After a retry the second error is the one reported: RemoteGone, not the IndexLocked that led
    // to the question.
    EXPECT_EQ(kind->name(), c.error_kind) << kind->debug_text();
    EXPECT_FALSE(fetched);
    EXPECT_TRUE(service.refreshes.empty());
  }
}

TEST(RestoreCommitFiles, SelectionTable) {
  const std::vector<std::string> files = {"a", "b", "c"};
  // All takes the commit's files except those listed, so leaving "b" out of a, b, c gives a, c.
  EXPECT_EQ(apply_commit_selection(files, {CommitSelection::All{{"b"}}}),
            (std::vector<std::string>{"a", "c"}));
  // Paths keeps the caller's order and is not filtered against the commit's files: "z" passes
  // through here and is left for the restore to skip.
  EXPECT_EQ(apply_commit_selection(files, {CommitSelection::Paths{{"z", "a"}}}),
            (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(parse_restore_mode("keepOriginal"), RestoreMode::keep_original);
  // Mode names are case-sensitive, and an unknown one gives no value instead of a default.
  EXPECT_EQ(parse_restore_mode("KeepOriginal"), std::nullopt);
  EXPECT_EQ(to_json(RestoreOutcome{2, 3}).dump(), R"({"restored":2,"skipped":3})");
}

// A commit of `n` files f0..f(n-1) plus a deletion of a.txt; then every file is changed.
struct RestoreRepo : Repo {
  std::string commit;
  std::vector<std::string> names;
  explicit RestoreRepo(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      names.push_back("d/f" + std::to_string(i) + ".txt");
      dir.write(names.back(), "v" + std::to_string(i) + "\n");
    }
    git(path(), {"add", "."});
    git(path(), {"rm", "-q", "a.txt"});
    git(path(), {"commit", "-q", "-m", "files"});
    // Recorded before the second commit, so HEAD and the working tree both hold "changed" while
    // this commit holds v0, v1 and so on.
    commit = rev("HEAD");
    for (const auto& f : names) dir.write(f, "changed\n");
    git(path(), {"commit", "-q", "-am", "change"});
  }
};

TEST(RestoreCommitFiles, OverwriteAtTwentyAndTwentyOne) {
  // Both sizes have to behave alike, so a change in how larger selections are processed must not
  // alter the outcome.
  for (const std::size_t n : {std::size_t{20}, std::size_t{21}}) {
    RestoreRepo r(n);
    auto selected = r.names;
    selected.push_back("a.txt");          // deleted by the commit: skipped
    selected.push_back("not-in-commit");  // skipped
    r.dir.write(r.names[0], "v0\n");      // already as in the commit: skipped
    auto out = git_restore_commit_files(r.service, r.commit, selected, RestoreMode::overwrite, {});
    ASSERT_TRUE(out) << vcs::display_vcs_error(out.error());
    // With n = 20, 22 paths are selected: 19 are restored and 3 skipped, namely the deleted file,
    // the unknown one and the one already matching.
    EXPECT_EQ(*out, (RestoreOutcome{n - 1, 3}));
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_EQ(r.dir.read(r.names[i]), "v" + std::to_string(i) + "\n");
    EXPECT_FALSE(fs::exists(r.path() / "a.txt"));
    EXPECT_EQ(r.service.refreshes, (std::vector<std::vector<S>>{{S::changes, S::tree}}));
  }
}

TEST(RestoreCommitFiles, KeepOriginalWritesFreeNamesAndNeverOverwrites) {
  for (const std::size_t n : {std::size_t{20}, std::size_t{21}}) {
    RestoreRepo r(n);
    // Takes the first free-name candidate for f1, so its restored copy has to move on to the
    // suffix "_restored_2".
    r.dir.write("d/f1_restored.txt", "an older copy\n");
    fs::remove(r.path() / r.names[2]);
    fs::remove_all(r.path() / "d" / "sub");
    auto out =
        git_restore_commit_files(r.service, r.commit, r.names, RestoreMode::keep_original, {});
    ASSERT_TRUE(out) << vcs::display_vcs_error(out.error());
    // The file missing from the disk counts as restored too, so the total is n even though n - 1
    // files got a new name.
    EXPECT_EQ(out->restored, n);
    EXPECT_EQ(r.dir.read("d/f0.txt"), "changed\n");
    EXPECT_EQ(r.dir.read("d/f0_restored.txt"), "v0\n");
    EXPECT_EQ(r.dir.read("d/f1_restored.txt"), "an older copy\n");
    EXPECT_EQ(r.dir.read("d/f1_restored_2.txt"), "v1\n");
    EXPECT_EQ(r.dir.read(r.names[2]), "v2\n");  // missing: written at its own path
    // No working file with this prefix may remain in the folder after the restore.
    for (const auto& e : fs::directory_iterator(r.path() / "d"))
      EXPECT_FALSE(e.path().filename().native().starts_with(".qm2-restore")) << e.path();
  }
}

TEST(RestoreCommitFiles, KeepOriginalRecreatesFoldersAndRefusesLinks) {
  Repo r;
  r.commit_file("deep/er/x.txt", "x\n", "x");
  const auto commit = r.rev("HEAD");
  // Removes both folder levels, so the restore has to create deep and deep/er before it can write
  // the file.
  fs::remove_all(r.path() / "deep");
  auto out = git_restore_commit_files(r.service, commit, {"deep/er/x.txt"},
                                      RestoreMode::keep_original, {});
  ASSERT_TRUE(out) << vcs::display_vcs_error(out.error());
  EXPECT_EQ(r.dir.read("deep/er/x.txt"), "x\n");
  // The folder replaced by a link to elsewhere: nothing is written through it.
  testing_support::TempDir elsewhere{"elsewhere"};
  fs::remove_all(r.path() / "deep");
  fs::create_directory_symlink(elsewhere.path(), r.path() / "deep");
  // The whole call fails instead of counting the file as skipped, and the link's target folder
  // stays empty.
  auto refused = git_restore_commit_files(r.service, commit, {"deep/er/x.txt"},
                                          RestoreMode::keep_original, {});
  EXPECT_FALSE(refused);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace qm2::git_service
