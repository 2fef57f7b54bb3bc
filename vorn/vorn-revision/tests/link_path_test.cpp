/*
 * Builds small states in an in-memory repository and checks two features against them. Path
 * resolution must cross a link into the state and repository named by its address, stop on a final
 * link, and refuse other nodes. Link merge records must keep a fixed byte layout, survive a write
 * and reopen of the owning state, and read back tolerantly when their length and count disagree.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "state_repository.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_path.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using test::memory_repository;

// Derives the name hash here, so callers set only flags and address. Parent 0 puts the node at the
// top level of the state.
std::uint32_t add(const RevisionState& s, const Repository& r, std::uint32_t parent,
                  std::string_view name, StateNode n = {}) {
  n.name_hash = name_hash_lowercase(name);
  return *add_child_node(s, r, parent, name, n);
}

// Packs the target into the 48-byte address: state hash in bytes 0 to 31, repository id in bytes
// 32 to 47.
StateNode link_to(const es::Hash& state, const RepositoryId& repository) {
  StateNode link;
  link.flags = node_flags::Link;
  std::memcpy(link.address.data(), state.bytes.data(), 32);
  std::memcpy(link.address.data() + 32, repository.data(), 16);
  return link;
}

TEST(LinkPath, ResolvesThroughLinksAndRefusesOtherNodes) {
  auto repository = memory_repository();
  RepositoryId far{};
  far.fill(0x11);
  RepositoryId inner_id{};
  inner_id.fill(0x22);
  // The copy differs only in its id, which lets the assertions tell which repository the path
  // ended in.
  auto inner_repository = std::make_shared<Repository>(*repository);
  inner_repository->repository_id = inner_id;
  auto inner = new_empty_state();
  std::uint32_t deep = add(*inner, *inner_repository, 0, "deep", link_to(es::Hash{}, far));
  // The inner state must be written first, because the outer link embeds its hash.
  auto inner_hash = *write_revision_state(*inner, *inner_repository);

  auto state = new_empty_state();
  add(*state, *repository, 0, "mount", link_to(inner_hash, inner_id));
  StateNode file;
  file.flags = node_flags::File;
  add(*state, *repository, 0, "file.txt", file);

  // "mount" is followed into the inner state, but "deep" is last and is not. The result therefore
  // describes where that link node lives, while link_repository is where it points.
  auto through = resolve_link_path(repository, state, "mount/deep");
  ASSERT_TRUE(through) << through.error().to_string();
  EXPECT_EQ(through->id, deep);
  EXPECT_EQ(through->repository->repository_id, inner_id);
  EXPECT_EQ(state_address(*through->state), inner_hash);
  EXPECT_EQ(through->link_repository->repository_id, far);

  auto root = resolve_link_path(repository, state, "");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().to_string(), "invalid path: ");
  auto not_link = resolve_link_path(repository, state, "file.txt");
  ASSERT_FALSE(not_link);
  EXPECT_EQ(not_link.error().to_string(), "Path is not a link: file.txt");
  auto missing = resolve_link_path(repository, state, "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().debug_string().find("Invalid path"), std::string::npos);
}

TEST(LinkMergeState, RecordLayoutAndStateMark) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  auto empty = write_link_merge_state(*state, *repository, {});
  ASSERT_TRUE(empty);
  auto bytes = read_immutable_data(*repository, *empty, state_block_read_options(*repository));
  ASSERT_EQ(bytes->size(), 8u);
  EXPECT_TRUE(state_is_modified(*state));
  EXPECT_EQ(state->data.read()->link_merge_state(), empty->hash);

  std::vector<LinkMergeEntry> entries(2);
  entries[0].fill(1);
  entries[1].fill(2);
  auto two = write_link_merge_state(*state, *repository, entries);
  bytes = read_immutable_data(*repository, *two, state_block_read_options(*repository));
  // Two entries of 84 bytes follow the 8-byte header, so the second starts at byte 92.
  ASSERT_EQ(bytes->size(), 8u + 168u);
  EXPECT_EQ(bytes->data()[0], 2);
  EXPECT_EQ(bytes->data()[4], 0);
  EXPECT_EQ(bytes->data()[8], 1);
  EXPECT_EQ(bytes->data()[8 + 84], 2);
  auto stored = write_revision_state(*state, *repository);
  auto reopened = read_state_data(state_content_address(*stored), *repository);
  EXPECT_EQ((*reopened)->data.read()->link_merge_state(), two->hash);
  auto read = read_link_merge_state(**reopened, *repository);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, entries);

  // A count beyond what the record holds reads the entries wholly present; a short record none.
  auto state_of = [&](std::vector<std::uint8_t> record) {
    auto written = write_immutable_content(*repository, record, 0x101);
    auto s = new_empty_state();
    s->data.write()->set_hash_at(StateData::kLinkMergeAt, written->hash);
    return s;
  };
  // After the header, 124 bytes remain: one whole entry and 40 spare bytes, despite a count of 9.
  std::vector<std::uint8_t> overcounted(8 + 84 + 40, 3);
  overcounted[0] = 9;
  overcounted[1] = overcounted[2] = overcounted[3] = 0;
  auto cut = read_link_merge_state(*state_of(overcounted), *repository);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ((*cut)[0][0], 3);
  // Seven bytes cannot fill the header, so the read succeeds with no entries.
  auto tiny = read_link_merge_state(*state_of({1, 0, 0, 0, 0, 0, 0}), *repository);
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(tiny->empty());
  EXPECT_TRUE(read_link_merge_state(*new_empty_state(), *repository)->empty());
}

}  // namespace
}  // namespace vorn::revision
