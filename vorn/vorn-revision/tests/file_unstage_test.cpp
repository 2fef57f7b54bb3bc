/*
 * Runs unstage_files on states that stage_files made, and discard_nodes on a small state in
 * memory. The usual path is to commit a state, change the disk, stage with a scan, unstage, and
 * then look at the events, the staged anchor and the node flags. The tests turn on the difference
 * between staged and dirty: unstaging takes the staged bits away, while a difference that is still
 * on disk stays marked dirty and keeps the staged anchor alive. Further cases cover a pending
 * state, a changed kind of node and a removed link.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "link_fakes/link_fakes.hpp"
#include "log_records.hpp"
#include "stage_support.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/file/unstage_files.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
using test::StageEvents;

struct UnstageWorld : test::ScanWorld {
  es::Hash committed;
  UnstageWorld() {
    repository->write_token = repository_acquire_write_token(root() / ".lock");
    RepositoryId branch{};
    branch.fill(0x07);
    EXPECT_TRUE(store_current_branch_anchor(*repository, branch));
  }
  void commit(const SharedState& state) {
    committed = *write_revision_state(*state, *repository);
    ASSERT_TRUE(store_current_anchor(*repository, committed));
  }
  // Always scans, so the tests need no dirty marks beforehand. Its events are dropped on return; a
  // test that wants them calls stage_files itself.
  void stage(std::vector<std::string> paths) {
    StageEvents events;
    events.context->working_folder = root();
    StageOptions scan;
    scan.scan = true;
    auto done = with_execution_context(events.context,
                                       [&] { return stage_files(repository, paths, scan); });
    ASSERT_TRUE(done) << done.error().to_string();
  }
  std::expected<void, StateError> unstage(StageEvents& events, std::vector<std::string> paths) {
    events.context->working_folder = root();
    return with_execution_context(events.context,
                                  [&] { return unstage_files(repository, paths, {}); });
  }
  std::optional<es::Hash> staged() { return *load_staged_anchor(*repository); }
  // Needs a staged anchor to exist; callers check staged() first or know from the setup that dirty
  // nodes remain.
  SharedState staged_state() {
    return *read_state_data(state_content_address(*staged()), *repository);
  }
  // Gives -1 when the path does not resolve, so a missing node shows up as a wrong value in an
  // exact comparison instead of ending the test program.
  int flags_at(const RevisionState& s, std::string_view path) {
    auto found = resolve_state_path(path, s, *repository);
    if (!found) return -1;
    return load_state_node(s, *repository, found->node)->flags;
  }
};

TEST(UnstageFiles, WithoutAStagedAnchorNothingHappens) {
  UnstageWorld w;
  w.commit(new_empty_state());
  StageEvents events;
  ASSERT_TRUE(w.unstage(events, {""}));
  // Success with no event at all, not even a begin or an end, unlike staging an empty list.
  EXPECT_TRUE(events.seen.empty());
}

TEST(UnstageFiles, TheRootWithDirtyNodesKeepsTheAnchorAndRestagesLikeGit) {
  UnstageWorld w;
  std::mt19937 rng(404);
  w.commit(test::commit_random_tree(w, rng));
  test::random_edits(w, rng);
  w.stage({""});
  ASSERT_TRUE(w.staged());
  test::LogRecords logs;
  StageEvents events;
  // The path outside the tree is reported once and does not stop the root from being unstaged.
  ASSERT_TRUE(w.unstage(events, {"", "../outside"}));
  EXPECT_EQ(events.named("pathIgnore").size(), 1u);
  // The random edits are still on disk, so their nodes stay dirty and the anchor has to be kept,
  // now naming a newly written state.
  EXPECT_FALSE(logs.with("Dirty nodes remain, preserving staged anchor").empty());
  ASSERT_EQ(events.named("fileUnstageRevision").size(), 1u);
  EXPECT_FALSE(events.named("fileUnstageProgress").empty());
  auto end = events.named("fileUnstageEnd");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_GT(end[0]["count"]["fileUnstagedCount"], 0);
  // Nothing is staged any more; the dirty marks stay for the next stage.
  auto s = w.staged_state();
  // Visits the state depth first from node 0, the root, with a stack of node ids. Going by id and
  // not by path reaches nodes that share a name.
  std::vector<std::uint32_t> stack{0};
  int dirty = 0;
  while (!stack.empty()) {
    std::uint32_t id = stack.back();
    stack.pop_back();
    auto node = load_state_node(*s, *w.repository, id);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->flags & node_flags::Staged, 0) << id;
    // The comparison gives 0 or 1, so this counts the dirty nodes; a count of zero would mean that
    // unstaging had dropped the marks too.
    dirty += (node->flags & node_flags::Dirty) != 0;
    if (node->is_directory()) {
      auto children = list_child_nodes(*s, *w.repository, id);
      ASSERT_TRUE(children);
      for (auto c : *children) stack.push_back(c);
    }
  }
  EXPECT_GT(dirty, 0);
  // Staging again stages what git stages.
  StageEvents again;
  StageOptions scan;
  scan.scan = true;
  ASSERT_TRUE(
      with_execution_context(again.context, [&] { return stage_files(w.repository, {""}, scan); }));
  EXPECT_EQ(again.as_name_status(), test::git_staged(w.root()));
}

TEST(UnstageFiles, UnstagingTheLastChangeRemovesTheAnchor) {
  UnstageWorld w;
  w.write("a/f.txt", "one");
  w.write("b.txt", "b");
  auto base = new_empty_state();
  w.add_file(*base, "a/f.txt");
  w.add_file(*base, "b.txt");
  w.commit(base);
  w.write("a/f.txt", "two!");
  w.stage({"a/f.txt"});
  ASSERT_TRUE(w.staged());
  // Mask and expected value are the same, so all three bits, 0x20, 0x10 and 0x01, must be set;
  // other bits are not looked at.
  EXPECT_EQ(w.flags_at(*w.staged_state(), "a/f.txt") & 0x31, 0x31);
  w.write("a/f.txt", "one");  // back as committed: the dirty mark goes too
  test::LogRecords logs;
  StageEvents events;
  ASSERT_TRUE(w.unstage(events, {"a/f.txt"}));
  EXPECT_FALSE(logs.with("Unstaged all, clean by removing staged state anchor").empty());
  // With neither staged nor dirty nodes left, the anchor is removed instead of pointing to a state
  // equal to the commit, so no revision event is sent. The file itself is still reported.
  EXPECT_FALSE(w.staged());
  EXPECT_TRUE(events.named("fileUnstageRevision").empty());
  auto files = events.named("fileUnstageFile");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], "a/f.txt");
  EXPECT_EQ(files[0]["action"], "keep");
}

TEST(UnstageFiles, StagedAddsBecomeDirtyAddsAndModifiesGetTheirCommittedSize) {
  UnstageWorld w;
  w.write("keep.txt", "k");
  w.write("m.txt", "short");
  auto base = new_empty_state();
  w.add_file(*base, "keep.txt");
  w.add_file(*base, "m.txt");
  w.commit(base);
  w.write("new/n.txt", "n");
  w.write("m.txt", "much longer now");
  w.stage({"new", "m.txt"});
  StageEvents events;
  ASSERT_TRUE(w.unstage(events, {"new", "m.txt"}));
  ASSERT_TRUE(w.staged());  // dirty nodes remain
  auto s = w.staged_state();
  // Compared for equality and not through a mask, so a staged bit left behind would fail here. The
  // folder that came with the new file is turned into a dirty add as well.
  EXPECT_EQ(w.flags_at(*s, "new"), node_flags::DirtyAdd);
  EXPECT_EQ(w.flags_at(*s, "new/n.txt"), node_flags::DirtyAdd | node_flags::File);
  EXPECT_EQ(w.flags_at(*s, "m.txt"), node_flags::DirtyModify | node_flags::File);
  auto m = resolve_state_path("m.txt", *s, *w.repository);
  // 5 is the length of "short", the committed content; the text on disk has 15 characters.
  // Unstaging must bring the committed size back even though the file still differs.
  EXPECT_EQ(load_state_node(*s, *w.repository, m->node)->size, 5u);
  EXPECT_EQ(w.flags_at(*s, "keep.txt"), node_flags::File);
  EXPECT_EQ(load_state_node(*s, *w.repository, 0)->flags & node_flags::Staged, 0);
}

TEST(UnstageFiles, BothNodesOfAKindChangeAreUnstaged) {
  UnstageWorld w;
  w.write("p/inner", "i");
  auto base = new_empty_state();
  w.add_file(*base, "p/inner");
  w.commit(base);
  // The folder "p" becomes a file of the same name, which leaves one node for the removed folder
  // and one for the added file.
  fs::remove_all(w.root() / "p");
  w.write("p", "now a file");
  w.stage({""});
  StageEvents events;
  ASSERT_TRUE(w.unstage(events, {""}));
  auto s = w.staged_state();
  auto children = list_child_nodes(*s, *w.repository, 0);
  ASSERT_TRUE(children);
  // Goes through the root's children by id, because looking up the path "p" could give only one of
  // the two nodes.
  for (std::uint32_t id : *children) {
    EXPECT_EQ(load_state_node(*s, *w.repository, id)->flags & node_flags::Staged, 0) << id;
  }
}

TEST(UnstageFiles, APendingStateNeverLosesItsAnchor) {
  UnstageWorld w;
  w.write("f", "x");
  w.commit(new_empty_state());
  w.stage({"f"});
  auto s = w.staged_state();
  {
    // The braces end the write access before the state is marked and written below.
    auto data = s->data.write();
    data->set_flags(data->flags() | 0x4);
  }
  // The flag was set directly on the data, so the state is marked as modified before it is written
  // again under a new signature.
  state_mark_modified(*s);
  auto pending = *write_revision_state(*s, *w.repository);
  ASSERT_TRUE(store_staged_anchor(*w.repository, pending));
  // The commit is empty, so without "f" on disk nothing is staged or dirty any more. In the
  // earlier test that removed the anchor; here it has to stay and name a newly written state.
  fs::remove(w.root() / "f");
  StageEvents events;
  ASSERT_TRUE(w.unstage(events, {""}));
  ASSERT_TRUE(w.staged());
  EXPECT_NE(*w.staged(), pending);
}

// A stage that only removed a link still writes the staged state (its file and folder total is
// 0); unstaging it counts the link among the unstaged files, restores its registry record and
// brings its folder back through the link folder sync.
TEST(UnstageFiles, ALinkRemovedByStagingIsWrittenCountedAndRestored) {
  UnstageWorld w;
  test::RecordingLinkServices links;
  const auto& r = *w.repository;
  const es::Hash linked = *write_revision_state(*new_empty_state(), r);
  w.write("f.txt", "f");
  auto base = new_empty_state();
  w.add_file(*base, "f.txt");
  StateNode link;
  link.flags = node_flags::Link;
  link.name_hash = name_hash_lowercase("ext");
  // The 48 bytes of the address are the 32 of the linked revision's signature followed by 16 bytes
  // of 0x77. The registry record below uses the same signature and the same 0x77 bytes as its link
  // id, so node and record describe one link.
  std::memcpy(link.address.data(), linked.bytes.data(), 32);
  std::memset(link.address.data() + 32, 0x77, 16);
  const std::uint32_t ext = *add_child_node(*base, r, 0, "ext", link);
  LinkRecordFields record;
  record.link_id.fill(0x77);
  record.signature = linked;
  // The record refers to the node by its id, so the node has to be added before the record can be
  // filled in.
  record.local_node = ext;
  ASSERT_TRUE(add_link_entry(*base, r, record));
  state_mark_modified(*base);
  w.commit(base);

  w.stage({""});  // "ext" is not on disk
  ASSERT_TRUE(w.staged());
  EXPECT_EQ(w.flags_at(*w.staged_state(), "ext") & node_flags::StagedDelete,
            node_flags::StagedDelete);

  StageEvents events;
  auto done = w.unstage(events, {""});
  ASSERT_TRUE(done) << done.error().to_string();
  auto end = events.named("fileUnstageEnd");
  ASSERT_EQ(end.size(), 1u);
  // "f.txt" is on disk as committed, so the link is the only thing unstaged.
  EXPECT_EQ(end[0]["count"]["fileUnstagedCount"], 1);
  auto syncs = links.syncs();
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].folder, w.root() / "ext");
  // The sync must receive the revision the link had before staging removed it, which shows that
  // the record was restored and not made up anew.
  EXPECT_EQ(syncs[0].record.signature, linked);
  EXPECT_TRUE(fs::is_directory(w.root() / "ext"));
}

TEST(UnstageDiscard, UnlinksFirstMiddleAndLastChildren) {
  auto repository = test::memory_repository();
  auto state = new_empty_state();
  std::vector<std::uint32_t> ids;
  for (const char* n : {"a", "b", "c", "d"})
    ids.push_back(test::add_node(*state, *repository, 0, n));
  // Children are added at the head: the chain is d, c, b, a.
  ASSERT_TRUE(discard_nodes({ids[3], ids[1], ids[0]}, repository, state));
  // Of d, c, b, a the call took the head, a middle node and the tail, so only "c" may remain, with
  // its links to both sides mended.
  auto left = list_child_nodes(*state, *repository, 0);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::vector<std::uint32_t>{ids[2]});
  EXPECT_EQ(load_state_node(*state, *repository, ids[0])->flags, node_flags::Discarded);
  // "b" is no longer in its parent's chain, so discarding it a second time is an error and not a
  // silent success.
  auto again = discard_nodes({ids[1]}, repository, state);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().to_string().find("Failed to discard node"), std::string::npos);
}

}  // namespace
}  // namespace vorn::revision
