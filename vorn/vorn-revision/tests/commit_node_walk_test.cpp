/*
 * Runs the walk that goes through a staged tree for a commit and checks what it leaves behind. A
 * Walk holds an in-memory repository, a state whose root is node 0, and a context of shared
 * outputs: a queue of files to write, a delta of changed nodes, lists of deletions and discards,
 * and counters. Tests add nodes with flags, run the walk and compare these outputs after it has
 * returned. Trees that queue few files are walked with nobody reading the queue; the big ones go
 * through walk_like_a_commit, where a second thread empties it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "facilities/runtime/spawn.hpp"
#include "state_repository.hpp"
#include "testing/watchdog.hpp"
#include "vorn-revision/commit/node_walk.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/node/node_tree.hpp"

namespace vorn::revision {
namespace {

namespace nf = node_flags;
namespace rt = facilities::runtime;
using namespace std::chrono_literals;
using test::add_node;
using test::memory_repository;

// Holds both ends of the queue. The outputs are shared pointers, so a walk that is given a copy of
// ctx fills the very objects the test reads afterwards.
struct Walk {
  std::shared_ptr<Repository> repository = memory_repository();
  SharedState state = new_empty_state();
  WalkContext ctx;
  std::optional<CommitQueueReceiver> requests;

  explicit Walk(std::size_t permits = kWalkPermits) {
    ctx.repository = repository;
    ctx.state = state;
    ctx.file = "/work/tree";
    ctx.delta = std::make_shared<DeltaBuffer>();
    ctx.deletions = std::make_shared<NodeIdList>();
    ctx.discards = std::make_shared<DiscardedIds>();
    ctx.counts = std::make_shared<CommitCounters>();
    ctx.discard_counts = std::make_shared<CommitNodeCounters>();
    ctx.permits = std::make_shared<rt::Semaphore>(permits);
    auto [tx, rx] = rt::bounded_channel<WriteRequest>(kCommitQueueCapacity);
    ctx.queue = std::move(tx);
    // The receiver sits in an optional so that a test can destroy it and make the sends fail.
    requests.emplace(std::move(rx));
  }
  std::uint32_t add(std::uint32_t parent, std::string_view name, std::uint16_t flags,
                    std::uint64_t size = 0) {
    const std::uint32_t id = add_node(*state, *repository, parent, name, flags);
    auto block = ensure_state_block_loaded(*state, *repository, node_block_index(id));
    (*block)->write()->image->nodes[node_slot(id)].size = size;
    return id;
  }
  std::expected<void, StateError> run() {
    WalkContext c = ctx;
    return commit_node_walk(std::move(c));
  }
  std::vector<std::string> queued() {
    // Gives up the fixture's own sender, so this belongs after the last walk. Sorting then removes
    // the order in which the files happened to be sent.
    ctx.queue.reset();
    std::vector<std::string> out;
    while (auto r = requests->try_recv())
      out.push_back(std::string(r->path.display()) + "|" + r->file.string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::map<std::uint32_t, DeltaAction> actions;  // of the last delta_nodes()
  std::set<std::uint32_t> delta_nodes() {
    // An id that occurs twice counts once. The actions map is filled on the way, so it has to be
    // read after this call.
    std::set<std::uint32_t> out;
    for (const auto& e : read_delta_entries(ctx.delta->take())) {
      out.insert(e.node);
      actions[e.node] = e.action;
    }
    return out;
  }
};

struct Shape {
  std::uint32_t a, x, y, z, dirty, b, c, w, gone_file, gone_link, gone_dir, gone_child, link;
};

// Folder a holds x, y and z, which get queued with sizes 0, 5 and 7, and dirty, which does not.
// Folder b holds just c, and c holds w with size 3. The child of the deleted folder has no delete
// flag of its own, so the walk must reach it through its parent.
Shape build(Walk& t) {
  Shape s{};
  {
    auto block = ensure_state_block_loaded(*t.state, *t.repository, 0);
    (*block)->write()->image->nodes[0].flags = nf::Staged;
  }
  s.a = t.add(0, "a", nf::Staged);
  s.x = t.add(s.a, "x", nf::File | nf::StagedAdd, 0);
  s.y = t.add(s.a, "y", nf::File | nf::StagedModify, 5);
  s.z = t.add(s.a, "z", nf::File | nf::StagedAdd, 7);
  s.dirty = t.add(s.a, "dirty", nf::File | 0x28, 11);
  s.b = t.add(0, "b", nf::Staged);
  s.c = t.add(s.b, "c", nf::Staged);
  s.w = t.add(s.c, "w", nf::File | nf::StagedAdd, 3);
  s.gone_file = t.add(0, "gone.txt", nf::File | nf::StagedDelete, 100);
  s.gone_link = t.add(0, "gone-link", nf::Link | nf::StagedDelete);
  s.gone_dir = t.add(0, "gone-dir", nf::StagedDelete);
  s.gone_child = t.add(s.gone_dir, "inner", nf::File);
  return s;
}

// The number of permits may change how the work is spread but not the outputs. Nodes staged as
// deleted go to the deletions list and stay out of the delta, whereas the deleted folder's child
// appears in the delta and in the discards.
TEST(NodeWalk, RecordsQueuesListsAndCountsAlikeWithAndWithoutPermits) {
  for (std::size_t permits : {kWalkPermits, std::size_t{0}}) {
    Walk t(permits);
    const Shape s = build(t);
    ASSERT_TRUE(t.run().has_value()) << permits;
    EXPECT_EQ(t.queued(),
              (std::vector<std::string>{"a/x|/work/tree/a/x", "a/y|/work/tree/a/y",
                                        "a/z|/work/tree/a/z", "b/c/w|/work/tree/b/c/w"}))
        << permits;
    std::set<std::uint32_t> want_delta = {0, s.a, s.b, s.c, s.gone_child};
    EXPECT_EQ(t.delta_nodes(), want_delta) << permits;
    // What leaves with a deleted folder is recorded as deleted, not as changed.
    EXPECT_EQ(t.actions[s.gone_child], DeltaAction::Deleted) << permits;
    EXPECT_EQ(t.actions[s.a], DeltaAction::Changed) << permits;
    std::vector<std::uint32_t> deletions = *t.ctx.deletions->read();
    std::sort(deletions.begin(), deletions.end());
    std::vector<std::uint32_t> want_deletions = {s.gone_file, s.gone_link, s.gone_dir};
    std::sort(want_deletions.begin(), want_deletions.end());
    EXPECT_EQ(deletions, want_deletions) << permits;
    {
      std::lock_guard l(t.ctx.discards->lock);
      EXPECT_EQ(t.ctx.discards->ids, std::vector<std::uint32_t>{s.gone_child}) << permits;
    }
    const CommitCounters& n = *t.ctx.counts;
    EXPECT_EQ(n.file_total.load(), 4u + 1u) << permits;  // four queued, one deleted file
    EXPECT_EQ(t.ctx.counts->files_queued.load(), 4u) << permits;
    // 0 + 5 + 7 + 3: the 11 bytes of dirty and the 100 of the deleted file are left out.
    EXPECT_EQ(n.bytes_total.load(), 15u) << permits;
    // Deleted link and folder (+2); "a" and "c" queued files, the root started a discard
    // (+3 each); "b" only holds a folder and does not count itself.
    EXPECT_EQ(n.directory_total.load(), 2u + 3u) << permits;
    // The deleted link and folder raise the total but not this count, hence 3 against 5.
    EXPECT_EQ(n.directory_count.load(), 3u) << permits;
  }
}

// Such a name must end the walk with the offending path in the error and nothing queued. The node
// is made with add_child_node because its refusal can be seen here; the name hash then has to be
// set by hand.
TEST(NodeWalk, UnsafeNamesFailBeforeAnyJoin) {
  for (const char* name : {"..", ".", "a/b", "a\\b"}) {
    Walk t;
    {
      auto block = ensure_state_block_loaded(*t.state, *t.repository, 0);
      (*block)->write()->image->nodes[0].flags = nf::Staged;
    }
    const std::uint32_t dir = t.add(0, "d", nf::Staged);
    StateNode n;
    n.flags = nf::File | nf::StagedAdd;
    n.name_hash = name_hash_lowercase(name);
    auto id = add_child_node(*t.state, *t.repository, dir, name, n);
    if (!id) continue;  // the name is refused already when the node is made
    auto done = t.run();
    ASSERT_FALSE(done.has_value()) << name;
    EXPECT_EQ(done.error().to_string(), std::string("invalid path: d/") + name) << name;
    EXPECT_TRUE(t.queued().empty()) << name;
  }
}

// The files to queue lie in a and b/c, so the failed sends happen below the root and come back
// under the general text for a subfolder.
TEST(NodeWalk, ClosedQueueStopsTheLoopAfterTasksEnd) {
  Walk t;
  const Shape s = build(t);
  (void)s;
  t.requests.reset();  // the fan-out has gone
  auto done = t.run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().to_string(), "Recursion task failed");
}

// A link goes to the commit_link hook together with the context of its parent folder, here a, and
// is not counted as a file. The hook's error reaches the caller unchanged, and the progress event
// is still sent: fileTotal is 4 queued files plus 1 deleted.
TEST(NodeWalk, LinksGoToTheLinkCommitAndTheTaskReportsDiscovery) {
  Walk t;
  const Shape s = build(t);
  const std::uint32_t link = t.add(s.a, "lib", nf::Link | nf::StagedModify);
  std::mutex mu;
  std::vector<std::string> links;
  t.ctx.commit_link = [&](const WalkContext& parent, std::uint32_t id,
                          const std::filesystem::path& file,
                          const SharedPath& path) -> std::expected<void, StateError> {
    // The hook may run on whichever thread walks the folder, so the list is locked.
    std::lock_guard l(mu);
    links.push_back(std::to_string(id) + " " + file.string() + " " + std::string(path.display()) +
                    " " + std::to_string(parent.node));
    return std::unexpected(StateError::from_message("link failed"));
  };
  auto ctx = std::make_shared<ExecutionContext>();
  std::vector<std::pair<std::string, std::string>> events;
  ctx->emit = [&](std::string_view name, std::string_view payload) {
    events.emplace_back(std::string(name), std::string(payload));
  };
  WalkContext c = t.ctx;
  auto done = with_execution_context(ctx, [&] { return commit_walk_task(std::move(c)); });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().to_string(), "link failed");
  EXPECT_EQ(links, std::vector<std::string>{std::to_string(link) + " /work/tree/a/lib a/lib " +
                                            std::to_string(s.a)});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "revisionCommitProgress");
  const auto payload = nlohmann::json::parse(events[0].second);
  EXPECT_EQ(payload["count"]["discoveryComplete"], true);
  EXPECT_EQ(payload["count"]["fileTotal"], 5);
}

// With zero permits the 4096 nested folders must be walked without one, and without running out of
// stack. A single folder holds a file directly, so directory_count is 1.
TEST(NodeWalk, DeepChainWithoutPermits) {
  Walk t(0);
  std::uint32_t parent = 0;
  {
    auto block = ensure_state_block_loaded(*t.state, *t.repository, 0);
    (*block)->write()->image->nodes[0].flags = nf::Staged;
  }
  for (int depth = 0; depth < 4096; ++depth) parent = t.add(parent, "d", nf::Staged);
  t.add(parent, "leaf", nf::File | nf::StagedAdd, 1);
  ASSERT_TRUE(t.run().has_value());
  EXPECT_EQ(t.queued().size(), 1u);
  EXPECT_EQ(t.ctx.counts->directory_count.load(), 1u);
}

void stage_root(Walk& t) {
  auto block = ensure_state_block_loaded(*t.state, *t.repository, 0);
  (*block)->write()->image->nodes[0].flags = nf::Staged;
}

// Walks from a blocking-pool task, as the commit runs it, with a writer draining the queue;
// the count of files queued. The shapes below once held every thread of the blocking pool in
// folders waiting on subfolders no thread was left to walk: a hang aborts the run. The bound
// sits just under the test watchdog's: the 100k-folder walk took more than 120 s under
// AddressSanitizer on a machine at load 70.
std::size_t walk_like_a_commit(Walk& t, const std::string& shape) {
  return testing_support::finishes_within(180s, "commit walk of " + shape, [&] {
    std::atomic<bool> walked{false};
    std::size_t received = 0;
    // The fixture's ctx keeps a sender alive, so the end of the walk does not close the channel
    // and the writer needs the walked flag to know when to stop. The 10 ms limit lets it look at
    // the flag while the queue is empty.
    std::thread writer([&] {
      for (;;) {
        if (t.requests->recv_until(rt::Clock::now() + 10ms)) {
          ++received;
        } else if (walked.load()) {
          while (t.requests->try_recv()) ++received;
          // walked is set after the walk was joined, so nothing can be sent after the drain above.
          return;
        }
      }
    });
    auto task = rt::spawn_blocking([c = t.ctx]() mutable { return commit_node_walk(std::move(c)); });
    auto done = task.join();
    walked = true;
    writer.join();
    // The outer result is the task's, the inner one the walk's; received is read after the
    // writer's join and so needs no atomic.
    EXPECT_TRUE(done.has_value() && done->has_value()) << shape;
    return received;
  });
}

// A chain of `depth` folders from the root, a file at its end.
void chain(Walk& t, int depth) {
  std::uint32_t parent = 0;
  for (int i = 0; i < depth; ++i) parent = t.add(parent, "d", nf::Staged);
  t.add(parent, "leaf", nf::File | nf::StagedAdd, 1);
}

TEST(NodeWalk, WideAndDeepTreesWalkFromTheBlockingPool) {
  {
    Walk t;
    stage_root(t);
    // Each top folder holds a file and a subfolder holding a file.
    for (int i = 0; i < 3000; ++i) {
      const std::uint32_t top = t.add(0, "t" + std::to_string(i), nf::Staged);
      t.add(top, "f", nf::File | nf::StagedAdd, 1);
      t.add(t.add(top, "s", nf::Staged), "g", nf::File | nf::StagedAdd, 1);
    }
    // Two files per top folder make 6000. The folders that hold a file directly are also 6000,
    // 3000 tops and 3000 subfolders, and the delta has one more for the root.
    EXPECT_EQ(walk_like_a_commit(t, "3000 folders of a folder and a file"), 6000u);
    EXPECT_EQ(t.ctx.counts->directory_count.load(), 6000u);
    EXPECT_EQ(t.delta_nodes().size(), 6001u);
  }
  for (int depth : {505, 515, 4096}) {
    Walk t;
    stage_root(t);
    chain(t, depth);
    const std::string shape = "a chain " + std::to_string(depth) + " deep";
    EXPECT_EQ(walk_like_a_commit(t, shape), 1u) << shape;
    EXPECT_EQ(t.ctx.counts->directory_count.load(), 1u) << shape;
    // The root is recorded along with the chain, so a depth of 505 gives 506 entries.
    EXPECT_EQ(t.delta_nodes().size(), static_cast<std::size_t>(depth) + 1) << shape;
  }
}

// The error of a folder deep in a chain reaches the root through every folder above it.
TEST(NodeWalk, AFailureDeepInAChainIsTheWalksError) {
  Walk t;
  stage_root(t);
  chain(t, 3000);
  t.requests.reset();  // the leaf's send fails
  auto done = t.run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().to_string(), "Recursion task failed");
  // The folder whose send failed does not count itself, and those above it hold no file.
  EXPECT_EQ(t.ctx.counts->directory_count.load(), 0u);
}

// Breadth instead of depth: the root has 100,000 subfolders with one file each, so queued files
// and counted folders come out equal.
TEST(LongNodeWalk, OneHundredThousandFoldersOfOneFile) {
  Walk t;
  stage_root(t);
  for (int i = 0; i < 100'000; ++i)
    t.add(t.add(0, "d" + std::to_string(i), nf::Staged), "f", nf::File | nf::StagedAdd, 1);
  EXPECT_EQ(walk_like_a_commit(t, "100k folders of one file"), 100'000u);
  EXPECT_EQ(t.ctx.counts->directory_count.load(), 100'000u);
}

}  // namespace
}  // namespace vorn::revision
