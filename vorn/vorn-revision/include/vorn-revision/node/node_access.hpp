#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facilities/runtime/join_error.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

// Node block `index` of `state`: the live cached block, else read from the store through the
// state's node block list (current layout, or an older one converted; a newer version is
// refused) and cached. Errors: "Invalid block index: {i}", "Failed to deserialize node block
// list", "New revision state node block format encountered, please update your hvc client:
// version {v}", "Deserialize node block failed", "Corrupt node block: ...", "Invalid UTF-8
// string", and the tree read's. Nothing is cached on failure.
std::expected<NodeBlockHandle, StateError> read_node_block(const RevisionState& state,
                                                           const Repository& repository,
                                                           std::uint64_t index);
// The live cached block, else read_node_block.
std::expected<NodeBlockHandle, StateError> ensure_state_block_loaded(const RevisionState& state,
                                                                     const Repository& repository,
                                                                     std::uint64_t index);

// Makes sure the block's name data is in memory (fetched through its name table hash the
// first time; "Deserialize deprecated name table failed" on failure, nothing changed).
std::expected<void, StateError> load_block_names(const Repository& repository,
                                                 const NodeBlock& block);
// The state's old name table, loaded once ("Failed to deserialize name table"); the empty
// table when the state has none.
std::expected<std::shared_ptr<ExternalNameTable>, StateError> load_external_name_table(
    const RevisionState& state, const Repository& repository);

// A copy of node `id` ("Invalid node" for kNoNode).
std::expected<StateNode, StateError> load_state_node(const RevisionState& state,
                                                     const Repository& repository,
                                                     std::uint32_t id);
// The block with its names in memory.
std::expected<NodeBlockHandle, StateError> get_node_block(const RevisionState& state,
                                                          const Repository& repository,
                                                          std::uint64_t index);
// An owned copy of node `id`'s name (errors under "Node name").
std::expected<std::string, StateError> resolve_node_name(const RevisionState& state,
                                                         const Repository& repository,
                                                         std::uint32_t id);
// A copy of slot `slot` under the block's read lock.
StateNode read_node_record(const NodeBlock& block, std::uint32_t slot);

// One node block kept between the loads of a walk over neighbouring nodes of one state. The
// handle it keeps is the state's live block for its index (a live block is never replaced),
// so reading through it sees what ensure_state_block_loaded gives, without the state lock
// each load would take.
struct NodeBlockCache {
  std::uint32_t index = kNoNode;
  NodeBlockHandle block;
};
// The block of node `id` through `cache`, with its names in memory when `names`; the errors
// of ensure_state_block_loaded and load_block_names (nothing cached on failure).
std::expected<const NodeBlock*, StateError> cached_node_block(const RevisionState& state,
                                                              const Repository& repository,
                                                              NodeBlockCache& cache,
                                                              std::uint32_t id, bool names);
// resolve_node_name through `cache`: walks that name child after child of one folder find
// them in the block they read last, without the state's lock per name. The same errors.
std::expected<std::string, StateError> resolve_node_name(const RevisionState& state,
                                                         const Repository& repository,
                                                         NodeBlockCache& cache, std::uint32_t id);
// load_state_node through `cache`.
std::expected<StateNode, StateError> load_node_cached(const RevisionState& state,
                                                      const Repository& repository,
                                                      NodeBlockCache& cache, std::uint32_t id);

struct ChildEntry;

// The records and names of a list of nodes of one state (a folder's children), copied for all
// the listed nodes that lie in one node block under one take of that block's lock: a lock taken
// per node cost more than the rest of a child's check or comparison. A copy is what a look at
// the node gives when it is made. One thread at a time.
class NodeListCopies {
 public:
  // `state` and `repository` outlive the copies; they are only used when a list has entries.
  NodeListCopies(const RevisionState* state, const Repository* repository,
                 const std::vector<ChildEntry>& entries);

  // Copies the block run of entry `at` unless it is copied; the errors of cached_node_block
  // (through `cache`, names in memory), nothing kept then.
  std::expected<void, StateError> copy(std::size_t at, NodeBlockCache& cache);
  // Copies every entry; the entries of a block that cannot be read keep the block's error
  // (one per block) in its place.
  void copy_all(NodeBlockCache& cache);

  std::size_t size() const { return slots_.size(); }
  bool copied(std::size_t at) const { return slots_[at].state != kUnread; }
  bool block_failed(std::size_t at) const { return slots_[at].state == kBlockFailed; }
  // The record of a copied entry (an empty one when its block failed).
  const StateNode& record(std::size_t at) const { return slots_[at].record; }
  // The name; nothing when it could not be read (its error, under "Node name", is error(at)).
  std::optional<std::string_view> name(std::size_t at) const {
    const Slot& s = slots_[at];
    if (s.state != kCopied || s.error >= 0) return std::nullopt;
    return std::string_view(names_).substr(s.name_at, s.name_size);
  }
  // The index of the error standing for the entry (its block's or its name's), -1 for none.
  std::int32_t error_index(std::size_t at) const { return slots_[at].error; }
  std::uint32_t name_at(std::size_t at) const { return slots_[at].name_at; }
  std::uint32_t name_size(std::size_t at) const { return slots_[at].name_size; }
  // The texts of all names (name_at/name_size index into them) and the errors, taken out.
  std::string take_names() { return std::move(names_); }
  std::vector<StateError> take_errors() { return std::move(errors_); }

 private:
  enum : std::uint8_t { kUnread, kCopied, kBlockFailed };
  struct Slot {
    // The record is left unset (a list's worth of zeroed records cost as much as copying
    // them) until it is copied; an entry whose block failed gets an empty one.
    Slot() {}
    union {
      StateNode record;
    };
    std::uint32_t id = kNoNode;
    std::uint32_t name_at = 0;
    std::uint32_t name_size = 0;
    std::int32_t error = -1;
    std::uint8_t state = kUnread;
  };
  // The entries of the block run that holds entry `at`, as [first, last) of the run order.
  std::pair<std::size_t, std::size_t> run_of(std::size_t at) const;
  std::size_t position(std::size_t rank) const { return order_.empty() ? rank : order_[rank]; }
  void copy_run(const NodeBlock& block, std::size_t first, std::size_t last);

  const RevisionState* state_;
  const Repository* repository_;
  std::vector<Slot> slots_;
  // Entry positions in node id order and each entry's place in it, when the list is not
  // already in block order (its block indices neither rising nor falling); else both empty.
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> rank_;
  std::string names_;
  std::vector<StateError> errors_;
};

// Lists (block, index) in the state's dirty node blocks unless the index is listed.
void state_track_handle(const RevisionState& state, const NodeBlockHandle& block,
                        std::uint32_t index);
// Sets the block's modified flag under its write lock, registering it when it was clear.
void mark_block_modified(const RevisionState& state, const NodeBlockHandle& block,
                         std::uint32_t index);

// One step of the state change walk.
struct WalkNode {
  std::shared_ptr<const Repository> repository;
  SharedState state;
  std::uint32_t id = kNoNode;
  std::uint16_t flags = 0;
  std::array<std::uint8_t, 48> address{};
};
// The node's flags and address. Only an id of kNoNode or a node that does not exist reads as
// empty (flags 0, zero address); a block that cannot be read is an error.
std::expected<WalkNode, StateError> load_walk_node(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::uint32_t id);

// The error of a task that ended abnormally, with `context` ("Task failure" and the like):
// task_failure under the name its older callers use.
inline StateError task_join_error(facilities::runtime::JoinError&& error, std::string_view context,
                                  std::source_location site = std::source_location::current()) {
  return task_failure<StateError>(error, context, site);
}

// Logs through vorn_log when `level` passes the filter.
void log_record(std::uint32_t level, std::string_view target, std::string_view message);

}  // namespace vorn::revision
