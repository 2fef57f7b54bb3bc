/*
 * Checks that a commit reaching into linked repositories makes their revisions before it moves the
 * pins that name them. One fixture builds states, link nodes and link records by hand in a disk
 * store and calls commit_link_node directly. A second stacks linked repositories several levels
 * deep, stores the root's branch, current and staged anchors, and runs commit_staged for one link
 * path. Both build states innermost first, because a link needs the hash of the already written
 * state it pins. Results are read from emitted events, branch heads, anchors, link nodes and link
 * records; the last case makes the store or its contents fail and checks what has moved.
 */
#include "vorn-revision/link/link_commit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "facilities/text/hex.hpp"
#include "log_records.hpp"
#include "node_state_support.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn-revision/commit/delta_block.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

// Committing the staged link nodes of a commit: the linked repository first, then the pin.
namespace vorn::revision {
namespace {

namespace es = vorn::error_set;
namespace fs = std::filesystem;
namespace nf = node_flags;
using testing_support::TempDir;

// Repeats one byte through the whole id, so 0x71 reads as "7171..." in an event payload. The same
// helper makes branch ids, which is why tests keep the two ranges apart: 0x61 to 0x7A for
// repositories, 0xB0 and up for branches.
RepositoryId id_of(std::uint8_t b) {
  RepositoryId id;
  id.fill(b);
  return id;
}

// Holds a disk store, a worktree and an execution context for one test. The emit callback keeps a
// pointer to this object, so a world must stay where it was built for as long as its context is in
// use.
struct LinkWorld {
  TempDir dir;
  fs::path tree = dir / "tree";
  std::shared_ptr<Repository> root;
  std::shared_ptr<ExecutionContext> context = std::make_shared<ExecutionContext>();
  std::vector<std::pair<std::string, std::string>> events;
  std::mutex mu;

  LinkWorld() {
    fs::create_directories(tree);
    root = test::disk_repository(dir / "store");
    root->worktree = tree;
    root->connection = ConnectionSlot::none();
    root->write_token = repository_acquire_write_token(dir / "lock");
    // Commits made inside this context land in `events` in the order they are emitted, which is
    // what the innermost-first checks rely on. The lock guards the append; tests read the vector
    // after the commit has returned.
    context->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard l(mu);
      events.emplace_back(std::string(name), std::string(payload));
    };
  }
  SharedRepository linked(std::uint8_t id) { return linked_repository_handle(*root, id_of(id)); }
  // A written state of linked repository `id` with nothing in it.
  es::Hash empty_revision(std::uint8_t id) {
    auto lib = linked(id);
    auto inner = new_empty_state();
    EXPECT_TRUE(read_state_tree(*inner, *lib).has_value());
    return write(*inner, *lib);
  }
  // An empty state whose root node carries the Staged mark, the starting point for states that
  // stand for uncommitted work. The tree is read first so that edit() has a node block to change.
  SharedState fresh(const Repository& r) {
    auto s = new_empty_state();
    EXPECT_TRUE(read_state_tree(*s, r).has_value());
    edit(*s, r, 0, [](StateNode& n) { n.flags |= nf::Staged; });
    return s;
  }
  // Changes one node in place: the id picks a block, which is loaded if needed, and a slot inside
  // it. ASSERT_TRUE leaves just this helper on failure, so the calling test runs on with the node
  // unchanged.
  static void edit(const RevisionState& s, const Repository& r, std::uint32_t id,
                   const std::function<void(StateNode&)>& f) {
    auto block = ensure_state_block_loaded(s, r, node_block_index(id));
    ASSERT_TRUE(block.has_value());
    // What write() returns lives until the end of this statement, so `f` runs while it is still
    // held. Keep `f` to plain field changes and do not load or edit nodes from inside it.
    f((*block)->write()->image->nodes[node_slot(id)]);
  }
  // Writes the content below the worktree at `disk_path`, but adds the node at the root of `s`
  // under the last path part alone. A file at "n1/n2/x.txt" is therefore "x.txt" in the state of
  // the repository mounted at n1/n2.
  std::uint32_t file(const RevisionState& s, const Repository& r, const std::string& disk_path,
                     std::string_view content) {
    dir.write(fs::path("tree") / disk_path, content);
    const std::uint32_t id =
        test::add_node(s, r, 0, fs::path(disk_path).filename().string(), nf::File | nf::StagedAdd);
    // add_node is given a name and flags but no content, so the size is set here and has to match
    // the bytes just written.
    edit(s, r, id, [&](StateNode& n) {
      n.mode = 1;
      n.size = content.size();
    });
    return id;
  }
  // The link node `name` at the root of `s`, pinned to `pin` of repository `id` and mounting
  // its root, with its record (branch `branch`).
  std::uint32_t link(const RevisionState& s, const Repository& r, const std::string& name,
                     std::uint8_t id, const es::Hash& pin, std::uint16_t flags,
                     const RepositoryId& branch = {}) {
    // The folder is made directly under the worktree root even when `s` belongs to a nested
    // repository. Tests with deeper mounts must create the nested folders themselves.
    fs::create_directories(tree / name);
    const std::uint32_t node = test::add_node(s, r, 0, name, nf::Link | flags);
    // A link node's address holds two things: the pinned state hash in bytes 0 to 31 and the
    // linked repository's id in bytes 32 to 47. pin_of() reads the first part back.
    edit(s, r, node, [&](StateNode& n) {
      std::memcpy(n.address.data(), pin.bytes.data(), 32);
      std::memcpy(n.address.data() + 32, id_of(id).data(), 16);
      n.child = 0;
    });
    // The pin is stored twice, in the node's address and in the record's signature, and
    // `local_node` ties the two together. A commit has to move both, so the tests compare both.
    LinkRecordFields record;
    record.link_id = id_of(id);
    record.branch = branch;
    record.signature = pin;
    record.local_node = node;
    EXPECT_TRUE(add_link_entry(s, r, record).has_value());
    return node;
  }
  // edit() makes no call to mark the state itself, so the state is marked modified here before it
  // is written. A failed write fails the test and yields a zero hash, which lets the caller run on
  // without reading a missing value.
  static es::Hash write(const RevisionState& s, const Repository& r) {
    state_mark_modified(s);
    auto written = write_revision_state(s, r);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a hash.
    EXPECT_TRUE(written.has_value()) << written.error().to_string();
    return written ? *written : es::Hash{};
  }
  // Each call makes a new delta buffer and new counters, so a test sees just the entries of its
  // own commit. Branch 0xB0 is the parent's branch, which a link commits on when its record
  // carries a zero branch.
  WalkContext walk(const SharedState& s) {
    WalkContext ctx;
    ctx.repository = root;
    ctx.state = s;
    ctx.file = tree;
    ctx.delta = std::make_shared<DeltaBuffer>();
    ctx.counts = std::make_shared<CommitCounters>();
    ctx.branch = id_of(0xB0);
    return ctx;
  }
  // Runs inside the world's context so that events reach `events`. `name` serves both as the
  // folder under the worktree and as the link's path from the root, which is enough because the
  // tests pass links of the root state.
  std::expected<void, StateError> commit(const WalkContext& ctx, std::uint32_t node,
                                         const std::string& name, LinkCommitShared shared = {}) {
    return with_execution_context(context, [&] {
      return commit_link_node(shared, ctx, node, tree / name, SharedPath::from_str(name));
    });
  }
  static es::Hash pin_of(const RevisionState& s, const Repository& r, std::uint32_t node) {
    auto n = load_state_node(s, r, node);
    EXPECT_TRUE(n.has_value());
    es::Hash h;
    if (n) std::memcpy(h.bytes.data(), n->address.data(), 32);
    return h;
  }
  // Meant for states with exactly one link. With none it fails the check and returns default
  // fields; with several it fails the check and returns the first. pin_at() further down handles
  // several links by matching the node.
  static LinkRecordFields record_of(const RevisionState& s, const Repository& r) {
    auto list = get_link_list(s, r);
    EXPECT_TRUE(list && list->size() == 1);
    return list && !list->empty() ? LinkRecordFields::of(list->front()) : LinkRecordFields{};
  }
};

// A link staged as an addition must commit without opening the linked repository's state: its pin
// names a state that does not exist, yet the commit succeeds, writes one Added entry, keeps the
// pin and emits no event.
TEST(CommitLinkNode, AnAddedLinkOnlyRecordsItself) {
  LinkWorld w;
  auto state = w.fresh(*w.root);
  es::Hash nowhere;
  nowhere.bytes.fill(0x77);  // no such state: reading it would fail
  const std::uint32_t node =
      w.link(*state, *w.root, "lib", 0x61, nowhere, nf::StagedAdd | nf::Dirty | 0x100);
  auto ctx = w.walk(state);
  auto done = w.commit(ctx, node, "lib");
  ASSERT_TRUE(done) << done.error().to_string();
  const auto entries = read_delta_entries(ctx.delta->take());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].action, DeltaAction::Added);
  auto n = load_state_node(*state, *w.root, node);
  ASSERT_TRUE(n);
  // Compares the whole flag word, so StagedAdd, Dirty and the extra 0x100 bit must all be gone.
  // The modified link in the next test keeps its Dirty flag instead.
  EXPECT_EQ(n->flags, nf::Link);
  EXPECT_EQ(LinkWorld::pin_of(*state, *w.root, node), nowhere);
  EXPECT_TRUE(w.events.empty());
}

// The link is staged as modified, but the state it pins has nothing staged in it. The commit must
// still write a delta entry and clear the staged mark, while the pin and the record's own branch
// 0xB5 come out as they went in.
TEST(CommitLinkNode, NothingStagedInsideStillClearsTheMarksAndPinsAgain) {
  LinkWorld w;
  const es::Hash pinned = w.empty_revision(0x61);
  auto state = w.fresh(*w.root);
  const std::uint32_t node =
      w.link(*state, *w.root, "lib", 0x61, pinned, nf::StagedModify | nf::Dirty, id_of(0xB5));
  auto ctx = w.walk(state);
  // Created before the commit so that it is there to collect the records logged during the call.
  test::LogRecords logs;
  auto done = w.commit(ctx, node, "lib");
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(logs.with("Link hash is unchanged").size(), 1u);
  EXPECT_EQ(read_delta_entries(ctx.delta->take()).size(), 1u);
  auto n = load_state_node(*state, *w.root, node);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->flags, nf::Link | nf::Dirty);
  EXPECT_EQ(LinkWorld::pin_of(*state, *w.root, node), pinned);
  EXPECT_EQ(LinkWorld::record_of(*state, *w.root).signature, pinned);
  EXPECT_EQ(LinkWorld::record_of(*state, *w.root).branch, id_of(0xB5));
  EXPECT_TRUE(w.events.empty());  // nothing was committed inside
}

// One call on the outermost link has to descend through three repositories, commit on the way back
// up, and hand each new revision hash to the level above as its pin.
TEST(CommitLinkNode, AThreeDeepChainCommitsInnermostFirst) {
  LinkWorld w;
  // root -a-> L1 -b-> L2 -c-> L3, which holds one staged file; every record follows the
  // parent's branch.
  auto l1 = w.linked(0x71);
  auto l2 = w.linked(0x72);
  auto l3 = w.linked(0x73);
  // Built from the inside out: p3 goes into L2's link, p2 into L1's and p1 into the root's.
  // Changing a lower state after it is written would need every state above it rebuilt, since its
  // hash would differ.
  auto s3 = w.fresh(*l3);
  w.file(*s3, *l3, "a/b/c/f.txt", "deep content\n");
  // The file sits at the root of L3, which is mounted at a/b/c.
  const es::Hash p3 = LinkWorld::write(*s3, *l3);
  auto s2 = w.fresh(*l2);
  w.link(*s2, *l2, "c", 0x73, p3, nf::StagedModify);
  const es::Hash p2 = LinkWorld::write(*s2, *l2);
  auto s1 = w.fresh(*l1);
  w.link(*s1, *l1, "b", 0x72, p2, nf::StagedModify);
  const es::Hash p1 = LinkWorld::write(*s1, *l1);
  auto root_state = w.fresh(*w.root);
  const std::uint32_t a = w.link(*root_state, *w.root, "a", 0x71, p1, nf::StagedModify);

  // Messages are keyed by the link's path from the root, so "a/b" addresses the link named "b"
  // inside L1, which mounts L2.
  LinkCommitShared shared;
  shared.link_messages = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"a/b", "inside b"}});
  auto ctx = w.walk(root_state);
  auto done = w.commit(ctx, a, "a", shared);
  ASSERT_TRUE(done) << done.error().to_string();

  // One revision per linked repository, innermost first, each on the parent's branch.
  std::vector<std::string> repositories;
  std::vector<es::Hash> revisions;
  // Other events can be emitted too, so the loop keeps just those for a made revision.
  // `repositories` and `revisions` grow together and share an index.
  for (const auto& [name, payload] : w.events) {
    if (name != "revisionCommitRevision") continue;
    const auto e = nlohmann::json::parse(payload);
    repositories.push_back(e["repository"]);
    es::Hash h;
    ASSERT_TRUE(facilities::text::hex_decode_into(e["revision"].get<std::string>(), h.bytes));
    revisions.push_back(h);
    EXPECT_EQ(e["branch"], facilities::text::hex_encode(id_of(0xB0)));
  }
  // This assertion also protects the lines below, which index the lists: revisions[0] belongs to
  // L3, revisions[1] to L2 and revisions[2] to L1.
  ASSERT_EQ(repositories, (std::vector<std::string>{facilities::text::hex_encode(id_of(0x73)),
                                                    facilities::text::hex_encode(id_of(0x72)),
                                                    facilities::text::hex_encode(id_of(0x71))}));
  EXPECT_EQ(load_branch_head(*l3, id_of(0xB0)).value_or(es::Hash{}), revisions[0]);
  EXPECT_EQ(load_branch_head(*l1, id_of(0xB0)).value_or(es::Hash{}), revisions[2]);

  // Each parent pins what its link committed; the records keep their zero branch.
  EXPECT_EQ(LinkWorld::pin_of(*root_state, *w.root, a), revisions[2]);
  // Node and record must name the same revision. The record's branch stays zero here, whereas a
  // commit scoped to a link path writes the branch into the root's record.
  EXPECT_EQ(LinkWorld::record_of(*root_state, *w.root).signature, revisions[2]);
  EXPECT_EQ(LinkWorld::record_of(*root_state, *w.root).branch, RepositoryId{});
  auto r1 = read_state_data(es::Address{revisions[2], {}}, *l1);
  ASSERT_TRUE(r1);
  auto b = resolve_state_path("b", **r1, *l1);
  ASSERT_TRUE(b);
  EXPECT_EQ(LinkWorld::pin_of(**r1, *l1, b->node), revisions[1]);
  // The message of the link at a/b went into L2's revision only.
  auto r2 = read_state_data(es::Address{revisions[1], {}}, *l2);
  ASSERT_TRUE(r2);
  auto m2 = read_metadata_blob(*l2, state_metadata_address(**r2));
  ASSERT_TRUE(m2);
  EXPECT_EQ(metadata_get_text(*m2, "message").value_or(""), "inside b");
  auto n = load_state_node(*root_state, *w.root, a);
  ASSERT_TRUE(n);
  // 0x7FF0 covers bits 4 to 14 of the flag word. None of them may remain set; a leftover 0x100,
  // bit 8, would fail this check.
  EXPECT_EQ(n->flags & 0x7FF0, 0);
}

// A link node needs its record to be committed. When the record is absent the call must fail
// before it leaves traces: no delta entry is written and the staged mark is still on the node, so
// the change is not lost.
TEST(CommitLinkNode, AMissingRecordFailsAndLeavesTheNode) {
  LinkWorld w;
  const es::Hash pinned = w.empty_revision(0x61);
  auto state = w.fresh(*w.root);
  // Builds the node by hand, because the link() helper would also add the record that has to be
  // absent here.
  const std::uint32_t node = test::add_node(*state, *w.root, 0, "lib", nf::Link | nf::StagedModify);
  LinkWorld::edit(*state, *w.root, node, [&](StateNode& n) {
    std::memcpy(n.address.data(), pinned.bytes.data(), 32);
    std::memcpy(n.address.data() + 32, id_of(0x61).data(), 16);
  });
  auto ctx = w.walk(state);
  auto failed = w.commit(ctx, node, "lib");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().debug_string().find("Commit of link node failed"), std::string::npos);
  EXPECT_EQ(ctx.delta->size(), 0u);
  auto n = load_state_node(*state, *w.root, node);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->flags, nf::Link | nf::StagedModify);
}

// Link-scoped commits of the commit call: root -n1-> L1 -n2-> ... -nd-> Ld, where Ld's working
// state holds one staged file and every working state above it points its link at the one
// below. The root's current revision pins the committed states; its staged state the working
// ones.
struct LinkedCommit : ::testing::Test {
  LinkWorld w;
  // build() stores this as the root's current branch. Links whose record has a zero branch commit
  // on it too.
  const RepositoryId branch = id_of(0xB0);
  // repos[i] has id 0x71 + i and is mounted by the link name(i), so repos[0] hangs below the root
  // at "n1" and the last entry is the innermost.
  std::vector<SharedRepository> repos;
  std::vector<es::Hash> pinned;  // per level, the revision the level above pins
  // The root's current revision as build() stores it. A commit scoped to a link must leave the
  // current anchor on this value.
  es::Hash root_revision;
  // The staged root before a commit. Comparing the staged anchor with it shows whether the root
  // was re-pinned.
  es::Hash root_staged;
  std::string path;                 // n1/.../nd
  bool intermediate_files = false;  // each working state above the innermost stages "x.txt"

  // Like LinkWorld::fresh(), but without the Staged mark on the root node, for states that stand
  // for committed revisions.
  SharedState blank(const Repository& r) {
    auto s = new_empty_state();
    EXPECT_TRUE(read_state_tree(*s, r).has_value());
    return s;
  }
  // Writes the parent hash into the state's data. Call it before the state is written, so that the
  // stored state, and the hash naming it, include the parent.
  static void based_on(const RevisionState& s, const es::Hash& parent) {
    auto d = s.data.write();
    d->set_hash_at(StateData::kParentAt, parent);
    d->set_revision_number(0);
  }
  // Levels count from 0 but names from 1: level 0 is "n1" and level 2 is "n3".
  static std::string name(std::size_t level) { return "n" + std::to_string(level + 1); }

  // `followed`: the branch the innermost link's record follows (zero: none).
  void build(std::size_t depth, const RepositoryId& followed = {}) {
    // For a depth of 3 this gives ids 0x71, 0x72 and 0x73 and the path "n1/n2/n3". A depth of 10
    // ends at id 0x7A.
    for (std::size_t i = 0; i < depth; ++i) {
      repos.push_back(w.linked(static_cast<std::uint8_t>(0x71 + i)));
      path += (i ? "/" : "") + name(i);
    }
    pinned.resize(depth);
    // Two hashes climb through the levels side by side: `below_pin` names the committed state one
    // level down and `below_work` the working state there. They start apart because the innermost
    // working state has f.txt and the committed one is empty.
    es::Hash below_pin = w.empty_revision(static_cast<std::uint8_t>(0x71 + depth - 1));
    pinned[depth - 1] = below_pin;
    auto inner = w.fresh(*repos[depth - 1]);
    based_on(*inner, below_pin);
    // Makes the whole nested chain of folders at once, since link() creates a folder directly
    // under the worktree and not inside the parent mounts.
    fs::create_directories(w.tree / path);
    w.file(*inner, *repos[depth - 1], path + "/f.txt", "inner content\n");
    es::Hash below_work = LinkWorld::write(*inner, *repos[depth - 1]);
    // Runs from depth - 2 down to 0, and not at all for a depth of 1. With a depth of 3, i = 1
    // gives repository 0x72 its link "n3" to 0x73, then i = 0 gives 0x71 its link "n2" to 0x72.
    for (std::size_t i = depth - 1; i-- > 0;) {
      const auto id = static_cast<std::uint8_t>(0x71 + i + 1);
      auto committed = blank(*repos[i]);
      // The repository directly above the innermost, where i + 2 equals the depth, holds the
      // record that names the followed branch. At a depth of 1 that parent is the root, handled
      // after the loop.
      const RepositoryId own = i + 2 == depth ? followed : RepositoryId{};
      w.link(*committed, *repos[i], name(i + 1), id, below_pin, 0, own);
      // The committed state is written first because its hash becomes the parent of the working
      // state made next.
      const es::Hash pin = LinkWorld::write(*committed, *repos[i]);
      auto working = w.fresh(*repos[i]);
      based_on(*working, pin);
      // The same link as in the committed state, but pointing at the working state below and
      // staged as modified. That difference between the two pins is the staged change a commit
      // finds.
      w.link(*working, *repos[i], name(i + 1), id, below_work, nf::StagedModify, own);
      if (intermediate_files) {
        std::string folder;
        // Joins the names down to this level: for i = 1 the folder is "n1/n2", the place where
        // repos[1] is mounted in the worktree.
        for (std::size_t j = 0; j <= i; ++j) folder += (j ? "/" : "") + name(j);
        w.file(*working, *repos[i], folder + "/x.txt", "level " + std::to_string(i) + "\n");
      }
      // Both hashes move up one level only now, after the links above have used the old values.
      below_work = LinkWorld::write(*working, *repos[i]);
      below_pin = pin;
      pinned[i] = pin;
    }
    auto current = blank(*w.root);
    const RepositoryId own = depth == 1 ? followed : RepositoryId{};
    w.link(*current, *w.root, name(0), 0x71, below_pin, 0, own);
    root_revision = LinkWorld::write(*current, *w.root);
    auto staged = w.fresh(*w.root);
    based_on(*staged, root_revision);
    w.link(*staged, *w.root, name(0), 0x71, below_work, nf::StagedModify, own);
    root_staged = LinkWorld::write(*staged, *w.root);
    // The commit starts from these three anchors: the branch, the current revision and the staged
    // state. An ASSERT that fails here ends build() but not the test that called it.
    ASSERT_TRUE(store_current_branch_anchor(*w.root, branch));
    ASSERT_TRUE(store_current_anchor(*w.root, root_revision));
    ASSERT_TRUE(store_staged_anchor(*w.root, root_staged));
  }
  // Runs a commit scoped to the link at path `link`. On success the tests take the result as the
  // revision of the innermost linked repository, not of the root.
  std::expected<es::Hash, es::CommitError> commit(std::string link, bool dry_run = false) {
    install_commit_core_steps();
    CommitOptions options;
    options.message = "linked work";
    options.link = std::move(link);
    // Set on each call, because the context outlives the call and would otherwise carry the
    // previous value along.
    w.context->globals.dry_run = dry_run ? 1 : 0;
    return with_execution_context(w.context, [&] {
      return commit_staged(options, w.root, CommitMetadataLists{}, commit_steps());
    });
  }
  // Lists the repository ids in commit order. Events are not cleared between calls, so an empty
  // list after several attempts means that none of them committed.
  std::vector<std::string> committed_repositories() {
    std::vector<std::string> out;
    for (const auto& [event, payload] : w.events) {
      if (event == "revisionCommitRevision")
        out.push_back(nlohmann::json::parse(payload)["repository"]);
    }
    return out;
  }
  // Falls back to a blank state when the read fails, so that callers can dereference the result;
  // the failed check still marks the test as failed.
  SharedState state_of(const es::Hash& h, const Repository& r) {
    auto s = read_state_data(es::Address{h, {}}, r);
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? *s : blank(r);
  }
  // The link node `n` of `s`: its pin, its record's signature and branch, its flags.
  struct Pin {
    es::Hash node;
    es::Hash record;
    RepositoryId record_branch{};
    std::uint16_t flags = 0;
  };
  // Finds the node by name and then the record whose `local_node` matches it, so it also works in
  // a state with several links. A link without a record leaves `record` at its default.
  static Pin pin_at(const RevisionState& s, const Repository& r, const std::string& n) {
    Pin out;
    auto found = resolve_state_path(n, s, r);
    EXPECT_TRUE(found) << n;
    if (!found) return out;
    out.node = LinkWorld::pin_of(s, r, found->node);
    out.flags = load_state_node(s, r, found->node)->flags;
    auto list = get_link_list(s, r);
    for (const auto& rec : list.value_or(std::vector<LinkRecord>{})) {
      auto f = LinkRecordFields::of(rec);
      if (f.local_node == found->node) {
        out.record = f.signature;
        out.record_branch = f.branch;
      }
    }
    return out;
  }
};

TEST_F(LinkedCommit, ALinkUnderTheRootIsCommittedAndRePinnedInTheStagedRoot) {
  build(1);
  auto done = commit("n1");
  ASSERT_TRUE(done) << done.error().debug_string();
  const es::Hash n = *done;
  // One revision, of the linked repository, on the root's branch (the record has none).
  EXPECT_EQ(committed_repositories(),
            std::vector<std::string>{facilities::text::hex_encode(id_of(0x71))});
  EXPECT_EQ(load_branch_head(*repos[0], branch).value_or(es::Hash{}), n);
  auto revision = state_of(n, *repos[0]);
  // The new revision's parent is what the current root pinned, not the working state the staged
  // link pointed at.
  EXPECT_EQ(state_data_copy(*revision).parent(), pinned[0]);
  EXPECT_TRUE(resolve_state_path("f.txt", *revision, *repos[0]));
  // The root is not committed: its current anchor stays, its staged one moved to the new pin.
  EXPECT_EQ(load_current_anchor(*w.root)->revision, root_revision);
  auto staged = load_staged_anchor(*w.root);
  ASSERT_TRUE(staged && *staged);
  EXPECT_NE(**staged, root_staged);
  auto root = state_of(**staged, *w.root);
  const Pin p = pin_at(*root, *w.root, "n1");
  EXPECT_EQ(p.node, n);
  EXPECT_EQ(p.record, n);
  EXPECT_EQ(p.record_branch, branch);
  // Among bits 4 to 14 exactly Staged is left. The link still counts as a staged change of the
  // root, now pinned to a real revision, so a later commit of the root can pick it up.
  EXPECT_EQ(p.flags & 0x7FF0, nf::Staged);
  EXPECT_NE(load_state_node(*root, *w.root, 0)->flags & nf::Staged, 0);
}

TEST_F(LinkedCommit, AThreeDeepLinkCommitsEveryRepositoryInnermostFirst) {
  build(3);
  auto done = commit("n1/n2/n3");
  ASSERT_TRUE(done) << done.error().debug_string();
  EXPECT_EQ(committed_repositories(),
            (std::vector<std::string>{facilities::text::hex_encode(id_of(0x73)),
                                      facilities::text::hex_encode(id_of(0x72)),
                                      facilities::text::hex_encode(id_of(0x71))}));
  // The call returns the innermost revision alone, so those of the two levels above are fetched
  // through their branch heads.
  const es::Hash n3 = *done;
  const es::Hash n2 = load_branch_head(*repos[1], branch).value_or(es::Hash{});
  const es::Hash n1 = load_branch_head(*repos[0], branch).value_or(es::Hash{});
  EXPECT_EQ(load_branch_head(*repos[2], branch).value_or(es::Hash{}), n3);
  // Each level pins the revision just made below it, and is based on what was pinned.
  auto r1 = state_of(n1, *repos[0]);
  auto r2 = state_of(n2, *repos[1]);
  EXPECT_EQ(pin_at(*r1, *repos[0], "n2").node, n2);
  EXPECT_EQ(pin_at(*r2, *repos[1], "n3").node, n3);
  EXPECT_EQ(state_data_copy(*r1).parent(), pinned[0]);
  EXPECT_EQ(state_data_copy(*r2).parent(), pinned[1]);
  EXPECT_TRUE(resolve_state_path("f.txt", *state_of(n3, *repos[2]), *repos[2]));
  auto root = state_of(**load_staged_anchor(*w.root), *w.root);
  EXPECT_EQ(pin_at(*root, *w.root, "n1").node, n1);
  EXPECT_EQ(load_current_anchor(*w.root)->revision, root_revision);
}

TEST_F(LinkedCommit, ANineLinkChainCommitsAllNineInnermostFirst) {
  // Eight links are crossed on the way to the ninth, the most a chain holds.
  build(9);
  auto done = commit(path);
  ASSERT_TRUE(done) << done.error().debug_string();
  std::vector<std::string> expected;
  for (std::size_t i = 9; i-- > 0;)
    expected.push_back(facilities::text::hex_encode(id_of(static_cast<std::uint8_t>(0x71 + i))));
  EXPECT_EQ(committed_repositories(), expected);
  // Stops at repos[7], whose link "n9" pins the head of repos[8]. The innermost repository holds
  // no link and is compared with the returned hash instead.
  for (std::size_t i = 0; i + 1 < 9; ++i) {
    auto revision = state_of(load_branch_head(*repos[i], branch).value_or(es::Hash{}), *repos[i]);
    EXPECT_EQ(pin_at(*revision, *repos[i], name(i + 1)).node,
              load_branch_head(*repos[i + 1], branch).value_or(es::Hash{}))
        << i;
  }
  EXPECT_EQ(load_branch_head(*repos[8], branch).value_or(es::Hash{}), *done);
}

TEST_F(LinkedCommit, ATenthLinkFailsAfterTheLinkedCommitAndRePinsNothing) {
  // Reaching the tenth link means crossing nine, one more than a chain allows. The limit is met
  // when the levels above are resolved, by which time the innermost repository, id 0x7A, has been
  // committed.
  build(10);
  auto done = commit(path);
  ASSERT_FALSE(done);
  const std::string text = done.error().debug_string();
  EXPECT_NE(done.error().to_string().find("Failed to resolve link chain"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Maximum link nesting depth exceeded"), std::string::npos) << text;
  // The innermost repository's commit stays; nothing above it moved.
  EXPECT_EQ(committed_repositories(),
            std::vector<std::string>{facilities::text::hex_encode(id_of(0x7A))});
  EXPECT_NE(load_branch_head(*repos[9], branch).value_or(es::Hash{}), es::Hash{});
  // value_or turns a head that cannot be loaded into the zero hash, so the comparison holds
  // whether a missing head is reported as an error or as zero.
  EXPECT_EQ(load_branch_head(*repos[8], branch).value_or(es::Hash{}), es::Hash{});
  EXPECT_EQ(**load_staged_anchor(*w.root), root_staged);
}

TEST_F(LinkedCommit, ALinkFollowingABranchCommitsOnItsHead) {
  // With one level, build() puts this branch into the root's link record, which then takes
  // precedence over the root's own branch.
  const RepositoryId followed = id_of(0xC1);
  build(1, followed);
  // The followed branch moved past the pinned revision elsewhere.
  auto ahead = blank(*repos[0]);
  based_on(*ahead, pinned[0]);
  w.file(*ahead, *repos[0], "n1/head.txt", "ahead\n");
  const es::Hash head = LinkWorld::write(*ahead, *repos[0]);
  ASSERT_TRUE(write_branch_head(*repos[0], followed, es::Hash{}, head, false));
  auto done = commit("n1");
  ASSERT_TRUE(done) << done.error().debug_string();
  EXPECT_EQ(load_branch_head(*repos[0], followed).value_or(es::Hash{}), *done);
  EXPECT_EQ(load_branch_head(*repos[0], branch).value_or(es::Hash{}), es::Hash{});
  // The parent is the followed branch's head and not pinned[0], although the working state was
  // based on pinned[0]. The root's branch gets no head in the linked repository.
  EXPECT_EQ(state_data_copy(*state_of(*done, *repos[0])).parent(), head);
  const Pin p = pin_at(*state_of(**load_staged_anchor(*w.root), *w.root), *w.root, "n1");
  EXPECT_EQ(p.node, *done);
  EXPECT_EQ(p.record_branch, followed);
}

TEST_F(LinkedCommit, IntermediateCommitsReadTheirStagedFilesFromTheirOwnFolders) {
  // Must be set before build(), which reads it while it creates the working states.
  intermediate_files = true;
  build(3);
  auto done = commit("n1/n2/n3");
  ASSERT_TRUE(done) << done.error().debug_string();
  // Covers the two levels above the innermost. "level 0" with its newline is 8 bytes, stored on
  // disk as n1/x.txt but named "x.txt" in the revision of repos[0].
  for (std::size_t i = 0; i < 2; ++i) {
    auto revision = state_of(load_branch_head(*repos[i], branch).value_or(es::Hash{}), *repos[i]);
    auto x = resolve_state_path("x.txt", *revision, *repos[i]);
    ASSERT_TRUE(x) << i;
    EXPECT_EQ(load_state_node(*revision, *repos[i], x->node)->size,
              ("level " + std::to_string(i) + "\n").size())
        << i;
  }
}

// A dry run still returns success for the link, yet both root anchors must keep the values build()
// stored.
TEST_F(LinkedCommit, DryRunLeavesTheRootStagedAnchor) {
  build(1);
  auto done = commit("n1", true);
  ASSERT_TRUE(done) << done.error().debug_string();
  EXPECT_EQ(**load_staged_anchor(*w.root), root_staged);
  EXPECT_EQ(load_current_anchor(*w.root)->revision, root_revision);
}

TEST_F(LinkedCommit, RefusalsNameTheLink) {
  build(1);
  test::LogRecords logs;
  // A plain file in the staged root, and a link staged for addition (absent from the current
  // state).
  auto staged = state_of(root_staged, *w.root);
  // Both nodes are added to the staged root that build() made, so "n1" stays reachable and the
  // paths that go through it can be tried in the same table.
  w.file(*staged, *w.root, "plain.txt", "x");
  w.link(*staged, *w.root, "added", 0x7A, pinned[0], nf::StagedAdd);
  const es::Hash grown = LinkWorld::write(*staged, *w.root);
  ASSERT_TRUE(store_staged_anchor(*w.root, grown));
  struct Case {
    std::string link;
    es::Kind kind;
    std::string text;
  };
  // Two refusals are told apart. A path that leads nowhere, or to a link absent from the current
  // state, is not found; a path that ends at an existing plain file is not a link. That holds past
  // a link too: "n1/f.txt" exists inside the linked repository, while "n1/f.txt/deeper" does not.
  const std::vector<Case> cases = {
      {"missing", es::Kind::LinkPathNotFound, "Link not found at path: missing"},
      {"", es::Kind::LinkPathNotFound, "Link not found at path: "},
      {"n1/f.txt/deeper", es::Kind::LinkPathNotFound, "Link not found at path: n1/f.txt/deeper"},
      {"plain.txt", es::Kind::NotALink, "Path is not a link: plain.txt"},
      {"n1/f.txt", es::Kind::NotALink, "Path is not a link: n1/f.txt"},
      {"added", es::Kind::LinkPathNotFound, "Link not found at path: added"},
  };
  // All cases share one world, which works because a refusal changes nothing; the checks after the
  // loop confirm that no revision was made and that the staged anchor stayed.
  for (const auto& c : cases) {
    auto failed = commit(c.link);
    ASSERT_FALSE(failed) << c.link;
    EXPECT_EQ(failed.error().kind(), c.kind) << c.link;
    EXPECT_EQ(failed.error().to_string(), c.text) << c.link;
  }
  EXPECT_TRUE(committed_repositories().empty());
  EXPECT_EQ(**load_staged_anchor(*w.root), grown);
  // Only the link missing from the current state is logged, unless the call keeps errors quiet.
  auto logged = logs.with("Link not found at path: ");
  // Four of the six cases end in this error, yet one record is expected, the one for "added".
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "vorn_revision::error");
  EXPECT_EQ(logged[0].level, base::kLogInfo);
  // rfind with position 0 matches at the start of the text alone, so this is a prefix check. More
  // text, the cause, follows the path.
  EXPECT_EQ(logged[0].message.rfind("Link not found at path: added: ", 0), 0u) << logged[0].message;
  EXPECT_NE(logged[0].message.find(" | "), std::string::npos);
  // The collected records add up over the test, so a count that is still 1 shows that the quiet
  // call logged nothing new.
  w.context->suppress_error_log = true;
  EXPECT_FALSE(commit("added"));
  EXPECT_EQ(logs.with("Link not found at path: ").size(), 1u);
}

TEST_F(LinkedCommit, NothingStagedAtTheRootOrUnderTheLink) {
  build(1);
  // The staged root equal to the current revision, then no staged anchor at all.
  ASSERT_TRUE(store_staged_anchor(*w.root, root_revision));
  auto same = commit("n1");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().kind(), es::Kind::NothingStaged);
  ASSERT_TRUE(clear_staged_anchor(*w.root));
  auto none = commit("n1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), es::Kind::NothingStaged);
  // A staged root whose link still pins what the current revision pins.
  auto staged = blank(*w.root);
  based_on(*staged, root_revision);
  w.link(*staged, *w.root, "n1", 0x71, pinned[0], 0);
  // This extra file makes the staged root differ from the current revision. The refusal must then
  // come from the link itself, whose pin is the same in both states.
  w.file(*staged, *w.root, "other.txt", "y");
  ASSERT_TRUE(store_staged_anchor(*w.root, LinkWorld::write(*staged, *w.root)));
  auto unchanged = commit("n1");
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().kind(), es::Kind::NothingStaged);
  EXPECT_TRUE(committed_repositories().empty());
}

// Runs `arm` once, at the first log record that contains `part`: the moment a step of a
// running call is reached (the library's log records come here while it lives).
class ArmOnLog {
 public:
  // Lowers the log threshold to trace so that the awaited record is delivered whatever its level.
  // The callback holds a pointer to this object, so it must not move. The destructor clears the
  // callback and sets the level to info without restoring earlier settings, so do not overlap this
  // with another log collector.
  ArmOnLog(std::string part, std::function<void()> arm)
      : part_(std::move(part)), arm_(std::move(arm)) {
    base::set_max_log_level(base::kLogTrace);
    base::set_log_callback(&ArmOnLog::receive, this);
  }
  ~ArmOnLog() {
    base::set_log_callback(nullptr, nullptr);
    base::set_max_log_level(base::kLogInfo);
  }
  bool armed() const { return armed_; }

 private:
  static void receive(std::uint32_t, std::string_view, std::string_view message, void* user) {
    auto* self = static_cast<ArmOnLog*>(user);
    if (message.find(self->part_) == std::string_view::npos) return;
    // exchange returns the old value, so `arm_` runs for the first match alone, even if records
    // arrive from several threads. The flag is set before the call, so a matching record logged by
    // `arm_` itself does not start it again.
    if (!self->armed_.exchange(true)) self->arm_();
  }
  std::string part_;
  std::function<void()> arm_;
  std::atomic<bool> armed_{false};
};

// One world of linked repositories per case.
struct LinkedWorld final : LinkedCommit {
  // ::testing::Test leaves TestBody pure virtual. The empty override lets a plain TEST create the
  // fixture as a local object, one for each row.
  void TestBody() override {}
};

// A link commit that fails on the way keeps the commits it already made, with their anchors,
// and leaves the root's staged anchor where it was.
TEST(LinkedCommitFaults, FailuresKeepTheCommitsMadeAndTheRootStagedAnchor) {
  // The first two faults are put in place before the commit starts. The other two have to strike
  // in the middle of it, after the innermost revision exists, and are switched on from a log
  // record.
  enum class Fault { LostBranchHead, LostWorkingState, IntermediateUnreadable, RootUnwritable };
  struct Row {
    const char* what;
    Fault fault;
    std::size_t depth;
    std::vector<std::uint8_t> committed;  // linked repositories committed, in order
  } rows[] = {
      // The head of the branch the link follows names a state the store lacks.
      {"branch head state missing", Fault::LostBranchHead, 1, {}},
      // The staged link points at a working state the store lacks.
      {"working state missing", Fault::LostWorkingState, 1, {}},
      // The pinned state of the repository one level up cannot be read once the
      // innermost commit is made and re-pinned.
      {"intermediate state unreadable", Fault::IntermediateUnreadable, 2, {0x72}},
      // The re-pinned root state cannot be written. (The root's staged anchor itself cannot
      // fail to store on a disk store here: its bucket was read at the start of the commit,
      // and a store touches the disk only to load a bucket.)
      {"root state unwritable", Fault::RootUnwritable, 1, {0x71}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    LinkedWorld c;
    c.build(row.depth);
    es::Hash missing;
    missing.bytes.fill(0x6E);
    std::string error;
    // The link's record names no branch, so the commit uses the root's branch; its head in the
    // linked repository is planted here with a hash that no state has.
    if (row.fault == Fault::LostBranchHead) {
      ASSERT_TRUE(write_branch_head(*c.repos[0], c.branch, es::Hash{}, missing, false));
      error = "Failed to deserialize revision state " + facilities::text::hex_encode(missing.bytes);
    }
    // Replaces the staged root with one whose link points at the absent state. `root_staged` is
    // updated as well, since the last check of the loop compares the staged anchor with it.
    if (row.fault == Fault::LostWorkingState) {
      auto staged = c.blank(*c.w.root);
      LinkedCommit::based_on(*staged, c.root_revision);
      c.w.link(*staged, *c.w.root, "n1", 0x71, missing, nf::StagedModify);
      c.root_staged = LinkWorld::write(*staged, *c.w.root);
      ASSERT_TRUE(store_staged_anchor(*c.w.root, c.root_staged));
      error = "Failed to deserialize revision state " + facilities::text::hex_encode(missing.bytes);
    }
    if (row.fault == Fault::IntermediateUnreadable)
      error = "Failed to deserialize intermediate link current state";
    if (row.fault == Fault::RootUnwritable) error = "Failed to serialize parent state";

    // Declared outside the block so that the result outlives the seam. The checks below read heads
    // and anchors from the same store and would fail if the faults were still active.
    std::expected<es::Hash, es::CommitError> done;
    {
      // The store fails from the innermost re-pin on: reads for the intermediate case,
      // writes for the root's.
      io::IoSeam seam;
      const fs::path store = c.w.dir / "store";
      // Declared after `seam`, which its function refers to, so it is destroyed first. No fault is
      // set until the awaited record appears, which lets the innermost commit use a working store.
      ArmOnLog arm("Update link with ID", [&] {
        if (row.fault == Fault::IntermediateUnreadable) {
          // The files of the immutable store group that holds the pinned state.
          char group[16];
          // The group folder is named by the first byte of the state's hash in two hex digits: a
          // first byte of 0x0a gives "/index/0a/". That is 10 characters and a terminator, which
          // fits the 16 bytes.
          std::snprintf(group, sizeof group, "/index/%02x/", c.pinned[0].bytes[0]);
          // The predicate stays in the seam after this function returns, so it takes copies of the
          // store path and the group name, not references to locals.
          seam.fail_when([root = store.generic_string(), group = std::string(group)](
                             const io::IoCall& call) -> std::optional<int> {
            // Reads and opens for reading are the only calls that can fail here. Returning nullopt
            // lets a call through, and files under "/mutable/" are exempt, so the fault stays on
            // the immutable group.
            if (call.op != io::IoOp::OpenRead && call.op != io::IoOp::Read) return std::nullopt;
            const std::string path = call.path.generic_string();
            if (path.starts_with(root) && path.find("/mutable/") == std::string::npos &&
                path.find(group) != std::string::npos)
              return EIO;
            return std::nullopt;
          });
        }
        if (row.fault == Fault::RootUnwritable) {
          // Both operations are made to fail, so that a file which is already open for writing
          // cannot take the new state either.
          seam.fail({io::IoOp::OpenWrite, store, ENOSPC});
          seam.fail({io::IoOp::Write, store, ENOSPC});
        }
      });
      done = c.commit(c.path);
      // Shows that the fault struck where intended: the two early faults stop the commit before
      // any re-pin is logged, and the two late ones must get that far.
      EXPECT_EQ(arm.armed(), !row.committed.empty());
    }
    ASSERT_FALSE(done);
    // The expected text may be in the short message or in the detailed one, so both are joined and
    // searched.
    const std::string seen = done.error().to_string() + " | " + done.error().debug_string();
    EXPECT_NE(seen.find(error), std::string::npos) << seen;

    std::vector<std::string> committed;
    for (auto id : row.committed) committed.push_back(facilities::text::hex_encode(id_of(id)));
    EXPECT_EQ(c.committed_repositories(), committed);
    // For the row with depth 2 and {0x72}, i = 1 must have a new head, while i = 0, repository
    // 0x71, must have none.
    for (std::size_t i = 0; i < row.depth; ++i) {
      const bool made =
          std::find(row.committed.begin(), row.committed.end(), 0x71 + i) != row.committed.end();
      auto head = load_branch_head(*c.repos[i], c.branch);
      if (made) {
        EXPECT_NE(head.value_or(es::Hash{}), es::Hash{}) << i;
        EXPECT_NE(head.value_or(es::Hash{}), missing) << i;
      } else {
        // A repository that was not committed keeps the head it had: the planted hash in the
        // branch head case, otherwise none, which reads as zero.
        EXPECT_EQ(head.value_or(es::Hash{}),
                  row.fault == Fault::LostBranchHead ? missing : es::Hash{})
            << i;
      }
    }
    EXPECT_EQ(load_current_anchor(*c.w.root)->revision, c.root_revision);
    // A failed load becomes an empty optional, which does not equal the hash, so it fails this
    // check instead of being dereferenced.
    EXPECT_EQ(load_staged_anchor(*c.w.root).value_or(std::nullopt), c.root_staged);
  }
}

}  // namespace
}  // namespace vorn::revision
