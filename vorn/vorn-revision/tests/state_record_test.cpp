/*
 * Checks how state and tree records are stored, read, validated and changed. Records are built by
 * hand or by a separate Python script, written to an in-memory repository and loaded through the
 * reading functions, so layout and hashes are compared with something other than the code under
 * test. Several tests pass a repository without stores to show that a zero address or an already
 * loaded tree is answered without a read. The rest cover size limits, accepted versions, flag
 * rules and the lookup of links.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "facilities/process/run.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/state_tree.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using test::memory_repository;
using test::text_of;

// Binary mode keeps the bytes unchanged. A file that can't be opened gives an empty vector, so the
// caller's size check catches it.
std::vector<std::uint8_t> bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A tool that can't be started gives an empty string. A nonzero exit is reported along with its
// error output, but what it printed is still returned.
std::string run_tool(const std::string& tool, const std::vector<std::string>& args) {
  facilities::process::Command cmd(tool);
  for (const auto& a : args) cmd.arg(a);
  auto out = facilities::process::run(cmd, "");
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  EXPECT_EQ(out->status.code, 0) << out->err;
  return out->out;
}

// 64 hex digits are the 32-byte hash; the cut removes the line end that follows them.
std::string b3sum_of(const std::filesystem::path& p) {
  std::string line = run_tool("/usr/bin/b3sum", {"--no-names", p.string()});
  return line.substr(0, 64);
}

// After a failed write the zero address is returned, and a zero address reads as an empty record
// instead of an error. The failed expectation here is then the real cause of later mismatches.
Address stored(const Repository& repository, std::span<const std::uint8_t> bytes) {
  auto address = write_immutable_content(repository, bytes, kStateBlockWriteFlags);
  EXPECT_TRUE(address.has_value()) << (address ? "" : text_of(address.error()));
  return address ? *address : Address{};
}

// Magic sits at byte 0 and version at byte 4. Hashes stay zero unless the test sets them, which
// means no tree, no parents and no links.
StateData record_with_version(std::uint32_t version, std::uint32_t flags = 0) {
  StateData d;
  store_u32(&d.bytes[0], StateData::kMagic);
  store_u32(&d.bytes[4], version);
  d.set_flags(flags);
  return d;
}

// A repository without stores: any store access would crash, so a passing call read nothing.
std::shared_ptr<Repository> storeless_repository() {
  auto repository = std::make_shared<Repository>();
  repository->repository_id.fill(1);
  return repository;
}

// The pattern i * 13 + 1, cut to a byte, doesn't repeat within 256 bytes, so shifted or swapped
// data would not compare equal.
TEST(StateRecordIo, FixedRecordRoundTripAndZeroAddress) {
  auto repository = memory_repository();
  std::array<std::uint8_t, StateTree::kSize> tree{};
  for (std::size_t i = 0; i < tree.size(); ++i) tree[i] = static_cast<std::uint8_t>(i * 13 + 1);
  auto address = write_fixed_record(*repository, tree, kStateBlockWriteFlags);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->context, es::Context{});
  auto back = read_fixed_record<StateTree::kSize>(*repository, *address,
                                                  state_block_read_options(*repository));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, tree);

  // The repository used for this read has no stores, so the zero-filled record can only come from
  // the address being zero.
  auto zero = read_fixed_record<StateData::kSize>(*storeless_repository(), Address{},
                                                  state_block_read_options(*repository));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, (std::array<std::uint8_t, StateData::kSize>{}));
}

// Stores a 320-byte state record and reads it as a 288-byte tree. The error carries the actual
// size, so a caller can tell a wrong record size from other failures.
TEST(StateRecordIo, RecordOfAnotherSizeIsASizeMismatch) {
  auto repository = memory_repository();
  std::array<std::uint8_t, StateData::kSize> data{};
  data[0] = 9;
  const Address address = stored(*repository, data);
  auto read = read_fixed_record<StateTree::kSize>(*repository, address,
                                                  state_block_read_options(*repository));
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().size_mismatch());
  EXPECT_EQ(*read.error().other_size, 320u);
  EXPECT_EQ(text_of(read.error().error), "unexpected size: slice 288 vs decompressed 320");

  // With the right size the same address reads normally into a heap buffer. The buffer must be
  // aligned to 8 bytes.
  auto boxed = read_fixed_record_boxed(*repository, address, state_block_read_options(*repository),
                                       320, true);
  ASSERT_TRUE(boxed.has_value());
  EXPECT_EQ(boxed->bytes()[0], 9);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(boxed->data()) % 8, 0u);
}

// The limit is inclusive: 1000 bytes are refused at 999 and accepted at 1000. The error names both
// numbers.
TEST(StateRecordIo, MaximumSizeRefusesLargerContent) {
  auto repository = memory_repository();
  std::vector<std::uint8_t> content(1000, 7);
  const Address address = stored(*repository, content);
  auto options = state_block_read_options(*repository);
  options.max_size = 999;
  auto read = read_immutable_data(*repository, address, options);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().debug_string().find(
                "fragment size_content 1000 exceeds caller-supplied max 999"),
            std::string::npos)
      << read.error().debug_string();
  options.max_size = 1000;
  auto ok = read_immutable_data(*repository, address, options);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 1000u);
}

// The first four option bytes are 1 in both setups. The next three go from 0 to 1 when caching is
// allowed, flag_c is set and the running call asks for synchronous reads; the three change
// together, so this test doesn't tell which input sets which byte.
TEST(StateRecordIo, ReadOptionsFollowRepositoryAndCall) {
  Repository repository;
  repository.no_cache = true;
  repository.flag_c = false;
  auto options = state_block_read_options(repository);
  EXPECT_EQ(options.flags, (std::array<std::uint8_t, 8>{1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_FALSE(options.max_size.has_value());
  auto context = std::make_shared<ExecutionContext>();
  context->read_sync = true;
  repository.no_cache = false;
  repository.flag_c = true;
  auto in_call =
      with_execution_context(context, [&] { return state_block_read_options(repository); });
  EXPECT_EQ(in_call.flags, (std::array<std::uint8_t, 8>{1, 1, 1, 1, 1, 1, 1, 0}));
  // Without direct_write the flags gain the bit 0x10000, giving 0x10101; with it they stay at
  // 0x101.
  EXPECT_EQ(state_write_flags(repository, kStateDataWriteFlags), 0x10101u);
  repository.direct_write = true;
  EXPECT_EQ(state_write_flags(repository, kStateDataWriteFlags), 0x101u);
}

// A zero address stands for the empty state: unmodified, without node blocks, and equal byte for
// byte to a default record.
TEST(StateData, ZeroAddressGivesEmptyCleanStateWithoutRead) {
  auto state = read_state_data(Address{}, *storeless_repository());
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state_is_modified(**state));
  EXPECT_EQ(state_address(**state), es::Hash{});
  EXPECT_EQ(state_node_block_count(**state), 0u);
  EXPECT_EQ(state_data_copy(**state).bytes, StateData{}.bytes);
}

TEST(StateData, VersionsAndMagicTable) {
  struct Case {
    std::uint32_t magic;
    std::uint32_t version;
    const char* error;  // null: accepted
  };
  // Versions 1 and 2 load. From 3 to 4094 a record counts as written in a newer format, while 0
  // and anything from 4095 up is invalid; the rows sit on both sides of those borders. The last
  // row has a good version, so only its magic can be refused.
  const Case cases[] = {
      {StateData::kMagic, 1, nullptr},
      {StateData::kMagic, 2, nullptr},
      {StateData::kMagic, 3, "Upgrade format: 3"},
      {StateData::kMagic, 4094, "Upgrade format: 4094"},
      {StateData::kMagic, 4095, "Invalid format: 4095"},
      {StateData::kMagic, 0xFFFFFFFF, "Invalid format: 4294967295"},
      {StateData::kMagic, 0, "Invalid format: 0"},
      {0x8E207AD3, 2, "Corrupt header"},
  };
  auto repository = memory_repository();
  for (const auto& c : cases) {
    StateData d = record_with_version(c.version);
    store_u32(&d.bytes[0], c.magic);
    auto state = read_state_data(stored(*repository, d.bytes), *repository);
    if (c.error == nullptr) {
      ASSERT_TRUE(state.has_value()) << c.version << ": " << text_of(state.error());
      // A version 1 record loads but asks for all blocks to be rewritten; version 2 does not.
      EXPECT_EQ((*state)->contents.read()->rewrite_all_blocks, c.version == 1);
    } else {
      ASSERT_FALSE(state.has_value()) << c.version;
      EXPECT_EQ(text_of(state.error()), c.error);
    }
  }
}

// Loading keeps only the bits in 0x1E. Bit 0 is the modified mark, which describes the state in
// memory, so a stored record that has it set still loads as unmodified.
TEST(StateData, FlagsOutsideStoredBitsAreCleared) {
  auto repository = memory_repository();
  StateData d = record_with_version(2, 0xFFFFFFFF);
  auto state = read_state_data(stored(*repository, d.bytes), *repository);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state_data_copy(**state).flags(), 0x1Eu);
  EXPECT_FALSE(state_is_modified(**state));
  state_mark_modified(**state);
  EXPECT_TRUE(state_is_modified(**state));
  // The state is marked modified at this point, yet the form meant for storage leaves that bit
  // out.
  EXPECT_EQ(state_data_copy(**state).stored_form().flags(), 0x1Eu);
}

TEST(StateData, MissingRecordNamesTheAddress) {
  auto repository = memory_repository();
  Address unknown;
  unknown.hash.bytes.fill(0xAB);
  auto state = read_state_data(unknown, *repository);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(text_of(state.error()), "state data address not found");
}

// Setting the merge parent sets bit 2; clearing it keeps only the conflict, cherry-pick and
// revert bits; both, and a new parent, mark the state modified.
TEST(StateData, ParentSettersKeepTheFlagRules) {
  es::Hash h;
  h.bytes[5] = 1;
  struct Case {
    std::uint32_t before;
    bool set;
    std::uint32_t after;
  };
  // Setting adds 0x5, the parent bit 0x4 and the modified bit 0x1, so 0x1A becomes 0x1F. Clearing
  // keeps the bits in 0x1A and adds 0x1: 0xE6 & 0x1A is 0x2, which gives 0x3. The 0x4 row shows
  // the parent bit itself going away.
  const Case cases[] = {
      {0x0, true, 0x5},    {0x1A, true, 0x1F}, {0x0, false, 0x1},
      {0x1F, false, 0x1B}, {0xE6, false, 0x3}, {0x4, false, 0x1},
  };
  for (const auto& c : cases) {
    StateData d = record_with_version(2);
    d.set_flags(c.before);
    d.set_other_parent(c.set ? h : es::Hash{});
    EXPECT_EQ(d.flags(), c.after) << std::hex << c.before << " " << c.set;
    EXPECT_EQ(d.other_parent(), c.set ? h : es::Hash{});
  }
  // The same rules through the state-level functions, which must change the record held inside the
  // state and mark it.
  auto state = new_empty_state();
  set_state_parent_signature(*state, h);
  EXPECT_EQ(state->data.read()->parent(), h);
  EXPECT_TRUE(state_is_modified(*state));
  auto merged = new_empty_state();
  set_state_merge_parent(*merged, h);
  EXPECT_EQ(merged->data.read()->flags(), StateData::kOtherParentSet | StateData::kModified);
}

// A version-1 record written by an independent writer loads, keeps every field and is stored
// again as version 2; each stored record's address is the b3sum of its bytes.
TEST(StateData, IndependentVersionOneRecordIsConvertedAndRewritten) {
  testing_support::TempDir dir;
  const std::string script = std::string(QM_TEST_DATA_DIR) + "/state_records.py";
  // The script writes the record files into the directory and prints the field values it used as
  // JSON, so the expected values don't come from this library's own writer.
  auto facts = nlohmann::json::parse(run_tool("/usr/bin/python3", {script, dir.path().string()}));
  auto repository = memory_repository();
  const auto v1 = bytes_of(dir / "state_v1.bin");
  // Stops here if the script left no file or one of another size; the comparisons below would
  // otherwise only add confusing failures.
  ASSERT_EQ(v1.size(), 320u);
  const Address address = stored(*repository, v1);
  EXPECT_EQ(es::hash_to_text(address.hash), b3sum_of(dir / "state_v1.bin"));

  auto state = read_state_data(address, *repository);
  ASSERT_TRUE(state.has_value()) << text_of(state.error());
  // Conversion happens in memory, so the state still reports the address it was loaded from, not
  // that of its version 2 form.
  EXPECT_EQ(state_address(**state), address.hash);
  EXPECT_EQ(state_revision_number(**state), facts["revision"].get<std::uint64_t>());
  EXPECT_EQ(es::hash_to_text(current_revision_signature(**state)), facts["parent"]);
  EXPECT_EQ(es::hash_to_text(staged_state_address(**state)), facts["other_parent"]);
  EXPECT_EQ(es::hash_to_text(state_metadata_address(**state)), facts["metadata"]);
  EXPECT_EQ(state_data_copy(**state).flags(), facts["flags"].get<std::uint32_t>());
  EXPECT_TRUE((*state)->contents.read()->rewrite_all_blocks);

  // Compared byte for byte with the script's own version 2 file, which also covers fields that no
  // accessor above reads.
  const StateData rewritten = state_data_copy(**state).stored_form();
  const auto expected = bytes_of(dir / "state_v1_as_v2.bin");
  ASSERT_EQ(std::vector<std::uint8_t>(rewritten.bytes.begin(), rewritten.bytes.end()), expected);
  const Address again = stored(*repository, rewritten.bytes);
  EXPECT_EQ(es::hash_to_text(again.hash), b3sum_of(dir / "state_v1_as_v2.bin"));
  auto reread = read_state_data(again, *repository);
  ASSERT_TRUE(reread.has_value());
  // Once stored as version 2 the record no longer asks for a rewrite, so the conversion happens
  // once.
  EXPECT_FALSE((*reread)->contents.read()->rewrite_all_blocks);
}

// A new state has no tree hash, so it gets a default tree with one block and one slot in
// node_blocks. The second read checks that the slot isn't added again.
TEST(StateTree, ZeroTreeHashGivesDefaultTreeWithoutRead) {
  auto state = new_empty_state();
  auto tree = read_state_tree(*state, *storeless_repository());
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->magic(), StateTree::kMagic);
  EXPECT_EQ(tree->version(), 1u);
  EXPECT_EQ(tree->block_count(), 1u);
  EXPECT_EQ(tree->allocation_head(), 0u);
  EXPECT_EQ(tree->flags(), 0u);
  EXPECT_EQ(state->contents.read()->node_blocks.size(), 1u);
  EXPECT_EQ(state_node_block_count(*state), 1u);
  auto twice = read_state_tree(*state, *storeless_repository());
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(state->contents.read()->node_blocks.size(), 1u);
}

// Stores the tree first, because the state record has to hold its hash. Reading the state doesn't
// check the tree, so even a bad one gets this far and is refused only by read_state_tree.
std::shared_ptr<RevisionState> state_with_tree(const Repository& repository,
                                               std::span<const std::uint8_t> tree) {
  StateData d = record_with_version(2);
  d.set_hash_at(StateData::kTreeAt, stored(repository, tree).hash);
  auto state = read_state_data(stored(repository, d.bytes), repository);
  EXPECT_TRUE(state.has_value());
  return state ? *state : nullptr;
}

TEST(StateTree, ChecksTable) {
  struct Case {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t blocks;
    const char* error;
  };
  // The limit of 1,000,000 blocks is inclusive, and one more is refused. No node blocks are stored
  // for these trees: the count is taken from the tree record alone.
  const Case cases[] = {
      {StateTree::kMagic, 1, 1000000, nullptr},
      {StateTree::kMagic, 1, 1000001, "tree block count 1000001 exceeds limit 1000000"},
      {StateTree::kMagic, 2, 1, "Tree invalid format: 2"},
      {0, 1, 1, "Tree corrupt header"},
  };
  auto repository = memory_repository();
  for (const auto& c : cases) {
    StateTree t = StateTree::default_tree();
    store_u32(&t.bytes[0], c.magic);
    store_u32(&t.bytes[4], c.version);
    t.set_block_count(c.blocks);
    auto state = state_with_tree(*repository, t.bytes);
    auto tree = read_state_tree(*state, *repository);
    if (c.error == nullptr) {
      ASSERT_TRUE(tree.has_value()) << text_of(tree.error());
      EXPECT_EQ(tree->block_count(), c.blocks);
      EXPECT_EQ(state_node_block_count(*state), c.blocks);
    } else {
      ASSERT_FALSE(tree.has_value());
      EXPECT_EQ(text_of(tree.error()), c.error);
      // A refused tree must not be marked as loaded, or a later read would answer from it instead
      // of failing again.
      EXPECT_FALSE(state->contents.read()->tree_loaded);
    }
  }
}

TEST(StateTree, IndependentTreeIsReadOnceAndKept) {
  testing_support::TempDir dir;
  run_tool("/usr/bin/python3",
           {std::string(QM_TEST_DATA_DIR) + "/state_records.py", dir.path().string()});
  auto repository = memory_repository();
  auto state = state_with_tree(*repository, bytes_of(dir / "tree.bin"));
  // The first read needs the stores and keeps the tree in the state; the fields are then checked
  // against the values in the script's file.
  auto tree = read_state_tree(*state, *repository);
  ASSERT_TRUE(tree.has_value()) << text_of(tree.error());
  EXPECT_EQ(tree->block_count(), 7u);
  EXPECT_EQ(tree->delta_value(), 9u);
  EXPECT_EQ(tree->allocation_head(), 3u);
  EXPECT_EQ(tree->root_value(), 77u);
  EXPECT_TRUE(tree->changed());
  // The stores are gone: only the cached copy can answer.
  auto without = storeless_repository();
  auto again = read_state_tree(*state, *without);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes, tree->bytes);
}

// Works without stores because a new state's tree is the default one. Changing the root has to
// mark the tree as well as the state.
TEST(StateTree, RootUpdateMarksTreeAndState) {
  auto state = new_empty_state();
  auto repository = storeless_repository();
  es::Hash root;
  root.bytes[0] = 1;
  ASSERT_TRUE(update_tree_root(*state, *repository, root, 55).has_value());
  auto tree = read_state_tree(*state, *repository);
  EXPECT_EQ(tree->root(), root);
  EXPECT_EQ(tree->root_value(), 55u);
  EXPECT_TRUE(tree->changed());
  EXPECT_TRUE(state_is_modified(*state));
}

TEST(StateLinks, FindsByIdAndValueAndReportsMissing) {
  testing_support::TempDir dir;
  run_tool("/usr/bin/python3",
           {std::string(QM_TEST_DATA_DIR) + "/state_records.py", dir.path().string()});
  // Without a link list hash the lookup ends in LinkNotFound and never touches a store.
  auto none = find_state_link(*new_empty_state(), *storeless_repository(), {}, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), es::Kind::LinkNotFound);

  auto repository = memory_repository();
  StateData d = record_with_version(2);
  d.set_hash_at(StateData::kLinkListAt, stored(*repository, bytes_of(dir / "links.bin")).hash);
  auto state = read_state_data(stored(*repository, d.bytes), *repository);
  ASSERT_TRUE(state.has_value());
  std::array<std::uint8_t, 16> id;
  id.fill(2);
  // The id and the value must both match. The found record starts with the id and holds the value
  // at byte 64; the same id with 100 instead of 101 is not found.
  auto found = find_state_link(**state, *repository, id, 101);
  ASSERT_TRUE(found.has_value()) << text_of(found.error());
  EXPECT_EQ((*found)[0], 2);
  EXPECT_EQ(load_u32(&(*found)[64]), 101u);
  EXPECT_EQ(find_state_link(**state, *repository, id, 100).error().kind(), es::Kind::LinkNotFound);
  id.fill(4);  // the cut-off record is not a record
  EXPECT_EQ(find_state_link(**state, *repository, id, 0).error().kind(), es::Kind::LinkNotFound);
  // Lookups leave link_list in the state empty, even after one that found its link.
  EXPECT_FALSE((*state)->contents.read()->link_list.has_value());
}

}  // namespace
}  // namespace vorn::revision
