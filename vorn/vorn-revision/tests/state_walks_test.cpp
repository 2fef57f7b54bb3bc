/*
 * Exercises the walks over a state's node tree: staging a subtree for deletion, clearing staged
 * marks below a node and unlinking discarded files, plus the matching of paths against the ignore
 * and view filters. The tree tests build nodes in an in-memory repository with add; some then
 * overwrite flags or parent links directly in the node blocks. After a walk they read back nodes,
 * counters or events. Events receives what is emitted inside with_execution_context when its
 * context is passed there. A parent link that disagrees with the chain listing the node must end a
 * walk with an error.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "state_repository.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/unstage.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/stage_delete.hpp"
#include "vorn-revision/state/scan/scan.hpp"

namespace vorn::revision {
namespace {

using test::memory_repository;

// A new child goes to the front of its parent's chain, so adding A and then B lists B, A. The
// visiting orders expected below rest on this.
std::uint32_t add(const RevisionState& s, const Repository& r, std::uint32_t parent,
                  std::string_view name, std::uint16_t flags = 0) {
  StateNode n;
  n.flags = flags;
  n.name_hash = name_hash_lowercase(name);
  auto id = add_child_node(s, r, parent, name, n);
  EXPECT_TRUE(id) << id.error().to_string();
  return *id;
}

// The newest context message of an error's trace.
template <class E>
std::string newest_context(const E& e) {
  // An error without a context message gives an empty string, so the comparison in the test fails
  // instead of a null pointer being read.
  const auto* text = e.trace().newest_context();
  return text ? std::string(text->view()) : std::string();
}

std::uint16_t flags_of(const RevisionState& s, const Repository& r, std::uint32_t id) {
  return load_state_node(s, r, id)->flags;
}

// Overwrites the whole flag word and goes around the propagate functions: ancestors keep their
// flags, and a kind bit such as File must be passed again or it is lost.
void set_flags(const RevisionState& s, const Repository& r, std::uint32_t id, std::uint16_t f) {
  auto block = ensure_state_block_loaded(s, r, node_block_index(id));
  (*block)->write()->image->nodes[node_slot(id)].flags = f;
}

// Changes the parent field alone; the node stays in its old parent's child chain. The tests use
// this mismatch to make a broken hierarchy.
void set_parent(const RevisionState& s, const Repository& r, std::uint32_t id, std::uint32_t p) {
  auto block = ensure_state_block_loaded(s, r, node_block_index(id));
  (*block)->write()->image->nodes[node_slot(id)].parent = p;
}

// Collects the running call's events.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  std::shared_ptr<ExecutionContext> context = std::make_shared<ExecutionContext>();
  Events() {
    // The callback captures this, so the Events object must outlive every call made with its
    // context.
    context->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu);
      seen.emplace_back(std::string(name), nlohmann::json::parse(payload));
    };
  }
  // Keeps the order of arrival, which lets a test check the visiting order. It reads seen without
  // taking mu, so call it after the walk has returned.
  std::vector<std::string> paths(std::string_view name) {
    std::vector<std::string> out;
    for (auto& [n, p] : seen) {
      if (n == name) out.push_back(p["path"]);
    }
    return out;
  }
};

// X holds F (file) then D (folder holding G).
struct Tree {
  std::shared_ptr<Repository> repository = memory_repository();
  SharedState state = new_empty_state();
  std::uint32_t x, f, d, g;
  Tree() {
    // D is added before F because later children go in front: X's chain becomes F, D, and a walk
    // reaches F before G.
    x = add(*state, *repository, 0, "X");
    d = add(*state, *repository, x, "D");
    g = add(*state, *repository, d, "G", node_flags::File);
    f = add(*state, *repository, x, "F", node_flags::File);
  }
};

TEST(StageDeleteWalk, StagesCountsAndReportsASubtreeOnce) {
  Tree t;
  Events events;
  StageSharedContext counters;
  LinkStateMap touched;
  LinkStateEntry entry;
  entry.link_id = t.repository->repository_id;
  touched.insert(entry);
  auto walked = with_execution_context(events.context, [&] {
    return stage_delete_walk(t.repository, t.state, counters, &touched, t.x, 0);
  });
  ASSERT_TRUE(walked) << walked.error().to_string();
  EXPECT_EQ(counters.get(StageSharedContext::DirectoryDelete), 2u);
  EXPECT_EQ(counters.get(StageSharedContext::FileDelete), 2u);
  EXPECT_EQ(counters.get(StageSharedContext::Directories), 2u);
  EXPECT_EQ(counters.get(StageSharedContext::Files), 2u);
  // The folders X and D are counted but send no event, which the total of two events at the end
  // confirms.
  EXPECT_EQ(events.paths("fileStageFile"), (std::vector<std::string>{"X/F", "X/D/G"}));
  EXPECT_EQ(events.seen[0].second["action"], "delete");
  EXPECT_EQ(events.seen[0].second["fromPath"], "");
  for (std::uint32_t id : {t.x, t.f, t.d, t.g}) {
    std::uint16_t f = flags_of(*t.state, *t.repository, id);
    EXPECT_EQ(f & node_flags::StagedDelete, node_flags::StagedDelete) << id;
    EXPECT_EQ(f & node_flags::DirtyDelete, node_flags::DirtyDelete) << id;
  }
  std::uint16_t root = flags_of(*t.state, *t.repository, 0);
  EXPECT_EQ(root, 0);  // the root's own flags never change
  EXPECT_TRUE(touched.any_changed());

  // Already staged for deletion: nothing is visited or reported again.
  auto again = with_execution_context(events.context, [&] {
    return stage_delete_walk(t.repository, t.state, counters, nullptr, t.x, 0);
  });
  ASSERT_TRUE(again);
  // The same counters and Events are used again, so a second visit would raise the file count and
  // the number of events to 4.
  EXPECT_EQ(counters.get(StageSharedContext::FileDelete), 2u);
  EXPECT_EQ(events.seen.size(), 2u);
}

TEST(StageDeleteWalk, AMergeKeepsItsBitsAndGetsNoDirtyDelete) {
  Tree t;
  StageSharedContext counters;
  ASSERT_TRUE(
      stage_delete_walk(t.repository, t.state, counters, nullptr, t.f, node_flags::StagedMerge));
  std::uint16_t f = flags_of(*t.state, *t.repository, t.f);
  EXPECT_EQ(f & node_flags::StagedDelete, node_flags::StagedDelete);
  EXPECT_EQ(f & node_flags::StagedMerge, node_flags::StagedMerge);
  // The last argument makes the difference: with 0, F gets DirtyDelete in the test above; with
  // StagedMerge it gets no Dirty bit.
  EXPECT_EQ(f & node_flags::Dirty, 0);
}

TEST(StageDeleteWalk, AChildUnderAnotherParentStopsAfterItsSubtree) {
  Tree t;
  set_parent(*t.state, *t.repository, t.f, t.d);  // F comes first in X's chain
  StageSharedContext counters;
  auto walked = stage_delete_walk(t.repository, t.state, counters, nullptr, t.x, 0);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind(), error_set::Kind::InvalidNodeHierarchy);
  EXPECT_EQ(newest_context(walked.error()), "Invalid node hierarchy in stage delete walk");
  // The parent check comes after the child has been handled, so the error does not take back F's
  // count. D is next in the chain and is not reached, which leaves G with plain File flags.
  EXPECT_EQ(counters.get(StageSharedContext::FileDelete), 1u);  // F itself was handled
  EXPECT_EQ(flags_of(*t.state, *t.repository, t.g), node_flags::File);
}

TEST(UnstageWalk, ClearsStagedMarksCountsAndReports) {
  Tree t;
  std::uint32_t e = add(*t.state, *t.repository, t.d, "E");
  std::uint32_t h = add(*t.state, *t.repository, t.x, "H", node_flags::File);
  std::uint32_t gone = add(*t.state, *t.repository, e, "gone", node_flags::File);
  // 0x31 must come down to File (0x1), losing 0x30, while 0x39 must become 0x29, losing 0x10
  // alone. The two inputs differ only in 0x08, so that bit decides whether 0x20 stays.
  set_flags(*t.state, *t.repository, t.f, 0x31);
  set_flags(*t.state, *t.repository, t.g, 0x39);
  // Link replaces the File flag H was added with, yet the walk still counts H among the files and
  // reports it.
  set_flags(*t.state, *t.repository, h, node_flags::Link | node_flags::StagedAdd);
  set_flags(*t.state, *t.repository, gone, node_flags::Discarded | 0x31);
  set_flags(*t.state, *t.repository, t.d, node_flags::Staged | node_flags::Dirty);
  Events events;
  auto counts = std::make_shared<UnstageCounters>();
  auto walked = with_execution_context(
      events.context, [&] { return unstage_child_nodes(t.state, t.repository, counts, t.x); });
  ASSERT_TRUE(walked) << walked.error().to_string();
  EXPECT_EQ(flags_of(*t.state, *t.repository, t.f), node_flags::File);
  EXPECT_EQ(flags_of(*t.state, *t.repository, t.g), 0x29);
  EXPECT_EQ(flags_of(*t.state, *t.repository, h), node_flags::Link);
  EXPECT_EQ(flags_of(*t.state, *t.repository, gone), node_flags::Discarded | node_flags::File);
  EXPECT_EQ(flags_of(*t.state, *t.repository, t.d), node_flags::Dirty);
  // Visited nodes are counted, not changed ones: E was given no staged mark and still counts. X,
  // where the walk starts, is left out.
  EXPECT_EQ(counts->directory_unstaged.load(), 2u);  // D and E
  EXPECT_EQ(counts->file_unstaged.load(), 4u);       // H, F, G, gone
  // Children of a folder before that folder's later siblings.
  EXPECT_EQ(events.paths("fileUnstageFile"),
            (std::vector<std::string>{"X/H", "X/F", "X/D/E/gone", "X/D/G"}));
  EXPECT_EQ(events.seen[0].second["action"], "keep");
  EXPECT_TRUE(state_is_modified(*t.state));

  auto leaf = std::make_shared<UnstageCounters>();
  // F has no children and a start node is not counted, so both totals stay zero.
  ASSERT_TRUE(unstage_child_nodes(t.state, t.repository, leaf, t.f));
  EXPECT_EQ(leaf->file_unstaged.load() + leaf->directory_unstaged.load(), 0u);

  set_parent(*t.state, *t.repository, h, t.d);
  auto broken = unstage_child_nodes(t.state, t.repository, leaf, t.x);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), error_set::Kind::InvalidNodeHierarchy);
  EXPECT_EQ(newest_context(broken.error()), "Invalid node hierarchy in unstage walk");
}

// A stored chain of folders may be far deeper than a thread's stack: the walk keeps its own.
TEST(UnstageWalk, AChainOfFoldersDeeperThanTheThreadsStackIsWalked) {
  constexpr int kDepth = 20000;
  auto repository = memory_repository();
  SharedState state = new_empty_state();
  const std::uint32_t top = add(*state, *repository, 0, "d");
  std::uint32_t folder = top;
  for (int i = 1; i < kDepth; ++i) folder = add(*state, *repository, folder, "d");
  set_flags(*state, *repository, add(*state, *repository, folder, "f", node_flags::File),
            node_flags::File | node_flags::StagedAdd);
  Events events;
  auto counts = std::make_shared<UnstageCounters>();
  // A default std::expected<void> already holds success, so it is the counters and the event below
  // that prove the walk ran.
  std::expected<void, StateError> walked;
  // 512 KiB of stack: a frame per folder would need several MiB for this chain.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // Shared by 20000 folders this is about 26 bytes each, too little for a call frame per folder.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  auto run = [&] {
    walked = with_execution_context(
        events.context, [&] { return unstage_child_nodes(state, repository, counts, top); });
  };
  pthread_t thread;
  // std::thread has no way to set a stack size. A lambda with captures does not convert to a
  // function pointer, so run travels as the void* argument and must stay alive until the join.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* f) -> void* {
                  (*static_cast<decltype(run)*>(f))();
                  return nullptr;
                },
                &run),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(walked) << walked.error().to_string();
  // The walk starts at top and leaves it out, so 20000 folders give 19999.
  EXPECT_EQ(counts->directory_unstaged.load(), std::uint64_t(kDepth - 1));
  EXPECT_EQ(counts->file_unstaged.load(), 1u);
  std::string path;
  for (int i = 0; i < kDepth; ++i) path += "d/";
  EXPECT_EQ(events.paths("fileUnstageFile"), (std::vector<std::string>{path + "f"}));
}

TEST(DiscardGoneFiles, UnlinksFromAnyChainPositionAndCleansAncestors) {
  Tree t;
  std::uint32_t k = add(*t.state, *t.repository, t.d, "K", node_flags::File);  // D: K, G
  std::uint32_t m = add(*t.state, *t.repository, t.d, "M", node_flags::File);  // D: M, K, G
  ASSERT_TRUE(propagate_dirty_flags(*t.state, *t.repository, k, node_flags::DirtyAdd, true));
  ASSERT_TRUE(propagate_staged_flags(*t.state, *t.repository, t.x, node_flags::Staged, true));
  // X gets a staged mark and a dirty action of its own, unlike D, so the cleanup after K is gone
  // must treat these two ancestors differently.
  ASSERT_TRUE(propagate_dirty_flags(*t.state, *t.repository, t.x, node_flags::DirtyModify, true));
  // K in the middle twice, and an id that does not load.
  ASSERT_TRUE(discard_collected_files(t.repository, t.state, {k, 70000, k}));
  EXPECT_EQ(*list_child_nodes(*t.state, *t.repository, t.d), (std::vector<std::uint32_t>{m, t.g}));
  // An exact comparison: File and the dirty bits must be gone too. The repeated K in the list must
  // not fail the call or change this.
  EXPECT_EQ(flags_of(*t.state, *t.repository, k), node_flags::Discarded);
  EXPECT_EQ(flags_of(*t.state, *t.repository, t.d) & node_flags::DirtyBits, 0);
  // X is staged: it keeps its action bits and loses only Dirty.
  EXPECT_EQ(flags_of(*t.state, *t.repository, t.x),
            node_flags::Staged | (node_flags::DirtyModify & ~node_flags::Dirty));
  EXPECT_EQ(flags_of(*t.state, *t.repository, 0), 0);

  // The first child, then the only one.
  ASSERT_TRUE(discard_collected_files(t.repository, t.state, {m, t.g}));
  // M heads the chain M, G, so D's child link first has to move on to G; removing G must then
  // leave an end-of-chain value in it.
  EXPECT_TRUE(ends_chain(load_state_node(*t.state, *t.repository, t.d)->child));

  // A node its parent does not list.
  std::uint32_t lost = add(*t.state, *t.repository, t.x, "lost", node_flags::File);
  // lost heads X's chain, so its sibling is F, but its parent now reads D. D's chain was emptied
  // above, hence the "<empty>" in the message.
  set_parent(*t.state, *t.repository, lost, t.d);
  auto broken = discard_collected_files(t.repository, t.state, {lost});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(),
            "Discard hierarchy broken: node " + std::to_string(lost) +
                " (parent=" + std::to_string(t.d) + ", sibling_in_node=" + std::to_string(t.f) +
                ", flags=0x1) not in parent.child chain (observed: <empty>)");
}

TEST(DiscardGoneFiles, ConcurrentAddsUnderTheSameFolderAreKept) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  std::uint32_t folder = add(*state, *repository, 0, "folder");
  std::vector<std::uint32_t> doomed;
  for (int i = 0; i < 400; ++i) {
    doomed.push_back(add(*state, *repository, folder, "old" + std::to_string(i), node_flags::File));
  }
  // Sized before the thread starts, so the adder fills existing elements and the vector does not
  // move; they are read after the join.
  std::vector<std::uint32_t> added(400);
  std::thread adder([&] {
    for (int i = 0; i < 400; ++i) {
      added[i] = add(*state, *repository, folder, "new" + std::to_string(i), node_flags::File);
    }
  });
  // Both threads change the same child chain. Removal begins with old0 at the tail, while new
  // nodes go in at the head; an unlink working from an outdated chain could drop a node just
  // added.
  for (std::uint32_t id : doomed) ASSERT_TRUE(unlink_and_free_node(repository, state, id));
  adder.join();
  auto children = list_child_nodes(*state, *repository, folder);
  ASSERT_TRUE(children);
  // The chain runs newest first and added runs oldest first, so both are sorted. Equality then
  // shows that no new node was lost and no old one was left.
  std::sort(children->begin(), children->end());
  std::sort(added.begin(), added.end());
  EXPECT_EQ(*children, added);
}

TEST(ScanFilters, AnIgnoredPathSendsOneEvent) {
  RepositoryFilters filters;
  filter_add_exclusion(filters.ignore, "*.tmp");
  filter_add_exclusion(filters.view, "art/");
  Events events;
  with_execution_context(events.context, [&] {
    // The result is true when the path is excluded, despite the name. The last argument selects
    // the filters: 3 consults ignore and view, 1 ignore without view, 0 neither. So "art" is
    // excluded with 3 but not with 1.
    EXPECT_TRUE(check_path_not_ignored(&filters, SharedPath::from_str("a/x.tmp"), false, 3));
    EXPECT_TRUE(check_path_not_ignored(&filters, SharedPath::from_str("art"), true, 3));
    EXPECT_FALSE(check_path_not_ignored(&filters, SharedPath::from_str("art"), true, 1));
    EXPECT_FALSE(check_path_not_ignored(&filters, SharedPath::from_str("a/x.tmp"), false, 0));
    // An empty path is not excluded, even with both filters selected.
    EXPECT_FALSE(check_path_not_ignored(&filters, SharedPath(), true, 3));
    // This call matches without regard to letter case and sends no event, so the count below stays
    // at 2.
    EXPECT_TRUE(path_is_ignored(&filters, SharedPath::from_str("b.TMP"), false, 1));
  });
  ASSERT_EQ(events.seen.size(), 2u);
  EXPECT_EQ(events.seen[0].first, "filterExclude");
  // Reason 0 comes with the ignore pattern's match, and reason 1 below with the view pattern's.
  EXPECT_EQ(events.seen[0].second["reason"], 0);
  EXPECT_EQ(events.seen[0].second["path"], "a/x.tmp");
  EXPECT_EQ(events.seen[1].second["reason"], 1);
}

}  // namespace
}  // namespace vorn::revision
