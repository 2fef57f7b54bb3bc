/*
 * Runs the reset's walk and file consumer for real and judges them by the files left on disk, the
 * fileResetFile events and the error text. FileResetWalk commits a tree, changes it and calls
 * reset_files; one of its tests uses the same repository to prune registered working copies
 * instead. FileResetHostile hands built states straight to reset_walk, which sends jobs through a
 * bounded channel to a consumer on a second thread; the consumer ends once the sender is
 * destroyed. The last test runs the consumer alone on a queue filled beforehand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "own_global_path.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/reset.hpp"
#include "vorn-revision/file/reset_walk.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/instance.hpp"
#include "vorn-revision/instance_prune.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

// The file reset on real repositories: a committed tree, edits on disk, the reset, and the
// working tree compared with what git makes of the same commits and edits.
namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
namespace rt = facilities::runtime;
using nlohmann::json;
using testing_support::TempDir;

// Each test gets its own tree and repository. The services that reset_files relies on are
// installed in SetUp and replaced by an empty set in TearDown, so they do not carry over into the
// next test of the process.
struct FileResetWalk : ::testing::Test {
  test::OwnGlobalPath global;
  TempDir tree{"tree"};
  // A second folder beside the tree, for link targets that a reset must leave alone.
  TempDir outside{"outside"};
  std::shared_ptr<Repository> repo;
  CommitSteps steps;
  // Guards events while a call is running, since payloads may come from other threads. The tests
  // read events only after the call has returned.
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;

  void SetUp() override {
    auto made = test::make_disk_repository(tree.path());
    ASSERT_NE(made, nullptr);
    repo = std::make_shared<Repository>(*made);
    steps = test::core_commit_steps();
    install_file_reset_services();
  }
  void TearDown() override { set_reset_services({}); }

  // Builds a fresh context for one call, with the tree as working directory so that relative paths
  // resolve there. Of the events sent, only fileResetFile is kept, which is why event_lines sees
  // no begin, progress or end events.
  std::shared_ptr<ExecutionContext> call(bool force = false) {
    auto ctx = std::make_shared<ExecutionContext>();
    ctx->globals.force = force ? 1 : 0;
    ctx->globals.working_directory = tree.path().string();
    ctx->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu);
      if (name == "fileResetFile") events.emplace_back(std::string(name), json::parse(payload));
    };
    return ctx;
  }

  void stage(const std::vector<std::string>& paths) {
    // Read again for each call, because a test may have written .vornignore since the last one.
    repo->filters = load_repository_filters(tree.path());
    StageOptions scan;
    scan.scan = true;
    auto staged = with_execution_context(call(), [&] { return stage_files(repo, paths, scan); });
    // A failed ASSERT leaves only this helper. The caller goes on, so commit still runs and
    // reports its own result.
    ASSERT_TRUE(staged) << staged.error().to_string();
  }
  // Stages the whole tree, which the empty path stands for, and commits it. On failure the test is
  // marked failed and an empty hash is returned, as ASSERT cannot be used in a function that
  // returns a value.
  es::Hash commit(const std::string& message) {
    stage({""});
    CommitOptions options;
    options.message = message;
    auto committed = with_execution_context(
        call(), [&] { return commit_staged(options, repo, CommitMetadataLists{}, steps); });
    EXPECT_TRUE(committed) << committed.error().to_string();
    return committed ? *committed : es::Hash{};
  }
  std::expected<void, es::FileResetError> reset(std::vector<std::string> paths, bool purge = false,
                                                bool force = false, std::string revision = {}) {
    // Dropped before each reset, so event_lines describes the latest one only.
    events.clear();
    repo->filters = load_repository_filters(tree.path());
    FileResetArgs args;
    args.paths = std::move(paths);
    args.purge = purge;
    args.revision = std::move(revision);
    return with_execution_context(call(force), [&] { return reset_files(repo, args); });
  }
  // Gives one line per event, such as "keep a.txt", with the old name added when there is one, as
  // in "move Readme.txt <README.txt". The lines are sorted, so comparisons do not depend on the
  // order in which files were finished.
  std::vector<std::string> event_lines() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) {
      std::string line =
          payload["action"].get<std::string>() + " " + payload["path"].get<std::string>();
      if (payload["fromPath"] != "") line += " <" + payload["fromPath"].get<std::string>();
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Runs git in dir and fails the test with git's error output, or with a fixed text if it could not
// be started. The ASSERT ends only this function, so the calling test continues after a failure.
void git(const fs::path& dir, std::vector<std::string> args) {
  facilities::process::Command cmd("git");
  cmd.cwd = dir;
  // Author and committer come from the environment, so the commit works on a machine with no git
  // identity configured.
  cmd.set_env("GIT_AUTHOR_NAME", "t").set_env("GIT_AUTHOR_EMAIL", "t@example.invalid");
  cmd.set_env("GIT_COMMITTER_NAME", "t").set_env("GIT_COMMITTER_EMAIL", "t@example.invalid");
  for (auto& a : args) cmd.arg(std::move(a));
  auto out = facilities::process::run(cmd);
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : "git did not run");
}

TEST_F(FileResetWalk, PutsEditsDeletesAndAddsBackAsGitDoes) {
  TempDir peer{"git"};
  // The set covers text, raw bytes, a file of 70,000 bytes, an empty file and a file five folders
  // deep.
  const std::vector<std::pair<std::string, std::string>> files{
      {"a.txt", "alpha\n"},
      {"dir/b.txt", "bravo\n"},
      {"dir/sub/c.bin", "\x01\x02\x03"},
      {"dir/sub/d.txt", std::string(70000, 'd')},
      {"e.txt", ""},
      {"deep/1/2/3/4/f.txt", "foxtrot"}};
  for (const auto& [path, content] : files) {
    tree.write(path, content);
    peer.write(path, content);
  }
  commit("first");
  git(peer.path(), {"init", "-q"});
  git(peer.path(), {"add", "-A"});
  git(peer.path(), {"commit", "-q", "-m", "first"});

  // Both trees get the same edits: one file changed in length, one changed at the same length, one
  // file deleted, one folder deleted with all below it, and two untracked files added.
  for (const fs::path& root : {tree.path(), peer.path()}) {
    std::ofstream(root / "a.txt", std::ios::binary) << "changed, longer\n";
    std::ofstream(root / "dir/sub/d.txt", std::ios::binary) << std::string(70000, 'x');
    fs::remove(root / "dir/b.txt");
    fs::remove_all(root / "deep/1/2");
    std::ofstream(root / "dir/added.txt") << "new";
    std::ofstream(root / "untracked.txt") << "new";
  }
  ASSERT_TRUE(reset({""}, true));
  git(peer.path(), {"reset", "-q", "--hard"});
  // Without -d, git clean leaves untracked folders alone. Both added files lie in the root or in a
  // tracked folder, so it removes them as the purge does.
  git(peer.path(), {"clean", "-q", "-f"});
  EXPECT_EQ(testing_support::tree_contents(tree.path()),
            testing_support::tree_contents(peer.path()));
  // The purge's removals are not reported one by one.
  EXPECT_EQ(event_lines(), (std::vector<std::string>{"keep a.txt", "keep deep/1/2/3/4/f.txt",
                                                     "keep dir/b.txt", "keep dir/sub/d.txt"}));
}

TEST_F(FileResetWalk, NamedPathsOnlyAndUnchangedFilesStayUntouched) {
  tree.write("a.txt", "alpha");
  tree.write("b.txt", "bravo");
  commit("first");
  tree.write("a.txt", "ALPHA");
  tree.write("b.txt", "BRAVO");
  tree.write("user.txt", "mine");
  // Taken after the edit, so an equal time later shows that b.txt was not written, not even with
  // the same content.
  const auto before = fs::last_write_time(tree / "b.txt");
  ASSERT_TRUE(reset({"a.txt"}));
  EXPECT_EQ(tree.read("a.txt"), "alpha");
  EXPECT_EQ(tree.read("b.txt"), "BRAVO");
  EXPECT_EQ(tree.read("user.txt"), "mine");  // no purge: untracked files stay
  EXPECT_EQ(fs::last_write_time(tree / "b.txt"), before);
  EXPECT_EQ(event_lines(), std::vector<std::string>{"keep a.txt"});

  // An unchanged file is neither written nor reported; with force it is written again.
  ASSERT_TRUE(reset({"a.txt"}));
  EXPECT_TRUE(event_lines().empty());
  ASSERT_TRUE(reset({"a.txt"}, false, true));
  EXPECT_EQ(event_lines(), std::vector<std::string>{"keep a.txt"});
  // Same size, other content: the content decides, never a recorded time.
  tree.write("a.txt", "alphA");
  // The empty path covers the whole tree, so b.txt, still edited from the start of the test, is
  // now put back too.
  ASSERT_TRUE(reset({""}));
  EXPECT_EQ(tree.read("a.txt"), "alpha");
  EXPECT_EQ(tree.read("b.txt"), "bravo");
  EXPECT_EQ(tree.read("user.txt"), "mine");
}

TEST_F(FileResetWalk, AnUnchangedFileSpelledOtherwiseGetsItsStoredName) {
  tree.write("Readme.txt", "read me");
  commit("first");
  // Only the case of the name changes. The reset still finds the stored node, and since the
  // content matches, the file is renamed rather than written, which gives a "move" event.
  fs::rename(tree / "Readme.txt", tree / "README.txt");
  ASSERT_TRUE(reset({"README.txt"}));
  EXPECT_EQ(tree.read("Readme.txt"), "read me");
  EXPECT_FALSE(fs::exists(tree / "README.txt"));
  EXPECT_EQ(event_lines(), std::vector<std::string>{"move Readme.txt <README.txt"});

  // The rename never replaces a file that already holds the stored name.
  fs::rename(tree / "Readme.txt", tree / "README.txt");
  // Both spellings can exist side by side only on a case-sensitive file system. The content is the
  // same in both, so the refusal rests on the name being taken, not on a difference in content.
  tree.write("Readme.txt", "read me");
  auto refused = reset({"README.txt"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug_string().find("Failed renaming file"), std::string::npos)
      << refused.error().debug_string();
  EXPECT_EQ(tree.read("Readme.txt"), "read me");
  EXPECT_EQ(tree.read("README.txt"), "read me");
}

TEST_F(FileResetWalk, AnEarlierRevisionComesBackWhileTheCurrentOneStaysCurrent) {
  // This is the only test in the fixture that names a revision, so it alone installs the
  // resolution.
  install_revision_resolution();
  tree.write("a.txt", "one");
  tree.write("dir/keep.txt", "kept");
  const es::Hash first = commit("first");
  tree.write("a.txt", "two, longer");
  tree.write("dir/b.txt", "added later");
  commit("second");
  // The target is named by the hex text of its signature. dir/b.txt exists only in the second
  // commit, so with purge on it has to go.
  ASSERT_TRUE(reset({""}, true, false, facilities::text::hex_encode(first.bytes)));
  EXPECT_EQ(tree.read("a.txt"), "one");
  EXPECT_EQ(tree.read("dir/keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(tree / "dir/b.txt"));
}

TEST_F(FileResetWalk, AFolderInAFilesPlaceGoesWithWhatItHolds) {
  tree.write("a.txt", "alpha");
  commit("first");
  // The folder gives way to the tracked file with or without purge, and the user's file inside it
  // is lost in both cases.
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge);
    // Needed on each pass: the commit, and then the first reset, leave a.txt as a plain file,
    // which has to go before a folder can take its name.
    fs::remove(tree / "a.txt");
    tree.write("a.txt/inner/user.txt", "user");
    ASSERT_TRUE(reset({""}, purge));
    EXPECT_EQ(tree.read("a.txt"), "alpha");
    // One path gives two events, the removal of the folder and the writing of the file.
    EXPECT_EQ(event_lines(), (std::vector<std::string>{"delete a.txt", "keep a.txt"}));
  }
}

TEST_F(FileResetWalk, PurgeKeepsTheRepositoryFolderIgnoredEntriesAndUntrackedFolders) {
  // Committed with the tree, so the purge sees it as a tracked file, and its rule protects
  // build.log.
  tree.write(".vornignore", "*.log\n");
  tree.write("dir/a.txt", "alpha");
  commit("first");
  tree.write("dir/build.log", "ignored");
  tree.write("dir/stray.txt", "stray");
  // An untracked folder with nothing in it is removed; compare the folder with a file in it below,
  // which makes the reset fail.
  fs::create_directories(tree / "empty");
  ASSERT_TRUE(reset({""}, true));
  EXPECT_TRUE(fs::exists(tree / ".vorn"));
  EXPECT_EQ(tree.read("dir/build.log"), "ignored");
  EXPECT_FALSE(fs::exists(tree / "dir/stray.txt"));
  EXPECT_FALSE(fs::exists(tree / "empty"));

  // An untracked folder that still holds files is never emptied by the purge.
  tree.write("keep/mine.txt", "mine");
  auto refused = reset({""}, true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Failed to remove invalid node"), std::string::npos);
  EXPECT_EQ(tree.read("keep/mine.txt"), "mine");
}

TEST_F(FileResetWalk, NeverWritesOrRemovesThroughALinkOutOfTheTree) {
  tree.write("dir/a.txt", "alpha");
  commit("first");
  // Has the same name as the tracked dir/a.txt, so a reset that followed the link at dir would
  // overwrite it.
  const fs::path canary = outside.write("a.txt", "canary");
  // Not in the commit, so a purge that followed the link would delete it.
  outside.write("other.txt", "other");
  fs::remove_all(tree / "dir");
  fs::create_symlink(outside.path(), tree / "dir");
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge);
    EXPECT_FALSE(reset({""}, purge));
    EXPECT_FALSE(reset({"dir/a.txt"}, purge));
    // Purge is on in both passes here, because the path is untracked and only a purge would have a
    // reason to remove it.
    EXPECT_FALSE(reset({"dir/other.txt"}, true));
    EXPECT_EQ(outside.read("a.txt"), "canary");
    EXPECT_EQ(outside.read("other.txt"), "other");
  }
  // A link where a file belongs is replaced by the file, its target left alone.
  fs::remove(tree / "dir");
  fs::create_directories(tree / "dir");
  fs::create_symlink(canary, tree / "dir/a.txt");
  // Purge is off: the link stands where a tracked file belongs, so it is replaced as part of the
  // plain reset.
  ASSERT_TRUE(reset({""}));
  EXPECT_FALSE(fs::is_symlink(tree / "dir/a.txt"));
  EXPECT_EQ(tree.read("dir/a.txt"), "alpha");
  EXPECT_EQ(outside.read("a.txt"), "canary");
}

// An untracked link is purged as the link it is, dangling or not; what it points at stays.
TEST_F(FileResetWalk, PurgeRemovesUntrackedLinksThemselves) {
  tree.write("dir/a.txt", "alpha");
  commit("first");
  const fs::path canary = outside.write("kept/canary.txt", "canary");
  fs::create_symlink(tree / "nowhere", tree / "dir/dangling");
  fs::create_symlink(canary, tree / "dir/to_file");
  fs::create_directory_symlink(outside.path() / "kept", tree / "dir/to_folder");
  ASSERT_TRUE(reset({""}, true));
  // symlink_status looks at the link itself. A plain exists would follow it and report a dangling
  // link as absent even if it were still there.
  for (const char* link : {"dir/dangling", "dir/to_file", "dir/to_folder"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree / link))) << link;
  EXPECT_EQ(tree.read("dir/a.txt"), "alpha");
  EXPECT_EQ(outside.read("kept/canary.txt"), "canary");
}

TEST_F(FileResetWalk, AStagedFileIsRefusedAndLeftAsItIs) {
  tree.write("a.txt", "alpha");
  commit("first");
  tree.write("a.txt", "staged edit");
  // Staged but not committed, so the node now differs from the committed one and the reset must
  // not overwrite the edit.
  stage({""});
  auto states = load_anchored_states(*repo);
  // Makes sure that something is staged; without that the refusal below would prove nothing.
  ASSERT_TRUE(states && states->staged) << "nothing staged";
  auto refused = reset({"a.txt"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Failed to reset staged node"), std::string::npos);
  EXPECT_EQ(tree.read("a.txt"), "staged edit");
}

// Working copies registered in one store: one whose folder is gone is pruned, one whose folder
// cannot be looked at stays, the live one stays.
TEST_F(FileResetWalk, PruningClearsOnlyInstancesWhoseFolderIsGone) {
  tree.write("a.txt", "alpha");
  const es::Hash revision = commit("first");
  TempDir others{"others"};
  // Makes a further working copy of the same store. The fresh instance id gives it entries of its
  // own, and the stored anchor is what the pruning has to clear or keep.
  auto copy_at = [&](const fs::path& worktree) {
    auto copy = std::make_shared<Repository>(*repo);
    copy->worktree = worktree;
    copy->instance_id = InstanceId::generate();
    EXPECT_TRUE(register_instance(*copy));
    EXPECT_TRUE(store_current_anchor(*copy, revision));
    return copy;
  };
  fs::create_directories(others / "gone");
  fs::create_directories(others / "unreadable");
  auto gone = copy_at(others / "gone");
  auto unreadable = copy_at(others / "unreadable");
  // Removed only after registration, so the entry outlives its folder.
  fs::remove(others / "gone");
  std::vector<json> seen;
  auto ctx = call();
  // Replaces the fixture's emit, which would drop these events.
  ctx->emit = [&](std::string_view name, std::string_view payload) {
    if (name == "repositoryInstance") seen.push_back(json::parse(payload));
  };
  io::IoSeam seam;
  // The failure is injected instead of made with permission bits, which would not stop a test run
  // as root. "Cannot look" must not be taken for "not there".
  seam.fail({io::IoOp::Metadata, others / "unreadable", EACCES});
  auto pruned = with_execution_context(ctx, [&] { return prune_stale_instances(*repo); });
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  EXPECT_EQ(*pruned, 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["stale"], 1);
  EXPECT_EQ(seen[0]["instanceId"]["data"].size(), 16u);
  EXPECT_EQ(seen[0]["revision"], facilities::text::hex_encode(revision.bytes));
  // The entries are looked up by instance id: only the one whose folder was removed has lost its
  // current anchor.
  EXPECT_FALSE(*load_instance_entry(*repo, "anchor-current", gone->instance_id));
  EXPECT_TRUE(*load_instance_entry(*repo, "anchor-current", unreadable->instance_id));
  EXPECT_TRUE(*load_instance_entry(*repo, "anchor-current", repo->instance_id));
}

// States the walk is handed directly: names no working tree may hold, and trees that never
// end.
struct FileResetHostile : ::testing::Test {
  TempDir tree{"tree"};
  TempDir outside{"outside"};
  std::shared_ptr<Repository> repository = test::memory_repository();
  SharedState state = new_empty_state();

  void SetUp() override { repository->worktree = tree.path(); }

  // Runs the walk on the calling thread and the consumer on another. If both fail, the walk's
  // error is the one returned.
  std::expected<void, es::StateError> walk(bool purge = false) {
    auto counters = std::make_shared<ResetCounters>();
    auto records = std::make_shared<FileMtimeQueue>();
    auto [tx, rx] = rt::bounded_channel<FileResetJob>(kResetChannelCapacity);
    std::expected<void, es::StateError> consumed;
    // Started before the walk because the channel is bounded: with nobody taking jobs, a full
    // channel would hold up the walk.
    std::thread consumer([&, rx = std::move(rx)]() mutable {
      consumed = reset_file_consumer(std::move(rx), counters, records);
    });
    auto root = *load_state_node(*state, *repository, 0);
    std::expected<void, es::StateError> walked;
    {
      // shared owns the sender, and the end of this block destroys it. That closes the channel;
      // without it the consumer would wait for more jobs and the join below would not return.
      ResetWalkShared shared{repository, state, state, counters, std::move(tx), purge, false};
      walked = reset_walk(shared, SharedPath(), root, 0);
    }
    // consumed is written by the other thread, so it may be read only after the join.
    consumer.join();
    if (!walked) return walked;
    return consumed;
  }
};

TEST_F(FileResetHostile, NamesThatLeaveTheirFolderFailTheWalkAndWriteNothing) {
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
        std::string("a\0b", 3), std::string(".vorn"), std::string(".HVC")}) {
    SCOPED_TRACE(name);
    state = new_empty_state();
    StateNode n;
    n.name_hash = name_hash_lowercase(name);
    auto added = add_child_node(*state, *repository, 0, name, n);
    // Such a name cannot get into a state this way, so there is nothing for the walk to refuse.
    if (!added) continue;  // the state refuses the name itself
    const std::uint32_t folder = *added;
    // Gives the walk something to write, should it accept the folder's name.
    test::add_node(*state, *repository, folder, "escape.txt", node_flags::File);
    auto out = walk(true);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().to_string().find("Invalid node name in reset walk"), std::string::npos)
        << out.error().to_string();
    EXPECT_TRUE(fs::is_empty(tree.path()));
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
}

TEST_F(FileResetHostile, AFolderThatHoldsItselfEndsAtThePathBound) {
  const std::uint32_t a = test::add_node(*state, *repository, 0, "a");
  // "a" lists itself as its only child: an endless path unless the walk stops it.
  auto block = ensure_state_block_loaded(*state, *repository, node_block_index(a));
  ASSERT_TRUE(block);
  {
    // The node is edited in place in its loaded block. The write guard is released at the end of
    // this scope, before the walk reads the same block.
    auto guard = (*block)->write();
    StateNode& node = guard->image->nodes[node_slot(a)];
    node.child = a;
    node.parent = a;
  }
  auto out = walk();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), es::Kind::InvalidNodeHierarchy) << out.error().to_string();
}

TEST_F(FileResetHostile, AGoneConsumerFailsTheNextFile) {
  test::add_node(*state, *repository, 0, "a.txt", node_flags::File);
  auto counters = std::make_shared<ResetCounters>();
  // The receiver is moved into a block of its own and destroyed there, so the channel has no taker
  // before the walk sends its first file.
  auto [tx, rx] = rt::bounded_channel<FileResetJob>(4);
  { auto gone = std::move(rx); }
  ResetWalkShared shared{repository, state, state, counters, std::move(tx), false, false};
  // Runs on the test's own thread. The walk must report the closed channel as an error and not
  // lose the file silently.
  auto out = reset_walk(shared, SharedPath(), *load_state_node(*state, *repository, 0), 0);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().to_string().find("File consumer dropped"), std::string::npos);
}

// Checks how far the consumer raises its limit on files in flight, read from the permits left once
// it has returned.
TEST(FileResetConsumer, PermitsFollowTheBacklogUpToTenThousand) {
  struct Row {
    std::size_t jobs;
    std::size_t permits;
  };
  // Jobs of a repository without a working tree fail at once: the first failure ends the
  // taking, after the permits were raised for what was queued behind the first job.
  for (const Row row : {Row{1, 101}, Row{501, 601}, Row{20'001, 10'000}}) {
    SCOPED_TRACE(row.jobs);
    auto repository = test::memory_repository();
    auto counters = std::make_shared<ResetCounters>();
    auto [tx, rx] = rt::bounded_channel<FileResetJob>(kResetChannelCapacity);
    // All jobs are queued before the consumer starts on this same thread, so the backlog is known
    // exactly. The channel therefore has to hold at least the 20,001 jobs of the last row.
    for (std::size_t i = 0; i < row.jobs; ++i) {
      ASSERT_TRUE(tx.send(FileResetJob{"f", repository, new_empty_state(),
                                       SharedPath::from_str("f"), StateNode{}, 1}));
    }
    { auto done = std::move(tx); }
    // The sender is already gone, so the consumer sees a closed channel behind the queued jobs and
    // cannot wait for more.
    auto out = reset_file_consumer(std::move(rx), counters, std::make_shared<FileMtimeQueue>());
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().to_string().find("no working-tree path"), std::string::npos);
    // A full count shows that the failed job gave its permit back, and the zero below that no task
    // is still counted as running.
    EXPECT_EQ(counters->file_inflight.available_permits(), row.permits);
    EXPECT_EQ(counters->file_tasks.load(), 0u);
  }
}

}  // namespace
}  // namespace vorn::revision
