/*
 * Checks the state dump: one event for each node, with its path and a text for its type, in chain
 * order and across links into other states. The tests install an emit callback in an execution
 * context and run dump_state inside it, so the records arrive through the callback while the
 * return value only names the next sibling. A state that a link points at must be written first,
 * since the link stores its hash. Further tests cover the depth limit, the nesting limit for links
 * and a tree too deep for recursion on a small stack.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "state_repository.hpp"
#include "testing/small_stack.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/state/dump/state_dump.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

using test::memory_repository;

// High half first, so 0xAB gives "ab". Two digits always come out, which keeps leading zeros in
// the hash text.
std::string fmt_hex(std::uint8_t b) {
  const char* digits = "0123456789abcdef";
  return {digits[b >> 4], digits[b & 15]};
}

// The node is taken by value, so callers can add the same prepared node again under another name.
std::uint32_t add(const RevisionState& s, const Repository& r, std::uint32_t parent,
                  std::string_view name, StateNode n = {}) {
  n.name_hash = name_hash_lowercase(name);
  return *add_child_node(s, r, parent, name, n);
}

// Dumps the root's chain as the dump operation does and returns the events' name and typeData.
std::vector<std::pair<std::string, std::string>> dump(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::uint64_t max_depth) {
  std::vector<std::pair<std::string, std::string>> out;
  auto context = std::make_shared<ExecutionContext>();
  context->emit = [&](std::string_view name, std::string_view payload) {
    EXPECT_EQ(name, kStateDumpNodeEvent);
    auto j = nlohmann::json::parse(payload);
    out.emplace_back(j["name"], j["typeData"]);
  };
  with_execution_context(context, [&] {
    auto walk = WalkCheckState::for_parent(0);
    // One dump_state call covers one node with its subtree and returns the sibling after it, so
    // the root's chain is walked here. The walk ends on an empty result or on a value that ends a
    // chain.
    std::optional<std::uint32_t> c = load_state_node(*state, *repository, 0)->child;
    while (c && !ends_chain(*c)) {
      // Each sibling starts with an empty path, so nothing of the previous name can lead into the
      // next.
      auto pair = PathPair::with_capacity(256);
      auto next = dump_state(repository, state, pair, walk, 0, max_depth, *c, 0);
      EXPECT_TRUE(next) << (next ? "" : next.error().to_string());
      // EXPECT_TRUE does not leave the loop, and reading the next id out of a failed result would
      // be undefined.
      if (!next) break;
      c = *next;
    }
  });
  return out;
}

TEST(StateDump, DepthLinksAndTypeData) {
  auto repository = memory_repository();
  auto inner = new_empty_state();
  StateNode file;
  file.flags = node_flags::File;
  // Setting only the first and the last of the 48 address bytes pins both ends of the printed
  // text: "ab" and 62 zeros for the 32-byte hash, a dash, then 31 zeros and "1" for the 16-byte
  // rest.
  file.address[0] = 0xAB;
  file.address[47] = 0x01;
  add(*inner, *repository, 0, "lib.c", file);
  auto inner_hash = *write_revision_state(*inner, *repository);

  auto state = new_empty_state();
  std::uint32_t a = add(*state, *repository, 0, "a");
  add(*state, *repository, a, "b", file);
  add(*state, *repository, 0, "empty");
  StateNode link;
  link.flags = node_flags::Link;
  // A link's address holds the target revision's hash in its first 32 bytes and the repository id
  // in the other 16.
  std::memcpy(link.address.data(), inner_hash.bytes.data(), 32);
  std::memcpy(link.address.data() + 32, repository->repository_id.data(), 16);
  add(*state, *repository, 0, "ext", link);

  // A depth of 0 sets no limit. The chain is newest first, so ext comes before empty and a.
  auto all = dump(repository, state, 0);
  std::string addr = "addr ab" + std::string(62, '0') + "-" + std::string(31, '0') + "1";
  std::string rev;
  for (auto b : inner_hash.bytes) rev += fmt_hex(b);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].first, "ext");
  EXPECT_EQ(all[0].second, "link 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a rev " + rev + " node 0");
  EXPECT_EQ(all[1].first, "ext/");  // the linked root, its name empty
  EXPECT_EQ(all[2].first, "ext/lib.c");
  EXPECT_EQ(all[2].second, addr);
  EXPECT_EQ(all[3], (std::pair<std::string, std::string>{"empty/", "child 0"}));
  EXPECT_EQ(all[4].first, "a/");
  EXPECT_EQ(all[5], (std::pair<std::string, std::string>{"a/b", addr}));
  EXPECT_EQ(dump(repository, state, 1).size(), 3u);
  EXPECT_EQ(dump(repository, state, 2).size(), 5u);

  // A discarded node ends its chain: the nodes after it are not reported.
  std::uint32_t empty = *find_child_node(*state, *repository, 0, name_hash_lowercase("empty"));
  {
    // The write guard ends with this scope, before the dump reads the same block.
    auto g = (*ensure_state_block_loaded(*state, *repository, 0))->write();
    g->image->nodes[empty].flags = node_flags::Discarded;
  }
  // The chain is ext, empty, a. Only ext is left, since the walk never gets past the discarded
  // node to a.
  EXPECT_EQ(dump(repository, state, 1).size(), 1u);
}

// Each pin a new state that links on to the one before: eight links nest, a ninth fails the
// dump with the library's nesting text after the records before it.
TEST(StateDump, LinksNestNoDeeperThanTheLibraryAllows) {
  auto repository = memory_repository();
  auto bottom = new_empty_state();
  StateNode file;
  file.flags = node_flags::File;
  add(*bottom, *repository, 0, "f", file);
  // The index equals the number of links down to the file: chain[0] is the bottom state, chain[8]
  // passes eight links and chain[9] nine.
  std::vector<SharedState> chain{bottom};
  error_set::Hash below = *write_revision_state(*bottom, *repository);
  for (int i = 0; i < 9; ++i) {
    auto state = new_empty_state();
    StateNode link;
    link.flags = node_flags::Link;
    std::memcpy(link.address.data(), below.bytes.data(), 32);
    std::memcpy(link.address.data() + 32, repository->repository_id.data(), 16);
    add(*state, *repository, 0, "l", link);
    // The hash moves up with each round, so the next state links to the one just written.
    below = *write_revision_state(*state, *repository);
    chain.push_back(state);
  }
  // Each root has a single child, so one dump_state call covers the whole state. The count is
  // reset here because both runs share the variable.
  auto run = [&](const SharedState& state, std::size_t& records) {
    records = 0;
    auto context = std::make_shared<ExecutionContext>();
    context->emit = [&](std::string_view, std::string_view) { ++records; };
    return with_execution_context(context, [&] {
      auto walk = WalkCheckState::for_parent(0);
      auto pair = PathPair::with_capacity(256);
      const std::uint32_t first = load_state_node(*state, *repository, 0)->child;
      return dump_state(repository, state, pair, walk, 0, 0, first, 0);
    });
  };
  std::size_t records = 0;
  auto eight = run(chain[8], records);
  ASSERT_TRUE(eight) << eight.error().to_string();
  EXPECT_EQ(records, 8u * 2 + 1);  // each link and its target's root, then the file
  auto nine = run(chain[9], records);
  ASSERT_FALSE(nine);
  EXPECT_NE(nine.error().to_string().find("Maximum link nesting depth exceeded"), std::string::npos)
      << nine.error().to_string();
  // Both runs count 17: eight pairs and the file in the first, eight pairs and the ninth link in
  // the second.
  EXPECT_EQ(records, 9u * 2 - 1);  // the ninth link's record stands; nothing below it
}

// A chain of folders deeper than a small thread stack takes when each level nests a frame (the
// dump once recursed per level): every record comes, parents first.
TEST(StateDump, AChainDeeperThanASmallStackTakes) {
  constexpr int kDepth = 10'000;
  auto repository = memory_repository();
  auto state = new_empty_state();
  std::uint32_t parent = 0;
  // The same name can repeat because each folder has a different parent.
  for (int i = 0; i < kDepth; ++i) parent = add(*state, *repository, parent, "d");
  StateNode file;
  file.flags = node_flags::File;
  add(*state, *repository, parent, "f", file);
  std::size_t records = 0;
  std::size_t ordered = 0;  // records whose name is one level below the record before
  std::size_t last_size = 0;
  std::string last;
  auto context = std::make_shared<ExecutionContext>();
  context->emit = [&](std::string_view, std::string_view payload) {
    const std::string name = nlohmann::json::parse(payload)["name"];
    ++records;
    // Each folder adds "d/", two characters. The file adds only "f", so it is not counted and the
    // total is kDepth, not kDepth + 1.
    if (name.size() == last_size + 2) ++ordered;
    last_size = name.size();
    last = name.size() < 4 ? name : name.substr(name.size() - 4);
  };
  // 256 KiB over 10,000 levels leaves about 26 bytes for each, far too little for a stack frame
  // per level.
  testing_support::on_stack_of(256 * 1024, [&] {
    with_execution_context(context, [&] {
      auto walk = WalkCheckState::for_parent(0);
      auto pair = PathPair::with_capacity(256);
      auto next = dump_state(repository, state, pair, walk, 0, 0,
                             load_state_node(*state, *repository, 0)->child, 0);
      ASSERT_TRUE(next) << next.error().to_string();
      // The top folder has no sibling, so the call ends with an empty next id.
      EXPECT_FALSE(next->has_value());
    });
  });
  EXPECT_EQ(records, std::size_t{kDepth} + 1);
  EXPECT_EQ(ordered, std::size_t{kDepth});  // "d/", "d/d/", ..., then ".../d/f"
  EXPECT_EQ(last, "/d/f");
}

}  // namespace
}  // namespace vorn::revision
