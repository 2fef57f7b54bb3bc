#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/store_selection.hpp"
#include "vorn-storage/immutable_store.hpp"

namespace vorn::revision::test {

// A repository whose stores live in memory, with a fixed repository id; no remote.
inline std::shared_ptr<Repository> memory_repository(std::uint8_t id_byte = 0x5A) {
  auto repository = std::make_shared<Repository>();
  auto stores = create_in_memory_stores();
  EXPECT_TRUE(stores.has_value());
  if (stores) {
    repository->immutable_store = stores->first;
    repository->mutable_store = stores->second;
  }
  repository->repository_id.fill(id_byte);
  return repository;
}

// Adds a child node named `name` with `flags` under `parent` and returns its id.
inline std::uint32_t add_node(const RevisionState& state, const Repository& repository,
                              std::uint32_t parent, std::string_view name,
                              std::uint16_t flags = 0) {
  StateNode n;
  n.flags = flags;
  n.name_hash = name_hash_lowercase(name);
  auto id = add_child_node(state, repository, parent, name, n);
  EXPECT_TRUE(id.has_value());
  return id ? *id : kNoNode;
}

// Removes the stored node block `index` of the state at `address` from the store, so that
// reading it fails as a lost block does; returns the state read anew.
inline SharedState lose_node_block(const std::shared_ptr<const Repository>& r,
                                   const error_set::Hash& address, std::uint32_t index) {
  auto probe = read_state_data(state_content_address(address), *r);
  EXPECT_TRUE(probe);
  if (!probe) return nullptr;
  EXPECT_TRUE(ensure_state_block_loaded(**probe, *r, 0));
  std::vector<std::uint8_t> list = (*probe)->contents.read()->node_block_list;
  EXPECT_GE(list.size(), 32u * (index + 1));
  error_set::Hash block;
  if (list.size() >= 32u * (index + 1))
    std::memcpy(block.bytes.data(), list.data() + 32 * index, 32);
  storage::ObliterateCounters counters;
  EXPECT_TRUE(
      r->immutable_store->obliterate(r->partition(), state_content_address(block), counters));
  auto again = read_state_data(state_content_address(address), *r);
  EXPECT_TRUE(again);
  return again ? *again : nullptr;
}

// "action:path" per change ("<from_path" after it when set), joined by " ".
inline std::string describe_changes(const std::vector<NodeChange>& changes) {
  std::string out;
  for (const auto& c : changes) {
    if (!out.empty()) out += " ";
    out += std::to_string(static_cast<int>(c.action)) + ":" + std::string(c.path.display());
    if (c.from_path) out += "<" + std::string(c.from_path->display());
  }
  return out;
}

// The display text of an error of any set.
template <class E>
std::string text_of(const E& error) {
  return error.to_string();
}

}  // namespace vorn::revision::test
