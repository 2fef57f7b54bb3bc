/*
 * Drives the conflict tools through real stopped merges, rebases, cherry-picks and reverts, and
 * checks both the working tree and the index after each step. One shared fixture prepares two
 * branches that conflict in three ways, and each test then starts the operation it needs. The
 * tools either derive the blobs of each side from the index and the operation in progress, or take
 * them from the caller, and both routes are covered. Failure tests check that files, links and
 * index entries are left as they were. Operations must be aborted before the next one starts in
 * the same repository.
 */
#include "qm2-git/provider/conflicts.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "provider_fixture.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/provider/file_faults.hpp"
#include "qm2-git/provider/queries.hpp"

namespace qm2::git {
namespace {

using test::git;
using test::git_status_of;
using test::ProviderRepo;

// "a.txt" and "-dash.txt" changed on both sides, "gone.txt" deleted on main and changed on
// "topic", "topic-only/new.txt" added on topic.
struct Conflicted : ProviderRepo {
  // The files are committed before "topic" branches off, so both sides share a common version of
  // each. The name "-dash.txt" looks like an option and would be misread by a git command that
  // does not mark where paths begin.
  Conflicted() {
    commit_file("gone.txt", "g\n", "add gone");
    commit_file("-dash.txt", "d\n", "add dash");
    git(path(), {"checkout", "-q", "-b", "topic"});
    dir.write("a.txt", "topic\n");
    dir.write("-dash.txt", "topic dash\n");
    dir.write("gone.txt", "changed\n");
    git(path(), {"commit", "-qam", "topic change"});
    git(path(), {"checkout", "-q", "main"});
    dir.write("a.txt", "main\n");
    dir.write("-dash.txt", "main dash\n");
    git(path(), {"rm", "-q", "gone.txt"});
    git(path(), {"commit", "-qam", "main change"});
  }
  // Exit status 1 means stopped at conflicts. Another failure of git would give a different
  // number.
  void merge() { EXPECT_EQ(git_status_of(path(), {"merge", "-q", "topic"}), 1); }
  // Replays topic's commit onto main, so here main is the side that git itself calls "ours".
  void rebase() {
    git(path(), {"checkout", "-q", "topic"});
    EXPECT_NE(git_status_of(path(), {"rebase", "-q", "main"}), 0);
  }
  // Git sorts the names by byte value, so "-dash.txt" comes before "a.txt" in the expected lists.
  std::string unmerged() const { return git(path(), {"diff", "--name-only", "--diff-filter=U"}); }
  // A resolved path gives one line and a conflicted one up to three, one per stage. The literal
  // prefix stops git from reading special characters in the name as a pattern.
  std::string stage_of(const std::string& p) const {
    return git(path(), {"ls-files", "--stage", "--", ":(literal)" + p});
  }
};

TEST(TakeSide, SideNames) {
  EXPECT_EQ(conflict_side_name(ConflictSide::Current), "Current");
  EXPECT_EQ(parse_conflict_side("Incoming"), ConflictSide::Incoming);
  // The name has to match exactly, including its capital letter.
  EXPECT_EQ(parse_conflict_side("incoming"), std::nullopt);
}

TEST(TakeSide, MergeCurrentIncomingAndModifyDelete) {
  Conflicted repo;
  repo.merge();
  // A null blob map makes the call find the sides by itself.
  ASSERT_TRUE(
      take_conflict_side(repo.handles, {"a.txt", "-dash.txt"}, ConflictSide::Current, nullptr));
  EXPECT_EQ(repo.dir.read("a.txt"), "main\n");
  EXPECT_EQ(repo.dir.read("-dash.txt"), "main dash\n");
  // Deleted on our side: taking ours removes it.
  ASSERT_TRUE(take_conflict_side(repo.handles, {"gone.txt"}, ConflictSide::Current, nullptr));
  EXPECT_FALSE(std::filesystem::exists(repo.path() / "gone.txt"));
  EXPECT_EQ(repo.unmerged(), "");
  // The line begins with the file mode, so this shows that the path is back in the index as a
  // regular file.
  EXPECT_EQ(repo.stage_of("a.txt").substr(0, 6), "100644");
}

TEST(TakeSide, RebaseSwapsTheSides) {
  Conflicted repo;
  repo.rebase();
  ASSERT_TRUE(is_rebase_in_progress(repo.handles, {}));
  // Current during a rebase is the commit being replayed (topic's).
  ASSERT_TRUE(take_conflict_side(repo.handles, {"a.txt"}, ConflictSide::Current, nullptr));
  EXPECT_EQ(repo.dir.read("a.txt"), "topic\n");
  ASSERT_TRUE(take_conflict_side(repo.handles, {"-dash.txt"}, ConflictSide::Incoming, nullptr));
  // Incoming is main during a rebase, the reverse of what a merge run from main gives.
  EXPECT_EQ(repo.dir.read("-dash.txt"), "main dash\n");
  // Kept by topic, deleted on main: Incoming (main) removes it.
  ASSERT_TRUE(take_conflict_side(repo.handles, {"gone.txt"}, ConflictSide::Incoming, nullptr));
  EXPECT_FALSE(std::filesystem::exists(repo.path() / "gone.txt"));
  EXPECT_EQ(repo.unmerged(), "");
}

TEST(TakeSide, FrontendBlobsWriteOrRemoveAndStopAtTheFirstFailure) {
  Conflicted repo;
  repo.merge();
  const auto theirs = repo.rev("topic:a.txt");
  BlobsByPath blobs;
  // The three ids are base, ours and theirs in that order. The folders of this path do not exist
  // yet and have to be created by the write.
  blobs["deep/new/a.txt"] = {std::nullopt, std::nullopt, theirs};
  // A record that is present but has no id for the chosen side means that this side deleted the
  // file, so taking it removes the path.
  blobs["-dash.txt"] = {std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(take_conflict_side(repo.handles, {"deep/new/a.txt", "-dash.txt"},
                                 ConflictSide::Incoming, &blobs));
  EXPECT_EQ(repo.dir.read("deep/new/a.txt"), "topic\n");
  EXPECT_NE(repo.stage_of("deep/new/a.txt"), "");
  EXPECT_FALSE(std::filesystem::exists(repo.path() / "-dash.txt"));

  // The second of three fails (not in the index): the first is resolved, the third untouched.
  auto r = take_conflict_side(repo.handles, {"a.txt", "nowhere.txt", "gone.txt"},
                              ConflictSide::Current, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(git_error_detail(r.error()), nullptr);
  // "-dash.txt" was resolved by the call before and "a.txt" by this one, so only the path after
  // the failing one is left.
  EXPECT_EQ(repo.unmerged(), "gone.txt\n");
}

TEST(TakeSide, AFailedStageListingFailsAndChangesNothing) {
  Conflicted repo;
  repo.merge();
  testing_support::TempDir bin{"shim"};
  auto handles = repo.handles;
  // From here on ls-files fails for these handles, while the other git commands still work.
  test::fail_git_subcommand(handles, bin.path(), "ls-files");
  // Read as "no stage", the listing's failure would have removed the path and its file.
  for (auto side : {ConflictSide::Current, ConflictSide::Incoming}) {
    auto r = take_conflict_side(handles, {"a.txt"}, side, nullptr);
    ASSERT_FALSE(r);
    const auto* f = std::get_if<vcs::VcsErrorKind::CommandFailed>(&r.error().value);
    ASSERT_NE(f, nullptr);
    // The error must carry the exit status of the failed command, so that it is not mistaken for
    // an empty listing.
    EXPECT_EQ(f->exit_code, 128);
  }
  EXPECT_TRUE(std::filesystem::exists(repo.path() / "a.txt"));
  // Both attempts left the three conflicts as they were.
  EXPECT_EQ(repo.unmerged(), "-dash.txt\na.txt\ngone.txt\n");
  // A record given for the path needs no listing.
  BlobsByPath blobs{{"a.txt", {std::nullopt, repo.rev("main:a.txt"), std::nullopt}}};
  ASSERT_TRUE(take_conflict_side(handles, {"a.txt"}, ConflictSide::Current, &blobs));
  EXPECT_EQ(repo.dir.read("a.txt"), "main\n");
}

TEST(TakeSide, WritesKeepTheModeAndNeverFollowLinks) {
  Conflicted repo;
  repo.merge();
  // A mode that a newly created file would not get by default. If the write replaced the file
  // without carrying the mode over, the check below would see it.
  std::filesystem::permissions(repo.path() / "a.txt", std::filesystem::perms(0755));
  const auto ours = repo.rev("HEAD:a.txt");
  ASSERT_TRUE(write_blob_to_worktree(repo.handles, ours, "a.txt", {}));
  struct stat st {};
  ASSERT_EQ(::stat((repo.path() / "a.txt").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  testing_support::TempDir outside;
  outside.write("victim.txt", "keep\n");
  // Two links lead out of the repository: one stands for a folder on the way to the file, the
  // other for the file itself. Both positions need their own check, because refusing one does not
  // cover the other.
  std::filesystem::create_directory_symlink(outside.path(), repo.path() / "link");
  std::filesystem::create_symlink(outside.path() / "victim.txt", repo.path() / "file-link");
  EXPECT_FALSE(write_blob_to_worktree(repo.handles, ours, "link/victim.txt", {}));
  EXPECT_FALSE(write_blob_to_worktree(repo.handles, ours, "file-link", {}));
  // The write could report failure and still have changed the target, so the content is read
  // again.
  EXPECT_EQ(outside.read("victim.txt"), "keep\n");
}

TEST(TakeSide, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  Conflicted repo;
  repo.merge();
  const auto before = repo.dir.read("a.txt");
  // The hook fails the "rename" step alone and lets the earlier ones pass. The new content is
  // therefore already written when the error strikes.
  auto previous = set_worktree_fault_hook([](std::string_view step, const std::filesystem::path&) {
    return step == "rename" ? std::make_error_code(std::errc::no_space_on_device)
                            : std::error_code();
  });
  auto r = write_blob_to_worktree(repo.handles, repo.rev("topic:a.txt"), "a.txt", {});
  // Put back before the first ASSERT, which would leave the test early and keep the failing hook
  // active for later tests.
  set_worktree_fault_hook(previous);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vcs::VcsErrorKind::Io>());
  EXPECT_EQ(repo.dir.read("a.txt"), before);
  // The temporary file would lie beside its target, and a.txt is at the top level, so listing that
  // one folder is enough.
  for (const auto& e : std::filesystem::directory_iterator(repo.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".qm2tmp")) << e.path();
}

TEST(LfsRestore, PointerGivesWayToTheLocalObject) {
  ProviderRepo repo;
  repo.dir.write(".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  const std::string content = "real binary content";
  // This id is not the hash of the content. The restore finds the object by its name in the store.
  const std::string id(64, 'a');
  // The store spreads objects over two folder levels named after the first four digits of the id,
  // here "aa" and "aa".
  repo.dir.write(".git/lfs/objects/aa/aa/" + id, content);
  const std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + id +
                              "\nsize " + std::to_string(content.size()) + "\n";
  repo.dir.write("art/x.bin", pointer);
  restore_lfs_content(repo.path(), "art/x.bin");
  EXPECT_EQ(repo.dir.read("art/x.bin"), content);

  // Not tracked, no object, or an id that is no store name: the file stays.
  repo.dir.write("art/x.txt", pointer);
  // The attributes cover *.bin, so a .txt file keeps its text even though it is a valid pointer to
  // an object that exists.
  restore_lfs_content(repo.path(), "art/x.txt");
  EXPECT_EQ(repo.dir.read("art/x.txt"), pointer);
  const std::string other =
      "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, 'b') +
      "\nsize 3\n";
  repo.dir.write("art/y.bin", other);
  restore_lfs_content(repo.path(), "art/y.bin");
  EXPECT_EQ(repo.dir.read("art/y.bin"), other);
  // The file is six bytes long, just as the pointer below says, so a wrong size cannot be the
  // reason for the refusal.
  repo.dir.write("secret", "secret");
  const std::string climbing =
      "version https://git-lfs.github.com/spec/v1\noid sha256:../../../../secret\nsize 6\n";
  repo.dir.write("art/z.bin", climbing);
  restore_lfs_content(repo.path(), "art/z.bin");
  EXPECT_EQ(repo.dir.read("art/z.bin"), climbing);
}

TEST(ConflictSides, MergeCherryPickRevertAndRebase) {
  Conflicted repo;
  repo.merge();
  auto t = resolve_conflict_sides(repo.handles, "a.txt", {});
  EXPECT_EQ(t.ours_oid, repo.rev("HEAD:a.txt"));
  EXPECT_EQ(t.theirs_oid, repo.rev("topic:a.txt"));
  // main changed a.txt in its last commit only, so two commits back it still has the content both
  // branches started from.
  EXPECT_EQ(t.base_oid, repo.rev("HEAD~2:a.txt"));
  t = resolve_conflict_sides(repo.handles, "gone.txt", {});
  // Deleted on main, so ours is absent while the other two ids are known.
  EXPECT_EQ(t.ours_oid, std::nullopt);
  EXPECT_TRUE(t.theirs_oid && t.base_oid);
  // Leaves no merge behind. The sides are derived from the operation in progress, and the next
  // case needs its own.
  git(repo.path(), {"merge", "--abort"});

  EXPECT_NE(git_status_of(repo.path(), {"cherry-pick", "topic"}), 0);
  t = resolve_conflict_sides(repo.handles, "a.txt", {});
  EXPECT_EQ(t.theirs_oid, repo.rev("topic:a.txt"));
  // The base of a cherry-pick is the parent of the picked commit and not the common ancestor of
  // the branches.
  EXPECT_EQ(t.base_oid, repo.rev("topic~1:a.txt"));
  git(repo.path(), {"cherry-pick", "--abort"});

  // A revert of the commit under HEAD: theirs is the reverted commit's parent, the base that
  // commit itself.
  repo.commit_file("a.txt", "later\n", "later");
  // The newer commit changed the same line again, so undoing the older one cannot apply and git
  // stops.
  EXPECT_NE(git_status_of(repo.path(), {"revert", "--no-edit", "HEAD~1"}), 0);
  t = resolve_conflict_sides(repo.handles, "a.txt", {});
  EXPECT_EQ(t.ours_oid, repo.rev("HEAD:a.txt"));
  EXPECT_EQ(t.theirs_oid, repo.rev("HEAD~2:a.txt"));
  EXPECT_EQ(t.base_oid, repo.rev("HEAD~1:a.txt"));
  git(repo.path(), {"revert", "--abort"});
  // Drops the "later" commit, because the rebase case below counts its commits back from main.
  git(repo.path(), {"reset", "-q", "--hard", "HEAD~1"});

  repo.rebase();
  t = resolve_conflict_sides(repo.handles, "a.txt", {});
  EXPECT_EQ(t.theirs_oid, repo.rev("topic:a.txt"));  // the stopped commit
  // Ours follows git's own naming here and is main, although ConflictSide::Current picks topic's
  // version during a rebase.
  EXPECT_EQ(t.ours_oid, repo.rev("main:a.txt"));
  EXPECT_EQ(t.base_oid, repo.rev("main~2:a.txt"));
  git(repo.path(), {"rebase", "--abort"});

  testing_support::TempDir plain;
  // The handles point at a folder that is no repository. The answer is three absent ids and not an
  // error.
  t = resolve_conflict_sides({repo.context, repo.lock, plain.path()}, "a.txt", {});
  EXPECT_EQ(t, BlobTriple{});
}

// Counts entries in the system's temporary folder whose names begin with ".tmp". Callers compare
// the count before and after, since others may be there already.
std::size_t temp_leftovers() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    if (e.path().filename().string().starts_with(".tmp")) ++n;
  return n;
}

TEST(MarkUnresolved, WithAndWithoutBlobsAndNoTemporaryLeft) {
  Conflicted repo;
  repo.merge();
  const auto before = temp_leftovers();
  // Resolving drops the three stages from the index, so the following call has to rebuild them
  // from the merge that is still in progress.
  ASSERT_TRUE(take_conflict_side(repo.handles, {"a.txt"}, ConflictSide::Current, nullptr));
  ASSERT_TRUE(mark_path_unresolved(repo.handles, "a.txt", std::nullopt));
  EXPECT_EQ(repo.unmerged(), "-dash.txt\na.txt\ngone.txt\n");
  const auto text = repo.dir.read("a.txt");
  EXPECT_NE(text.find("<<<<<<< a.txt\nmain\n=======\ntopic\n>>>>>>> a.txt.theirs\n"),
            std::string::npos)
      << text;
  auto conflicts = list_conflicts(repo.handles);
  ASSERT_TRUE(conflicts);
  // Position 1 is a.txt, because "-dash.txt" sorts before it.
  EXPECT_EQ(conflicts->at(1), (ConflictEntry{"a.txt", ConflictKind::BothModified}));

  // Only ours and theirs from the front end: stages 2 and 3, no base.
  ASSERT_TRUE(take_conflict_side(repo.handles, {"a.txt"}, ConflictSide::Incoming, nullptr));
  const FrontendBlobs blobs{std::nullopt, repo.rev("HEAD:a.txt"), repo.rev("topic:a.txt")};
  ASSERT_TRUE(mark_path_unresolved(repo.handles, "a.txt", blobs));
  const auto stages = repo.stage_of("a.txt");
  // In this listing the stage number stands between a space and a tab, so the pattern cannot match
  // inside an id or a mode.
  EXPECT_EQ(stages.find(" 1\t"), std::string::npos);
  EXPECT_NE(stages.find(" 2\t"), std::string::npos);
  EXPECT_NE(stages.find(" 3\t"), std::string::npos);

  // A name that begins with a double quote stays that name (no C-style unquoting).
  const std::string quoted = "\"q\".txt";
  ASSERT_TRUE(mark_path_unresolved(repo.handles, quoted, blobs));
  // With -z git prints the name as it is. Without it, the double quotes would be escaped and the
  // search below would fail.
  const auto listing = git(repo.path(), {"ls-files", "--stage", "-z", "--", ":(literal)" + quoted});
  EXPECT_NE(listing.find(" 2\t" + quoted + std::string(1, '\0')), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 3\t" + quoted + std::string(1, '\0')), std::string::npos) << listing;
  // If the name were unquoted on its way into the index, the entry would appear under q instead.
  EXPECT_EQ(git(repo.path(), {"ls-files", "--stage", "--", "q"}), "");
  EXPECT_NE(repo.dir.read(quoted).find("<<<<<<< \"q\".txt\n"), std::string::npos);

  // No ids at all: nothing to merge, and the user's file is kept as it is (not emptied).
  repo.dir.write("a.txt", "the user's text\n");
  // A record without ids differs from no record at all: the sides are taken as unknown and are not
  // derived from the merge.
  ASSERT_TRUE(mark_path_unresolved(repo.handles, "a.txt", FrontendBlobs{}));
  EXPECT_EQ(repo.dir.read("a.txt"), "the user's text\n");
  // Covers each path through the function above, including the calls that had nothing to merge.
  EXPECT_EQ(temp_leftovers(), before);
}

// The derived sides of a path no side knows (nothing in progress, not in HEAD): the file stays.
TEST(MarkUnresolved, APathNoSideKnowsKeepsItsFile) {
  ProviderRepo repo;
  repo.dir.write("new.txt", "only here\n");
  git(repo.path(), {"add", "new.txt"});
  // The file exists in the index and on disk but in no commit, so the derived ids are all absent.
  ASSERT_TRUE(mark_path_unresolved(repo.handles, "new.txt", std::nullopt));
  EXPECT_EQ(repo.dir.read("new.txt"), "only here\n");
}

TEST(RegenerateConflictFile, LabelsAndAMissingParentFolder) {
  ProviderRepo repo;
  const auto a = repo.rev("HEAD:a.txt");
  repo.commit_file("b.txt", "two\n", "b");
  const auto b = repo.rev("HEAD:b.txt");
  EXPECT_FALSE(regenerate_conflict_file(repo.handles, "art/tree.txt", {}, {}));  // no "art" yet
  std::filesystem::create_directory(repo.path() / "art");
  // Without a base the two versions are merged as if both had been added. The labels use the last
  // part of the path, so "art/" does not appear in them.
  ASSERT_TRUE(regenerate_conflict_file(repo.handles, "art/tree.txt", {std::nullopt, a, b}, {}));
  EXPECT_EQ(repo.dir.read("art/tree.txt"),
            "<<<<<<< tree.txt\none\n=======\ntwo\n>>>>>>> tree.txt.theirs\n");
  // The parent is not created: the write fails with the I/O kind.
  auto missing = regenerate_conflict_file(repo.handles, "gone/tree.txt", {std::nullopt, a, b}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<vcs::VcsErrorKind::Io>());
}

TEST(MarkUnresolved, BinaryContentFallsBackToOurs) {
  ProviderRepo repo;
  // The lengths are given because each content begins with a NUL byte. That byte is what makes git
  // treat the file as binary and refuse to merge it by lines.
  repo.commit_file("img.psd", std::string("\0base", 5), "base");
  git(repo.path(), {"checkout", "-q", "-b", "topic"});
  repo.commit_file("img.psd", std::string("\0theirs", 7), "theirs");
  git(repo.path(), {"checkout", "-q", "main"});
  repo.commit_file("img.psd", std::string("\0ours", 5), "ours");
  EXPECT_EQ(git_status_of(repo.path(), {"merge", "-q", "topic"}), 1);
  // Writes and stages a resolution, so the expected content below can only come from the blob of
  // our side and not from what was on disk.
  repo.dir.write("img.psd", "resolved");
  git(repo.path(), {"add", "img.psd"});
  ASSERT_TRUE(mark_path_unresolved(repo.handles, "img.psd", std::nullopt));
  EXPECT_EQ(repo.dir.read("img.psd"), std::string("\0ours", 5));
  // The path must be unmerged again even though its file holds no conflict markers.
  EXPECT_NE(git(repo.path(), {"diff", "--name-only", "--diff-filter=U"}), "");
}

// Inputs that would change what git or the file system does are refused, and nothing changes.
TEST(ConflictTools, RefusedInputs) {
  Conflicted repo;
  repo.merge();
  // A snapshot of the whole index, compared at the end to show that none of the refused calls
  // changed it.
  const auto before = git(repo.path(), {"ls-files", "--stage"});
  const std::string a = repo.rev("HEAD:a.txt");
  auto message_of = [](const std::expected<void, vcs::VcsErrorKind>& r) {
    return r ? std::string("<ok>") : vcs::display_vcs_error(r.error());
  };
  EXPECT_EQ(message_of(mark_path_unresolved(repo.handles, "a\tb.txt", std::nullopt)),
            "mark_unresolved: path contains tab or newline, which would break update-index "
            "--index-info: \"a\\tb.txt\"");
  // The id carries a line feed and a second entry. Passed on as it is, it would give update-index
  // one more line to carry out.
  EXPECT_FALSE(mark_path_unresolved(repo.handles, "a.txt",
                                    FrontendBlobs{std::nullopt, a + "\n100644 " + a + " 0", {}}));
  // A revision name is not an object id, even if git could resolve it.
  EXPECT_FALSE(
      mark_path_unresolved(repo.handles, "a.txt", FrontendBlobs{std::nullopt, "HEAD", {}}));
  // Covers a path above the repository, an absolute path, git's own folder, an empty path and one
  // that climbs out from the middle. Each is tried on the four functions that write files or index
  // entries.
  for (const std::string bad : {"../outside.txt", "/etc/passwd", ".git/config", "", "x/../../y"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(mark_path_unresolved(repo.handles, bad, std::nullopt));
    EXPECT_FALSE(write_blob_to_worktree(repo.handles, a, bad, {}));
    EXPECT_FALSE(take_conflict_side(repo.handles, {bad}, ConflictSide::Current, nullptr));
    EXPECT_FALSE(regenerate_conflict_file(repo.handles, bad, {}, {}));
  }
  // These three pass an option where an object or revision is expected, and git must not get to
  // act on it.
  EXPECT_FALSE(read_git_object(repo.handles, "--batch", {}));
  EXPECT_FALSE(checkout_conflict_side(repo.handles, "--force", "a.txt", {}));
  EXPECT_EQ(resolve_blob_at(repo.handles, "--output=x", "a.txt", {}), std::nullopt);
  EXPECT_EQ(git(repo.path(), {"ls-files", "--stage"}), before);
  // "../outside.txt" would have landed here, next to the repository.
  EXPECT_FALSE(std::filesystem::exists(repo.path().parent_path() / "outside.txt"));
}

}  // namespace
}  // namespace qm2::git
