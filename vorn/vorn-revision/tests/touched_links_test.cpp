/*
 * Checks how a change staged inside a linked repository travels outward through
 * update_touched_links. The fixture builds a root that links to X, which links to Y. Each test
 * resolves a path into a chain of link hops, records that chain in a TouchedLinks set, marks links
 * as changed where the case needs it, and runs the update against a base and a staged state. The
 * results are read back through the pinned hashes: a new hash in the root leads to a new X state,
 * whose link node leads to a new Y state.
 */
#include <gtest/gtest.h>

#include <string>

#include "link_support.hpp"
#include "log_records.hpp"
#include "state_repository.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/link/touched_links.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using test::add_named;
using test::id_of;
using test::link_node;

// Builds both halves of a link: the node under the root that carries the pinned hash, and the link
// record that points back to that node through local_node. Both start with the same hash, so a
// later difference between them can only come from the update.
std::uint32_t mount(const RevisionState& owner, const Repository& repository, std::string_view name,
                    const RepositoryId& linked, const es::Hash& pinned) {
  const std::uint32_t node = add_named(owner, repository, 0, name, link_node(pinned, linked));
  LinkRecordFields f;
  f.link_id = linked;
  f.branch.fill(0xBB);
  f.signature = pinned;
  f.local_node = node;
  EXPECT_TRUE(add_link_entry(owner, repository, f));
  return node;
}

// The load result is dereferenced unchecked, so the node must exist in the given state.
es::Hash pinned_at(const RevisionState& state, const Repository& repository, std::uint32_t node) {
  return LinkTarget::of(*load_state_node(state, repository, node)).state_address;
}

// Root mounts X at "x" (and X again at "x2"); X mounts Y at "y"; Y holds "old.txt".
struct Nest {
  std::shared_ptr<Repository> root = test::memory_repository(0x01);
  std::shared_ptr<const Repository> x_repo, y_repo;
  es::Hash hx, hy;
  SharedState base = new_empty_state();
  SharedState staged = new_empty_state();
  std::uint32_t y_node = 0, x_node = 0, x2_node = 0;

  Nest() {
    // Copies the root repository and changes just its id, so a linked repository differs from the
    // root in identity alone.
    auto with = [&](std::uint8_t id) {
      auto r = std::make_shared<Repository>(*root);
      r->repository_id = id_of(id);
      return std::shared_ptr<const Repository>(r);
    };
    x_repo = with(0x0A);
    y_repo = with(0x0B);
    // States are built from the inside out: Y must be written before its hash can be pinned in X,
    // and X before it can be pinned in the root states.
    auto y = new_empty_state();
    add_named(*y, *y_repo, 0, "old.txt");
    hy = *write_revision_state(*y, *y_repo);
    auto x = new_empty_state();
    y_node = mount(*x, *x_repo, "y", id_of(0x0B), hy);
    hx = *write_revision_state(*x, *x_repo);
    // Base and staged get the same mounts in the same order. The node ids kept are those of the
    // second pass, so they belong to staged, the state the tests look into.
    for (const SharedState& s : {base, staged}) {
      x_node = mount(*s, *root, "x", id_of(0x0A), hx);
      x2_node = mount(*s, *root, "x2", id_of(0x0A), hx);
    }
  }

  SharedState read(const es::Hash& h, const Repository& r) const {
    return *read_state_data(state_content_address(h), r);
  }
};

// The chain is recorded but no link is marked changed, so the run must succeed while leaving the
// modified flag, the pinned hash and the log as they were.
TEST(TouchedLinks, NothingChangedWritesNothing) {
  test::LogRecords logs;
  Nest nest;
  TouchedLinks touched;
  auto chain = resolve_link_chain(nest.root, nest.staged, nest.staged, "x/y/old.txt", {});
  ASSERT_TRUE(chain) << chain.error().to_string();
  record_link_chain(chain->hops, chain->walk_state, "", touched);
  // Taken before the run because building the fixture may already have set the flag; what counts
  // is that the run doesn't alter it.
  const bool modified_before = state_is_modified(*nest.staged);
  ASSERT_TRUE(update_touched_links(nest.root, nest.base, nest.staged, touched, true));
  EXPECT_EQ(state_is_modified(*nest.staged), modified_before);
  EXPECT_EQ(pinned_at(*nest.staged, *nest.root, nest.x_node), nest.hx);
  EXPECT_TRUE(logs.with("Setting link parent").empty());
  EXPECT_TRUE(logs.with("Updating link node hash").empty());
}

// A file staged two links deep: Y is written first and pinned in X, then X in the root.
TEST(TouchedLinks, TwoLevelRepinGoesDeepestFirstUpToTheRoot) {
  test::LogRecords logs;
  Nest nest;
  auto chain = resolve_link_chain(nest.root, nest.staged, nest.staged, "x/y/new.txt", {});
  ASSERT_TRUE(chain) << chain.error().to_string();
  ASSERT_EQ(chain->hops.size(), 2u);
  // walk_state is the state the chain ends in, here Y's, so the file is added there with Y's
  // repository and under Y's own root node.
  add_named(*chain->walk_state, *nest.y_repo, 0, "new.txt");
  TouchedLinks touched;
  record_link_chain(chain->hops, chain->walk_state, "", touched);
  // Only Y's link is marked; X's link is added as its owner.
  for (const auto& [link, changed] : touched.entries())
    if (link.link_id == id_of(0x0B)) touched.mark_changed(link);

  ASSERT_TRUE(update_touched_links(nest.root, nest.base, nest.staged, touched, true));

  const es::Hash hx2 = pinned_at(*nest.staged, *nest.root, nest.x_node);
  ASSERT_NE(hx2, nest.hx);
  EXPECT_EQ(
      LinkRecordFields::of(*find_state_link(*nest.staged, *nest.root, id_of(0x0A), nest.x_node))
          .signature,
      hx2);
  // Both mounts share one link id, so the update has to tell them apart by local node: only the
  // mount the path went through moves.
  EXPECT_EQ(pinned_at(*nest.staged, *nest.root, nest.x2_node), nest.hx);  // the other mount
  auto x2 = nest.read(hx2, *nest.x_repo);
  EXPECT_EQ(current_revision_signature(*x2), nest.hx);  // its link parent
  EXPECT_EQ(state_revision_number(*x2), 0u);
  // Y's node id still holds in the rewritten X state, so it can be used to follow the new pin one
  // level down.
  const es::Hash hy2 = pinned_at(*x2, *nest.x_repo, nest.y_node);
  ASSERT_NE(hy2, nest.hy);
  auto record = LinkRecordFields::of(*find_state_link(*x2, *nest.x_repo, id_of(0x0B), nest.y_node));
  EXPECT_EQ(record.signature, hy2);
  EXPECT_EQ(record.branch[0], 0xBB);  // the stored branch is kept
  auto y2 = nest.read(hy2, *nest.y_repo);
  EXPECT_EQ(current_revision_signature(*y2), nest.hy);
  EXPECT_TRUE(find_child_node(*y2, *nest.y_repo, 0, name_hash_lowercase("new.txt")).has_value());
  // The root's link node and its ancestors are staged.
  EXPECT_TRUE(load_state_node(*nest.staged, *nest.root, nest.x_node)->flags & node_flags::Staged);

  auto updates = logs.with("Updating link node hash: node=");
  ASSERT_EQ(updates.size(), 2u);
  // The comma closes the number: without it "node=1" would also be found in "node=12".
  EXPECT_NE(updates[0].message.find("node=" + std::to_string(nest.y_node) + ","),
            std::string::npos);
  EXPECT_NE(updates[1].message.find("node=" + std::to_string(nest.x_node) + ","),
            std::string::npos);
  EXPECT_EQ(logs.with("Setting link parent to ").size(), 2u);
}

TEST(TouchedLinks, UnstagingRepinsWithoutMarkingAndAMissingRecordStopsTheRun) {
  Nest nest;
  // The path ends on the link "y" itself, which is not entered, so there is one hop and entry 0 is
  // the "x2" mount.
  auto chain = resolve_link_chain(nest.root, nest.staged, nest.staged, "x2/y", {});
  ASSERT_TRUE(chain) << chain.error().to_string();
  ASSERT_EQ(chain->hops.size(), 1u);
  TouchedLinks touched;
  record_link_chain(chain->hops, chain->walk_state, "", touched);
  touched.mark_changed(touched.entries().at(0).first);
  // With false as the last argument the link is pinned again but its node doesn't get the Staged
  // flag.
  ASSERT_TRUE(update_touched_links(nest.root, nest.base, nest.staged, touched, false));
  EXPECT_FALSE(load_state_node(*nest.staged, *nest.root, nest.x2_node)->flags & node_flags::Staged);
  // The header changed, so the written state is a new one even with no other change.
  EXPECT_NE(pinned_at(*nest.staged, *nest.root, nest.x2_node), nest.hx);

  // A root without the record: the run stops with LinkNotFound.
  auto bare = new_empty_state();
  // The link node is added directly and not through mount, so no add_link_entry call is made and
  // the lookup of the record has to fail.
  add_named(*bare, *nest.root, 0, "x", link_node(nest.hx, id_of(0x0A)));
  auto failed = update_touched_links(nest.root, bare, bare, touched, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), es::Kind::LinkNotFound);
}

}  // namespace
}  // namespace vorn::revision
