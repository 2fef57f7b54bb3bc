#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/util/task_bound.hpp"

namespace vorn::revision {

// What one child adds to its folder's hash: 72 bytes, little-endian. Offsets: 0 name hash,
// 8 mode (zero-extended), 12 the 48-byte address (hash, then context), 60 zero, 64 size. A
// hash input, so the layout never changes.
struct ChildHashEntry {
  static constexpr std::size_t kSize = 72;
  std::array<std::uint8_t, kSize> bytes{};

  static ChildHashEntry of(const StateNode& node);
  std::uint64_t name_hash() const { return load_u64(bytes.data()); }
  std::uint64_t size() const { return load_u64(bytes.data() + 64); }
};

// The folder hash over `entries`: sorted by name hash (unsigned), concatenated, plain BLAKE3.
// Reorders `entries`.
error_set::Hash hash_child_entries(std::vector<ChildHashEntry>& entries);

// Recomputes, bottom-up, the hash and total size of every staged folder at or below `id`
// (node 0 always, any other only when it carries Staged) and clears the folder's staged,
// action and merge bits. Files and links are taken as they are (never entered) and must be
// fully committed: a staged delete, a Dirty node, a staged file or link, or a file with a zero
// hash and a non-zero size below a rehashed folder fail ("... remain after nodes were
// committed"). The folders are walked off an explicit queue by the calling thread and helper
// tasks (one slot of `bound` each). Every folder is walked even after an error; the first error
// to reach the top wins, a job that threw is "Recursion task failed". Nothing is undone on
// error.
std::expected<void, StateError> rehash_node(
    const std::shared_ptr<const Repository>& repository, const SharedState& state, std::uint32_t id,
    const std::shared_ptr<const TaskBound>& bound = nullptr);

// Moves node 0's hash and size into the tree record (root hash and tree size) and stores node
// 0 with both zero. A tree whose root already equals it is left unwritten. Nothing happens when
// block 0 is not loaded. Only right after rehash_node of node 0: it takes what node 0 holds.
std::expected<void, StateError> update_tree_root_hash(const RevisionState& state,
                                                      const Repository& repository);

}  // namespace vorn::revision
