/*
 * Tests the link registry of a state and the pin updates that rest on it. The lowest step rewrites
 * one record, found by link id and node index; set_link_pin moves the link node as well; find_link
 * and update_link_pin start from a path and can pass through a mounted link into the linked state.
 * The last test turns the records into a list of paths. States are built in memory, and written
 * and read back where the stored form matters.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "link_support.hpp"
#include "log_records.hpp"
#include "state_repository.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using test::memory_repository;

using test::add_named;
using test::id_of;
using test::link_node;

es::Hash hash_of(std::uint8_t v) {
  es::Hash h;
  h.bytes.fill(v);
  return h;
}
// The branch gets a fixed non-zero value, so a test can tell an updated or cleared branch from the
// one it began with.
LinkRecordFields record(const LinkId& id, const es::Hash& signature, std::uint32_t node,
                        std::uint32_t flags = 0) {
  LinkRecordFields f;
  f.link_id = id;
  f.branch.fill(0xB0);
  f.signature = signature;
  f.local_node = node;
  f.flags = flags;
  return f;
}

// Points the state's stored registry at `bytes` (the cache stays unloaded).
void store_registry(const RevisionState& state, const Repository& repository,
                    std::span<const std::uint8_t> bytes) {
  auto address = write_immutable_content(repository, bytes, 0);
  ASSERT_TRUE(address.has_value());
  // The state holds only the hash of its registry, so the content has to be in the store first.
  // Setting the hash by hand also allows a length that is not a whole number of records.
  state.data.write()->set_hash_at(StateData::kLinkListAt, address->hash);
}

// A record matches only if both the link id and the node index do. The blocks try this on a state
// without a registry, on one with stored bytes and on one with two records for the same id.
TEST(LinkPin, RecordUpdateFindsItsRecordByIdAndNode) {
  auto r = memory_repository();
  // No stored registry: nothing to read, so nothing to update.
  {
    auto state = new_empty_state();
    // Reading treats a missing registry as an empty list, whereas an update has no record to
    // change and fails.
    EXPECT_TRUE(read_link_list(*state, *r)->empty());
    auto none = update_link_record(*state, *r, id_of(1), 5, id_of(0), hash_of(2));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "Link not found");
  }
  // A stored registry of 77 bytes holds one record; the odd byte is ignored.
  {
    auto state = new_empty_state();
    // A record takes 76 bytes, so 77 bytes hold one whole record and one byte of filler.
    std::vector<std::uint8_t> bytes(77, 0xEE);
    const LinkRecord one = record(id_of(1), hash_of(0xA), 5, 3).record();
    std::memcpy(bytes.data(), one.data(), 76);
    store_registry(*state, *r, bytes);
    ASSERT_EQ(read_link_list(*state, *r)->size(), 1u);
    ASSERT_TRUE(update_link_record(*state, *r, id_of(1), 5, id_of(0xC), hash_of(0xD)));
    auto list = *get_link_list(*state, *r);
    ASSERT_EQ(list.size(), 1u);
    auto f = LinkRecordFields::of(list[0]);
    EXPECT_EQ(f.branch, id_of(0xC));
    EXPECT_EQ(f.signature, hash_of(0xD));
    EXPECT_EQ(f.flags, 3u);  // copied unchanged
  }
  // The same repository mounted twice: only the record of the given node moves.
  {
    auto state = new_empty_state();
    ASSERT_TRUE(add_link_entry(*state, *r, record(id_of(1), hash_of(0xA), 5)));
    ASSERT_TRUE(add_link_entry(*state, *r, record(id_of(1), hash_of(0xA), 6)));
    ASSERT_TRUE(update_link_record(*state, *r, id_of(1), 6, id_of(0), hash_of(0xF)));
    auto list = *get_link_list(*state, *r);
    EXPECT_EQ(LinkRecordFields::of(list[0]).signature, hash_of(0xA));
    EXPECT_EQ(LinkRecordFields::of(list[1]).signature, hash_of(0xF));
    EXPECT_EQ(LinkRecordFields::of(list[1]).branch, id_of(0));  // zero: follow the parent
    // Id 1 has records for nodes 5 and 6 but none for 7, so a matching id alone is not enough.
    auto other = update_link_record(*state, *r, id_of(1), 7, id_of(0), hash_of(0xF));
    EXPECT_EQ(other.error().kind(), es::Kind::LinkNotFound);
  }
}

// The pin is moved in a state that was written and read back. Such a state starts unmodified, so
// the mark seen after set_link_pin can only come from that call; without the mark the new pin
// might not reach the next write.
TEST(LinkPin, PinMovesTheNodeHashAndTheRecordAndSurvivesAWrite) {
  auto r = memory_repository();
  auto state = new_empty_state();
  const RepositoryId linked = id_of(0x22);
  add_named(*state, *r, 0, "docs");
  // The 7 ends up as the node's child, which a pin move must leave alone along with the target
  // repository.
  const std::uint32_t mount = add_named(*state, *r, 0, "mount", link_node(hash_of(0xA), linked, 7));
  ASSERT_TRUE(add_link_entry(*state, *r, record(linked, hash_of(0xA), mount, 1)));
  auto stored = write_revision_state(*state, *r);
  ASSERT_TRUE(stored);
  auto reread = *read_state_data(state_content_address(*stored), *r);
  EXPECT_FALSE(state_is_modified(*reread));

  ASSERT_TRUE(set_link_pin(*reread, *r, mount, linked, id_of(0x33), hash_of(0xB)));
  EXPECT_TRUE(state_is_modified(*reread));
  auto node = *load_state_node(*reread, *r, mount);
  EXPECT_EQ(LinkTarget::of(node).state_address, hash_of(0xB));
  EXPECT_EQ(LinkTarget::of(node).repository, linked);  // context, flags and source stay
  EXPECT_EQ(node.child, 7u);
  EXPECT_TRUE(node.is_link());
  auto f = LinkRecordFields::of(*find_state_link(*reread, *r, linked, mount));
  EXPECT_EQ(f.signature, hash_of(0xB));
  EXPECT_EQ(f.branch, id_of(0x33));
  EXPECT_EQ(f.flags, 1u);

  // Written again, the new pin is what a reader sees.
  auto again = write_revision_state(*reread, *r);
  ASSERT_TRUE(again);
  auto third = *read_state_data(state_content_address(*again), *r);
  EXPECT_EQ(LinkTarget::of(*load_state_node(*third, *r, mount)).state_address, hash_of(0xB));
  EXPECT_EQ(LinkRecordFields::of(*find_state_link(*third, *r, linked, mount)).signature,
            hash_of(0xB));

  // A node without a record: the node moves, the record is reported missing.
  const std::uint32_t lonely = add_named(*third, *r, 0, "lonely", link_node(hash_of(0xA), linked));
  // The node goes from 0xA to 0xC before the record is looked for, and that step is not undone. A
  // caller that gets this error must not go on as if the state were untouched.
  auto missing = set_link_pin(*third, *r, lonely, linked, id_of(0), hash_of(0xC));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), es::Kind::LinkNotFound);
  EXPECT_EQ(LinkTarget::of(*load_state_node(*third, *r, lonely)).state_address, hash_of(0xC));
}

// Two levels are built: the root mounts an inner state, which in turn links to a far repository.
// No state is ever written for the far pin, so finding a link must not depend on opening the state
// behind it.
TEST(LinkPin, FindAndUpdateByPathReachIntoLinkedRepositories) {
  auto r = memory_repository();
  const RepositoryId inner_id = id_of(0x22), far_id = id_of(0x44);
  // The copy differs from the root repository only in its id, so what is written through it can be
  // read when the walk enters the mount.
  auto inner_repository = std::make_shared<Repository>(*r);
  inner_repository->repository_id = inner_id;
  auto inner = new_empty_state();
  const std::uint32_t deep =
      add_named(*inner, *inner_repository, 0, "deep", link_node(hash_of(9), far_id));
  ASSERT_TRUE(add_link_entry(*inner, *inner_repository, record(far_id, hash_of(9), deep)));
  // Written before the root is built, because the root's pin is the hash this write returns.
  const es::Hash inner_hash = *write_revision_state(*inner, *inner_repository);

  auto state = new_empty_state();
  const std::uint32_t mount = add_named(*state, *r, 0, "Mount", link_node(inner_hash, inner_id));
  ASSERT_TRUE(add_link_entry(*state, *r, record(inner_id, inner_hash, mount)));
  add_named(*state, *r, 0, "folder");
  add_named(*state, *r, 0, "unrecorded", link_node(hash_of(1), far_id));

  auto top = find_link(r, state, "mount");  // names match without regard to case
  ASSERT_TRUE(top) << top.error().to_string();
  EXPECT_EQ(top->target.id, mount);
  EXPECT_EQ(LinkRecordFields::of(top->record).signature, inner_hash);

  auto nested = find_link(r, state, "Mount/deep");
  ASSERT_TRUE(nested) << nested.error().to_string();
  EXPECT_EQ(nested->target.id, deep);
  // The target names two repositories: the one whose state holds the link node, and the one the
  // link points to. For a nested link the first is the inner repository and not the root.
  EXPECT_EQ(nested->target.repository->repository_id, inner_id);
  EXPECT_EQ(nested->target.link_repository->repository_id, far_id);

  struct Case {
    std::string path;
    std::string error;
  };
  // The paths fail at different points. The empty and the absent path reach no link, "folder"
  // reaches a node of the wrong kind, and "unrecorded" is a proper link node that fails only at
  // the registry lookup.
  for (const Case& c : std::vector<Case>{
           {"", "Link not found at path: "},
           {"nothing/here", "Link not found at path: nothing/here"},
           {"folder", "Path is not a link: folder"},
           {"unrecorded", "Failed to find link"},
       }) {
    SCOPED_TRACE(c.path);
    auto found = find_link(r, state, c.path);
    ASSERT_FALSE(found);
    // The display text, or for a context the trace that carries it.
    const std::string seen = found.error().to_string() + " " + found.error().debug_string();
    EXPECT_NE(seen.find(c.error), std::string::npos) << seen;
  }

  // The pin of the nested link changes in the linked state the walk opened, not in the root.
  ASSERT_TRUE(update_link_pin(r, state, "Mount/deep", hash_of(0x77), id_of(0)));
  EXPECT_FALSE(state_is_modified(*inner));
  // Has to follow the nested update: nothing is stored under 0x78, so after this the walk through
  // "Mount" would have no inner state to open.
  ASSERT_TRUE(update_link_pin(r, state, "Mount", hash_of(0x78), id_of(0x12)));
  EXPECT_EQ(LinkTarget::of(*load_state_node(*state, *r, mount)).state_address, hash_of(0x78));
  auto failed = update_link_pin(r, state, "unrecorded", hash_of(0x79), id_of(0));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().debug_string().find("Failed to find link"), std::string::npos);
}

TEST(LinkPin, RegistryListsPathsAndSkipsRecordsWithoutANode) {
  test::LogRecords logs;
  auto r = memory_repository();
  auto state = new_empty_state();
  const std::uint32_t folder = add_named(*state, *r, 0, "art");
  const std::uint32_t a = add_named(*state, *r, folder, "lib", link_node(hash_of(1), id_of(1)));
  const std::uint32_t b = add_named(*state, *r, 0, "tools", link_node(hash_of(2), id_of(2)));
  // The records are added in the order tools, node 5000, art/lib, and the list keeps that order,
  // not the order of the tree. Three records give two entries and one log line.
  ASSERT_TRUE(add_link_entry(*state, *r, record(id_of(2), hash_of(2), b)));
  ASSERT_TRUE(add_link_entry(*state, *r, record(id_of(3), hash_of(3), 5000)));  // no such node
  ASSERT_TRUE(add_link_entry(*state, *r, record(id_of(1), hash_of(1), a)));
  auto listed = list_link_registry(*r, *state);
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].path, "tools");
  EXPECT_EQ((*listed)[1].path, "art/lib");
  EXPECT_EQ(LinkRecordFields::of((*listed)[1].record).local_node, a);
  auto skipped = logs.with("Skipping link registry entry for node 5000 with no resolvable path: ");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].target, "vorn_revision::link");

  // An unreadable registry: a stored address the store does not hold.
  auto broken = new_empty_state();
  // A record without a node costs one entry and a log line, but a registry that cannot be read
  // fails the whole call, so a caller never mistakes it for a state without links.
  broken->data.write()->set_hash_at(StateData::kLinkListAt, hash_of(0x5A));
  auto failed = list_link_registry(*r, *broken);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().debug_string().find("Failed to list links"), std::string::npos);
}

}  // namespace
}  // namespace vorn::revision
