#pragma once

#include <cstring>
#include <string_view>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision::test {

// A link node pinned at `state` of `repository`, mounting its node `source`.
inline StateNode link_node(const error_set::Hash& state, const RepositoryId& repository,
                           std::uint32_t source = 0) {
  StateNode link;
  link.flags = node_flags::Link;
  link.child = source;
  std::memcpy(link.address.data(), state.bytes.data(), 32);
  std::memcpy(link.address.data() + 32, repository.data(), 16);
  return link;
}

// A 16-byte id (repository, link or branch) of one repeated byte.
inline RepositoryId id_of(std::uint8_t v) {
  RepositoryId id;
  id.fill(v);
  return id;
}

// Adds `n` named `name` under `parent` and returns its id.
inline std::uint32_t add_named(const RevisionState& s, const Repository& r, std::uint32_t parent,
                               std::string_view name, StateNode n = {}) {
  n.name_hash = name_hash_lowercase(name);
  return *add_child_node(s, r, parent, name, n);
}

}  // namespace vorn::revision::test
