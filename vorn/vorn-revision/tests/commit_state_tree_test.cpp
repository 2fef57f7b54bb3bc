/*
 * Commits a staged node tree to an on-disk store and checks the result against the files on disk
 * and against git as an independent listing. World holds one repository, one working tree and one
 * in-memory state. A test flags nodes as staged, calls commit(), then compares head, sizes, delta
 * actions and emitted events. To build a second revision on the first, a test calls
 * continue_from(), which replaces the state, and stages again. The last test runs a table of
 * failing commits and checks that the branch head and the event list stay as they were.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "log_records.hpp"
#include "node_state_support.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/delta_block.hpp"
#include "vorn-revision/commit/history_weave.hpp"
#include "vorn-revision/commit/state_commit.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/revision_metadata.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_tree.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
namespace nf = node_flags;
namespace proc = facilities::process;
using testing_support::TempDir;

// Author and committer come from the environment, so commits work on a machine with no git
// identity configured. A failed run marks the test as failed but does not stop it; if git could
// not be run, the caller gets an empty string.
std::string run_git(const fs::path& cwd, std::vector<std::string> args) {
  proc::Command cmd("git");
  cmd.cwd = cwd;
  cmd.set_env("GIT_AUTHOR_NAME", "t").set_env("GIT_AUTHOR_EMAIL", "t@example.invalid");
  cmd.set_env("GIT_COMMITTER_NAME", "t").set_env("GIT_COMMITTER_EMAIL", "t@example.invalid");
  for (auto& a : args) cmd.arg(std::move(a));
  auto out = proc::run(cmd);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : "git did not run");
  return out ? out->out : std::string();
}

// path -> size of every blob git records for the working tree as it stands.
std::map<std::string, std::uint64_t> git_sizes(const fs::path& tree) {
  // Staging with -A also records deletions, so HEAD mirrors the disk and not just what was added.
  // This makes a real git commit in the tree on each call.
  run_git(tree, {"add", "-A"});
  // Without --allow-empty, git exits with an error when nothing changed since the last call, and
  // run_git would fail the test.
  run_git(tree, {"commit", "-q", "--allow-empty", "-m", "x"});
  std::map<std::string, std::uint64_t> out;
  std::istringstream lines(run_git(tree, {"ls-tree", "-r", "-l", "HEAD"}));
  std::string line;
  while (std::getline(lines, line)) {
    // A line reads "mode type sha size", a tab, then the path. Splitting at the tab keeps spaces
    // in a path intact, and >> skips the padding before the size. For readme.md holding "hello\n"
    // the entry is out["readme.md"] = 6.
    const auto tab = line.find('\t');
    std::istringstream head(line.substr(0, tab));
    std::string mode, type, sha;
    std::uint64_t size = 0;
    head >> mode >> type >> sha >> size;
    out[line.substr(tab + 1)] = size;
  }
  return out;
}

// One fixed id, so that the commit, the head lookup and the event check all speak of the same
// branch.
RepositoryId branch_id() {
  RepositoryId id;
  id.fill(0xB1);
  return id;
}

struct World {
  TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  fs::path tree = dir / "tree";
  std::shared_ptr<Repository> repository;
  SharedState state;
  std::shared_ptr<ExecutionContext> context = std::make_shared<ExecutionContext>();
  // Name and payload of each emitted event, in order of arrival. Tests clear it before a commit
  // whose events they count.
  std::vector<std::pair<std::string, std::string>> events;
  std::mutex mu;
  std::optional<MetadataBytes> metadata_override;
  // Empty unless a test sets it. A commit that meets a link staged for adding then fails, while a
  // link staged for deletion goes through.
  LinkNodeCommit commit_link;
  // Set only by the case that moves the head in mid-commit; it is the head expected afterwards in
  // place of the earlier one.
  std::optional<es::Hash> moved_to;
  // Empty until a case emplaces it, so commits made before that reach the store undisturbed.
  std::optional<io::IoSeam> seam;  // a head another writer set during the commit

  World() {
    fs::create_directories(tree);
    run_git(tree, {"init", "-q"});
    // Store and lock lie beside the working tree, not in it; otherwise git add -A would pick them
    // up and the size comparison would fail.
    repository = test::disk_repository(dir / "store");
    repository->worktree = tree;
    repository->connection = ConnectionSlot::none();
    repository->write_token = repository_acquire_write_token(dir / "lock");
    state = new_empty_state();
    EXPECT_TRUE(read_state_tree(*state, *repository).has_value());
    // The callback keeps a pointer to this World, which is sound because the mutex member makes
    // World neither copyable nor movable.
    context->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard l(mu);
      events.emplace_back(std::string(name), std::string(payload));
    };
  }
  // Node 0 is the root. A reloaded state needs this again before its next commit: without any
  // staged flag, the commit reports the revision as unchanged.
  void stage_root() {
    edit(0, [](StateNode& n) { n.flags |= nf::Staged; });
  }
  // Loads the block that holds the node, then changes the node in place in the block's writable
  // image. Callers use it to set flags directly, without going through the staging code.
  void edit(std::uint32_t id, const std::function<void(StateNode&)>& f) {
    auto block = ensure_state_block_loaded(*state, *repository, node_block_index(id));
    f((*block)->write()->image->nodes[node_slot(id)]);
  }
  // Writes the file and adds its node, keeping the two in step. The path is relative to the
  // working tree, but the node gets only its last part: "art/hero.png" becomes "hero.png" below
  // `parent`, so the caller must pass the node of the matching folder.
  std::uint32_t file(std::uint32_t parent, const std::string& path, std::string_view content,
                     std::uint16_t flags) {
    dir.write(fs::path("tree") / path, content);
    const std::uint32_t id = test::add_node(*state, *repository, parent,
                                            fs::path(path).filename().string(), nf::File | flags);
    edit(id, [&](StateNode& n) {
      n.mode = 1;
      n.size = content.size();
    });
    return id;
  }
  // The caller's flags carry no File bit, and that is how sizes() knows to descend into the node.
  std::uint32_t folder(std::uint32_t parent, const std::string& path, std::uint16_t flags) {
    fs::create_directories(tree / path);
    return test::add_node(*state, *repository, parent, fs::path(path).filename().string(), flags);
  }
  // Commits the current state. Both the metadata and the tree are written inside the execution
  // context, so its emit callback and its dry_run setting apply to them.
  std::expected<LinkCommitOutcome, es::StateError> commit(std::string message = "work") {
    StateCommitInputs in;
    in.repository = repository;
    in.state = state;
    in.file = tree;
    in.branch = branch_id();
    in.counts = std::make_shared<CommitCounters>();
    in.pinned = current_revision_signature(*state);
    in.commit_link = commit_link;
    return with_execution_context(
        context, [&]() -> std::expected<LinkCommitOutcome, es::StateError> {
          // The clock is a constant, which keeps the time in the metadata the same from run to
          // run.
          auto metadata = set_revision_metadata(*repository, branch_id(), message, {}, std::nullopt,
                                                [] { return std::uint64_t{1700000000000}; });
          if (!metadata)
            return std::unexpected(es::StateError::from_message(metadata.error().to_string()));
          // The override replaces the finished metadata just before the commit, so an oversized
          // value reaches commit_state_tree without passing through set_revision_metadata.
          in.metadata = metadata_override
                            ? std::make_shared<const MetadataBytes>(*metadata_override)
                            : *metadata;
          return commit_state_tree(std::move(in));
        });
  }
  // The committed revision read back as the next commit's staged state.
  void continue_from(const es::Hash& revision) {
    // Node ids taken before the reload stay in use: the second revision edits art, gone and tmp by
    // the ids they got in the first.
    auto next = read_state_data(es::Address{revision, {}}, *repository);
    ASSERT_TRUE(next.has_value());
    state = *next;
    ASSERT_TRUE(read_state_tree(*state, *repository).has_value());
    // Makes the loaded revision the parent of the next commit; the second commit's event is
    // checked for exactly this value.
    state->data.write()->set_hash_at(StateData::kParentAt, revision);
  }
  // A head that is absent or cannot be loaded comes back as a default Hash.
  es::Hash head() { return load_branch_head(*repository, branch_id()).value_or(es::Hash{}); }
  std::map<std::string, es::Address> addresses;  // of the last sizes()
  // Every file of the last sizes() read back from the store equals the one on disk.
  void expect_contents_stored() {
    // Call sizes() first: it fills the addresses, and with none this loop checks nothing.
    for (const auto& [path, address] : addresses) {
      auto bytes = read_immutable_data(*repository, address, state_block_read_options(*repository));
      ASSERT_TRUE(bytes.has_value()) << path << ": " << bytes.error().to_string();
      EXPECT_EQ(std::string(bytes->view()), dir.read(fs::path("tree") / path)) << path;
    }
  }
  // path -> size of every file node.
  std::map<std::string, std::uint64_t> sizes() {
    std::map<std::string, std::uint64_t> out;
    addresses.clear();
    // Walks depth first from the root. The empty prefix keeps top-level names free of a leading
    // slash, so the keys match git's paths: "art", then "art/hero.png".
    std::function<void(std::uint32_t, const std::string&)> visit = [&](std::uint32_t id,
                                                                       const std::string& prefix) {
      auto node = load_state_node(*state, *repository, id);
      auto cursor = ChildCursor::first(*state, *repository, id, *node);
      while (true) {
        auto next = cursor->next();
        // A failed read ends the loop just as the end of the children does; files left out that
        // way show up as a difference from git's list.
        if (!next || !*next) break;
        const auto name = resolve_node_name(*state, *repository, (*next)->id);
        const std::string path = prefix.empty() ? *name : prefix + "/" + *name;
        // Folders add no entry of their own, since git ls-tree -r lists none either.
        if ((*next)->node.flags & nf::File) {
          out[path] = (*next)->node.size;
          addresses[path] = node_address((*next)->node);
        } else {
          visit((*next)->id, path);
        }
      }
    };
    visit(0, "");
    return out;
  }
};

// Counts the delta entries of the state's latest commit by action. Callers index the returned map
// with [], so an action that did not occur reads as 0.
std::map<DeltaAction, int> actions(const World& w) {
  auto block = read_delta_block(*w.repository, *w.state);
  EXPECT_TRUE(block.has_value());
  std::map<DeltaAction, int> out;
  for (const DeltaEntry& e : read_delta_entries(*block)) ++out[e.action];
  return out;
}

TEST(CommitStateTree, AddsModifiesDeletesAndMovesOnRealStoresAndFiles) {
  World w;
  w.stage_root();
  const std::uint32_t art = w.folder(0, "art", nf::StagedAdd);
  w.file(art, "art/hero.png", std::string(300000, 'h'), nf::StagedAdd);  // chunked
  const std::uint32_t old_name = w.file(art, "art/old.txt", "old name\n", nf::StagedAdd);
  w.file(0, "readme.md", "hello\n", nf::StagedAdd);
  const std::uint32_t gone = w.file(0, "gone.txt", "bye\n", nf::StagedAdd);
  const std::uint32_t tmp = w.folder(0, "tmp", nf::StagedAdd);
  w.file(tmp, "tmp/a.bin", "aaaa", nf::StagedAdd);
  w.file(0, "empty", "", nf::StagedAdd);

  auto first = w.commit("first");
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(w.head(), first->revision);
  EXPECT_EQ(state_revision_number(*w.state), 1u);
  // Sizes and paths are compared as whole maps, so a missing, extra or misnamed file fails as well
  // as a wrong size.
  EXPECT_EQ(w.sizes(), git_sizes(w.tree));
  EXPECT_EQ(actions(w)[DeltaAction::Added], 8);    // 2 folders, 6 files
  EXPECT_EQ(actions(w)[DeltaAction::Changed], 1);  // the root

  // Second revision: modify, delete a file and a folder, move one file, add a link's
  // removal.
  w.continue_from(first->revision);
  w.stage_root();
  const std::uint32_t hero =
      *find_child_node(*w.state, *w.repository, art, name_hash_lowercase("hero.png"));
  // The file shrinks from 300000 to 100 bytes, but the node is only flagged and keeps its old
  // size. The later match with git therefore holds only if the commit takes the size from disk.
  w.dir.write("tree/art/hero.png", std::string(100, 'H'));
  w.edit(hero, [](StateNode& n) { n.flags |= nf::StagedModify; });
  // The folder is flagged along with its changed child, and both are counted as Changed below.
  w.edit(art, [](StateNode& n) { n.flags |= nf::Staged; });
  w.edit(gone, [](StateNode& n) { n.flags |= nf::StagedDelete; });
  fs::remove(w.tree / "gone.txt");
  // Only the folder is flagged. Its child a.bin carries no flag, yet it is expected among the
  // deleted entries, so the commit has to report what lies below a deleted folder.
  w.edit(tmp, [](StateNode& n) { n.flags |= nf::StagedDelete; });
  fs::remove_all(w.tree / "tmp");
  // A move is staged as two nodes: the old one flagged as deleted and a new one as moved. It
  // therefore adds one to the Deleted count and one to the Moved count.
  w.edit(old_name, [](StateNode& n) { n.flags |= nf::StagedDelete; });
  fs::rename(w.tree / "art/old.txt", w.tree / "new.txt");
  w.file(0, "new.txt", "old name\n", nf::StagedMove);
  const std::uint32_t link =
      test::add_node(*w.state, *w.repository, 0, "lib", nf::Link | nf::StagedDelete);
  (void)link;
  // Drops the first commit's event, so that exactly one is expected below.
  w.events.clear();
  auto second = w.commit("second");
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(w.head(), second->revision);
  EXPECT_EQ(w.sizes(), git_sizes(w.tree));
  // The writes the store made in the background ended before the commit returned.
  w.expect_contents_stored();
  auto by = actions(w);
  EXPECT_EQ(by[DeltaAction::Deleted], 5);  // gone.txt, tmp, tmp/a.bin, art/old.txt, lib
  EXPECT_EQ(by[DeltaAction::Moved], 1);
  EXPECT_EQ(by[DeltaAction::Changed], 3);  // root, art, hero.png
  EXPECT_EQ(state_revision_number(*w.state), 2u);

  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0].first, "revisionCommitRevision");
  const auto event = nlohmann::json::parse(w.events[0].second);
  EXPECT_EQ(event["revision"], es::hash_to_text(second->revision));
  EXPECT_EQ(event["revisionNumber"], 2);
  EXPECT_EQ(event["parent"], es::hash_to_text(first->revision));
  EXPECT_EQ(event["parentOther"], std::string(64, '0'));
  EXPECT_EQ(event["branch"], facilities::text::hex_encode(branch_id()));
  EXPECT_EQ(event["repository"], facilities::text::hex_encode(w.repository->repository_id));

  // The stored revision carries the history woven from the first one.
  auto reread = read_state_data(es::Address{second->revision, {}}, *w.repository);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(state_revision_number(**reread), 2u);
}

TEST(CommitStateTree, NothingStagedWritesNothingAndDryRunKeepsTheHead) {
  // Created before any commit runs, so that the skip message is captured.
  test::LogRecords logs;
  World w;
  w.stage_root();
  w.file(0, "a.txt", "a", nf::StagedAdd);
  auto first = w.commit();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();

  // No node is staged after the reload. The commit must succeed, return the parent's revision with
  // `changed` false, and emit nothing.
  w.continue_from(first->revision);
  w.events.clear();
  auto unchanged = w.commit();
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error().to_string();
  EXPECT_FALSE(unchanged->changed);
  EXPECT_EQ(unchanged->revision, first->revision);
  EXPECT_TRUE(w.events.empty());
  EXPECT_EQ(logs.with("Link is unchanged, skipping rehash").size(), 1u);
  EXPECT_EQ(w.head(), first->revision);

  w.stage_root();
  w.dir.write("tree/b.txt", "b");
  w.file(0, "b.txt", "b", nf::StagedAdd);
  // Stays set on the shared context, so later commits of this World would be dry runs too.
  w.context->globals.dry_run = 1;
  auto dry = w.commit();
  ASSERT_TRUE(dry.has_value()) << dry.error().to_string();
  // A dry run still works out a new revision and emits its event; the branch head is what stays
  // put.
  EXPECT_TRUE(dry->changed);
  EXPECT_NE(dry->revision, first->revision);
  EXPECT_EQ(w.head(), first->revision);  // not moved
  EXPECT_EQ(w.events.size(), 1u);
}

TEST(CommitStateTree, AFailingStepMovesNoHead) {
  // `arrange` breaks one thing after b.txt is staged; `error` is a piece of text the failure must
  // contain.
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"file unreadable", [](World& w) { fs::remove(w.tree / "b.txt"); },
       "Failed to get metadata for file"},
      {"unresolved conflict",
       [](World& w) {
         const std::uint32_t b =
             *find_child_node(*w.state, *w.repository, 0, name_hash_lowercase("b.txt"));
         w.edit(b, [](StateNode& n) { n.flags |= nf::StagedMergeConflict; });
       },
       "is still in conflict"},
      {"staged link without a link commit",
       [](World& w) {
         test::add_node(*w.state, *w.repository, 0, "lib", nf::Link | nf::StagedAdd);
       },
       "link commit not available"},
      {"the head moved while the tree was written",
       [](World& w) {
         test::add_node(*w.state, *w.repository, 0, "lib", nf::Link | nf::StagedAdd);
         // Called while the commit handles the staged link, which is after the commit began and
         // before it stores the head. Moving the head here imitates a second writer.
         w.commit_link = [&w](const WalkContext&, std::uint32_t id, const fs::path&,
                              const SharedPath&) -> std::expected<void, es::StateError> {
           // Leaves only the Link bit, so the node no longer counts as staged.
           w.edit(id, [](StateNode& n) { n.flags = nf::Link; });
           es::Hash other;
           other.bytes.fill(0x99);
           auto moved = write_branch_head(*w.repository, branch_id(), w.head(), other, false);
           if (!moved)
             return std::unexpected(es::StateError::from_message(moved.error().to_string()));
           w.moved_to = other;
           return {};
         };
       },
       "Failed to store current branch latest"},
      {"the store refuses writes",
       [](World& w) {
         w.seam.emplace();
         // Both rules name the store folder only, so files in the working tree stay readable and
         // the failure comes from storing.
         w.seam->fail({.op = io::IoOp::Write, .path = w.dir / "store"});
         w.seam->fail({.op = io::IoOp::OpenWrite, .path = w.dir / "store"});
       },
       "Failed writing delta block to immutable store"},  // a step's error wins over the uploads'
      {"metadata over the limit", [](World& w) { w.metadata_override = MetadataBytes(1048577, 0); },
       "Failed to write commit metadata"},
  };
  // Each case gets a new World with one good commit, so there is a real head that the failing
  // commit could wrongly move.
  for (const Case& c : cases) {
    World w;
    w.stage_root();
    w.file(0, "a.txt", "a", nf::StagedAdd);
    auto first = w.commit();
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    w.continue_from(first->revision);
    w.stage_root();
    w.file(0, "b.txt", "b", nf::StagedAdd);
    // Must follow the staging of b.txt, because some cases remove that file or look up its node.
    c.arrange(w);
    const es::Hash before = w.head();
    w.events.clear();
    auto done = w.commit();
    ASSERT_FALSE(done.has_value()) << c.name;
    // The expected text may stand in the error itself or only in its newest context, so both are
    // joined and searched.
    const auto* context = done.error().trace().newest_context();
    const std::string seen =
        done.error().to_string() + " | " + (context ? std::string(context->view()) : "");
    EXPECT_NE(seen.find(c.error), std::string::npos) << c.name << ": " << done.error().to_string();
    // Expects the other writer's head where one was set, and otherwise the head from before the
    // commit.
    EXPECT_EQ(w.head(), w.moved_to.value_or(before)) << c.name;
    EXPECT_TRUE(w.events.empty()) << c.name;
  }
}

}  // namespace
}  // namespace vorn::revision
