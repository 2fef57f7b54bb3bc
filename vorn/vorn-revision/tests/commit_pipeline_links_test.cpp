/*
 * These tests build small webs of repositories that link to each other and check which links
 * list_links reports. state_of writes a state with its link nodes and link records and returns its
 * hash, so targets are written before the states that mount them. list reads such a state back and
 * turns each reported link into text like a/leaf=3, the path and the first byte of the repository
 * id. The visited set is shared through the whole descent and decides which repositories are
 * entered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_support.hpp"
#include "log_records.hpp"
#include "state_repository.hpp"
#include "vorn-revision/commit/pipeline_links.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using test::id_of;

// One link to be placed in the root of a state: its node name, the repository and state it points
// to, and its flags.
struct Mount {
  std::string name;
  RepositoryId repository{};
  es::Hash state;
  std::uint32_t flags = 0;
};

struct LinkListings : ::testing::Test {
  std::shared_ptr<Repository> root = test::memory_repository(0x01);

  // Both state_of and list open a repository by id through this, so what one call writes must be
  // readable through a later one.
  SharedRepository repo(std::uint8_t id) { return open_linked_repository(root, id_of(id)); }
  // A state of repository `id` whose root holds one link node per mount, each with its record.
  es::Hash state_of(std::uint8_t id, const std::vector<Mount>& mounts) {
    auto r = repo(id);
    auto s = new_empty_state();
    std::vector<std::uint8_t> registry;
    for (const auto& m : mounts) {
      // The target is stored twice, in the link node and in its record. The record also keeps the
      // node id, which ties the two together.
      const std::uint32_t node =
          test::add_named(*s, *r, 0, m.name, test::link_node(m.state, m.repository));
      LinkRecord record{};
      std::memcpy(record.data() + kLinkRecordRepositoryAt, m.repository.data(), 16);
      store_hash(record.data() + kLinkRecordRevisionAt, m.state);
      store_u32(record.data() + kLinkRecordNodeAt, node);
      store_u32(record.data() + kLinkRecordFlagsAt, m.flags);
      registry.insert(registry.end(), record.begin(), record.end());
    }
    // Records are laid end to end in one blob whose hash goes into the state. A state without
    // mounts gets no blob and its link list hash stays unset.
    if (!registry.empty()) {
      auto address = write_immutable_content(*r, registry, 0);
      EXPECT_TRUE(address);
      s->data.write()->set_hash_at(StateData::kLinkListAt, address->hash);
      state_mark_modified(*s);
    }
    auto hash = write_revision_state(*s, *r);
    EXPECT_TRUE(hash);
    return *hash;
  }
  std::vector<std::string> list(std::uint8_t id, const es::Hash& state,
                                LinkedRepositories& visited) {
    auto r = repo(id);
    auto s = *read_state_data(state_content_address(state), *r);
    auto out = list_links("", r, s, 0, visited);
    EXPECT_TRUE(out) << out.error().to_string();
    std::vector<std::string> lines;
    // EXPECT_TRUE does not stop the function, so this return keeps the loop from reading a result
    // that is not there.
    if (!out) return lines;
    for (const auto& l : *out) {
      lines.push_back(l.path + "=" + std::to_string(l.repository_id[0]));
      EXPECT_EQ(l.repository->repository_id, l.repository_id);
    }
    return lines;
  }
};

TEST_F(LinkListings, NineNestedLinksListEightLevels) {
  // Repository 10 holds nothing; 9 links to 10, 8 to 9, ... 1 to 2.
  es::Hash below = state_of(10, {});
  // The chain is built from its far end because a link needs the hash of the state it points to.
  // The round for id 9 adds l10 to repository 9, and the last round adds l2 to repository 1.
  for (std::uint8_t id = 9; id >= 1; --id) {
    below = state_of(
        id, {{"l" + std::to_string(id + 1), id_of(static_cast<std::uint8_t>(id + 1)), below}});
  }
  LinkedRepositories visited{id_of(1)};
  auto lines = list(1, below, visited);
  std::vector<std::string> expected;
  std::string path;
  // The paths grow by one name per level: l2=2, then l2/l3=3, up to the eighth entry, which ends
  // in l9=9.
  for (int id = 2; id <= 9; ++id) {
    path += (path.empty() ? "" : "/") + std::string("l") + std::to_string(id);
    expected.push_back(path + "=" + std::to_string(id));
  }
  EXPECT_EQ(lines, expected);  // the ninth link, inside repository 9, is not read
  EXPECT_EQ(visited.count(id_of(10)), 0u);
}

TEST_F(LinkListings, CyclesTwoMountsAndAutoFollow) {
  test::LogRecords logs;
  const es::Hash leaf = state_of(3, {});
  // Repository 2 links back to repository 1 and on to 3; repository 1 mounts 2 twice and 4
  // with auto-follow off.
  const es::Hash s2_placeholder = state_of(1, {});
  // The back link uses an empty state of repository 1, since the real one contains the hash of
  // this state and cannot exist yet.
  const es::Hash two = state_of(2, {{"back", id_of(1), s2_placeholder}, {"leaf", id_of(3), leaf}});
  const es::Hash four = state_of(4, {});
  const es::Hash one = state_of(1, {{"a", id_of(2), two},
                                    {"off", id_of(4), four, kLinkDisableAutoFollow},
                                    {"b", id_of(2), two}});
  LinkedRepositories visited{id_of(1)};
  auto lines = list(1, one, visited);
  // Mount a enters repository 2 and finds leaf there, while back is dropped because 1 is already
  // visited. Mount b is dropped too, as 2 was visited through a. The link off is logged and
  // skipped, and its repository is not marked as visited.
  const std::vector<std::string> expected = {"a=2", "a/leaf=3"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(visited.count(id_of(4)), 0u);
  std::string four_hex;
  for (int i = 0; i < 16; ++i) four_hex += "04";
  EXPECT_EQ(logs.with("Auto follow disabled for link " + four_hex).size(), 1u);

  LinkedRepositories none;
  EXPECT_TRUE(list(3, leaf, none).empty());
}

TEST_F(LinkListings, AnUnreadableLinkedStateEndsTheListing) {
  es::Hash missing;
  missing.bytes.fill(0x7E);
  const es::Hash one = state_of(1, {{"gone", id_of(2), missing}});
  auto r = repo(1);
  auto s = *read_state_data(state_content_address(one), *r);
  LinkedRepositories visited;
  auto out = list_links("", r, s, 0, visited);
  // The result is an error, not a shortened list. The repository still counts as visited although
  // its state could not be read.
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().debug_string().find("Failed deserializing state"), std::string::npos);
  EXPECT_EQ(visited.count(id_of(2)), 1u);
}

}  // namespace
}  // namespace vorn::revision
