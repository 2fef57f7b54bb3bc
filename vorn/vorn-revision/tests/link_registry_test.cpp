/*
 * Exercises the list of link records that a revision state carries. Entries built by link() are
 * added to an empty state, looked up, written out with the state and then read again from its
 * stored form. Two further tests stand apart from that path: one parses raw record bytes of uneven
 * length, the other moves change paths from the linked folder to the place where it is mounted.
 */
#include <gtest/gtest.h>

#include "state_repository.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using test::describe_changes;
using test::memory_repository;

LinkRecordFields link(std::uint8_t id, std::uint8_t signature, std::uint32_t node,
                      std::uint32_t flags = 0) {
  LinkRecordFields f;
  f.link_id.fill(id);
  f.branch.fill(0xB0);
  f.signature.bytes.fill(signature);
  f.local_node = node;
  f.flags = flags;
  f.spare = 99;  // never stored: a new entry's spare is 0
  return f;
}

TEST(LinkRegistry, AddFindAndStore) {
  auto r = memory_repository();
  auto state = new_empty_state();
  EXPECT_TRUE(get_link_list(*state, *r)->empty());
  EXPECT_EQ(find_state_link(*state, *r, link(1, 1, 5).link_id, 5).error().kind(),
            es::Kind::LinkNotFound);

  ASSERT_TRUE(add_link_entry(*state, *r, link(1, 0xA, 5, 7)));
  ASSERT_TRUE(add_link_entry(*state, *r, link(1, 0xA, 6)));  // the same pin at another node
  // Registered already: nothing changes, not even branch or flags.
  LinkRecordFields again = link(1, 0xA, 5, 8);
  again.branch.fill(0xCC);
  ASSERT_TRUE(add_link_entry(*state, *r, again));
  // Link id 1 is already pinned to signature 0xA, so signature 0xB is refused even though node 9
  // is new to the list.
  auto diverged = add_link_entry(*state, *r, link(1, 0xB, 9));
  ASSERT_FALSE(diverged);
  EXPECT_EQ(diverged.error().to_string(), "Link divergence");

  auto list = *get_link_list(*state, *r);
  ASSERT_EQ(list.size(), 2u);
  auto first = LinkRecordFields::of(list[0]);
  EXPECT_EQ(first.local_node, 5u);
  EXPECT_EQ(first.flags, 7u);
  EXPECT_EQ(first.spare, 0u);
  EXPECT_EQ(first.branch[0], 0xB0);
  // The record's node number starts at byte 64, so its first byte reads 6. Only id and node go
  // into the lookup.
  EXPECT_EQ(find_state_link(*state, *r, link(1, 0, 0).link_id, 6)->at(64), 6);
  EXPECT_FALSE(find_state_link(*state, *r, link(1, 0, 0).link_id, 7));

  // The writer stores the list; a state read back has it unloaded and reads it on demand.
  state_mark_modified(*state);
  auto hash = *write_revision_state(*state, *r);
  auto reread = *read_state_data(state_content_address(hash), *r);
  auto stored = read_link_list(*reread, *r);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, list);
  // read_link_list returns the stored records without caching them in the state. The add below
  // loads them: 2 stored plus 1 new gives 3.
  EXPECT_FALSE(reread->contents.read()->link_list.has_value());
  ASSERT_TRUE(add_link_entry(*reread, *r, link(2, 0xC, 11)));
  EXPECT_EQ(reread->contents.read()->link_list->size(), 3u);
}

TEST(LinkRegistry, StoredListsIgnoreAShortTail) {
  std::vector<std::uint8_t> bytes(160, 0);
  bytes[0] = 1;
  // A record is 76 bytes, so byte 76 opens the second one. 160 is 2 * 76 + 8, and the 8 bytes left
  // over give no record.
  bytes[76] = 2;
  auto records = parse_link_records(bytes);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1][0], 2);
  EXPECT_EQ(parse_link_records(std::span(bytes).first(152)).size(), 2u);
}

TEST(LinkRegistry, ChangePathsMoveBelowTheMount) {
  auto change = [](std::string_view path, std::optional<std::string_view> from = std::nullopt) {
    NodeChange c;
    c.path = SharedPath::from_str(path);
    if (from) c.from_path = SharedPath::from_str(*from);
    return c;
  };
  std::vector<NodeChange> list = {change("lib/x/Y"), change("lib"), change("lib/n", "lib/o")};
  // The mount's trailing slash must not double or survive: "lib" itself becomes "a/b". A change's
  // from path moves by the same rule as its path.
  auto moved = remap_change_paths(SharedPath::from_str("a/b/"), SharedPath::from_str("lib"), list);
  EXPECT_EQ(describe_changes(*moved), "0:a/b/x/Y 0:a/b 0:a/b/n<a/b/o");
  EXPECT_EQ((*moved)[0].path.lower(), "a/b/x/y");
  auto top = remap_change_paths(SharedPath(), SharedPath::from_str("lib"), list);
  EXPECT_EQ(describe_changes(*top), "0:x/Y 0: 0:n<o");
}

}  // namespace
}  // namespace vorn::revision
