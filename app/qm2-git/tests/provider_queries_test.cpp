/*
 * Builds small repositories in known states and compares what the read-only queries report with
 * what git was told to do. ProviderRepo supplies one commit, RemotePair a clone with an upstream
 * that another clone can move, and ConflictRepo two branches that cannot merge cleanly. The
 * queries cover status, conflicts, history, changed files, branches, tags and name resolution.
 * Many tests reuse one repository through several states, so a stopped merge, rebase or
 * cherry-pick has to be aborted before the next step. parse_branch_records is also fed
 * hand-written records that are awkward to get from git.
 */
#include "qm2-git/provider/queries.hpp"

#include <gtest/gtest.h>

#include "provider_fixture.hpp"
#include "qm2-git/git_error.hpp"

namespace qm2::git {
namespace {

using test::git;
using test::ProviderRepo;
using test::RemotePair;
using test::trimmed;

// Returns a pointer into s.entries, or null if the path is not listed. It is valid only while that
// status object lives and is not assigned over.
const StatusEntry* entry(const GitStatus& s, std::string_view path) {
  for (const auto& e : s.entries)
    if (e.path == path) return &e;
  return nullptr;
}

TEST(RepositoryQueries, UnbornRemoteUrlSubjectAndRevParse) {
  ProviderRepo repo;
  EXPECT_FALSE(head_is_unborn(repo.handles));
  // A detached HEAD still names a commit, so it must not be taken for an unborn one.
  git(repo.path(), {"checkout", "-q", "--detach"});
  EXPECT_FALSE(head_is_unborn(repo.handles));

  testing_support::TempDir fresh, plain;
  git(fresh.path(), {"init", "-q", "-b", "main"});
  const GitRepoHandles unborn{repo.context, repo.lock, fresh.path()};
  const GitRepoHandles none{repo.context, repo.lock, plain.path()};
  EXPECT_TRUE(head_is_unborn(unborn));
  // A folder without a repository counts as not unborn, so false alone does not prove that a
  // commit exists.
  EXPECT_FALSE(head_is_unborn(none));
  EXPECT_EQ(remote_url(none, "origin"), std::nullopt);
  EXPECT_EQ(read_commit_subject(none, "HEAD"), "");

  auto unresolved = rev_parse(unborn, "HEAD", vcs::CancelToken());
  ASSERT_FALSE(unresolved);
  const auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&unresolved.error().value);
  ASSERT_NE(failed, nullptr);
  // 128 is the exit code git uses for fatal errors; the raw failure is passed on with it.
  EXPECT_EQ(failed->exit_code, 128);
  EXPECT_EQ(failed->classification, nullptr);                           // not classified
  EXPECT_FALSE(rev_parse(repo.handles, " HEAD ", vcs::CancelToken()));  // spaces reach git
  EXPECT_EQ(rev_parse(repo.handles, "HEAD", vcs::CancelToken()), repo.rev("HEAD"));

  git(repo.path(), {"remote", "add", "origin", "file:///srv/x.git"});
  EXPECT_EQ(remote_url(repo.handles, "origin"), "file:///srv/x.git");
  EXPECT_EQ(remote_url(repo.handles, "upstream"), std::nullopt);
  EXPECT_EQ(read_commit_subject(repo.handles, "HEAD"), "first");
  git(repo.path(), {"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
  // An empty subject and a failed lookup both give "", so a caller cannot tell them apart.
  EXPECT_EQ(read_commit_subject(repo.handles, "HEAD"), "");
}

TEST(WorkingCopyStatus, UnbornDetachedRenameAndNewFile) {
  testing_support::TempDir fresh;
  git(fresh.path(), {"init", "-q", "-b", "trunk"});
  fresh.write("new file.txt", "x");
  ProviderRepo repo;
  auto unborn = git_status({repo.context, repo.lock, fresh.path()}, vcs::CancelToken());
  ASSERT_TRUE(unborn);
  EXPECT_TRUE(unborn->is_unborn);
  EXPECT_EQ(unborn->branch, "trunk");
  ASSERT_EQ(unborn->entries.size(), 1u);
  EXPECT_EQ(unborn->entries[0].path, "new file.txt");
  EXPECT_EQ(unborn->entries[0].worktree_status.code, GitFileStatus::Code::Untracked);

  git(repo.path(), {"mv", "a.txt", "b.txt"});
  repo.dir.write("c.txt", "c");
  git(repo.path(), {"add", "c.txt"});
  auto s = git_status(repo.handles, vcs::CancelToken());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->branch, "main");
  EXPECT_FALSE(s->is_detached);
  // The staged rename counts as one entry under its new name, not as a deletion plus an addition;
  // c.txt is the other.
  ASSERT_EQ(s->entries.size(), 2u);
  const auto* renamed = entry(*s, "b.txt");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->index_status, (GitFileStatus{GitFileStatus::Code::Renamed, "a.txt"}));
  const auto* added = entry(*s, "c.txt");
  ASSERT_NE(added, nullptr);
  // c.txt does not exist in HEAD, so there is no id to give.
  EXPECT_EQ(added->head_oid, std::nullopt);
  EXPECT_EQ(s->in_progress.type, InProgressOperation::Type::None);
  EXPECT_EQ(s->conflict_side_revs, std::nullopt);

  const auto json = to_json(*s);
  // The first 11 characters cover the brace, the quoted key and the colon. They show that keys
  // keep the order they were written in, since sorting would put "branch" first.
  EXPECT_EQ(json.dump().substr(0, 11), "{\"entries\":");
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "entries", "branch", "is_detached", "is_unborn", "in_progress", "is_merging",
                      "is_rebasing", "conflict_metadata", "conflict_side_revs", "needs_sync"}));
  // A status with data becomes an object keyed by its name, while a plain one is just a string.
  // The comparison is on exact text, so reordered or renamed fields fail here.
  EXPECT_EQ(to_json(*renamed).dump(),
            "{\"path\":\"b.txt\",\"index_status\":{\"Renamed\":{\"from\":\"a.txt\"}},"
            "\"worktree_status\":\"Unchanged\",\"submodule_state\":null,\"head_oid\":\"" +
                *renamed->head_oid + "\"}");
  // An absent value is written as null; the key stays in the output.
  EXPECT_EQ(json["conflict_side_revs"], nullptr);
  EXPECT_EQ(json["in_progress"]["type"], "None");

  git(repo.path(), {"commit", "-qm", "move"});
  git(repo.path(), {"checkout", "-q", "--detach"});
  // Assigning over s replaces its entries, so the renamed and added pointers must not be used from
  // here on.
  s = git_status(repo.handles, vcs::CancelToken());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_detached);
  EXPECT_EQ(s->branch, std::nullopt);

  testing_support::TempDir plain;
  auto none = git_status({repo.context, repo.lock, plain.path()}, vcs::CancelToken());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<vcs::VcsErrorKind::NotARepository>())
      << vcs::display_vcs_error(none.error());
}

TEST(WorkingCopyStatus, SubmoduleFlags) {
  ProviderRepo lib;
  ProviderRepo repo;
  git(repo.path(), {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                    "file://" + lib.path().string(), "libs/lib"});
  git(repo.path(), {"commit", "-qm", "sub"});
  const auto sub = repo.path() / "libs/lib";
  // The submodule is a clone with its own config and needs an identity before it can commit.
  test::identity(sub);
  std::ofstream(sub / "untracked.txt") << "u";
  git(sub, {"commit", "-q", "--allow-empty", "-m", "moved"});
  auto s = git_status(repo.handles, vcs::CancelToken());
  ASSERT_TRUE(s);
  const auto* e = entry(*s, "libs/lib");
  ASSERT_NE(e, nullptr);
  // The two true flags come from the moved commit and the untracked file. The middle one stays
  // false because no tracked file inside the submodule was edited.
  EXPECT_EQ(e->submodule_state, (SubmoduleState{true, false, true}));
  EXPECT_EQ(entry(*s, ".gitmodules"), nullptr);  // committed, unchanged
}

// Both files are committed before the branches part, so each side changes a common base.
// Construction ends on main with nothing uncommitted, ready for a test to start a merge, rebase or
// pick.
struct ConflictRepo : ProviderRepo {
  // "a.txt" changed on both sides, "gone.txt" deleted on main and changed on "topic".
  ConflictRepo() {
    commit_file("gone.txt", "g\n", "add gone");
    git(path(), {"checkout", "-q", "-b", "topic"});
    dir.write("a.txt", "topic\n");
    dir.write("gone.txt", "changed\n");
    git(path(), {"commit", "-qam", "topic change"});
    git(path(), {"checkout", "-q", "main"});
    dir.write("a.txt", "main\n");
    git(path(), {"rm", "-q", "gone.txt"});
    git(path(), {"commit", "-qam", "main change"});
  }
};

TEST(WorkingCopyStatus, MergeInProgressNamesTheBranchOrTheShortCommit) {
  ConflictRepo repo;
  test::git_status_of(repo.path(), {"merge", "-q", "topic"});  // stops on conflicts (exit 1)
  auto s = git_status(repo.handles, vcs::CancelToken());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->in_progress.type, InProgressOperation::Type::Merge);
  EXPECT_TRUE(s->is_merging);
  EXPECT_FALSE(s->is_rebasing);
  EXPECT_EQ(s->in_progress.source_branch, "topic");
  // In a merge the checked-out side is HEAD and the incoming one is MERGE_HEAD; the rebase and
  // revert tests expect other pairs.
  EXPECT_EQ(s->conflict_side_revs, (ConflictSideRevs{"HEAD", "MERGE_HEAD"}));
  EXPECT_EQ(s->in_progress.conflict_paths, (std::vector<std::string>{"a.txt", "gone.txt"}));

  auto conflicts = list_conflicts(repo.handles);
  ASSERT_TRUE(conflicts);
  // "Us" is main, the checked-out branch, which removed gone.txt while topic edited it.
  EXPECT_EQ(*conflicts, (std::vector<ConflictEntry>{{"a.txt", ConflictKind::BothModified},
                                                    {"gone.txt", ConflictKind::DeletedByUs}}));

  // The same merge from a bare commit id that no branch points at.
  const auto topic = repo.rev("topic");
  // The abort has to come first, since git will not start another merge while this one is
  // unfinished.
  git(repo.path(), {"merge", "--abort"});
  // Forced, because topic was never merged and a plain -d would refuse. Its commit stays reachable
  // by the id saved above.
  git(repo.path(), {"branch", "-D", "topic"});
  test::git_status_of(repo.path(), {"merge", "-q", topic});
  s = git_status(repo.handles, vcs::CancelToken());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->in_progress.source_branch, topic.substr(0, 7));
}

TEST(WorkingCopyStatus, RebaseCherryPickAndRevertSubjects) {
  ConflictRepo repo;
  git(repo.path(), {"checkout", "-q", "topic"});
  // Setting the editor to "true" keeps git from opening a real one and waiting for input.
  test::git_status_of(repo.path(), {"-c", "core.editor=true", "rebase", "-q", "main"});
  auto s = git_status(repo.handles, vcs::CancelToken());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->in_progress.type, InProgressOperation::Type::Rebase);
  EXPECT_TRUE(s->is_rebasing);
  EXPECT_EQ(s->in_progress.commit_subject, "topic change");
  // The sides are swapped compared with a merge. During a rebase HEAD is the new base, here main,
  // and REBASE_HEAD is the user's own commit being replayed, so the user's work still comes first.
  EXPECT_EQ(s->conflict_side_revs, (ConflictSideRevs{"REBASE_HEAD", "HEAD"}));
  git(repo.path(), {"rebase", "--abort"});

  git(repo.path(), {"checkout", "-q", "main"});
  test::git_status_of(repo.path(), {"cherry-pick", "topic"});
  s = git_status(repo.handles, vcs::CancelToken());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->in_progress.type, InProgressOperation::Type::CherryPick);
  // The two flags cover merge and rebase only; for a cherry-pick or revert the type is the one
  // thing that tells.
  EXPECT_FALSE(s->is_merging || s->is_rebasing);
  EXPECT_EQ(s->in_progress.commit_subject, "topic change");
  EXPECT_EQ(s->conflict_side_revs, (ConflictSideRevs{"HEAD", "CHERRY_PICK_HEAD"}));
  git(repo.path(), {"cherry-pick", "--abort"});

  // A revert of main's change, after a later change of the same file.
  repo.commit_file("a.txt", "later\n", "later change");
  // Undoing "main change" would turn a.txt from "main" back to "one", but it now reads "later", so
  // the revert stops on a conflict.
  EXPECT_NE(test::git_status_of(repo.path(), {"revert", "--no-edit", "HEAD~1"}), 0);
  s = git_status(repo.handles, vcs::CancelToken());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->in_progress.type, InProgressOperation::Type::Revert);
  EXPECT_FALSE(s->is_merging || s->is_rebasing);
  EXPECT_EQ(s->in_progress.commit_subject, "main change");
  // Reverting a commit merges towards its parent, so the incoming side is REVERT_HEAD~1, where
  // a.txt is "one", and not the reverted commit itself.
  EXPECT_EQ(s->conflict_side_revs, (ConflictSideRevs{"HEAD", "REVERT_HEAD~1"}));
}

TEST(HistoryQueries, PagingFirstParentAndBranchAtCommit) {
  RemotePair pair;
  auto& repo = pair.repo;
  git(repo.path(), {"checkout", "-q", "-b", "side"});
  repo.commit_file("s.txt", "s", "side work");
  git(repo.path(), {"checkout", "-q", "main"});
  repo.commit_file("m.txt", "m", "main work\n\nbody line");
  git(repo.path(), {"merge", "-q", "--no-ff", "-m", "merge side", "side"});

  auto all = log_commits(repo.handles, "HEAD", {}, vcs::CancelToken());
  ASSERT_TRUE(all);
  // The first commit, one on side, one on main and the merge make 4. Following first parents
  // leaves out the side commit, which gives 3 below.
  EXPECT_EQ(all->size(), 4u);
  auto fp = log_commits(repo.handles, "HEAD", {std::nullopt, std::nullopt, true}, {});
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->size(), 3u);
  // Skipping the merge and taking one commit along first parents lands on "main work".
  auto page = log_commits(repo.handles, "HEAD", {1u, 1u, true}, {});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  // The message comes back whole, with its body and final newline, unlike the subject read by
  // read_commit_subject.
  EXPECT_EQ(page->at(0).message, "main work\n\nbody line\n");
  EXPECT_EQ(all->at(0).parents.size(), 2u);
  EXPECT_TRUE(all->back().parents.empty());
  auto unknown = log_commits(repo.handles, "nope", {}, {});
  ASSERT_FALSE(unknown);
  EXPECT_NE(git_error_detail(unknown.error()), nullptr);

  EXPECT_EQ(branch_at_commit(repo.handles, repo.rev("side"), {}), "side");
  EXPECT_EQ(branch_at_commit(repo.handles, repo.rev("HEAD"), {}), "main");
  // Only origin's branch and its symbolic HEAD point at the first commit.
  const auto first = repo.rev("origin/main");
  // Creates origin/HEAD, a second name for the same commit that must not be chosen over the real
  // branch.
  git(repo.path(), {"remote", "set-head", "origin", "main"});
  EXPECT_EQ(branch_at_commit(repo.handles, first, {}), "origin/main");
  const auto side_parent = repo.rev("side~1");
  // No branch points at "main work" itself, only at its descendants, so the first 7 characters of
  // the id are returned.
  EXPECT_EQ(branch_at_commit_or_short(repo.handles, repo.rev("HEAD~1"), {}),
            repo.rev("HEAD~1").substr(0, 7));
  // Text shorter than 7 characters is returned as it is.
  EXPECT_EQ(branch_at_commit_or_short(repo.handles, "abcd", {}), "abcd");
  (void)side_parent;
}

TEST(ChangedFiles, NumstatRawDiffAndNameOnly) {
  ProviderRepo repo;
  repo.commit_file("b.png", "png", "image");
  repo.dir.write("a.txt", "one\ntwo\nthree\n");
  // The NUL byte makes git treat the file as binary. The explicit length is needed because the
  // literal starts with that NUL and would otherwise give an empty string.
  repo.dir.write("b.png", std::string("\0\1\2", 3));
  auto n = diff_numstat(repo.handles, {false, "HEAD", std::nullopt});
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 2u);
  EXPECT_EQ(n->at(0).path, "a.txt");
  EXPECT_EQ(n->at(0).additions, 2u);
  EXPECT_EQ(n->at(0).deletions, 0u);
  EXPECT_TRUE(n->at(1).is_binary);
  // Git prints no line counts for binary files; they read as 0, so is_binary has to be checked to
  // tell this from an unchanged count.
  EXPECT_EQ(n->at(1).additions, 0u);
  auto one = diff_numstat(repo.handles, {false, "HEAD", std::filesystem::path("b.png")});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto staged = diff_numstat(repo.handles, {true, std::nullopt, std::nullopt});
  ASSERT_TRUE(staged);
  // The edits were never added, so the index still equals HEAD.
  EXPECT_TRUE(staged->empty());

  // Removes the file from the index but leaves it on disk. It is then untracked, and the commit
  // with -a records its deletion without adding it back.
  git(repo.path(), {"rm", "-q", "--cached", "b.png"});
  git(repo.path(), {"commit", "-qam", "change"});
  auto files = commit_changed_files(repo.handles, "HEAD");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(files->at(0).kind.code, ChangeKind::Code::Modified);
  EXPECT_EQ(files->at(1).kind.code, ChangeKind::Code::Deleted);
  EXPECT_EQ(files->at(1).blob_id, repo.rev("HEAD~1:b.png"));  // the old blob
  // HEAD~2 is the first commit. It has no parent to compare with, so its file has to be reported
  // as added.
  auto root = commit_changed_files(repo.handles, repo.rev("HEAD~2"));
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ(root->at(0).kind.code, ChangeKind::Code::Added);

  auto names = diff_name_only(repo.handles, "HEAD~1..HEAD");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "b.png"}));
  auto same = diff_name_only(repo.handles, "HEAD..HEAD");
  ASSERT_TRUE(same);
  // No differences is a success with an empty list, while an unknown revision below is an error.
  EXPECT_TRUE(same->empty());
  auto bad = diff_name_only(repo.handles, "nope..HEAD");
  ASSERT_FALSE(bad);
  EXPECT_NE(git_error_detail(bad.error()), nullptr);
  lfs_prefetch_paths(repo.handles, {}, {});  // starts nothing
}

TEST(BranchListing, RemoteHeadAheadBehindGoneWorktreeAndMerged) {
  RemotePair pair;
  auto& repo = pair.repo;
  git(repo.path(), {"remote", "set-head", "origin", "main"});
  // Together with the local commit two lines down, this makes main and origin/main part: 1 ahead
  // and 1 behind.
  pair.push_from_other("o.txt", "o", "theirs");
  git(repo.path(), {"fetch", "-q"});
  repo.commit_file("l.txt", "l", "ours");
  // "old" gets an upstream that is then deleted on the remote and pruned here. The branch config
  // still names origin/old although the ref no longer exists.
  git(repo.path(), {"branch", "old", "HEAD~1"});
  git(repo.path(), {"push", "-q", "origin", "old"});
  git(repo.path(), {"branch", "-u", "origin/old", "old"});
  git(repo.path(), {"push", "-q", "origin", "--delete", "old"});
  git(repo.path(), {"fetch", "-q", "--prune"});
  git(repo.path(), {"branch", "--track", "even", "origin/main"});
  git(repo.path(), {"branch", "wt"});
  const auto wt_dir = pair.root.path() / "wt";
  git(repo.path(), {"worktree", "add", "-q", wt_dir.string(), "wt"});

  auto branches = list_git_branches(repo.handles);
  ASSERT_TRUE(branches);
  // Returns a pointer into the current list, so results go stale once branches is assigned again
  // further down.
  auto find = [&](std::string_view name) -> const vcs::BranchInfo* {
    for (const auto& b : *branches)
      if (b.name == name) return &b;
    return nullptr;
  };
  // origin/HEAD was created above and is only an alias, so it must not show up as a branch.
  for (const auto& b : *branches) EXPECT_FALSE(b.name.ends_with("HEAD")) << b.name;
  const auto* main = find("main");
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->is_current);
  // The current branch is trivially contained in itself, and that is not reported as merged.
  EXPECT_FALSE(main->is_merged_to_current);
  EXPECT_EQ(main->upstream, "origin/main");
  EXPECT_EQ(main->ahead, 1u);
  EXPECT_EQ(main->behind, 1u);
  EXPECT_EQ(main->last_commit_email, "test@example.com");
  EXPECT_EQ(main->last_commit_name, "Test");
  EXPECT_TRUE(main->last_commit_date.has_value());
  const auto* remote = find("origin/main");
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(remote->is_remote);
  EXPECT_FALSE(remote->is_merged_to_current);  // holds a commit main lacks
  const auto* old = find("old");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->upstream, "origin/old");
  EXPECT_EQ(old->ahead, 0u);  // "[gone]": tracked, but nothing to count against
  EXPECT_EQ(old->behind, 0u);
  // It sits on the first commit, which main contains, so it counts as merged even though its
  // upstream is gone.
  EXPECT_TRUE(old->is_merged_to_current);
  const auto* even = find("even");  // level with its upstream: no count at all
  ASSERT_NE(even, nullptr);
  EXPECT_EQ(even->upstream, "origin/main");
  EXPECT_EQ(even->ahead, std::nullopt);
  EXPECT_EQ(even->behind, std::nullopt);
  const auto* wt = find("wt");
  ASSERT_NE(wt, nullptr);
  // Git reports resolved paths, while the temporary folder may be reached through a symbolic link,
  // so the expected value is resolved too.
  EXPECT_EQ(wt->worktree_path, std::filesystem::canonical(wt_dir).string());
  EXPECT_EQ(main->worktree_path, std::filesystem::canonical(repo.path()).string());

  git(repo.path(), {"checkout", "-q", "--detach"});
  branches = list_git_branches(repo.handles);
  ASSERT_TRUE(branches);
  for (const auto& b : *branches) EXPECT_FALSE(b.is_current);

  testing_support::TempDir fresh;
  git(fresh.path(), {"init", "-q"});
  auto none = list_git_branches({repo.context, repo.lock, fresh.path()});
  // A repository without commits has no branch refs, which is an empty result and not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(BranchListing, RecordReaderEdgeCases) {
  // Fields are separated by tabs: name, id, upstream, ahead/behind text, current marker, date,
  // email, author, full ref and worktree path. Row c lacks the last field and ends in a carriage
  // return.
  const std::string listing =
      "a\tabc\torigin/a\t[ahead 3, behind 12]\t*\t17\t <x@y> \t Ann \trefs/heads/a\t\n"
      "b\tabc\torigin/b\t[behind 4]\t \tbad\t<>\t\trefs/heads/b\t\n"
      "c\tabc\t\t[ahead 1]\t \t\t\t\trefs/heads/c\r\n"
      "origin/HEAD\tabc\t\t\t \t1\t\t\trefs/remotes/origin/HEAD\t\n"
      "short\tline\n";
  const auto b = parse_branch_records(listing, {"a", "c"});
  // Five lines give three branches: the origin/HEAD alias and the line with too few fields are
  // dropped.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].ahead, 3u);
  EXPECT_EQ(b[0].behind, 12u);
  EXPECT_EQ(b[0].last_commit_email, "x@y");
  EXPECT_EQ(b[0].last_commit_name, "Ann");
  EXPECT_EQ(b[0].last_commit_date, 17);
  // "a" is in the merged list passed in, but its "*" marker wins.
  EXPECT_FALSE(b[0].is_merged_to_current);  // current
  // "[behind 4]" says nothing about the other direction, so ahead stays unset instead of becoming
  // 0.
  EXPECT_EQ(b[1].ahead, std::nullopt);
  EXPECT_EQ(b[1].behind, 4u);
  // "<>" is an address that is present but empty, whereas the blank field of row c gives no value
  // at all.
  EXPECT_EQ(b[1].last_commit_email, "");
  // "bad" is not a number, so only the date is left out; the rest of the record is kept.
  EXPECT_EQ(b[1].last_commit_date, std::nullopt);
  EXPECT_EQ(b[2].ahead, std::nullopt);  // no upstream
  EXPECT_EQ(b[2].last_commit_email, std::nullopt);
  EXPECT_TRUE(b[2].is_merged_to_current);
  EXPECT_EQ(b[2].worktree_path, std::nullopt);
}

TEST(TagListing, LightweightAndAnnotated) {
  ProviderRepo repo;
  git(repo.path(), {"tag", "light"});
  git(repo.path(), {"tag", "-a", "-m", "release notes", "v1"});
  auto tags = list_tags(repo.handles);
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 2u);
  const auto& light = tags->at(0);
  EXPECT_EQ(light.name, "light");
  EXPECT_FALSE(light.is_annotated);
  EXPECT_EQ(light.oid, repo.rev("HEAD"));
  // A lightweight tag has no message of its own, so the subject of its commit is shown; there is
  // no tagger either.
  EXPECT_EQ(light.annotation, "first");
  EXPECT_EQ(light.tagger, std::nullopt);
  const auto& v1 = tags->at(1);
  EXPECT_TRUE(v1.is_annotated);
  EXPECT_EQ(v1.oid, repo.rev("HEAD"));  // the commit, not the tag object
  EXPECT_NE(v1.oid, repo.rev("v1"));
  EXPECT_EQ(v1.annotation, "release notes");
  EXPECT_EQ(v1.tagger, "Test");
  // The angle brackets stay here, whereas last_commit_email in the branch listing has them
  // removed.
  EXPECT_EQ(v1.tagger_email, "<test@example.com>");
}

TEST(BranchResolution, LocalRemoteOnlyAndMissing) {
  RemotePair pair;
  auto& repo = pair.repo;
  // The branch is made in the other clone, so after the fetch this one knows it only as
  // origin/feature.
  git(pair.other, {"checkout", "-q", "-b", "feature"});
  git(pair.other, {"push", "-q", "origin", "feature"});
  git(repo.path(), {"fetch", "-q"});
  using BT = BranchTarget;
  EXPECT_EQ(resolve_branch_ref(repo.handles, "main"), (BT{BT::Local{"main"}}));
  EXPECT_EQ(resolve_branch_ref(repo.handles, "origin/feature"),
            (BT{BT::RemoteOnly{"feature", "origin/feature"}}));
  // A bare name is looked up among local branches only; the match on origin is not guessed.
  EXPECT_EQ(resolve_branch_ref(repo.handles, "feature"), (BT{BT::Missing{"feature"}}));
  git(repo.path(), {"branch", "feature", "origin/feature"});
  // Once a local branch of that name exists it is preferred, even when the remote name was asked
  // for.
  EXPECT_EQ(resolve_branch_ref(repo.handles, "origin/feature"), (BT{BT::Local{"feature"}}));
  EXPECT_TRUE(ref_exists(repo.handles, "refs/heads/feature"));
  EXPECT_FALSE(ref_exists(repo.handles, "refs/heads/nope"));
}

// Every caller text that git would read as an option is refused before git runs.
TEST(ProviderQueries, OptionLikeTextsAreRefused) {
  ProviderRepo repo;
  const std::string out = (repo.path() / "written").string();
  // Git's log and diff commands accept this option and would create the file, so the file's
  // absence at the end shows that the text never took effect as an option.
  const std::string opt = "--output=" + out;
  EXPECT_FALSE(rev_parse(repo.handles, opt, {}));
  EXPECT_EQ(read_commit_subject(repo.handles, opt), "");
  EXPECT_EQ(remote_url(repo.handles, "--upload-pack=touch " + out), std::nullopt);
  EXPECT_FALSE(ref_exists(repo.handles, opt));
  EXPECT_FALSE(log_commits(repo.handles, opt, {}, {}));
  EXPECT_EQ(branch_at_commit(repo.handles, opt, {}), std::nullopt);
  EXPECT_FALSE(diff_numstat(repo.handles, {false, opt, std::nullopt}));
  EXPECT_FALSE(commit_changed_files(repo.handles, opt));
  EXPECT_FALSE(diff_name_only(repo.handles, opt));
  // This query has no error result, so refused text comes back unchanged as a missing branch.
  EXPECT_EQ(resolve_branch_ref(repo.handles, opt), (BranchTarget{BranchTarget::Missing{opt}}));
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace qm2::git
