#include "qm2-git-service/snapshot_items.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "provider_fixture.hpp"
#include "recording_listener.hpp"

namespace qm2::git_service {
namespace {

using git::test::git;
using S = VcsStateSection;

const std::vector<S> kAll = {S::history,   S::changes,    S::branches, S::tree,
                             S::repo_info, S::pull_state, S::sparse};

// A service over a clone with an upstream, a tag, a local commit and dirt, refreshed whole.
struct LoadedService {
  git::test::RemotePair pair;
  std::shared_ptr<GitServiceState> state =
      std::make_shared<GitServiceState>(pair.repo.handles.repo_dir.string());
  std::shared_ptr<GitService> service = std::make_shared<GitService>(pair.repo.handles, state);
  LoadedService() {
    git(pair.repo.path(), {"tag", "-a", "v1", "-m", "first"});
    pair.repo.commit_file("b.txt", "b\n", "local only");
    pair.repo.dir.write("a.txt", "changed\n");
    pair.repo.dir.write("new/u.txt", "u\n");
    EXPECT_TRUE(refresh_git_state(*service, kAll, {}));
  }
};

TEST(SnapshotItems, RoundTripThroughTheBinaryFormAndSeedAFreshState) {
  LoadedService loaded;
  auto items = copy_snapshot_items(*loaded.state);
  ASSERT_TRUE(items.timeline && items.changes && items.branches && items.tree && items.repo_info &&
              items.pull_state && items.sparse);
  EXPECT_FALSE(items.timeline->local.empty());
  items.history = items.timeline->local;  // the history cell is filled on demand

  const auto size = vcs::encoded_size(items);
  const auto bytes = vcs::encode_record(items);
  ASSERT_TRUE(size && bytes);
  EXPECT_EQ(*size, bytes->size());

  vcs::SnapshotReader reader(*bytes);
  auto back = read_git_snapshot_items(reader);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(reader.remaining(), 0u);
  // The changes come back without their staged paths and stopped operation (not stored);
  // the folders holding changes are rebuilt.
  ASSERT_TRUE(back->changes);
  EXPECT_FALSE(items.changes->changed_folders.empty());
  EXPECT_TRUE(vcs::path_sets_equal(back->changes->changed_folders, items.changes->changed_folders));
  items.changes->staged_paths.clear();
  items.changes->in_progress = {};
  EXPECT_EQ(*back, items);

  // A state seeded from it answers the same copy and counts as loading from the cache until a
  // refresh completes, which announces the tree although it is unchanged.
  auto fresh = std::make_shared<GitServiceState>(loaded.state->repo_root());
  test::Listener listener;
  fresh->set_listener(listener.sink());
  seed_from_snapshot(*fresh, *back);
  EXPECT_EQ(copy_snapshot_items(*fresh), items);
  // The browser lays the seeded changes over the seeded tree.
  {
    const auto tree = fresh->tree.get();
    const auto changes = fresh->changes.get();
    const auto listed =
        vcs::folder_children(*tree, {&changes->tree, &changes->changed_folders}, "");
    auto a = std::find_if(listed.begin(), listed.end(),
                          [](const vcs::TreeNode& n) { return n.path == "a.txt"; });
    ASSERT_NE(a, listed.end());
    EXPECT_EQ(a->status, vcs::TreeFileStatus::modified);
  }
  EXPECT_TRUE(fresh->loading_from_cache);
  GitService service(loaded.pair.repo.handles, fresh);
  ASSERT_TRUE(refresh_git_state(service, {S::tree}, {}));
  EXPECT_FALSE(fresh->loading_from_cache);
  EXPECT_EQ(listener.take(), test::Calls{{S::tree}});
}

TEST(SnapshotItems, NothingLoadedIsEightAbsentTags) {
  GitServiceState state("/nowhere");
  const auto items = copy_snapshot_items(state);
  const auto bytes = vcs::encode_record(items);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string(8, '\0'));
  // Seeding nothing leaves every cell empty.
  seed_from_snapshot(state, items);
  EXPECT_FALSE(state.tree.is_loaded());
  EXPECT_FALSE(state.timeline.is_loaded());
}

TEST(SnapshotItems, EveryCutAndABadTagIsRefused) {
  LoadedService loaded;
  const auto bytes = vcs::encode_record(copy_snapshot_items(*loaded.state));
  ASSERT_TRUE(bytes);
  for (std::size_t cut = 0; cut < bytes->size(); ++cut) {
    vcs::SnapshotReader reader(std::string_view(*bytes).substr(0, cut));
    ASSERT_FALSE(read_git_snapshot_items(reader)) << "cut at " << cut;
  }
  std::string bad = *bytes;
  bad[0] = 2;  // the history item's tag
  vcs::SnapshotReader reader(bad);
  auto r = read_git_snapshot_items(reader);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, vcs::RecordDecodeError::Kind::InvalidTag);
}

TEST(SnapshotItems, AFileNameThatIsNotUtf8FailsTheWholeSave) {
  GitServiceState state("/r");
  vcs::TreeEntry e;
  e.path = "bad\xff.png";
  e.name = "bad\xff.png";
  state.tree.set(vcs::from_entries({e}));
  const auto bytes = vcs::encode_record(copy_snapshot_items(state));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace qm2::git_service
