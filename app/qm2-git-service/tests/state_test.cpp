/*
 * Checks the cached git state behind the service: which sections a refresh loads, when the
 * listener is told, and how the tree, changes and pull state follow from a real repository. Most
 * tests prepare a repository, wrap it in a ServiceOn, refresh some sections, then read the
 * listener's calls and the state's cells. take() hands over what was announced since the previous
 * take(), so tests drain it between steps. Later tests call the loaders and the status mapping
 * directly, and two cover threads and the refresh on opening.
 */
#include "qm2-git-service/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "facilities/runtime/clock.hpp"
#include "provider_fixture.hpp"
#include "qm2-git-service/lanes.hpp"
#include "qm2-git/binary_detector.hpp"
#include "recording_listener.hpp"
#include "testing/binary_head_cases.hpp"
#include "testing/temp_dir.hpp"

namespace qm2::git_service {
namespace {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;
using git::test::git;
using S = VcsStateSection;
using test::Calls;
using test::Listener;

// The state is declared before the service because the service is built from it; both then share
// one object, so a test can set a cell and the next refresh sees it. Tests about time pass a
// ManualClock and move it by hand.
struct ServiceOn {
  std::shared_ptr<GitServiceState> state;
  std::shared_ptr<GitService> service;
  Listener listener;
  explicit ServiceOn(const git::GitRepoHandles& handles, rt::SleepClock& clock = rt::system_clock())
      : state(std::make_shared<GitServiceState>(handles.repo_dir.string(), clock)),
        service(std::make_shared<GitService>(handles, state)) {
    state->set_listener(listener.sink());
  }
  std::expected<void, vcs::VcsErrorKind> refresh(std::vector<S> sections) {
    return refresh_git_state(*service, sections, {});
  }
};

// Null when the tree has no such path, so a lookup that may miss is asserted before it is read.
const vcs::TreeNode* node(const ArenaTree& t, std::string_view p) { return vcs::node_at(t, p); }

TEST(Refresh, AnnouncesOnlyRealChanges) {
  git::test::ProviderRepo repo;
  ServiceOn s(repo.handles);
  const std::vector<S> open = {S::history, S::changes, S::tree, S::repo_info, S::pull_state};
  ASSERT_TRUE(s.refresh(open));
  // The cells start empty, so the five sections all count as changed and arrive in one call, in
  // the order asked.
  EXPECT_EQ(s.listener.take(), Calls{open});
  ASSERT_TRUE(s.refresh(open));
  EXPECT_TRUE(s.listener.take().empty());
  EXPECT_FALSE(s.state->history.is_loaded());  // a history refresh empties the history cell

  repo.dir.write("a.txt", "two\n");
  ASSERT_TRUE(s.refresh(open));
  // The same five sections are asked again, but an edit in the working folder alters the changes
  // and nothing else here.
  EXPECT_EQ(s.listener.take(), Calls{{S::changes}});
  const auto changes = s.state->changes.get();
  ASSERT_TRUE(changes);
  EXPECT_EQ(node(changes->tree, "a.txt")->status, vcs::TreeFileStatus::modified);

  // An empty list announces nothing but clears the cache flag and stamps the refresh.
  s.state->loading_from_cache = true;
  ASSERT_TRUE(s.refresh({}));
  EXPECT_TRUE(s.listener.take().empty());
  EXPECT_FALSE(s.state->loading_from_cache);
  EXPECT_TRUE(s.state->refreshed_recently());

  // A repeated section is looked at twice.
  ASSERT_TRUE(s.refresh({S::branches, S::branches}));
  // The list is not deduplicated: one call names the section twice. The next refresh finds the
  // same branches and stays silent.
  EXPECT_EQ(s.listener.take(), (Calls{{S::branches, S::branches}}));
  ASSERT_TRUE(s.refresh({S::branches}));
  EXPECT_TRUE(s.listener.take().empty());
}

TEST(Refresh, SeededFromSnapshotAnnouncesTheTreeOnce) {
  git::test::ProviderRepo repo;
  ServiceOn first(repo.handles);
  ASSERT_TRUE(first.refresh({S::tree}));
  // A second service seeded with the same tree, as from the saved snapshot.
  ServiceOn seeded(repo.handles);
  // Written straight into the cell, so the listener has heard nothing of this tree from a refresh.
  seeded.state->tree.set(*first.state->tree.get());
  seeded.state->loading_from_cache = true;
  ASSERT_TRUE(seeded.refresh({S::tree}));
  // The reloaded tree equals the seeded one, yet it is announced this once, while the state was
  // marked as coming from the cache. The repeat below finds the same tree with the mark gone and
  // says nothing.
  EXPECT_EQ(seeded.listener.take(), Calls{{S::tree}});
  EXPECT_FALSE(seeded.state->loading_from_cache);
  ASSERT_TRUE(seeded.refresh({S::tree}));
  EXPECT_TRUE(seeded.listener.take().empty());
}

TEST(Refresh, BranchListFollowsABranchSwitchedOutside) {
  git::test::ProviderRepo repo;
  ServiceOn s(repo.handles);
  ASSERT_TRUE(s.refresh({S::branches, S::repo_info}));
  s.listener.take();
  git(repo.path(), {"checkout", "-q", "-b", "elsewhere"});
  ASSERT_TRUE(s.refresh({S::repo_info}));
  // Branches were not asked for. The record shows a new current branch, so the list is reloaded
  // and named after it in the same call.
  EXPECT_EQ(s.listener.take(), (Calls{{S::repo_info, S::branches}}));
  // Detached: no current-branch name, no branch reload.
  git(repo.path(), {"checkout", "-q", "--detach"});
  ASSERT_TRUE(s.refresh({S::repo_info}));
  EXPECT_EQ(s.listener.take(), Calls{{S::repo_info}});
  EXPECT_TRUE(s.state->repo_info.get()->is_detached);
}

TEST(Refresh, SparseChangeAnnouncesTheTreeAndConeMarksMatchGit) {
  git::test::ProviderRepo repo;
  for (const char* f : {"top.txt", "assets/intro.txt", "assets/textures/wood/a.png",
                        "assets/textures/b.png", "assets/audio/a.wav", "other/x.txt"})
    repo.dir.write(f, f);
  git(repo.path(), {"add", "."});
  git(repo.path(), {"commit", "-qm", "tree"});
  ServiceOn s(repo.handles);
  ASSERT_TRUE(s.refresh({S::sparse, S::tree}));
  s.listener.take();
  // Cone mode keeps files directly in the root and in the parent folders of the chosen one, plus
  // what lies under it. So top.txt, assets/intro.txt and the two pictures stay, while assets/audio
  // and other fall outside.
  git(repo.path(), {"sparse-checkout", "set", "--cone", "assets/textures"});
  ASSERT_TRUE(s.refresh({S::sparse}));
  // The sparse marks sit on the tree's nodes, so a new sparse setting changes the tree as well and
  // both are announced.
  EXPECT_EQ(s.listener.take(), (Calls{{S::sparse, S::tree}}));
  const auto sparse = s.state->sparse.get();
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->mode, vcs::SparseMode::cone);
  const auto tree = s.state->tree.get();
  ASSERT_TRUE(tree);
  // git's own view: "S" marks a skip-worktree (outside) entry, "H" one inside.
  std::istringstream listing(git(repo.path(), {"ls-files", "-t"}));
  std::string line;
  int files = 0;
  while (std::getline(listing, line)) {
    // A line is a tag, a space and the path: "S other/x.txt" gives the tag at 0 and "other/x.txt"
    // from 2.
    const std::string path = line.substr(2);
    const auto* n = node(*tree, path);
    ASSERT_NE(n, nullptr) << path;
    EXPECT_EQ(n->is_sparse, line[0] == 'S') << path;
    ++files;
  }
  // Six files written above plus the fixture's a.txt. The count also keeps the loop from passing
  // on an empty listing.
  EXPECT_EQ(files, 7);
  // Partial because textures is inside the cone and audio is not; audio holds nothing that is
  // inside, so it is wholly sparse.
  EXPECT_TRUE(node(*tree, "assets")->is_partial);
  EXPECT_TRUE(node(*tree, "assets/audio")->is_sparse);
}

// The pull state of a refresh: the upstream's files and counts, and whether a file to pull is
// also changed here (the status's part of it).
TEST(Refresh, PullStateMeetsTheLocalChanges) {
  git::test::RemotePair pair;
  pair.push_from_other("x.txt", "theirs\n", "theirs");
  // Fetch moves the upstream ref and leaves the working folder alone, so x.txt is still to be
  // pulled and does not exist here yet.
  git(pair.repo.path(), {"fetch", "-q"});
  ServiceOn s(pair.repo.handles);
  // The first round puts an untracked x.txt in the way, the second removes it. One service runs
  // both, so a flag left over from the first round would show.
  for (const bool edited : {true, false}) {
    SCOPED_TRACE(edited);
    if (edited)
      pair.repo.dir.write("x.txt", "mine\n");
    else
      fs::remove(pair.repo.path() / "x.txt");
    ASSERT_TRUE(s.refresh({S::changes, S::pull_state}));
    const auto pull = s.state->pull_state.get();
    ASSERT_TRUE(pull);
    EXPECT_EQ(pull->files_to_pull, (std::vector<std::string>{"x.txt"}));
    EXPECT_EQ(pull->commits_to_pull, 1u);
    EXPECT_EQ(pull->has_conflicting_pending_changes, edited);
  }
}

TEST(Refresh, TheRepositoryRecordAloneMatchesTheOneBesideTheChanges) {
  // A merge stopped on a conflict, an untracked file and an untracked folder: the record
  // asked alone must see the conflict and the merge as the one asked with the changes does.
  git::test::ProviderRepo repo;
  git::test::identity(repo.path());
  // Both branches rewrite a.txt from the same base, so the merge below cannot settle it and stops
  // half way.
  git(repo.path(), {"checkout", "-q", "-b", "side"});
  repo.commit_file("a.txt", "side\n", "side");
  // "-" goes back to the branch checked out before, whatever its name.
  git(repo.path(), {"checkout", "-q", "-"});
  repo.commit_file("a.txt", "main\n", "main");
  ASSERT_NE(git::test::git_status_of(repo.path(), {"merge", "-q", "side"}), 0);
  repo.dir.write("new.txt", "n\n");
  // By default git status reports a wholly untracked folder as "fresh/" and not the file in it;
  // the last check of the loop needs the file itself.
  repo.dir.write("fresh/deep.txt", "d\n");
  for (const bool conflicted : {true, false}) {
    SCOPED_TRACE(conflicted);
    // The abort ends the merge but leaves the untracked files, so the second round differs in the
    // conflict and merge flags alone.
    if (!conflicted) git(repo.path(), {"merge", "--abort"});
    // New services in both rounds, so the two records come from their own loads and not from a
    // cell filled earlier.
    ServiceOn alone(repo.handles), beside(repo.handles);
    ASSERT_TRUE(alone.refresh({S::repo_info}));
    ASSERT_TRUE(beside.refresh({S::changes, S::repo_info}));
    const auto record = alone.state->repo_info.get();
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, *beside.state->repo_info.get());
    EXPECT_EQ(record->has_conflicts, conflicted);
    EXPECT_EQ(record->is_merging, conflicted);
    // The changes asked beside it still hold the untracked files.
    const auto changes = beside.state->changes.get();
    ASSERT_TRUE(changes);
    EXPECT_NE(node(changes->tree, "new.txt"), nullptr);
    EXPECT_NE(node(changes->tree, "fresh/deep.txt"), nullptr);
  }
}

TEST(Refresh, ThePullStateBesideTheRecordSeesAnUntrackedFileInTheWay) {
  git::test::RemotePair pair;
  pair.push_from_other("x.txt", "theirs\n", "theirs");
  git(pair.repo.path(), {"fetch", "-q"});
  pair.repo.dir.write("x.txt", "untracked here\n");
  // Without the changes section: beside the record, alone, and as the push refreshes.
  for (const auto& sections :
       std::vector<std::vector<S>>{{S::repo_info, S::pull_state},
                                   {S::pull_state},
                                   {S::pull_state, S::history, S::branches}}) {
    // The sizes are 2, 1 and 3, so the number in the trace tells which list failed.
    SCOPED_TRACE(sections.size());
    ServiceOn s(pair.repo.handles);
    ASSERT_TRUE(s.refresh(sections));
    const auto pull = s.state->pull_state.get();
    ASSERT_TRUE(pull);
    EXPECT_EQ(pull->files_to_pull, (std::vector<std::string>{"x.txt"}));
    EXPECT_TRUE(pull->has_conflicting_pending_changes);
  }
  // Once the incoming file is merged, nothing comes in: the untracked one is in nobody's way.
  fs::remove(pair.repo.path() / "x.txt");
  // x.txt had to go first, since git will not overwrite an untracked file in a merge. After the
  // fast-forward the branch equals its upstream, hence no files and 0 commits below.
  git(pair.repo.path(), {"merge", "-q", "--ff-only", "@{u}"});
  pair.repo.dir.write("y.txt", "untracked\n");
  ServiceOn s(pair.repo.handles);
  ASSERT_TRUE(s.refresh({S::pull_state}));
  const auto pull = s.state->pull_state.get();
  ASSERT_TRUE(pull);
  EXPECT_TRUE(pull->files_to_pull.empty());
  EXPECT_EQ(pull->commits_to_pull, 0u);
  EXPECT_FALSE(pull->has_conflicting_pending_changes);
}

TEST(Refresh, FailingPartAnnouncesNothing) {
  git::test::ProviderRepo repo;
  ServiceOn s(repo.handles);
  *s.state->viewed_branch.write() = std::string("no-such-branch");
  s.state->loading_from_cache = true;
  // A viewed branch that does not exist makes part of this refresh fail, while the branch list can
  // still be read.
  auto r = s.refresh({S::history, S::branches, S::tree});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vcs::VcsErrorKind::CommandFailed>());
  EXPECT_TRUE(s.listener.take().empty());
  // A failed refresh leaves the cache mark and the refresh time as they were, so the state does
  // not pass for up to date.
  EXPECT_TRUE(s.state->loading_from_cache);
  EXPECT_FALSE(s.state->refreshed_recently());
  EXPECT_TRUE(s.state->branches.is_loaded());  // stored, not announced

  // A viewed name that git would take for an option is refused before git runs.
  *s.state->viewed_branch.write() = std::string("--output=/tmp/x");
  auto refused = load_tree(*s.service, {});
  ASSERT_FALSE(refused);
  // Internal, not the CommandFailed that the missing branch gave above, tells a refusal from a git
  // run that failed.
  EXPECT_TRUE(refused.error().is<vcs::VcsErrorKind::Internal>());
}

TEST(State, RefreshedRecentlyOnTheStateClock) {
  rt::ManualClock clock;
  git::test::ProviderRepo repo;
  ServiceOn s(repo.handles, clock);
  EXPECT_FALSE(s.state->refreshed_recently());
  s.state->stamp_refresh();
  // The window is 15 seconds with its end left out: 14900 ms after the stamp is still recent,
  // 14900 + 100 = 15000 ms is not.
  clock.advance(std::chrono::milliseconds(14900));
  EXPECT_TRUE(s.state->refreshed_recently());
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(s.state->refreshed_recently());
  // With no viewed branch set, the ref to read falls back to HEAD.
  EXPECT_EQ(s.state->viewed_ref(), "HEAD");
}

TEST(LoadTree, UnbornSymlinkSubmoduleOddNamesAndOtherBranch) {
  testing_support::TempDir empty{"unborn"};
  git(empty.path(), {"init", "-q", "-b", "main"});
  {
    auto handles = git::GitRepoHandles{git::test::real_context(), {}, empty.path()};
    ServiceOn s(handles);
    ASSERT_TRUE(load_tree(*s.service, {}));
    // A branch without a commit is not an error: the tree loads and holds its root alone.
    EXPECT_EQ(s.state->tree.get()->nodes.size(), 1u);
  }
  git::test::ProviderRepo lib;
  git::test::ProviderRepo repo;
  // A quote, a backslash and a tab, characters git escapes when it prints a path in quotes. The
  // name must come back exactly as it is on disk.
  const std::string odd = "q\"uo\\te\tx.txt";
  repo.dir.write(odd, "odd");
  fs::create_symlink("a.txt", repo.path() / "link");
  git(repo.path(), {"add", "."});
  // git by default refuses the file protocol when it clones a submodule; the setting allows it for
  // this one command.
  git(repo.path(), {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                    "file://" + lib.path().string(), "sub"});
  git(repo.path(), {"commit", "-qm", "more"});
  ServiceOn s(repo.handles);
  ASSERT_TRUE(load_tree(*s.service, {}));
  // A copy, so nodes looked up in it do not depend on the cell, which is reloaded and modified
  // further down.
  auto tree = *s.state->tree.get();
  const auto* o = node(tree, odd);
  ASSERT_NE(o, nullptr) << "the C-quoted name is unquoted";
  EXPECT_EQ(o->name, odd);
  EXPECT_TRUE(fs::exists(*o->absolute_path));
  EXPECT_EQ(o->size, 3u);
  EXPECT_TRUE(o->thumbnail_key->starts_with("ver:"));
  // Links and submodules get no thumbnail key, unlike the ordinary file above.
  EXPECT_EQ(node(tree, "link")->thumbnail_key, std::nullopt);
  EXPECT_EQ(node(tree, "sub")->kind, vcs::GitEntryKind::Submodule);
  EXPECT_EQ(node(tree, "sub")->thumbnail_key, std::nullopt);
  // The odd name meets the status path of the same file.
  repo.dir.write(odd, "changed");
  ASSERT_TRUE(refresh_git_state(*s.service, {S::changes}, {}));
  EXPECT_NE(node(s.state->changes.get()->tree, odd), nullptr);

  // A class alone (nothing else stored anywhere in the tree) survives a reload.
  s.state->tree.modify([](ArenaTree& t) {
    vcs::set_node_metadata(t, "a.txt", {std::nullopt, "Mesh"});
    return true;
  });
  // The value inside the result tells whether the tree changed. False here means the reloaded
  // tree, class included, equals the stored one.
  EXPECT_FALSE(*load_tree(*s.service, {}));
  EXPECT_EQ(node(*s.state->tree.get(), "a.txt")->object_class, "Mesh");

  // Values written from disk survive a reload when the stored node has an mtime.
  s.state->tree.modify([](ArenaTree& t) {
    // 99 is not the real size of a.txt, so finding 99 after the reload proves the value was
    // carried over and not measured again.
    vcs::set_size_mtime(t, "a.txt", 99, 5);
    vcs::set_node_metadata(t, "a.txt", {"Label", std::nullopt});
    return true;
  });
  ASSERT_TRUE(load_tree(*s.service, {}));
  tree = *s.state->tree.get();
  EXPECT_EQ(node(tree, "a.txt")->size, 99u);
  EXPECT_EQ(node(tree, "a.txt")->display_name, "Label");
  EXPECT_FALSE(*load_tree(*s.service, {}));  // unchanged the second time

  // Another branch in view: no sizes, nothing carried over.
  git(repo.path(), {"branch", "other"});
  *s.state->viewed_branch.write() = std::string("other");
  // "other" points at the same commit as main, so the missing size and label come from the change
  // of view and not from different content.
  ASSERT_TRUE(load_tree(*s.service, {}));
  tree = *s.state->tree.get();
  EXPECT_EQ(node(tree, "a.txt")->size, std::nullopt);
  EXPECT_EQ(node(tree, "a.txt")->display_name, std::nullopt);
}

TEST(UpdateChanges, StatusEntriesBecomeTheChangesTree) {
  git::test::ProviderRepo repo;
  repo.commit_file("gone.txt", "g", "gone");
  repo.dir.write("staged.txt", "s");
  git(repo.path(), {"add", "staged.txt"});
  repo.dir.write("both.txt", "b");
  git(repo.path(), {"add", "both.txt"});
  // Staged with one text and then edited, so this file differs from HEAD in the index and from the
  // index on disk.
  repo.dir.write("both.txt", "bb");
  fs::remove(repo.path() / "gone.txt");
  repo.dir.write("new/dir/u.txt", "u");
  ServiceOn s(repo.handles);
  // The changes cell is still empty, so this call has to run git status to fill it.
  auto c = ensure_changes(*s.service);
  ASSERT_TRUE(c);
  // both.txt is missing on purpose: a file with a further edit on disk does not count as staged.
  EXPECT_TRUE(vcs::path_sets_equal(c->staged_paths, vcs::PathSet{"staged.txt"}));
  EXPECT_EQ(node(c->tree, "staged.txt")->status, vcs::TreeFileStatus::added);
  // Added in the index and modified on disk: the state on disk decides.
  EXPECT_EQ(node(c->tree, "both.txt")->status, vcs::TreeFileStatus::modified);
  const auto* gone = node(c->tree, "gone.txt");
  EXPECT_EQ(gone->status, vcs::TreeFileStatus::deleted);
  EXPECT_EQ(gone->size, std::nullopt);
  // A deleted file has no size on disk, but its key can still be made from the blob in HEAD and
  // its path.
  EXPECT_EQ(gone->thumbnail_key, "ver:" + repo.rev("HEAD:gone.txt") + "|gone.txt");
  const auto* u = node(c->tree, "new/dir/u.txt");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->size, 1u);
  // An untracked file has no blob in HEAD to name, so its key takes the "wc:" form in place of
  // "ver:".
  EXPECT_TRUE(u->thumbnail_key->starts_with("wc:1_"));
  // Parents count as well: "new" holds no changed file directly but leads to new/dir, and "" is
  // the root.
  EXPECT_TRUE(vcs::path_sets_equal(c->changed_folders, vcs::PathSet{"", "new", "new/dir"}));
  EXPECT_EQ(c->branch, "main");
  // The cell is filled now: no second status run changes it.
  EXPECT_EQ(*ensure_changes(*s.service), *c);
}

TEST(UpdateChanges, EntryMapping) {
  using C = git::GitFileStatus::Code;
  // x is the index side of the status and y the working folder side, as in git's two-letter codes.
  auto e = [](C x, C y) {
    git::StatusEntry s;
    s.path = "dir/f.bin";
    s.index_status.code = x;
    s.worktree_status.code = y;
    return s;
  };
  EXPECT_FALSE(status_entry_to_tree_entry(e(C::Unchanged, C::Unchanged), "/r"));
  // Ignored on disk drops the entry even though the index side says added.
  EXPECT_FALSE(status_entry_to_tree_entry(e(C::Added, C::Ignored), "/r"));
  EXPECT_EQ(status_entry_to_tree_entry(e(C::Added, C::Unchanged), "/r")->status,
            vcs::TreeFileStatus::added);
  auto zero = e(C::Deleted, C::Unchanged);
  // Forty zeros are git's null object id: there is no blob in HEAD, so no key can be made.
  zero.head_oid = std::string(40, '0');
  EXPECT_EQ(status_entry_to_tree_entry(zero, "/r")->thumbnail_key, std::nullopt);
  auto sub = e(C::Modified, C::Unchanged);
  sub.submodule_state = git::SubmoduleState{true, false, false};
  const auto st = status_entry_to_tree_entry(sub, "/r");
  EXPECT_EQ(st->kind, vcs::GitEntryKind::Submodule);
  // A submodule does not count as a file, so neither "dir" nor the root is listed for it.
  EXPECT_TRUE(vcs::folders_with_files(vcs::from_entries({*st}).nodes).empty());
  // Octal escapes are single bytes: \303\251 becomes 0xC3 0xA9, the two UTF-8 bytes of one letter.
  EXPECT_EQ(unquote_c_path("\"a\\\"b\\\\c\\t\\303\\251\""), "a\"b\\c\t\xc3\xa9");
  // A name without surrounding quotes comes back as it is.
  EXPECT_EQ(unquote_c_path("plain"), "plain");
}

// A changed file at hand is flagged binary as its content says where the extension list is
// silent; a deleted one, which is not at hand, by its name.
TEST(UpdateChanges, AChangedFileIsBinaryAsItsHeadSays) {
  using C = git::GitFileStatus::Code;
  testing_support::TempDir dir;
  for (const auto& c : testing_support::binary_head_cases()) {
    SCOPED_TRACE(c.name);
    // The stream is a temporary closed at the end of the statement, so the bytes are on disk
    // before the entry is mapped.
    std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    git::StatusEntry s;
    s.path = c.name;
    s.worktree_status.code = C::Modified;
    EXPECT_EQ(status_entry_to_tree_entry(s, dir.path().string())->is_binary, c.binary);
    // A link to the file is flagged by its own text, as git holds it, not as the file is.
    std::filesystem::create_symlink(c.name, dir / ("link-" + c.name));
    s.path = "link-" + c.name;
    // The text of a link is its target, so c.name is passed as the content.
    EXPECT_EQ(status_entry_to_tree_entry(s, dir.path().string())->is_binary,
              git::is_binary_file(s.path, c.name));
    std::filesystem::remove(dir / ("link-" + c.name));
    s.path = c.name;
    std::filesystem::remove(dir / c.name);
    // With the file gone there is no content to read, and the expected answer comes from the name
    // alone.
    s.worktree_status.code = C::Deleted;
    EXPECT_EQ(status_entry_to_tree_entry(s, dir.path().string())->is_binary,
              git::is_binary_name(c.name));
  }
}

TEST(Refresh, ConcurrentRefreshesAndReadersStayConsistent) {
  git::test::ProviderRepo repo;
  ServiceOn s(repo.handles);
  std::vector<std::thread> threads;
  // Three threads with three refreshes apiece make nine refreshes of the same unchanged
  // repository, with a reader running beside them.
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(s.refresh({S::changes, S::tree, S::branches, S::repo_info}));
    });
  threads.emplace_back([&] {
    for (int k = 0; k < 50; ++k) {
      // Both read handles stay held while a third cell is fetched, so locks that block one another
      // would hang the test here.
      auto t = s.state->tree.read();
      auto c = s.state->changes.read();
      (void)t;
      (void)c;
      (void)s.state->branches.get();
    }
  });
  // The threads must end before the calls are taken, or late announcements would be missed.
  for (auto& t : threads) t.join();
  // Each value was announced once however the refreshes interleaved.
  const auto calls = s.listener.take();
  int trees = 0;
  for (const auto& c : calls) trees += static_cast<int>(std::count(c.begin(), c.end(), S::tree));
  // One refresh turns the empty tree cell into a filled one; the other eight find an equal tree
  // and must not name it.
  EXPECT_EQ(trees, 1);
}

TEST(Refresh, OpeningStartsOneRefreshUnlessRecent) {
  rt::ManualClock clock;
  git::test::ProviderRepo repo;
  ServiceOn s(repo.handles, clock);
  // The task holds the service until it ends.
  auto wait_done = [&] {
    while (s.service.use_count() > 1) std::this_thread::yield();
  };
  ASSERT_TRUE(start_open_refresh(s.service));
  // The test's own pointer counts as one and a running task adds another, so the wait ends when
  // the count is back at 1.
  wait_done();
  EXPECT_EQ(s.listener.take(),
            (Calls{{S::history, S::changes, S::tree, S::repo_info, S::pull_state}}));
  // The clock has not moved since the first refresh was stamped, so no second one is started.
  EXPECT_FALSE(start_open_refresh(s.service));
  // Exactly 15 seconds is already outside the window, so the next opening refreshes again.
  clock.advance(std::chrono::seconds(15));
  EXPECT_TRUE(start_open_refresh(s.service));
  wait_done();
  // The second refresh did run, but the repository is unchanged, so there is nothing to announce.
  EXPECT_TRUE(s.listener.take().empty());
}

}  // namespace
}  // namespace qm2::git_service
