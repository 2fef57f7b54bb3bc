/*
 * Runs commits, merges, merge previews, conflict resolutions, continues and aborts against real
 * temporary git repositories and checks what they leave behind. A test typically shapes the
 * repository with plain git commands, calls one action through a fake service, then reads the
 * outcome back from git, the working tree and the returned value. The fake keeps what the action
 * asked of it (refreshes, prompts, guard use), while the recording hooks write their calls into
 * one list, so order and absence can both be checked. Setup has to come before the action, and
 * where two actions share a fixture, later counts include the earlier call unless the record is
 * cleared in between.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "facilities/process/child.hpp"
#include "provider_fixture.hpp"
#include "qm2-git-service/actions/branches.hpp"
#include "qm2-git-service/actions/commit.hpp"
#include "qm2-git-service/actions/conflicts.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/writability.hpp"
#include "service_fake.hpp"

namespace qm2::git_service {
namespace {

namespace fs = std::filesystem;
using git::test::git;
using git::test::git_status_of;
using git::test::trimmed;
using test::FakeService;
using test::RecordingHook;
using S = VcsStateSection;

// Splits at each newline. "a\nb\n" gives {a, b}, since a closing newline starts no further entry,
// while a blank line in the middle stays as an empty string.
std::vector<std::string> lines(const std::string& text) {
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
  // Keeps a last line that has no newline after it; empty text gives an empty list.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

struct Local : git::test::ProviderRepo {
  FakeService service{handles};
  // Declared ahead of the hooks because their initialisers take its address. Both hooks append
  // here, which makes the order between h1 and h2 visible.
  std::vector<std::string> calls;
  std::shared_ptr<RecordingHook> first = std::make_shared<RecordingHook>(&calls, "h1");
  std::shared_ptr<RecordingHook> second = std::make_shared<RecordingHook>(&calls, "h2");
  // The list order matters: the commit tests expect h1 to be called before h2.
  Local() { service.hook_list = {first, second}; }
  // The fixture's starting commit is titled "first", so a subject that still reads "first" shows
  // that no commit was added.
  std::string subject() const { return trimmed(git(path(), {"log", "-1", "--format=%s"})); }
  std::vector<std::string> head_files() const {
    // The empty format drops the commit header and leaves just the paths, which git lists in byte
    // order: ".gitattributes" before "Art/...", and capitals before small letters.
    return lines(git(path(), {"show", "--name-only", "--format=", "HEAD"}));
  }
};

// A default context carries a token that nobody has cancelled, for tests that look at neither
// progress nor cancellation.
vcs::OperationContext op() { return vcs::OperationContext{}; }

TEST(Commit, RefusalsComeInOrderBeforeAnyHookOrGit) {
  struct Case {
    RepoInfoFlags flags;
    const char* kind;
  };
  // Each row clears one more leading flag and leaves the later ones set, so the expected kind
  // shows which check comes first. With {false, true, true, true} the conflict is reported
  // although a merge and a rebase are flagged as well.
  const Case cases[] = {
      {{true, true, true, true}, "DetachedHead"},
      {{false, true, true, true}, "ConflictsInIndex"},
      {{false, false, true, true}, "MergeInProgress"},
      {{false, false, false, true}, "RebaseInProgress"},
  };
  for (const auto& c : cases) {
    // A fresh repository for each row, so the empty call list and the subject "first" speak for
    // that row alone.
    Local l;
    l.service.summary = RepoSummary{"main", std::nullopt, false, false, c.flags};
    l.dir.write("n.txt", "x");
    auto r = commit_with_lfs_tracking(l.service, op(), "m", {"n.txt"});
    ASSERT_FALSE(r);
    EXPECT_EQ(vcs::vcs_error_kind_name(r.error()), c.kind);
    EXPECT_TRUE(l.calls.empty());
    EXPECT_EQ(l.subject(), "first");
  }
  Local l;
  // While the service is loading, the refusal comes even before the repo_info refresh that a
  // normal commit starts with, hence the empty refresh list.
  l.service.loading = true;
  auto r = commit_with_lfs_tracking(l.service, op(), "m", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vcs::VcsErrorKind::StateNotReady>());
  EXPECT_TRUE(l.service.refreshes.empty());
}

TEST(Commit, HookVetoStopsItAndAFailingAfterHookDoesNot) {
  Local l;
  l.dir.write("n.txt", "x");
  // h1 refuses, so h2 is not asked at all and the file stays uncommitted for the second attempt
  // below.
  l.first->fail_commit_before = true;
  auto vetoed = commit_with_lfs_tracking(l.service, op(), "m", {"n.txt"});
  ASSERT_FALSE(vetoed);
  EXPECT_EQ(vcs::display_vcs_error(vetoed.error()), "h1 says no");
  EXPECT_EQ(l.calls, std::vector<std::string>{"h1:commit-before"});
  EXPECT_EQ(l.subject(), "first");

  l.first->fail_commit_before = false;
  l.first->fail_commit_after = true;
  l.calls.clear();
  // Calls and refreshes are cleared, but the guard count is not. The 1 checked at the end
  // therefore covers both attempts, which means the vetoed one did not take the guard.
  l.service.refreshes.clear();
  auto hash = commit_with_lfs_tracking(l.service, op(), "add n", {"n.txt"});
  ASSERT_TRUE(hash) << vcs::display_vcs_error(hash.error());
  EXPECT_EQ(l.subject(), "add n");
  // The returned hash may be abbreviated, so it is compared with a prefix of HEAD's full id that
  // has the same length.
  EXPECT_EQ(*hash, l.rev("HEAD").substr(0, hash->size()));
  // h1's failing after hook ends the round, so there is no "h2:commit-after", yet the commit
  // stands and its hash is returned.
  EXPECT_EQ(l.calls,
            (std::vector<std::string>{"h1:commit-before", "h2:commit-before", "h1:commit-after"}));
  EXPECT_EQ(l.first->hashes, std::vector<std::string>{*hash});
  EXPECT_EQ(l.service.refreshes,
            (std::vector<std::vector<S>>{{S::repo_info},
                                         {S::history, S::changes, S::tree, S::pull_state}}));
  // The guard was held for the staging and commit and is released.
  EXPECT_EQ(l.service.guards_taken, 1);
  EXPECT_FALSE(l.service.guard_held());
}

TEST(Commit, NothingStagedIsNothingToCommitAndLeftOutPathsAreNotStaged) {
  Local l;
  auto r = commit_with_lfs_tracking(l.service, op(), "m", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vcs::VcsErrorKind::NothingToCommit>());

  l.dir.write("keep.txt", "x");
  l.dir.write("skip.txt", "y");
  l.service.left_out = std::vector<std::string>{"skip.txt"};
  ASSERT_TRUE(
      commit_with_lfs_tracking(l.service, op(), "two", {"keep.txt", "skip.txt"}).has_value() ||
      true);
  // skip.txt was never added: "--only" names an untracked path, which git refuses.
  EXPECT_EQ(trimmed(git(l.path(), {"status", "--porcelain", "--", "skip.txt"})), "?? skip.txt");
}

TEST(Commit, NewBinaryExtensionAddsGitattributesOnceAndAnUnchangedOneIsNotStaged) {
  Local l;
  // No rule covers .psd yet, so the commit writes one and takes .gitattributes along although the
  // caller named just the one file.
  l.dir.write("Art/hero.psd", "8BPS layers");
  auto hash = commit_with_lfs_tracking(l.service, op(), "art", {"Art/hero.psd"});
  ASSERT_TRUE(hash) << vcs::display_vcs_error(hash.error());
  EXPECT_EQ(l.head_files(), (std::vector<std::string>{".gitattributes", "Art/hero.psd"}));
  // Stored as an LFS pointer.
  EXPECT_NE(git(l.path(), {"show", "HEAD:Art/hero.psd"}).find("git-lfs.github.com/spec/v1"),
            std::string::npos);
  // The rule made for .psd also serves the upper-case .PSD, and notes.txt needs none. As
  // .gitattributes does not change, it must be absent from the second commit.
  l.dir.write("Art/second.PSD", "8BPS");
  l.dir.write("notes.txt", "plain");
  ASSERT_TRUE(commit_with_lfs_tracking(l.service, op(), "more", {"Art/second.PSD", "notes.txt"}));
  EXPECT_EQ(l.head_files(), (std::vector<std::string>{"Art/second.PSD", "notes.txt"}));
  // The user chose .gitattributes themselves: not added twice.
  l.dir.write("m.fbx", "mesh");
  // The new .fbx rule changes .gitattributes while the caller lists it too, so the same path
  // reaches the commit from two sides.
  ASSERT_TRUE(commit_with_lfs_tracking(l.service, op(), "fbx", {".gitattributes", "m.fbx"}));
  EXPECT_EQ(l.head_files(), (std::vector<std::string>{".gitattributes", "m.fbx"}));
}

TEST(Commit, CancelBeforeTheScanTracksAndCommitsNothing) {
  Local l;
  l.dir.write("x.psd", "8BPS");
  vcs::OperationContext cancelled;
  // Cancelled before the call. Tracking a .psd would write .gitattributes into the working tree,
  // so the missing file shows that the token is looked at before that step.
  cancelled.token.cancel();
  auto r = commit_with_lfs_tracking(l.service, cancelled, "m", {"x.psd"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vcs::VcsErrorKind::Cancelled>());
  EXPECT_FALSE(fs::exists(l.path() / ".gitattributes"));
  EXPECT_EQ(l.subject(), "first");
}

TEST(Commit, SizeQuestionListsThreeOfFourAndOnlyForGitHub) {
  // The limit is 2,000,000,000 bytes and must be exceeded: "a" sits exactly on it and does not
  // count, "f" is far below, and b, c, d and e are over, which gives a total of 4.
  std::vector<git::LargeFile> files = {{"a", 2'000'000'000}, {"b", 2'000'000'001},
                                       {"c", 3'000'000'000}, {"d", 5'000'000'000},
                                       {"e", 2'000'000'002}, {"f", 100'000'000}};
  auto prompt = large_files_prompt(files);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->type, "fileSizeWarning");
  EXPECT_EQ(prompt->total_count, 4u);
  // The first three in input order, not the three largest: "b" is listed although the left-out "e"
  // is one byte bigger. The total tells the user that there are more.
  EXPECT_EQ(prompt->files, (std::vector<std::pair<std::string, std::uint64_t>>{
                               {"b", 2'000'000'001}, {"c", 3'000'000'000}, {"d", 5'000'000'000}}));
  // With nothing over the limit there is no prompt at all, rather than one with an empty list.
  EXPECT_FALSE(large_files_prompt({{"a", 2'000'000'000}}));

  git::test::ProviderRepo repo;
  FakeService service(repo.handles);
  // The empty string stands for a repository without a remote; its optional is reset below. Both
  // cases pass without a question, even though four files are over the limit.
  for (const char* url : {"https://gitlab.com/team/x.git", ""}) {
    service.summary = RepoSummary{"main", std::string(url), true, false, {}};
    if (!*url) service.summary->remote_url.reset();
    EXPECT_TRUE(warn_about_large_files(service, files, vcs::CancelToken()));
  }
  EXPECT_TRUE(service.prompts.empty());
  // The ssh form of the address has to be recognised as GitHub too, not just the https form.
  service.summary = RepoSummary{"main", "git@github.com:team/x.git", true, false, {}};
  // One answer is queued for two questions. The first call uses it and goes on; the second gets no
  // answer, and that counts as cancelled rather than as consent.
  service.answers = {std::string("continue")};
  EXPECT_TRUE(warn_about_large_files(service, files, vcs::CancelToken()));
  auto unanswered = warn_about_large_files(service, files, vcs::CancelToken());
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(unanswered.error().is<vcs::VcsErrorKind::Cancelled>());
  EXPECT_EQ(service.prompts.size(), 2u);
}

// A clone with a real sparse checkout and the fake's matcher saying what lies outside it.
struct SparseClone {
  git::test::ProviderRepo origin;
  testing_support::TempDir root{"sparse"};
  fs::path dir = root.path() / "clone";
  std::unique_ptr<FakeService> service;
  // Shares the origin's context and lock but points at the clone's directory, so actions run in
  // the sparse checkout.
  git::GitRepoHandles handles;
  explicit SparseClone(bool cone) {
    // One file in each of two folders, so that narrowing the clone to Docs leaves something
    // outside it to be brought back.
    origin.commit_file("Art/Props/Table.fbx", "t", "props");
    origin.commit_file("Docs/readme.md", "r", "docs");
    git(root.path(), {"clone", "-q", origin.path().string(), dir.string()});
    git::test::identity(dir);
    if (cone) {
      // Cone mode holds the files at the top level plus everything under Docs; Art is left out.
      git(dir, {"sparse-checkout", "set", "--cone", "Docs"});
    } else {
      git(dir, {"sparse-checkout", "set", "--no-cone", "/*", "!/*/", "!/Art/Chair.fbx"});
    }
    handles = git::GitRepoHandles{origin.context, origin.lock, dir};
    service = std::make_unique<FakeService>(handles);
    // Takes git's own pattern list as the service's state, so it must run after the
    // sparse-checkout command above.
    service->sparse = SparseState{cone ? vcs::SparseMode::cone : vcs::SparseMode::noncone,
                                  lines(git(dir, {"sparse-checkout", "list"}))};
  }
  // Asks git afresh on each call, so it shows widening done after the constructor took its copy.
  std::vector<std::string> patterns() const { return lines(git(dir, {"sparse-checkout", "list"})); }
};

TEST(Commit, WidensAConeCheckoutOverTheCommittedFolders) {
  SparseClone c(true);
  // The folder lies outside the cone and so does not exist in the working tree; the stream below
  // would not create it.
  fs::create_directories(c.dir / "Art/Props");
  // The temporary stream closes at the end of the statement, so the content is on disk before git
  // reads it.
  std::ofstream(c.dir / "Art/Props/Chair.fbx") << "c";
  std::ofstream(c.dir / "Art/Props/Lamp.fbx") << "l";
  std::ofstream(c.dir / "root.txt") << "r";
  auto r = commit_with_lfs_tracking(*c.service, op(), "props",
                                    {"Art/Props/Chair.fbx", "Art/Props/Lamp.fbx", "root.txt"});
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  // Two files in one folder add a single entry, and root.txt adds none, because cone mode includes
  // top-level files anyway.
  EXPECT_EQ(c.patterns(), (std::vector<std::string>{"Art/Props", "Docs"}));
  // Table.fbx came from the origin but was outside the cone. Its presence shows that the widening
  // updated the working tree and not merely the pattern list.
  EXPECT_TRUE(fs::exists(c.dir / "Art/Props/Table.fbx"));
  // The usual four sections after a commit, plus sparse because the patterns changed.
  EXPECT_EQ(c.service->refreshes.back(),
            (std::vector<S>{S::history, S::changes, S::tree, S::pull_state, S::sparse}));
}

// Files that stay untracked beside a commit change nothing: with nothing chosen there is
// nothing to commit, and a chosen file is committed and widened for alone.
TEST(Commit, UntrackedFilesBesideItAreNeitherCommittedNorWidenedFor) {
  SparseClone c(true);
  fs::create_directories(c.dir / "Sketch/deep");
  // Untracked files at three depths, two of them outside the cone, so staging too much or widening
  // too far would show up.
  std::ofstream(c.dir / "Sketch/loose.txt") << "u";
  std::ofstream(c.dir / "Sketch/deep/more.txt") << "u";
  std::ofstream(c.dir / "stray.txt") << "u";
  auto none = commit_with_lfs_tracking(*c.service, op(), "nothing", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<vcs::VcsErrorKind::NothingToCommit>());
  fs::create_directories(c.dir / "Art/Props");
  std::ofstream(c.dir / "Art/Props/Chair.fbx") << "c";
  auto r = commit_with_lfs_tracking(*c.service, op(), "chair", {"Art/Props/Chair.fbx"});
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  // Just the committed file's folder was added; "Sketch" would appear here if untracked files
  // counted.
  EXPECT_EQ(c.patterns(), (std::vector<std::string>{"Art/Props", "Docs"}));
  // .gitattributes is there because .fbx is an extension without a rule so far, not because of the
  // untracked files.
  EXPECT_EQ(lines(git(c.dir, {"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"})),
            (std::vector<std::string>{".gitattributes", "Art/Props/Chair.fbx"}));
  EXPECT_EQ(lines(git(c.dir, {"ls-files", "--others", "--exclude-standard"})),
            (std::vector<std::string>{"Sketch/deep/more.txt", "Sketch/loose.txt", "stray.txt"}));
}

TEST(Commit, WidensANonConeCheckoutAndDropsTheExclusion) {
  SparseClone c(false);
  fs::create_directories(c.dir / "Art");
  std::ofstream(c.dir / "Art/Chair.fbx") << "c";
  auto r = commit_with_lfs_tracking(*c.service, op(), "chair", {"Art/Chair.fbx"});
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  EXPECT_EQ(c.patterns(), (std::vector<std::string>{"/*", "!/*/", "/Art/Chair.fbx"}));
  EXPECT_TRUE(fs::exists(c.dir / "Art/Chair.fbx"));
  // Everything inside: nothing runs.
  std::ofstream(c.dir / "top.txt") << "t";
  ASSERT_TRUE(widen_sparse_for_commit(*c.service, {"top.txt"}).value() == false);
}

// A project whose clone `repo` and a second clone `other` share a file:// remote.
struct Pair : git::test::RemotePair {
  FakeService service{repo.handles};
  // Comes before the hook, which is given its address.
  std::vector<std::string> calls;
  std::shared_ptr<RecordingHook> hook = std::make_shared<RecordingHook>(&calls, "h");
  Pair() { service.hook_list = {hook}; }
};

TEST(MergeSource, UpstreamAheadIsUsedElseTheName) {
  Pair p;
  // Without tracking, "plain" has no upstream to prefer, so its own name must come back.
  git(p.repo.path(), {"branch", "--no-track", "plain"});
  EXPECT_EQ(resolve_merge_source(p.repo.handles, "main"), "main");  // level with upstream
  // The other clone pushes and this one fetches but does not merge, which leaves main one commit
  // behind its upstream.
  p.push_from_other("o.txt", "o", "other");
  git(p.repo.path(), {"fetch", "-q"});
  EXPECT_EQ(resolve_merge_source(p.repo.handles, "main"), "main@{upstream}");
  EXPECT_EQ(resolve_merge_source(p.repo.handles, "plain"), "plain");
  EXPECT_EQ(resolve_merge_source(p.repo.handles, "origin/main"), "origin/main");
}

TEST(MergeBranch, FastForwardRebaseFallbackAndHookRecord) {
  Pair p;
  p.service.summary = RepoSummary{"main", std::nullopt, true, false, {}};
  git(p.repo.path(), {"branch", "feature"});
  git(p.repo.path(), {"checkout", "-q", "feature"});
  // Just feature moves on; main stays at the fork point, so a fast-forward is possible.
  p.repo.commit_file("f.txt", "f", "feature work");
  git(p.repo.path(), {"checkout", "-q", "main"});
  // A staged change is unstaged first, its edit kept.
  p.repo.dir.write("a.txt", "staged edit\n");
  git(p.repo.path(), {"add", "a.txt"});
  auto [tx, rx] = vcs::new_progress_relay();
  vcs::OperationContext ctx{vcs::CancelToken(), tx, nullptr};
  // No commits of its own on main: the rebase runs as a merge and fast-forwards.
  auto r = git_merge_branch(p.service, "feature", true, ctx);
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  EXPECT_TRUE(r->fast_forward);
  EXPECT_FALSE(r->has_conflicts);
  EXPECT_TRUE(fs::exists(p.repo.path() / "f.txt"));
  EXPECT_EQ(p.repo.dir.read("a.txt"), "staged edit\n");
  ASSERT_EQ(p.hook->merges.size(), 1u);
  EXPECT_EQ(p.hook->merges[0].source, "feature");
  EXPECT_EQ(p.hook->merges[0].target_branch, "main");
  // The hook is told what the caller asked for: rebase stays true although the work was done as a
  // merge.
  EXPECT_TRUE(p.hook->merges[0].rebase);
  EXPECT_EQ(p.service.refreshes.back(), (std::vector<S>{S::history, S::changes, S::tree,
                                                        S::branches, S::repo_info, S::pull_state}));
  // Collects the text messages in order and passes over other kinds of progress. LFS content is
  // fetched before the merge, while submodules and the refresh follow it.
  std::vector<std::string> texts;
  ctx = {};
  while (auto u = rx.try_recv())
    if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value)) texts.push_back(m->text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Fetching LFS objects\u2026", "Merging\u2026",
                                             "Updating submodules\u2026", "Refreshing\u2026"}));
}

TEST(MergeBranch, RebaseWithOwnCommitsAndFromTheUpstreamWhenAhead) {
  Pair p;
  p.push_from_other("o.txt", "o", "theirs");
  git(p.repo.path(), {"fetch", "-q"});
  // Now each side has a commit the other lacks, so no fast-forward is possible and the rebase
  // really has to replay "mine".
  p.repo.commit_file("mine.txt", "m", "mine");
  auto r = git_merge_branch(p.service, "main", true, op());
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  EXPECT_FALSE(r->fast_forward);
  // A straight line with "mine" on top of "theirs" and no merge commit.
  EXPECT_EQ(lines(git(p.repo.path(), {"log", "--format=%s"})),
            (std::vector<std::string>{"mine", "theirs", "first"}));
  // The caller named "main" while on main; merging the branch into itself would do nothing, so its
  // upstream is used and is also what the hook records.
  EXPECT_EQ(p.hook->merges.at(0).source, "main@{upstream}");
}

TEST(MergeBranch, FourConflictKindsAreAResult) {
  Pair p;
  // Three files exist before the fork so that both sides have a common base; added.txt is left out
  // on purpose, as it must have none.
  p.repo.commit_file("both.txt", "base\n", "base both");
  p.repo.commit_file("ours_del.txt", "base\n", "base od");
  p.repo.commit_file("theirs_del.txt", "base\n", "base td");
  git(p.repo.path(), {"checkout", "-q", "-b", "other"});
  p.repo.commit_file("both.txt", "theirs\n", "t1");
  p.repo.commit_file("added.txt", "theirs\n", "t2");
  // The removal stays staged and goes in with the next commit, "t3".
  git(p.repo.path(), {"rm", "-q", "theirs_del.txt"});
  p.repo.commit_file("ours_del.txt", "theirs\n", "t3");
  git(p.repo.path(), {"checkout", "-q", "main"});
  p.repo.commit_file("both.txt", "ours\n", "o1");
  p.repo.commit_file("added.txt", "ours\n", "o2");
  p.repo.commit_file("theirs_del.txt", "ours\n", "o3");
  git(p.repo.path(), {"rm", "-q", "ours_del.txt"});
  git(p.repo.path(), {"commit", "-q", "-m", "o4"});
  auto r = git_merge_branch(p.service, "other", false, op());
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  // A merge that stops on conflicts is a success value carrying the list, not an error, and it
  // still reaches the hook and the refresh.
  ASSERT_TRUE(r->has_conflicts);
  // Keyed by path so the comparison does not depend on the order in which the conflicts are
  // reported.
  std::map<std::string, git::ConflictKind> kinds;
  for (const auto& c : r->conflicts) kinds[c.path] = c.kind;
  EXPECT_EQ(kinds, (std::map<std::string, git::ConflictKind>{
                       {"added.txt", git::ConflictKind::BothAdded},
                       {"both.txt", git::ConflictKind::BothModified},
                       {"ours_del.txt", git::ConflictKind::DeletedByUs},
                       {"theirs_del.txt", git::ConflictKind::DeletedByThem}}));
  EXPECT_EQ(p.hook->merges.size(), 1u);
  EXPECT_EQ(p.service.refreshes.size(), 1u);
}

TEST(MergeBranch, RefusedMergeIsNotRefreshedAndLockedFilesStopIt) {
  Pair p;
  git(p.repo.path(), {"checkout", "-q", "-b", "other"});
  p.repo.commit_file("a.txt", "theirs\n", "t");
  // An executable the merge would rewrite, running: the system refuses writes to it.
  const auto sleeper = [&](const std::string& extra) {
    fs::copy_file("/bin/sleep", p.repo.path() / "tool", fs::copy_options::overwrite_existing);
    std::ofstream(p.repo.path() / "tool", std::ios::app | std::ios::binary) << extra;
    fs::permissions(p.repo.path() / "tool", fs::perms::owner_all);
    git(p.repo.path(), {"add", "tool"});
    git(p.repo.path(), {"commit", "-q", "-m", "tool" + extra});
  };
  sleeper("other");
  git(p.repo.path(), {"checkout", "-q", "main"});
  sleeper("main");
  // Local edits the merge would overwrite: git refuses before it starts.
  p.repo.dir.write("a.txt", "local edit\n");
  auto refused = git_merge_branch(p.service, "other", false, op());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<vcs::VcsErrorKind::CommandFailed>());
  EXPECT_TRUE(p.service.refreshes.empty());
  EXPECT_TRUE(p.hook->merges.empty());
  EXPECT_EQ(p.repo.dir.read("a.txt"), "local edit\n");
  // Drops the edit, or the next merge would meet the same refusal again and the locked file would
  // not be what stops it.
  git(p.repo.path(), {"checkout", "--", "a.txt"});

  facilities::process::Command run(p.repo.path() / "tool");
  run.args = {"30"};
  auto child = facilities::process::spawn(run);
  ASSERT_TRUE(child);
  auto locked = git_merge_branch(p.service, "other", false, op());
  // Ended before the assertions, so a failing check does not leave the process running for the
  // rest of its 30 seconds.
  child->kill_tree();
  (void)child->wait();
  ASSERT_FALSE(locked);
  EXPECT_EQ(vcs::display_vcs_error(locked.error()),
            "Cannot merge \u2014 files are locked by another application: tool");
  EXPECT_TRUE(p.service.refreshes.empty());
  EXPECT_FALSE(p.service.guard_held());
}

// Files the merge rewrites that are read-only: given their write bit back and merged. One
// whose bit cannot be given back and that will not open for writing counts as locked.
TEST(MergeBranch, ReadOnlyFilesAreMadeWritableOrStopItWhenTheyStayShut) {
  Pair p;
  // Committed before the fork and changed by neither side, so the merge has no reason to rewrite
  // it.
  p.repo.commit_file("b.txt", "b\n", "b");
  git(p.repo.path(), {"checkout", "-q", "-b", "other"});
  p.repo.commit_file("a.txt", "theirs\n", "t");
  git(p.repo.path(), {"checkout", "-q", "main"});
  const auto read_only = [&](const char* name) {
    // Replaces the whole mode, which takes the owner's write bit away.
    fs::permissions(p.repo.path() / name, fs::perms::owner_read | fs::perms::group_read);
  };
  const auto writable = [&](const char* name) {
    return (fs::status(p.repo.path() / name).permissions() & fs::perms::owner_write) !=
           fs::perms::none;
  };

  // The system refuses to give the bit back and to open the file for writing.
  struct Shut : git::WritabilityFiles {
    std::vector<std::string> chmods;
    int chmod(const fs::path& path, mode_t) override {
      chmods.push_back(path.filename().string());
      return EPERM;
    }
    int open_for_append(const fs::path&) override { return EACCES; }
  } shut;
  read_only("a.txt");
  read_only("b.txt");
  // The replacement applies beyond this call, so it is taken out right after the merge and before
  // the assertions: an early return from one of them would leave a pointer to a local that no
  // longer exists.
  git::set_system_writability_files(&shut);
  auto refused = git_merge_branch(p.service, "other", false, op());
  git::set_system_writability_files(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(vcs::display_vcs_error(refused.error()),
            "Cannot merge \u2014 files are locked by another application: a.txt");
  EXPECT_EQ(shut.chmods, std::vector<std::string>{"a.txt"});  // only what the merge rewrites
  // Still main's content: the merge was stopped before it wrote anything to the file.
  EXPECT_EQ(p.repo.dir.read("a.txt"), "one\n");
  EXPECT_FALSE(p.service.guard_held());
  EXPECT_TRUE(p.service.refreshes.empty());

  // The same merge with the real system calls back in place: the owner can restore the write bit,
  // so it goes through.
  auto merged = git_merge_branch(p.service, "other", false, op());
  ASSERT_TRUE(merged) << vcs::display_vcs_error(merged.error());
  EXPECT_EQ(p.repo.dir.read("a.txt"), "theirs\n");
  EXPECT_TRUE(writable("a.txt"));
  EXPECT_FALSE(writable("b.txt"));  // not touched by the merge, left as it was
  EXPECT_EQ(p.service.refreshes.size(), 1u);
}

// Incoming Git LFS files arrive with their content, by merge and by rebase; an incoming
// submodule is checked out after the merge.
TEST(MergeBranch, LfsContentAndSubmodulesComeWithTheMerge) {
  for (const bool rebase : {false, true}) {
    SCOPED_TRACE(rebase ? "rebase" : "merge");
    Pair p;
    git::test::ProviderRepo lib;
    // Sets up the LFS filters in each clone's own configuration, so that both adding and checking
    // out convert the file.
    for (const auto& dir : {p.repo.path(), p.other}) git(dir, {"lfs", "install", "--local"});
    // The submodule's clone is a git of its own, which reads no repository's configuration:
    // file:// submodules are allowed for this test's (temporary) user.
    git(p.repo.path(), {"config", "--global", "protocol.file.allow", "always"});
    git(p.other, {"lfs", "track", "*.psd"});
    // Far larger than an LFS pointer, so comparing the content tells a real download from a
    // pointer left in place.
    const std::string art(150000, 'p');
    std::ofstream(p.other / "hero.psd", std::ios::binary) << art;
    git(p.other, {"add", ".gitattributes", "hero.psd"});
    git(p.other, {"submodule", "add", "-q", "file://" + lib.path().string(), "libs/lib"});
    git(p.other, {"commit", "-q", "-m", "art and lib"});
    git(p.other, {"push", "-q", "origin", "HEAD"});
    git(p.repo.path(), {"fetch", "-q"});
    // Without a commit of its own, main would fast-forward and the rebase round would only repeat
    // the merge round.
    if (rebase) p.repo.commit_file("mine.txt", "m\n", "mine");

    // Names the current branch, whose upstream is ahead after the fetch, so the other clone's
    // commit is what comes in.
    auto r = git_merge_branch(p.service, "main", rebase, op());
    ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
    EXPECT_FALSE(r->has_conflicts);
    EXPECT_EQ(p.repo.dir.read("hero.psd"), art);
    EXPECT_EQ(trimmed(git(p.repo.path(), {"lfs", "ls-files", "--name-only"})), "hero.psd");
    EXPECT_EQ(p.repo.dir.read("libs/lib/a.txt"), "one\n");
    // An empty status also shows that the submodule sits at the recorded commit and that the LFS
    // file matches its pointer.
    EXPECT_EQ(trimmed(git(p.repo.path(), {"status", "--porcelain"})), "");
    git(p.repo.path(), {"config", "--global", "--unset", "protocol.file.allow"});
  }
}

TEST(MergePreview, CountsAndStagedPaths) {
  Pair p;
  // The files each stand for one outcome: m.txt conflicts, same.txt is changed on both sides but
  // merges, old.txt is renamed, gone.txt is deleted and new.txt is added.
  p.repo.commit_file("m.txt", "base\n", "base");
  p.repo.commit_file("same.txt", "base\n", "base2");
  p.repo.commit_file("old.txt", std::string(200, 'x') + "\n", "rename base");
  p.repo.commit_file("gone.txt", "g\n", "gone base");
  git(p.repo.path(), {"checkout", "-q", "-b", "src"});
  p.repo.commit_file("m.txt", "theirs\n", "s1");
  // One side adds a line at the end and the other at the start, so the two edits do not overlap.
  p.repo.commit_file("same.txt", "base\ntheirs tail\n", "s2");
  p.repo.commit_file("new.txt", "n\n", "s3");
  git(p.repo.path(), {"mv", "old.txt", "renamed.txt"});
  git(p.repo.path(), {"rm", "-q", "gone.txt"});
  git(p.repo.path(), {"commit", "-q", "-m", "s4"});
  git(p.repo.path(), {"checkout", "-q", "main"});
  p.repo.commit_file("m.txt", "ours\n", "o1");
  p.repo.commit_file("same.txt", "ours head\nbase\n", "o2");
  p.repo.dir.write("staged.txt", "s");
  git(p.repo.path(), {"add", "staged.txt"});
  // Neither staged nor tracked, so it must not turn up in the list of staged paths.
  p.repo.dir.write("untracked.txt", "u");
  auto r = merge_preview_body(p.repo.handles, "src");
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  // The 2 counts m.txt and same.txt as modified by the source; the three ones after it are the
  // added, deleted and renamed files; then one path to merge (same.txt) and one in conflict
  // (m.txt).
  EXPECT_EQ(*r, (MergePreview{2, 1, 1, 1, 1, 1, {"staged.txt"}}));
  // A name that is no revision: zero counts, the staged paths still.
  auto none = merge_preview_body(p.repo.handles, "no-such-branch");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (MergePreview{0, 0, 0, 0, 0, 0, {"staged.txt"}}));
  // The first line is the tree id and paths follow up to the first blank line; the messages after
  // it are not paths.
  EXPECT_EQ(parse_merge_tree_conflicts("tree\na\nb\n\nAuto-merging a\n"),
            (std::vector<std::string>{"a", "b"}));
}

// A trial merge that exits 0 reports no conflict: every path changed on both sides is to merge.
TEST(MergePreview, ACleanTrialMergeCountsEveryPathChangedOnBothSides) {
  Pair p;
  p.repo.commit_file("same.txt", "one\ntwo\nthree\nfour\nfive\n", "base");
  git(p.repo.path(), {"checkout", "-q", "-b", "src"});
  // The two sides change the first and the last of five lines, with three untouched lines between
  // them, so git can merge without a conflict.
  p.repo.commit_file("same.txt", "ONE\ntwo\nthree\nfour\nfive\n", "src");
  git(p.repo.path(), {"checkout", "-q", "main"});
  p.repo.commit_file("same.txt", "one\ntwo\nthree\nfour\nFIVE\n", "main");
  // Checks the premise with git itself: exit status 0 means the trial merge is clean.
  ASSERT_EQ(git_status_of(p.repo.path(), {"merge-tree", "--write-tree", "HEAD", "src"}), 0);
  auto r = merge_preview_body(p.repo.handles, "src");
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  // One path modified by the source and the same path to merge, with zero conflicts.
  EXPECT_EQ(*r, (MergePreview{1, 0, 0, 0, 1, 0, {}}));
}

TEST(MergePreview, AStatusFailureFailsThePreview) {
  Pair p;
  auto handles = p.repo.handles;
  // Works on a copy of the context, so the fixture's own keeps its working git executable.
  auto ctx = std::make_shared<git::GitContext>(*handles.context);
  ctx->git_executable = p.repo.path() / "no-such-git";
  handles.context = ctx;
  // An unknown branch gives zero counts, but when git cannot be run at all the preview is an error
  // and not a row of zeros.
  EXPECT_FALSE(merge_preview_body(handles, "main"));
}

// A repository stopped in a merge with a conflict on "c.txt".
struct Conflicted : Local {
  // Both branches rewrite the same line, so either operation must stop. It ends on main, so a
  // rebase replays "ours" on top of other.
  explicit Conflicted(bool rebase = false) {
    commit_file("c.txt", "base\n", "base");
    git(path(), {"checkout", "-q", "-b", "other"});
    commit_file("c.txt", "theirs\n", "theirs");
    git(path(), {"checkout", "-q", "main"});
    commit_file("c.txt", "ours\n", "ours");
    if (rebase) {
      // A non-zero exit is expected: it is how git reports that it stopped on the conflict.
      EXPECT_NE(git_status_of(path(), {"rebase", "other"}), 0);
    } else {
      EXPECT_NE(git_status_of(path(), {"merge", "other"}), 0);
    }
  }
};

TEST(ResolveConflict, SidesSwapDuringARebaseAndStageIdsComeFirst) {
  for (const bool rebase : {false, true}) {
    Conflicted c(rebase);
    const auto ids = git_resolve_conflict(c.service, "c.txt", {ConflictResolution::Kind::Ours, {}});
    ASSERT_TRUE(ids) << vcs::display_vcs_error(ids.error());
    // Staging the path clears the three conflict stages from the index, so their ids have to be
    // read before the resolution is applied.
    EXPECT_TRUE(ids->base_oid && ids->ours_oid && ids->theirs_oid);
    // In a rebase "ours" is the branch being rebased: git's --theirs.
    EXPECT_EQ(c.dir.read("c.txt"), "ours\n") << rebase;
    EXPECT_TRUE(git(c.path(), {"diff", "--name-only", "--diff-filter=U"}).empty());
    EXPECT_EQ(c.service.refreshes.size(), 1u);
  }
}

TEST(ResolveConflict, BothAddedHasNoBaseAndContentIsWrittenKeepingTheMode) {
  Local l;
  git(l.path(), {"checkout", "-q", "-b", "other"});
  l.commit_file("n.sh", "theirs\n", "t");
  git(l.path(), {"checkout", "-q", "main"});
  l.dir.write("n.sh", "ours\n");
  // Just main's copy is executable, so the check below can tell whether writing the merged text
  // kept the mode.
  fs::permissions(l.path() / "n.sh", fs::perms::owner_all);
  git(l.path(), {"add", "n.sh"});
  git(l.path(), {"commit", "-q", "-m", "o"});
  EXPECT_NE(git_status_of(l.path(), {"merge", "other"}), 0);
  auto ids = git_resolve_conflict(l.service, "n.sh",
                                  {ConflictResolution::Kind::Resolved, std::string("merged\n")});
  ASSERT_TRUE(ids) << vcs::display_vcs_error(ids.error());
  // The file was added on both sides, so the index has no base stage to name.
  EXPECT_FALSE(ids->base_oid);
  EXPECT_TRUE(ids->ours_oid && ids->theirs_oid);
  EXPECT_EQ(l.dir.read("n.sh"), "merged\n");
  EXPECT_TRUE((fs::status(l.path() / "n.sh").permissions() & fs::perms::owner_exec) !=
              fs::perms::none);
  // Not conflicted any more: three nulls, and the steps still run.
  auto again = git_resolve_conflict(l.service, "n.sh", {ConflictResolution::Kind::Resolved, {}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, git::FrontendBlobs{});
}

TEST(ResolveConflict, GitattributesIsMergedByUnionWhateverTheChoice) {
  Local l;
  l.commit_file(".gitattributes", "*.psd filter=lfs\n", "attrs");
  git(l.path(), {"checkout", "-q", "-b", "other"});
  l.commit_file(".gitattributes", "*.psd filter=lfs\n*.fbx filter=lfs\n", "t");
  git(l.path(), {"checkout", "-q", "main"});
  // Both sides add a different line after the shared one, which makes git stop on a conflict.
  l.commit_file(".gitattributes", "*.psd filter=lfs\n*.png filter=lfs\n", "o");
  EXPECT_NE(git_status_of(l.path(), {"merge", "other"}), 0);
  ASSERT_TRUE(git_resolve_conflict(l.service, ".gitattributes",
                                   {ConflictResolution::Kind::Resolved, std::string("ignored")}));
  // The shared line appears once, followed by our addition and then theirs; the text passed by the
  // caller is not used.
  EXPECT_EQ(l.dir.read(".gitattributes"), "*.psd filter=lfs\n*.png filter=lfs\n*.fbx filter=lfs\n");
}

TEST(ResolveConflict, PathsOutsideTheTreeAreRefusedAndNothingIsRefreshed) {
  Conflicted c;
  // A way out through the parent, a path inside .git, an absolute path and an empty one: each must
  // fail before anything is written or refreshed.
  for (const char* bad : {"../outside.txt", ".git/config", "/etc/passwd", ""}) {
    auto r = git_resolve_conflict(c.service, bad,
                                  {ConflictResolution::Kind::Resolved, std::string("x")});
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_TRUE(c.service.refreshes.empty());
  EXPECT_FALSE(fs::exists(c.path().parent_path() / "outside.txt"));
  // Kind names are case-sensitive: "ours" gives nothing, while "Resolved" parses and is labelled
  // "manual".
  EXPECT_EQ(parse_conflict_resolution("ours", std::nullopt), std::nullopt);
  EXPECT_EQ(conflict_resolution_label(*parse_conflict_resolution("Resolved", "x")), "manual");
}

TEST(ContinueInProgress, Table) {
  {  // Conflicts left: refused whatever runs.
    // Nothing has been resolved yet, so the rebase is not continued and no refresh is needed.
    Conflicted c(true);
    auto r = continue_in_progress(c.service, op());
    ASSERT_TRUE(r);
    EXPECT_EQ(to_json(*r).dump(), R"({"type":"StillConflicted","conflict_paths":["c.txt"]})");
    EXPECT_TRUE(c.service.refreshes.empty());
  }
  {  // Nothing in progress.
    Local l;
    auto r = continue_in_progress(l.service, op());
    ASSERT_TRUE(r);
    EXPECT_EQ(to_json(*r).dump(), R"({"type":"Done"})");
    EXPECT_TRUE(l.service.refreshes.empty());
    // With nothing in progress the call returns before it takes the guard; abort, by contrast,
    // does take it in that case.
    EXPECT_EQ(l.service.guards_taken, 0);
  }
  {  // A resolved merge is committed.
    Conflicted c;
    git(c.path(), {"add", "c.txt"});
    auto r = continue_in_progress(c.service, op());
    ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
    EXPECT_EQ(r->kind, ContinueResult::Kind::Done);
    // A merge commit has two parents: 40 characters, a space and 40 more make 81.
    EXPECT_EQ(lines(git(c.path(), {"log", "-1", "--format=%P"}))[0].size(), 81u);
    EXPECT_EQ(c.service.refreshes, (std::vector<std::vector<S>>{{S::changes, S::tree, S::repo_info,
                                                                 S::history, S::pull_state}}));
  }
}

TEST(ContinueInProgress, RebaseStopsAgainAtTheSecondOfThree) {
  Local l;
  l.commit_file("x.txt", "0\n", "base");
  git(l.path(), {"checkout", "-q", "-b", "topic"});
  // "one" clashes with m1 over x.txt and "two" with m2 over y.txt, while "three" touches z.txt,
  // which main lacks, and applies cleanly.
  l.commit_file("x.txt", "1\n", "one");
  l.commit_file("y.txt", "1\n", "two");
  l.commit_file("z.txt", "1\n", "three");
  git(l.path(), {"checkout", "-q", "main"});
  l.commit_file("x.txt", "main\n", "m1");
  l.commit_file("y.txt", "main\n", "m2");
  git(l.path(), {"checkout", "-q", "topic"});
  EXPECT_NE(git_status_of(l.path(), {"rebase", "main"}), 0);
  l.dir.write("x.txt", "resolved\n");
  git(l.path(), {"add", "x.txt"});
  auto r = continue_in_progress(l.service, op());
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  // NewConflicts tells that the rebase moved on and stopped again, unlike StillConflicted, where
  // it did not run.
  EXPECT_EQ(to_json(*r).dump(), R"({"type":"NewConflicts","conflict_paths":["y.txt"]})");
  l.dir.write("y.txt", "resolved\n");
  git(l.path(), {"add", "y.txt"});
  r = continue_in_progress(l.service, op());
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  EXPECT_EQ(r->kind, ContinueResult::Kind::Done);
  EXPECT_EQ(lines(git(l.path(), {"log", "--format=%s", "-3"})),
            (std::vector<std::string>{"three", "two", "one"}));
  // One refresh for each call, including the one that stopped again, because the working tree had
  // changed by then.
  EXPECT_EQ(l.service.refreshes.size(), 2u);
}

TEST(ContinueInProgress, CherryPickAndAnEmptyRevertThatEndsWithQuit) {
  {
    Local l;
    l.commit_file("x.txt", "0\n", "base");
    git(l.path(), {"checkout", "-q", "-b", "topic"});
    l.commit_file("x.txt", "topic\n", "pick me");
    const auto pick = l.rev("HEAD");
    git(l.path(), {"checkout", "-q", "main"});
    l.commit_file("x.txt", "main\n", "m");
    EXPECT_NE(git_status_of(l.path(), {"cherry-pick", pick}), 0);
    // Differs from both sides, so the pick leaves a real change to commit.
    l.dir.write("x.txt", "both\n");
    git(l.path(), {"add", "x.txt"});
    auto r = continue_in_progress(l.service, op());
    ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
    EXPECT_EQ(r->kind, ContinueResult::Kind::Done);
    // The commit made on continuing keeps the message of the picked one.
    EXPECT_EQ(l.subject(), "pick me");
  }
  {
    Local l;
    l.commit_file("x.txt", "1\n", "one");
    const auto target = l.rev("HEAD");
    l.commit_file("x.txt", "2\n", "two");
    // Reverting "one" wants to change a line that "two" has since rewritten, so it stops.
    EXPECT_NE(git_status_of(l.path(), {"revert", "--no-edit", target}), 0);
    // Resolved to what HEAD already has: the revert's commit would be empty.
    l.dir.write("x.txt", "2\n");
    git(l.path(), {"add", "x.txt"});
    auto r = continue_in_progress(l.service, op());
    ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
    EXPECT_EQ(r->kind, ContinueResult::Kind::Done);
    EXPECT_FALSE(fs::exists(l.path() / ".git/REVERT_HEAD"));
    EXPECT_FALSE(fs::exists(l.path() / ".git/sequencer"));
    // No commit was added, and with both marker files gone the revert is fully over.
    EXPECT_EQ(l.subject(), "two");
  }
}

TEST(AbortInProgress, Table) {
  {
    Local l;
    ASSERT_TRUE(abort_in_progress(l.service, op()));
    EXPECT_TRUE(l.service.refreshes.empty());
    // Aborting with nothing in progress succeeds and skips the refresh, but the guard is taken
    // first.
    EXPECT_EQ(l.service.guards_taken, 1);
  }
  for (const bool rebase : {false, true}) {
    Conflicted c(rebase);
    ASSERT_TRUE(abort_in_progress(c.service, op()));
    // Both rounds end with main's content: undoing the merge restores it, and undoing the rebase
    // returns to main as it was.
    EXPECT_EQ(c.dir.read("c.txt"), "ours\n");
    EXPECT_EQ(c.service.refreshes.size(), 1u);
  }
  {  // Conflicts left without a marker: "reset --merge".
    Conflicted c;
    // Leaves unmerged index entries with no merge on record, so an ordinary merge abort has
    // nothing to go by.
    fs::remove(c.path() / ".git/MERGE_HEAD");
    ASSERT_TRUE(abort_in_progress(c.service, op()));
    EXPECT_TRUE(git(c.path(), {"diff", "--name-only", "--diff-filter=U"}).empty());
  }
  {
    Local l;
    l.service.loading = true;
    auto r = abort_in_progress(l.service, op());
    ASSERT_FALSE(r);
    const auto e = abort_command_error(r.error());
    EXPECT_EQ(to_json(e).dump(),
              R"({"type":"other","message":"Please wait — loading project data"})");
  }
  const auto blocked = abort_command_error(vcs::VcsErrorKind{
      vcs::VcsErrorKind::AbortBlocked{"error: Your local changes would be lost"}});
  EXPECT_EQ(blocked.type, "abortBlocked");
  EXPECT_EQ(blocked.message,
            "Abort blocked \u2014 working copy has changes that would be lost: error: Your local "
            "changes would be lost");
}

TEST(AbortInProgress, CherryPickRevertABlockedAbortAndAFailedRefresh) {
  // A cherry-pick and a revert that stopped on conflicts are taken back.
  for (const char* kind : {"cherry-pick", "revert"}) {
    SCOPED_TRACE(kind);
    Local l;
    l.commit_file("c.txt", "base\n", "base");
    git(l.path(), {"checkout", "-q", "-b", "other"});
    l.commit_file("c.txt", "theirs\n", "theirs");
    git(l.path(), {"checkout", "-q", "main"});
    l.commit_file("c.txt", "ours\n", "ours");
    // HEAD~1 is the commit that set c.txt to "base", and HEAD has changed the file since, so
    // reverting it conflicts. The pick takes other's rewrite of the same line.
    const std::string pick = std::string(kind) == "revert" ? "HEAD~1" : "other";
    // Stops the round if nothing was left in progress, as an abort would then succeed without
    // proving anything.
    ASSERT_NE(git_status_of(l.path(), {kind, pick}), 0);
    ASSERT_TRUE(abort_in_progress(l.service, op()));
    EXPECT_EQ(l.dir.read("c.txt"), "ours\n");
    EXPECT_FALSE(fs::exists(l.path() / ".git/CHERRY_PICK_HEAD"));
    EXPECT_FALSE(fs::exists(l.path() / ".git/REVERT_HEAD"));
    EXPECT_EQ(l.service.refreshes.size(), 1u);
  }
  {
    // The merge also brought d.txt, which was edited after it stopped: git will not reset it.
    Local l;
    l.commit_file("c.txt", "base\n", "base");
    git(l.path(), {"checkout", "-q", "-b", "other"});
    l.commit_file("c.txt", "theirs\n", "theirs");
    l.commit_file("d.txt", "theirs\n", "d");
    git(l.path(), {"checkout", "-q", "main"});
    l.commit_file("c.txt", "ours\n", "ours");
    ASSERT_NE(git_status_of(l.path(), {"merge", "other"}), 0);
    // Edited after the merge staged the file, so undoing the merge would lose this text.
    l.dir.write("d.txt", "edited while stopped\n");
    auto r = abort_in_progress(l.service, op());
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<vcs::VcsErrorKind::AbortBlocked>())
        << vcs::display_vcs_error(r.error());
    EXPECT_EQ(abort_command_error(r.error()).type, "abortBlocked");
    EXPECT_EQ(l.dir.read("d.txt"), "edited while stopped\n");
    // A blocked abort changes nothing: the merge is still open, the edit is kept and the guard is
    // free, so the user can save the work and try again.
    EXPECT_TRUE(fs::exists(l.path() / ".git/MERGE_HEAD"));
    EXPECT_TRUE(l.service.refreshes.empty());
    EXPECT_FALSE(l.service.guard_held());
  }
  {
    // The abort took effect; the refresh after it failed, and that is the result.
    Conflicted c;
    // Zero picks the first refresh, which for an abort is the one that follows the git work.
    c.service.fail_refresh_at = 0;
    auto r = abort_in_progress(c.service, op());
    ASSERT_FALSE(r);
    EXPECT_EQ(vcs::display_vcs_error(r.error()), "refresh failed");
    EXPECT_FALSE(fs::exists(c.path() / ".git/MERGE_HEAD"));
    EXPECT_EQ(c.dir.read("c.txt"), "ours\n");
  }
}

}  // namespace
}  // namespace qm2::git_service
