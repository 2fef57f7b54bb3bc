#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "facilities/runtime/rw_lock.hpp"
#include "facilities/runtime/semaphore.hpp"
#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_tree.hpp"

namespace vorn::revision {

// Loaded pieces of a state, defined with their formats (node/node_block.hpp,
// state/file_metadata_block.hpp, nametable/name_table.hpp).
class NodeBlock;
class FileMetadataBlock;
class ExternalNameTable;

// One 76-byte record of the state's link list: bytes 0..16 the link's id, 64..68 the value
// find_state_link compares; the rest belongs to the link code.
using LinkRecord = std::array<std::uint8_t, 76>;
inline constexpr std::size_t kLinkRecordSize = 76;

// A block in a dirty list, held until the state writer stored it.
template <class Block>
struct DirtyBlock {
  std::shared_ptr<Block> block;
  std::uint32_t index = 0;
};

// Everything of a state that its state lock guards.
struct StateContents {
  bool tree_loaded = false;
  StateTree tree;
  // One weak reference per node block index (empty: not loaded, or dropped).
  std::vector<std::weak_ptr<NodeBlock>> node_blocks;
  // Strong handles on the most recently loaded node blocks (at most kRecentNodeBlocks).
  std::vector<std::shared_ptr<NodeBlock>> recent_node_blocks;
  // Each index at most once.
  std::vector<DirtyBlock<NodeBlock>> dirty_node_blocks;
  std::vector<std::weak_ptr<FileMetadataBlock>> file_metadata_blocks;
  std::vector<DirtyBlock<FileMetadataBlock>> dirty_file_metadata_blocks;
  // Absent while not loaded.
  std::optional<std::vector<LinkRecord>> link_list;
  // The block lists as last loaded or written: 32-byte hashes in block index order.
  std::vector<std::uint8_t> node_block_list;
  std::vector<std::uint8_t> file_metadata_block_list;
  // The address the state was read from, or the one last written.
  error_set::Hash own_address;
  std::shared_ptr<ExternalNameTable> external_names;
  // Read from a version-1 record: every loaded node block is dirty, the writer rewrites all.
  bool rewrite_all_blocks = false;
};

// The in-memory form of one revision's tree, loaded piece by piece. Always held through a
// shared handle; made only by read_state_data and new_empty_state.
//
// Locks, in the order they may be taken: a block load lock (index & 0xFF), then the data
// lock or the state lock, then a block's own lock. No state or block lock is held across a
// store read or write, and no block lock across a wait for another task. Safe for use from
// many threads at once.
class RevisionState {
 public:
  static constexpr std::size_t kBlockLoadLocks = 256;
  static constexpr std::size_t kRecentNodeBlocks = 5000;

  RevisionState(const error_set::Hash& own_address, const StateData& data, bool rewrite_all_blocks);
  RevisionState(const RevisionState&) = delete;
  RevisionState& operator=(const RevisionState&) = delete;

  // Serializes loads of node block or file-metadata block `index` (they share a lock per
  // low byte).
  const facilities::runtime::Semaphore& block_load_lock(std::uint32_t index) const;

  // The data lock: the 320-byte root record.
  facilities::runtime::RwLock<StateData> data;
  // The state lock: tree, caches, dirty lists, block lists, link list, own address.
  facilities::runtime::RwLock<StateContents> contents;
  // Node block loads so far (picks the recent-block slot to replace).
  mutable std::atomic<std::uint64_t> load_counter{0};
  // Single-permit locks of the external name table load, node allocation, the node block
  // list load and the file-metadata block list load.
  facilities::runtime::Semaphore external_names_load{1};
  facilities::runtime::Semaphore node_allocation{1};
  facilities::runtime::Semaphore node_block_list_load{1};
  facilities::runtime::Semaphore file_metadata_list_load{1};

 private:
  // Made on the first block load: most states of a history walk never load a block.
  mutable std::once_flag block_load_locks_made_;
  mutable std::vector<facilities::runtime::Semaphore> block_load_locks_;
};

using SharedState = std::shared_ptr<RevisionState>;

// The state at `address`; nothing but its root record is read. An all-zero hash gives an
// empty clean state without a store read. Errors: "state data address not found", "state
// data payload not found", SlowDown as the store gave it, other read failures under
// "Failed to read state data"; "Corrupt header"; "Upgrade format: {v}" (3 to 4094);
// "Invalid format: {v}" (0, 4095 and above). Flag bits outside 1 to 4 are cleared.
std::expected<SharedState, error_set::StateError> read_state_data(const error_set::Address& address,
                                                                  const Repository& repository);

// The checked root record alone, as read_state_data reads it (the same errors, the same
// flags cleared), without the state around it: for walks that only follow a revision's
// parents and metadata. An all-zero hash gives the all-zero record without a store read.
std::expected<StateData, error_set::StateError> read_state_record(const error_set::Address& address,
                                                                  const Repository& repository);

// A state with an all-zero root record, empty caches and `own_address`.
SharedState new_empty_state(const error_set::Hash& own_address = {});

// Small facts of a state, each under its lock.
bool state_is_modified(const RevisionState& state);
void state_mark_modified(const RevisionState& state);
// The parent and merge-parent setters of StateData, under the data lock.
void set_state_parent_signature(const RevisionState& state, const error_set::Hash& parent);
void set_state_merge_parent(const RevisionState& state, const error_set::Hash& merge_parent);
error_set::Hash state_address(const RevisionState& state);
// The larger of the node block cache length and the loaded tree's block count.
std::uint64_t state_node_block_count(const RevisionState& state);
std::uint64_t state_revision_number(const RevisionState& state);
// The revision this state was made from.
error_set::Hash current_revision_signature(const RevisionState& state);
// The staged state (a merge's second parent); all zero for none.
error_set::Hash staged_state_address(const RevisionState& state);
error_set::Hash state_metadata_address(const RevisionState& state);
// A copy of the root record.
StateData state_data_copy(const RevisionState& state);

// The first record of the state's link list with `link_id` and `value`, or LinkNotFound.
// The loaded list when there is one, else the stored list is read (not cached); read
// failures under "Failed to read state data".
std::expected<LinkRecord, error_set::StateError> find_state_link(
    const RevisionState& state, const Repository& repository,
    const std::array<std::uint8_t, 16>& link_id, std::uint32_t value);

// Link list records from stored bytes: a trailing part shorter than a record is ignored.
std::vector<LinkRecord> parse_link_records(std::span<const std::uint8_t> bytes);

}  // namespace vorn::revision
