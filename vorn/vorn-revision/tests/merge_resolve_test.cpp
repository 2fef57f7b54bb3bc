/*
 * Runs merge resolution and folder restoring against small repositories built from path-to-text
 * maps, with a temporary folder as the working tree. MergeWorld carries what a resolve test
 * shares: the two sides are committed first, then a staged state that refers to them is written
 * and anchored, and only then is a resolution run, because it starts from those anchors. The
 * checks compare the bytes on disk, the flags of the staged nodes and the emitted events. Folder
 * restoring works on states held by the test itself, once with a scripted filesystem diff and then
 * with the real one, and the inversion of a change list is checked on plain values.
 */
#include "vorn-revision/stage/merge_resolve.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "stage_support.hpp"
#include "state_builder/state_builder.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/metadata/commit_metadata.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"

// Resolving a merge's conflicted paths to one side: the working tree gets the side's bytes,
// the staged state the resolution flags, and files the side lacks go with their emptied
// folders and their conflict copies.
namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
namespace nf = node_flags;
using test::StageEvents;
using test::StateRow;

using Tree = std::map<std::string, std::string>;

// Reads in binary so that line ends compare byte for byte. A file that cannot be opened gives an
// empty string, so comparing it with non-empty text fails instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives one row per file, in path order because the map is sorted, with the same flags on each
// row.
std::vector<StateRow> rows_of(const Tree& tree, std::uint16_t flags = 0) {
  std::vector<StateRow> rows;
  for (const auto& [path, content] : tree) {
    StateRow row = StateRow::file(path, content, flags);
    // The bytes have to be in the repository: a resolution to theirs writes text to disk that the
    // working tree never held, such as "theirs new" for new.txt.
    row.store_content = true;
    row.identity = 0x11;
    rows.push_back(std::move(row));
  }
  return rows;
}

// One repository with its working tree, for a single test or test case. `dir` is declared first so
// that it is destroyed last, after this struct has let go of the repository and of the events.
// `mine` and `theirs` have to be set before stage_merge, which writes them into the staged state.
struct MergeWorld {
  testing_support::TempDir dir{"resolve"};
  std::shared_ptr<Repository> repository = test::memory_repository();
  es::Hash mine, theirs, staged_address;
  StageEvents events;

  MergeWorld() {
    repository->worktree = dir.path() / "work";
    fs::create_directories(repository->worktree);
    // The lock lies beside the "work" folder, not in it, so it is no entry of the working tree.
    repository->write_token = repository_acquire_write_token(dir.path() / ".lock");
    RepositoryId branch{};
    branch.fill(0x07);
    EXPECT_TRUE(store_current_branch_anchor(*repository, branch));
  }
  fs::path root() const { return repository->worktree; }
  // Replaces a file that exists and creates its folders first; for a top-level path the parent is
  // the root itself. The stream is a temporary, so the file is flushed and closed when the
  // statement ends and the next call sees its whole content.
  void write(const std::string& path, const std::string& content) const {
    fs::create_directories((root() / path).parent_path());
    std::ofstream(root() / path, std::ios::binary) << content;
  }

  // Writes a revision and returns its address. Without `parent` the parent field gets a default
  // hash, which makes a revision that stands alone, as both sides of the merges here do.
  es::Hash commit(const std::vector<StateRow>& rows, const es::Hash& parent = {}) {
    auto built = test::build_state(*repository, rows);
    EXPECT_TRUE(built) << built.error().to_string();
    {
      // The inner block ends the write access to the data before the state is marked and written
      // below.
      auto d = (*built)->data.write();
      d->set_hash_at(StateData::kParentAt, parent);
    }
    // The parent was set directly in the data, so the state is marked modified before it is
    // written; the other places here that write a state keep the same order.
    state_mark_modified(**built);
    auto written = write_revision_state(**built, *repository);
    EXPECT_TRUE(written) << written.error().to_string();
    return *written;
  }

  // The merge state: `rows` staged against mine (parent) and theirs (second parent), with
  // `pending` as its pending-operation flag and `metadata` as its revision metadata.
  void stage_merge(const std::vector<StateRow>& rows, std::uint32_t pending,
                   const es::Hash& metadata = {}) {
    auto built = test::build_state(*repository, rows);
    ASSERT_TRUE(built) << built.error().to_string();
    {
      auto d = (*built)->data.write();
      d->set_hash_at(StateData::kParentAt, mine);
      // Only a merge records theirs as its second parent. A cherry-pick or a revert leaves it out
      // and names its revision through the metadata instead, so those cases have to find their
      // side without it.
      if (pending == StateData::kOtherParentSet) d->set_other_parent(theirs);
      d->set_flags(d->flags() | pending);
      d->set_hash_at(StateData::kMetadataAt, metadata);
    }
    state_mark_modified(**built);
    auto written = write_revision_state(**built, *repository);
    ASSERT_TRUE(written) << written.error().to_string();
    // Kept so that a test can tell later whether a resolution moved the staged anchor.
    staged_address = *written;
    ASSERT_TRUE(store_current_anchor(*repository, mine));
    ASSERT_TRUE(store_staged_anchor(*repository, staged_address));
  }

  // Runs the resolution with the worktree as the working folder, so a path such as "d/x.txt" is
  // meant relative to the root. The same context collects the events the tests look at afterwards.
  std::expected<void, StateError> resolve(std::vector<std::string> paths, MergeResolveSide side) {
    events.context->working_folder = root();
    return with_execution_context(events.context,
                                  [&] { return resolve_merge_paths(repository, paths, side); });
  }

  // Loads the state again through the stored anchor, so the checks see what a resolution wrote and
  // anchored, not an object still held in memory.
  SharedState staged() {
    auto anchor = load_staged_anchor(*repository);
    EXPECT_TRUE(anchor && *anchor);
    auto state = read_state_data(state_content_address(**anchor), *repository);
    EXPECT_TRUE(state);
    return *state;
  }
  // The node's flags at `path` of the written staged state; 0 when it has none.
  std::uint16_t flags_at(const std::string& path) {
    // A file staged for deletion keeps its node and carries StagedDelete, which is how the tests
    // tell it from a path that was never staged. Since a path without a node gives 0, a check that
    // a flag is unset passes for such a path too.
    SharedState state = staged();
    auto resolved = resolve_state_path(path, *state, *repository);
    if (!resolved || resolved->node == kNoNode) return 0;
    auto node = load_state_node(*state, *repository, resolved->node);
    EXPECT_TRUE(node);
    return node ? node->flags : 0;
  }
};

// The sides are chosen so that each outcome occurs: a.txt differs, same.txt and d/keep.txt are
// equal, new.txt is only in theirs, and d/x.txt, d/e/y.txt and only/z.txt are only in mine. Taking
// theirs therefore empties d/e and only, while d still holds keep.txt.
const Tree kMine = {{"a.txt", "mine a\n"},     {"same.txt", "both\n"}, {"d/x.txt", "mine x\n"},
                    {"d/e/y.txt", "mine y\n"}, {"d/keep.txt", "k\n"},  {"only/z.txt", "z\n"}};
// Has no d/x.txt, d/e/y.txt or only/z.txt, so resolving those paths to theirs means deleting them.
const Tree kTheirs = {{"a.txt", "theirs a\n"},
                      {"same.txt", "both\n"},
                      {"d/keep.txt", "k\n"},
                      {"new.txt", "theirs new\n"}};

// The merge as a conflicted merge leaves it: every path of either side staged as a merge,
// a.txt and same.txt as conflicts with their copies beside them.
void stage_conflicted_merge(MergeWorld& w, std::uint32_t pending, const es::Hash& metadata = {}) {
  // Both sides are committed before the staged state, which stores their addresses as its parents.
  w.mine = w.commit(rows_of(kMine));
  w.theirs = w.commit(rows_of(kTheirs));
  std::vector<StateRow> rows;
  Tree merged = kMine;
  merged["new.txt"] = kTheirs.at("new.txt");
  // This text equals neither side, so reading one side's bytes afterwards proves that the file was
  // rewritten.
  merged["a.txt"] = "<<<<<<< mine\nmine a\n=======\ntheirs a\n>>>>>>> theirs\n";
  for (const auto& [path, content] : merged) {
    // same.txt counts as a conflict although its bytes are equal on both sides. It shows that the
    // resolved mark follows from the conflict flag, while a modify action needs a real difference.
    const bool conflict = path == "a.txt" || path == "same.txt";
    StateRow row =
        StateRow::file(path, content, conflict ? nf::StagedMergeConflict : nf::StagedMerge);
    row.store_content = true;
    // The sides use identity 0x11, so a staged row differs from both of them here even where the
    // bytes are the same.
    row.identity = 0x22;
    rows.push_back(std::move(row));
    w.write(path, content);
  }
  for (const char* suffix : {"~mine", "~theirs", "~base"}) {
    w.write(std::string("a.txt") + suffix, "copy");
    // d/x.txt is no conflict, yet it gets copies too: the tests expect them to go both when the
    // file is kept and when it is deleted.
    w.write(std::string("d/x.txt") + suffix, "copy");
  }
  w.stage_merge(rows, pending, metadata);
}

// Runs the same resolution for mine and for the three ways to name theirs: the second parent of a
// merge, the picked revision, and the parent of the reverted revision. Each case gets its own
// world, so no flags, files or events carry over.
TEST(ResolveMerge, EachSideRestoresItsBytesAndFlags) {
  struct Case {
    const char* name;
    MergeResolveSide side;
    std::uint32_t pending;
  };
  const Case cases[] = {
      {"mine", MergeResolveSide::Mine, StateData::kOtherParentSet},
      {"merge theirs", MergeResolveSide::MergeTheirs, StateData::kOtherParentSet},
      {"cherry-pick theirs", MergeResolveSide::CherryPickTheirs, StateData::kCherryPick},
      {"revert theirs", MergeResolveSide::RevertTheirs, StateData::kRevert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeWorld w;
    es::Hash metadata;
    // These cases need the metadata address before the staged state is written, so theirs is
    // committed here already. stage_conflicted_merge commits the same rows again for w.theirs, but
    // with these pending flags that address is not recorded in the staged state.
    if (c.side == MergeResolveSide::CherryPickTheirs || c.side == MergeResolveSide::RevertTheirs) {
      // The picked revision is theirs; a reverted revision's parent is theirs.
      const es::Hash theirs = w.commit(rows_of(kTheirs));
      // For a revert the named revision holds mine's rows and has theirs as its parent. Using the
      // named revision itself as the side would restore "mine a" and fail the check of a.txt.
      const es::Hash named =
          c.side == MergeResolveSide::CherryPickTheirs ? theirs : w.commit(rows_of(kMine), theirs);
      MetadataBytes record;
      ASSERT_TRUE(metadata_blob_set(
          record,
          c.side == MergeResolveSide::CherryPickTheirs ? "cherry-picked-from" : "reverted-from",
          named.bytes, static_cast<std::uint32_t>(MetadataValueType::Hash)));
      auto stored = write_metadata_blob(*w.repository, record);
      ASSERT_TRUE(stored);
      metadata = *stored;
    }
    stage_conflicted_merge(w, c.pending, metadata);
    const bool theirs = selects_theirs(c.side);

    // Mixes single files with the folder "d", which stands for d/x.txt, d/e/y.txt and d/keep.txt;
    // those three are checked below without being named here.
    auto done = w.resolve({"a.txt", "same.txt", "new.txt", "d", "only/z.txt"}, c.side);
    ASSERT_TRUE(done) << done.error().to_string();

    const Tree& side = theirs ? kTheirs : kMine;
    const std::uint16_t mark = theirs ? nf::StagedMergeTheirs : nf::StagedMergeMine;
    for (const char* path :
         {"a.txt", "same.txt", "new.txt", "d/x.txt", "d/e/y.txt", "d/keep.txt", "only/z.txt"}) {
      SCOPED_TRACE(path);
      auto on_side = side.find(path);
      // A path the side lacks must be gone from disk. With theirs, d/x.txt is not in the map and
      // so must not exist, while new.txt must read "theirs new".
      if (on_side != side.end()) {
        EXPECT_EQ(read_file(w.root() / path), on_side->second);
      } else {
        EXPECT_FALSE(fs::exists(w.root() / path));
      }
    }
    // Conflicts get the resolved mark; the action is the side's against mine (the current).
    EXPECT_EQ(w.flags_at("a.txt") & nf::StagedBits,
              mark | nf::StagedMergeResolved | (theirs ? nf::StagedModify : 0));
    // Equal bytes on both sides: the mark and the resolved bit are expected, but no StagedModify
    // even for theirs.
    EXPECT_EQ(w.flags_at("same.txt") & nf::StagedBits, mark | nf::StagedMergeResolved);
    // This path was staged as a plain merge, not as a conflict, so it gets the side's mark without
    // the resolved bit.
    EXPECT_EQ(w.flags_at("d/keep.txt") & nf::StagedBits, mark);
    if (theirs) {
      EXPECT_EQ(w.flags_at("new.txt") & nf::StagedBits, mark | nf::StagedAdd);
      EXPECT_EQ(w.flags_at("d/x.txt") & nf::StagedDelete, nf::StagedDelete);
      // Emptied folders go up to the first that still holds a live child (d holds keep.txt).
      EXPECT_FALSE(fs::exists(w.root() / "d/e"));
      EXPECT_EQ(w.flags_at("d/e") & nf::StagedDelete, nf::StagedDelete);
      EXPECT_TRUE(fs::exists(w.root() / "d"));
      EXPECT_NE(w.flags_at("d") & nf::StagedDelete, nf::StagedDelete);
      EXPECT_FALSE(fs::exists(w.root() / "only"));
      EXPECT_EQ(w.flags_at("only") & nf::StagedDelete, nf::StagedDelete);
    } else {
      // Mine never had new.txt, so resolving to mine stages the file that came with the merge for
      // deletion.
      EXPECT_EQ(w.flags_at("new.txt") & nf::StagedDelete, nf::StagedDelete);
      EXPECT_FALSE(fs::exists(w.root() / "new.txt"));
      EXPECT_EQ(w.flags_at("d/x.txt") & nf::StagedBits, mark);
    }
    // The copies of a resolved and of a deleted file are gone.
    for (const char* suffix : {"~mine", "~theirs", "~base"}) {
      EXPECT_FALSE(fs::exists(w.root() / (std::string("a.txt") + suffix))) << suffix;
      EXPECT_FALSE(fs::exists(w.root() / (std::string("d/x.txt") + suffix))) << suffix;
    }
    auto revision = w.events.named("fileStageRevision");
    // Five paths were given, but one run writes one staged revision, and its event names the
    // address the staged anchor now holds.
    ASSERT_EQ(revision.size(), 1u);
    EXPECT_EQ(revision[0]["revision"], es::hash_to_text(*(*load_staged_anchor(*w.repository))));
    ASSERT_EQ(w.events.named("fileStageEnd").size(), 1u);
    EXPECT_GT(w.events.named("fileStageEnd")[0]["count"]["totalCount"].get<int>(), 0);
  }
}

// The counterpart of the emptied "only" folder above: one file the staged state does not know is
// enough to keep the folder, both on disk and as a staged node, although its last tracked child is
// deleted.
TEST(ResolveMerge, AFolderHoldingUnknownEntriesIsKept) {
  MergeWorld w;
  stage_conflicted_merge(w, StateData::kOtherParentSet);
  w.write("only/notes.local", "the user's own file");
  auto done = w.resolve({"only/z.txt"}, MergeResolveSide::MergeTheirs);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_FALSE(fs::exists(w.root() / "only/z.txt"));
  EXPECT_EQ(read_file(w.root() / "only/notes.local"), "the user's own file");
  EXPECT_EQ(w.flags_at("only/z.txt") & nf::StagedDelete, nf::StagedDelete);
  EXPECT_NE(w.flags_at("only") & nf::StagedDelete, nf::StagedDelete);
}

// Two runs that resolve nothing: one where no given path is usable, which succeeds, and one
// without a pending operation, which fails.
TEST(ResolveMerge, IgnoredPathsAndNoMerge) {
  {
    MergeWorld w;
    stage_conflicted_merge(w, StateData::kOtherParentSet);
    w.write("untracked.txt", "u");
    // The three paths are ignored for different reasons: one exists nowhere, one leads out of the
    // root, and one is on disk but not staged. Each gives a pathIgnore event and none makes the
    // run fail.
    auto done = w.resolve({"missing.txt", "../outside", "untracked.txt"}, MergeResolveSide::Mine);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(w.events.named("pathIgnore").size(), 3u);
    auto end = w.events.named("fileStageEnd");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0]["count"]["totalCount"], 0);
    // With nothing resolved no new state is written, so there is no revision event and the anchor
    // keeps its old address.
    EXPECT_TRUE(w.events.named("fileStageRevision").empty());
    EXPECT_EQ(*(*load_staged_anchor(*w.repository)), w.staged_address);
  }
  {
    MergeWorld w;
    w.mine = w.commit(rows_of(kMine));
    w.theirs = w.mine;
    // The rows carry StagedMerge but the pending flag is 0. The flag on the state decides whether
    // a merge is in progress, not the flags on its nodes.
    w.stage_merge(rows_of(kMine, nf::StagedMerge), 0);
    auto done = w.resolve({"a.txt"}, MergeResolveSide::Mine);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().to_string().find("No merge in progress"), std::string::npos);
    // The failing run still emits its begin event, so a listener can see a begin for a run that
    // ends in an error.
    EXPECT_EQ(w.events.named("fileStageBegin").size(), 1u);
  }
}

// Only a missing path is absent from a side: a side whose tree cannot be walked (a node
// recorded under another parent) fails the run, where taking the path for absent would have
// deleted the working file.
TEST(ResolveMerge, AnUnreadableSideFailsAndKeepsTheWorkingFile) {
  MergeWorld w;
  auto mine = test::build_state(*w.repository, rows_of(kMine));
  ASSERT_TRUE(mine);
  // The node number of a.txt is looked up while the tree is still intact; after the change below
  // the path is not meant to resolve.
  auto a = resolve_state_path("a.txt", **mine, *w.repository);
  ASSERT_TRUE(a);
  {
    // Nodes are stored in blocks: the node number gives the block to load and the slot inside it.
    auto block = ensure_state_block_loaded(**mine, *w.repository, node_block_index(a->node));
    ASSERT_TRUE(block);
    auto guard = (*block)->write();
    // 77 is not the folder that holds a.txt, so walking to the path in this side runs into a
    // contradiction, which is an error and not a missing file.
    guard->image->nodes[node_slot(a->node)].parent = 77;
    // Marking the block may call for it to be tracked by the state, so that the write below
    // includes the changed node.
    if (guard->mark_modified()) state_track_handle(**mine, *block, node_block_index(a->node));
  }
  state_mark_modified(**mine);
  auto written = write_revision_state(**mine, *w.repository);
  ASSERT_TRUE(written) << written.error().to_string();
  w.mine = *written;
  w.theirs = w.commit(rows_of(kTheirs));
  const std::string conflicted = "<<<<<<< mine\n=======\n>>>>>>> theirs\n";
  w.write("a.txt", conflicted);
  w.stage_merge({StateRow::file("a.txt", conflicted, nf::StagedMergeConflict)},
                StateData::kOtherParentSet);
  auto done = w.resolve({"a.txt"}, MergeResolveSide::Mine);
  ASSERT_FALSE(done);
  // Both the conflict text on disk and the staged anchor are as before, so the user can still
  // resolve the file another way.
  EXPECT_EQ(read_file(w.root() / "a.txt"), conflicted);
  EXPECT_EQ(*(*load_staged_anchor(*w.repository)), w.staged_address);
}

// The first resolution leaves the merge in progress and both sides reachable from the new staged
// state, so a second one can still fetch theirs for a file that is no longer an open conflict.
TEST(ResolveMerge, ResolvingAgainRestoresTheOtherSide) {
  MergeWorld w;
  stage_conflicted_merge(w, StateData::kOtherParentSet);
  ASSERT_TRUE(w.resolve({"a.txt"}, MergeResolveSide::Mine));
  EXPECT_EQ(read_file(w.root() / "a.txt"), kMine.at("a.txt"));
  auto again = w.resolve({"a.txt"}, MergeResolveSide::MergeTheirs);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(read_file(w.root() / "a.txt"), kTheirs.at("a.txt"));
  EXPECT_EQ(w.flags_at("a.txt") & nf::StagedMergeTheirs, nf::StagedMergeTheirs);
}

// Paths inside a linked repository are resolved in the link's staged state: two paths under
// one link make one group, whose state is written once and pinned in the parent.
TEST(ResolveMerge, PathsInALinkStageOneLinkedState) {
  MergeWorld w;
  RepositoryId link_id;
  link_id.fill(0x77);
  SharedRepository linked = open_linked_repository(w.repository, link_id);
  // Does what MergeWorld::commit does, but for a given repository and with an optional second
  // parent and flags, since this test writes states into the parent and into the link. The second
  // parent is set only when it is not the default hash.
  auto commit_in = [&](const Repository& r, const std::vector<StateRow>& rows,
                       const es::Hash& parent, const es::Hash& other,
                       std::uint32_t flags) -> es::Hash {
    auto built = test::build_state(r, rows);
    EXPECT_TRUE(built) << built.error().to_string();
    {
      auto d = (*built)->data.write();
      d->set_hash_at(StateData::kParentAt, parent);
      if (other != es::Hash{}) d->set_other_parent(other);
      d->set_flags(d->flags() | flags);
    }
    state_mark_modified(**built);
    auto written = write_revision_state(**built, r);
    EXPECT_TRUE(written) << written.error().to_string();
    return *written;
  };
  const Tree link_mine = {{"a.txt", "link mine a\n"}, {"b.txt", "b\n"}, {"sub/c.txt", "c\n"}};
  // sub/c.txt is missing here, so resolving "lib/sub" to theirs deletes it.
  const Tree link_theirs = {{"a.txt", "link theirs a\n"}, {"b.txt", "b\n"}};
  const es::Hash lm = commit_in(*linked, rows_of(link_mine), {}, {}, 0);
  const es::Hash lt = commit_in(*linked, rows_of(link_theirs), {}, {}, 0);
  std::vector<StateRow> link_rows;
  for (const auto& [path, content] : link_mine) {
    StateRow row =
        StateRow::file(path, content, path == "a.txt" ? nf::StagedMergeConflict : nf::StagedMerge);
    row.store_content = true;
    row.identity = 0x11;
    link_rows.push_back(std::move(row));
    // On disk the link's files lie under lib/, while the rows of the link's state have no such
    // prefix. A resolution has to translate between the two.
    w.write("lib/" + path, content);
  }
  w.write("lib/a.txt~mine", "copy");
  // The merge is recorded inside the link as well: its staged state has the link's own mine and
  // theirs as parents, and the sides are taken from there.
  const es::Hash ls = commit_in(*linked, link_rows, lm, lt, StateData::kOtherParentSet);

  StateRow link = StateRow::file("lib", "");
  link.kind = test::RowKind::Link;
  link.link_repository = link_id;
  link.link_state = ls;
  std::vector<StateRow> parent_rows = rows_of({{"top.txt", "top\n"}});
  parent_rows.push_back(link);
  w.write("top.txt", "top\n");
  w.mine = commit_in(*w.repository, rows_of({{"top.txt", "top\n"}}), {}, {}, 0);
  // The parent's two sides are equal, so the differences to resolve lie in the link alone.
  w.theirs = w.mine;
  // Built step by step and not with commit_in, because the link record needs the node number of
  // "lib", which is known only once the state is built.
  auto parent = test::build_state(*w.repository, parent_rows);
  ASSERT_TRUE(parent) << parent.error().to_string();
  auto lib = resolve_state_path("lib", **parent, *w.repository);
  ASSERT_TRUE(lib) << lib.error().to_string();
  LinkRecordFields record;
  record.link_id = link_id;
  record.branch.fill(0xB0);
  record.signature = ls;
  record.local_node = lib->node;
  const LinkRecord bytes = record.record();
  // The link list is content of its own, holding one record here; the parent state refers to it by
  // hash, so it is written before that state.
  auto list = write_immutable_content(*w.repository, bytes, 0);
  ASSERT_TRUE(list);
  {
    auto d = (*parent)->data.write();
    d->set_hash_at(StateData::kLinkListAt, list->hash);
    d->set_hash_at(StateData::kParentAt, w.mine);
    d->set_other_parent(w.theirs);
  }
  state_mark_modified(**parent);
  auto staged = write_revision_state(**parent, *w.repository);
  ASSERT_TRUE(staged) << staged.error().to_string();
  ASSERT_TRUE(store_current_anchor(*w.repository, w.mine));
  ASSERT_TRUE(store_staged_anchor(*w.repository, *staged));

  // Two paths resolve within the link and lib/nothing.txt is ignored, which accounts for the
  // single pathIgnore event below.
  auto done = w.resolve({"lib/a.txt", "lib/sub", "lib/nothing.txt"}, MergeResolveSide::MergeTheirs);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(w.root() / "lib/a.txt"), link_theirs.at("a.txt"));
  EXPECT_FALSE(fs::exists(w.root() / "lib/sub/c.txt"));
  EXPECT_FALSE(fs::exists(w.root() / "lib/a.txt~mine"));
  EXPECT_EQ(read_file(w.root() / "lib/b.txt"), "b\n");
  EXPECT_EQ(w.events.named("pathIgnore").size(), 1u);

  // The parent's new staged state pins the link at one state holding both resolutions.
  SharedState resolved = w.staged();
  auto links = get_link_list(*resolved, *w.repository);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  const es::Hash pinned = LinkRecordFields::of((*links)[0]).signature;
  EXPECT_NE(pinned, ls);
  auto node = load_state_node(*resolved, *w.repository, lib->node);
  ASSERT_TRUE(node);
  // The pinned address is kept twice, in the link record and in the link's node in the parent;
  // both have to name the same state.
  EXPECT_EQ(std::memcmp(node->address.data(), pinned.bytes.data(), 32), 0);
  auto link_state = read_state_data(state_content_address(pinned), *linked);
  ASSERT_TRUE(link_state) << link_state.error().to_string();
  auto flags_in_link = [&](const char* path) -> std::uint16_t {
    auto at = resolve_state_path(path, **link_state, *linked);
    if (!at) return 0;
    return load_state_node(**link_state, *linked, at->node)->flags;
  };
  EXPECT_EQ(flags_in_link("a.txt") & nf::StagedBits,
            nf::StagedMergeTheirs | nf::StagedMergeResolved | nf::StagedModify);
  EXPECT_EQ(flags_in_link("sub/c.txt") & nf::StagedDelete, nf::StagedDelete);
  // b.txt was not among the given paths, so it keeps its plain merge flag although its state was
  // written anew.
  EXPECT_EQ(flags_in_link("b.txt") & nf::StagedBits, nf::StagedMerge);
}

// A folder of the selected side: the filesystem diff's changes are inverted, realized on
// disk and restaged with the resolution's options.
TEST(RestoreDirectory, RealizesAndRestagesTheInvertedDiff) {
  // The selected side has d/x.txt and d/y.txt, while the staged state and the disk have only
  // d/old.txt. Restoring therefore has to create two files and remove one.
  MergeWorld w;
  const Tree side = {{"d/x.txt", "side x\n"}, {"d/y.txt", "side y\n"}};
  w.theirs = w.commit(rows_of(side));
  auto selected = read_state_data(state_content_address(w.theirs), *w.repository);
  ASSERT_TRUE(selected);
  auto staged =
      test::build_state(*w.repository, rows_of({{"d/old.txt", "old\n"}}, nf::StagedMerge));
  ASSERT_TRUE(staged);
  w.write("d/old.txt", "old\n");
  auto d_node = resolve_state_path("d", **selected, *w.repository);
  auto old_node = resolve_state_path("d/old.txt", **staged, *w.repository);
  ASSERT_TRUE(d_node && old_node);

  std::vector<FilesystemDiffRequest> asked;
  // Replaces the filesystem diff with a scripted one that also records each request. It captures
  // locals by reference, so it must be taken out again before this test ends.
  set_filesystem_state_diff([&](const FilesystemDiffRequest& request)
                                -> std::expected<std::vector<NodeChange>, StateError> {
    asked.push_back(request);
    // As the diff reports the disk against the selected side: x and y are missing on disk
    // (deleted there), old.txt is on disk only (added).
    std::vector<NodeChange> out;
    for (const char* path : {"d/x.txt", "d/y.txt"}) {
      NodeChange c;
      c.action = ChangeAction::Delete;
      c.path = SharedPath::from_str(path);
      // The `from` end carries the node in the selected state, which is where the bytes of the
      // file come from once the change is inverted; the `to` end has no node because the file is
      // not on disk.
      c.from = NodeChangeState{w.repository,
                               *selected,
                               {},
                               resolve_state_path(path, **selected, *w.repository)->node,
                               nf::File};
      c.to = NodeChangeState{w.repository, request.target, {}, kNoNode, 0};
      c.flags = nf::File;
      out.push_back(std::move(c));
    }
    NodeChange old;
    old.action = ChangeAction::Add;
    old.path = SharedPath::from_str("d/old.txt");
    old.from = NodeChangeState{w.repository, request.target, {}, kNoNode, 0};
    old.to = NodeChangeState{w.repository, request.target, {}, old_node->node, nf::File};
    old.flags = nf::File;
    out.push_back(std::move(old));
    return out;
  });
  auto shared = std::make_shared<StageSharedContext>();
  StageOptions options;
  options.case_change = CaseChangeMode::Keep;
  options.node_flags = nf::StagedMergeTheirs;
  options.scan = true;
  auto done = with_execution_context(w.events.context, [&] {
    return restore_directory_to_selected_state(
        RestoreDirectoryArgs{w.repository, *staged, *selected, shared, SharedPath::from_str("d"),
                             d_node->node, options});
  });
  // Reset before the first assertion that can leave the test, so the hook does not outlive the
  // locals it refers to or reach the following tests.
  set_filesystem_state_diff(nullptr);
  ASSERT_TRUE(done) << done.error().to_string();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path.display(), "d");
  // The diff is asked against the staged state, not against the selected side.
  EXPECT_EQ(asked[0].target, *staged);
  EXPECT_EQ(read_file(w.root() / "d/x.txt"), "side x\n");
  EXPECT_EQ(read_file(w.root() / "d/y.txt"), "side y\n");
  EXPECT_FALSE(fs::exists(w.root() / "d/old.txt"));
  auto flags = [&](const char* path) {
    auto at = resolve_state_path(path, **staged, *w.repository);
    return at ? load_state_node(**staged, *w.repository, at->node)->flags : std::uint16_t{0};
  };
  EXPECT_EQ(flags("d/x.txt") & nf::StagedBits, nf::StagedMergeTheirs);
  // The inverted "added" change is a deletion: the file leaves the disk and its node stays with
  // StagedDelete.
  EXPECT_EQ(flags("d/old.txt") & nf::StagedDelete, nf::StagedDelete);
}

// Restores folder "d" of `selected` through the real filesystem diff, restaging with the
// resolution's "theirs" options.
std::expected<void, StateError> restore_folder_d(MergeWorld& w, const SharedState& staged,
                                                 const SharedState& selected) {
  // The folder is looked up in the selected state, so a side without "d" gives an error before
  // anything is restored.
  auto d_node = resolve_state_path("d", *selected, *w.repository);
  if (!d_node) return std::unexpected(StateError::from_message("no folder d in the side"));
  StageOptions options;
  options.case_change = CaseChangeMode::Keep;
  options.node_flags = nf::StagedMergeTheirs;
  options.scan = true;
  return with_execution_context(w.events.context, [&] {
    return restore_directory_to_selected_state(
        RestoreDirectoryArgs{w.repository, staged, selected, std::make_shared<StageSharedContext>(),
                             SharedPath::from_str("d"), d_node->node, options});
  });
}

// With the filesystem diff itself: a file edited on disk below the folder gets the staged
// state's bytes back and is restaged with the resolution's flags.
TEST(RestoreDirectory, TheDiskReturnsToTheStagedFolder) {
  MergeWorld w;
  w.theirs = w.commit(rows_of({{"d/x.txt", "side x\n"}}));
  auto selected = read_state_data(state_content_address(w.theirs), *w.repository);
  ASSERT_TRUE(selected);
  // Staged and selected bytes differ on purpose, so the check of "staged x" shows which of the two
  // states supplies the content.
  auto staged =
      test::build_state(*w.repository, rows_of({{"d/x.txt", "staged x\n"}}, nf::StagedMerge));
  ASSERT_TRUE(staged);
  // The edit also changes the file's size, so it differs from the staged file in more than its
  // text.
  w.write("d/x.txt", "edited on disk, longer\n");
  auto done = restore_folder_d(w, *staged, *selected);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(w.root() / "d/x.txt"), "staged x\n");
  auto x = resolve_state_path("d/x.txt", **staged, *w.repository);
  ASSERT_TRUE(x);
  EXPECT_EQ(load_state_node(**staged, *w.repository, x->node)->flags & nf::StagedBits,
            nf::StagedMergeTheirs);
}

// With the filesystem diff itself: an entry no revision tracked is the user's untracked work
// and stays on disk, unstaged; a file the target's parent revision tracked but the target
// dropped is removed.
TEST(RestoreDirectory, UntrackedEntriesStayAndDroppedFilesGo) {
  // Only mine tracks d/dropped.txt, and neither state tracks d/notes.txt or d/new/deep.txt. Once
  // mine is made the staged state's parent, that is what separates a file to remove from the
  // user's own work.
  MergeWorld w;
  w.mine = w.commit(rows_of({{"d/x.txt", "x\n"}, {"d/dropped.txt", "dropped\n"}}));
  w.theirs = w.commit(rows_of({{"d/x.txt", "side x\n"}}));
  auto selected = read_state_data(state_content_address(w.theirs), *w.repository);
  ASSERT_TRUE(selected);
  auto staged =
      test::build_state(*w.repository, rows_of({{"d/x.txt", "side x\n"}}, nf::StagedMerge));
  ASSERT_TRUE(staged);
  (*staged)->data.write()->set_hash_at(StateData::kParentAt, w.mine);
  w.write("d/x.txt", "side x\n");
  w.write("d/dropped.txt", "dropped\n");
  w.write("d/notes.txt", "mine alone\n");
  w.write("d/new/deep.txt", "deep\n");
  auto done = restore_folder_d(w, *staged, *selected);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(w.root() / "d/notes.txt"), "mine alone\n");
  EXPECT_EQ(read_file(w.root() / "d/new/deep.txt"), "deep\n");
  EXPECT_FALSE(fs::exists(w.root() / "d/dropped.txt"));
  EXPECT_EQ(read_file(w.root() / "d/x.txt"), "side x\n");
  // The untracked entries are not merely left on disk; the restaging must not add them to the
  // staged state either.
  EXPECT_FALSE(resolve_state_path("d/notes.txt", **staged, *w.repository).has_value());
  EXPECT_FALSE(resolve_state_path("d/new", **staged, *w.repository).has_value());
}

TEST(InvertChangeList, ReversesAndInvertsEveryChange) {
  // Distinct node numbers show whether the two ends were swapped, and the Dirty bit is there to
  // show that inversion clears it.
  auto change = [](ChangeAction action, std::string path, std::uint32_t from, std::uint32_t to) {
    NodeChange c;
    c.action = action;
    c.path = SharedPath::from_str(path);
    c.from.node = from;
    c.to.node = to;
    c.flags = nf::File | nf::Dirty;
    return c;
  };
  std::vector<NodeChange> list{change(ChangeAction::Add, "a", 1, 2),
                               change(ChangeAction::Move, "b/x", 3, 4),
                               change(ChangeAction::Delete, "c", 5, 6)};
  list[1].from_path = SharedPath::from_str("a/x");
  // Undoing changes means going through them backwards with each one reversed: add a, move a/x to
  // b/x, delete c becomes add c, move b/x to a/x, delete a.
  invert_change_list(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].action, ChangeAction::Add);
  EXPECT_EQ(list[0].path.display(), "c");
  EXPECT_EQ(list[1].action, ChangeAction::Move);
  EXPECT_EQ(list[1].path.display(), "a/x");
  EXPECT_EQ(list[1].from_path->display(), "b/x");
  EXPECT_EQ(list[2].action, ChangeAction::Delete);
  for (const NodeChange& c : list) EXPECT_EQ(c.flags, nf::File);
  // The deletion of c went from node 5 to node 6, so as an addition it goes from 6 to 5.
  EXPECT_EQ(list[0].from.node, 6u);
  EXPECT_EQ(list[0].to.node, 5u);

  // A deprecated-name link whose other side is staged for deletion stays deleted.
  NodeChange link = change(ChangeAction::Delete, "l", 1, 2);
  link.flags = nf::Link | nf::ExternalNameDeprecated;
  // Without this flag on the other end the inverted deletion would be an addition, as for "c"
  // above. Here the action stays Delete and the flags are cleared.
  link.to.flags = nf::StagedDelete;
  std::vector<NodeChange> one{link};
  invert_change_list(one);
  EXPECT_EQ(one[0].action, ChangeAction::Delete);
  EXPECT_EQ(one[0].flags, 0);
}

}  // namespace
}  // namespace vorn::revision
