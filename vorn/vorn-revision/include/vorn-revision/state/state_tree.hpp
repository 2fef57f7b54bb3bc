#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/state_data.hpp"

namespace vorn::revision {

class RevisionState;

// The shape of a revision state beyond its root record: 288 bytes, stored whole. Offsets:
//   0 magic, 4 version (1), 8 flags (bit 0: changed, the tree must be written), 12 block
//   count (1 to 1,000,000, node blocks and file-metadata blocks alike), 16 value stored with
//   the delta block hash, 20 allocation head (first node block with free slots), 24 value
//   stored with the root hash, 32 tree root hash, 64 node block list, 96 external name table
//   header (old node format; only read), 128 file-metadata block list, 160 delta block,
//   192..288 carried.
struct StateTree {
  static constexpr std::size_t kSize = 288;
  static constexpr std::uint32_t kMagic = 0x3C71BF05;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::uint32_t kMaxBlocks = 1000000;
  static constexpr std::uint32_t kChanged = 0x1;

  static constexpr std::size_t kFlagsAt = 8;
  static constexpr std::size_t kBlockCountAt = 12;
  static constexpr std::size_t kDeltaValueAt = 16;
  static constexpr std::size_t kAllocationHeadAt = 20;
  static constexpr std::size_t kRootValueAt = 24;
  static constexpr std::size_t kRootAt = 32;
  static constexpr std::size_t kNodeBlockListAt = 64;
  static constexpr std::size_t kExternalNamesAt = 96;
  static constexpr std::size_t kFileMetadataListAt = 128;
  static constexpr std::size_t kDeltaBlockAt = 160;

  std::array<std::uint8_t, kSize> bytes{};

  // The tree of a state that has none stored: one node block, block 0, not yet stored.
  static StateTree default_tree();

  std::uint32_t magic() const { return load_u32(&bytes[0]); }
  std::uint32_t version() const { return load_u32(&bytes[4]); }
  std::uint32_t flags() const { return load_u32(&bytes[kFlagsAt]); }
  bool changed() const { return (flags() & kChanged) != 0; }
  // Sets the changed bit; every change of a field goes with it.
  void mark_changed() { store_u32(&bytes[kFlagsAt], flags() | kChanged); }
  std::uint32_t block_count() const { return load_u32(&bytes[kBlockCountAt]); }
  void set_block_count(std::uint32_t n) { store_u32(&bytes[kBlockCountAt], n); }
  std::uint32_t allocation_head() const { return load_u32(&bytes[kAllocationHeadAt]); }
  void set_allocation_head(std::uint32_t b) { store_u32(&bytes[kAllocationHeadAt], b); }
  std::uint64_t root_value() const { return load_u64(&bytes[kRootValueAt]); }
  std::uint32_t delta_value() const { return load_u32(&bytes[kDeltaValueAt]); }

  error_set::Hash hash_at(std::size_t at) const { return load_hash(&bytes[at]); }
  void set_hash_at(std::size_t at, const error_set::Hash& h) { store_hash(&bytes[at], h); }
  error_set::Hash root() const { return hash_at(kRootAt); }
  error_set::Hash node_block_list() const { return hash_at(kNodeBlockListAt); }
  error_set::Hash external_names() const { return hash_at(kExternalNamesAt); }
  error_set::Hash file_metadata_list() const { return hash_at(kFileMetadataListAt); }
  error_set::Hash delta_block() const { return hash_at(kDeltaBlockAt); }
};

// The state's tree: the cached copy, else the stored one read and checked once ("Tree
// corrupt header", "Tree invalid format: {v}", "tree block count {n} exceeds limit
// 1000000"; read failures under "Failed to deserialize tree"), else the default tree, which
// also gives the node block cache its slot for block 0. Nothing is cached on failure.
// Concurrent first reads agree on one copy. Thread-safe.
std::expected<StateTree, error_set::StateError> read_state_tree(const RevisionState& state,
                                                                const Repository& repository);

// Sets the tree root hash and its companion value when the hash differs from the stored
// one: marks the tree changed and the state modified. Reads the tree first.
std::expected<void, error_set::StateError> update_tree_root(const RevisionState& state,
                                                            const Repository& repository,
                                                            const error_set::Hash& root,
                                                            std::uint64_t value);

}  // namespace vorn::revision
