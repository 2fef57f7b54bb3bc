#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorn-revision/node/node_access.hpp"

namespace vorn::revision {

// The parent and cycle check of a child-chain walk (Brent's method on the sibling chain).
struct WalkCheckState {
  std::uint32_t has_saved = 0;
  std::uint32_t saved_id = 0;
  std::uint32_t parent_id = 0;
  std::uint32_t count = 0;
  std::uint32_t limit = 1;

  static WalkCheckState for_parent(std::uint32_t parent) { return {0, 0, parent, 0, 1}; }
};
std::expected<void, StateError> check_walk_step(std::uint32_t actual_parent, std::uint32_t node,
                                                std::uint32_t expected_parent,
                                                WalkCheckState& walk);

// How deep list_child_nodes follows links into linked states before it gives up.
inline constexpr int kMaxLinkDepth = 64;

// The ids of a node's children in chain order; a file has none; a link lists the children of
// its target node in the linked state (those ids belong to that state). A broken parent link
// or a looping sibling chain fails with InvalidNodeHierarchy.
std::expected<std::vector<std::uint32_t>, StateError> list_child_nodes(const RevisionState& state,
                                                                       const Repository& repository,
                                                                       std::uint32_t id);
std::expected<bool, StateError> has_dirty_children(const RevisionState& state,
                                                   const Repository& repository, std::uint32_t id);
// Whether any direct child of the node carries Staged.
std::expected<bool, StateError> has_staged_children(const RevisionState& state,
                                                    const Repository& repository, std::uint32_t id);
// Whether any node of the state's tree, at any depth, carries Staged (links are not entered:
// their children belong to the linked state). Walked off an explicit stack.
std::expected<bool, StateError> has_staged_nodes(const RevisionState& state,
                                                 const Repository& repository);
// The same with the failures of listing or loading a child under "Node not found".
std::expected<bool, StateError> has_staged_children_early(const RevisionState& state,
                                                          const Repository& repository,
                                                          std::uint32_t id);

// Walks the child chain of one folder, checking every step (parent field, no cycle), keeping
// the last block it read. It refers to `state` and `repository`, which must outlive it.
class ChildCursor {
 public:
  // A cursor over the children of `parent` (none for kNoNode); the parent's load error.
  static std::expected<ChildCursor, StateError> open(const RevisionState& state,
                                                     const Repository& repository,
                                                     std::uint32_t parent);
  // The same for a parent record already loaded.
  static std::expected<ChildCursor, StateError> first(const RevisionState& state,
                                                      const Repository& repository,
                                                      std::uint32_t parent,
                                                      const StateNode& parent_node);
  struct Child {
    std::uint32_t id;
    StateNode node;
  };
  // The next child, or nothing at the end; InvalidNodeHierarchy for a broken chain.
  std::expected<std::optional<Child>, StateError> next();

 private:
  ChildCursor(const RevisionState& state, const Repository& repository, std::uint32_t parent)
      : state_(&state),
        repository_(&repository),
        parent_(parent),
        walk_(WalkCheckState::for_parent(parent)) {}
  const RevisionState* state_;
  const Repository* repository_;
  std::uint32_t parent_;
  bool has_next_ = false;
  std::uint32_t next_ = kNoNode;
  std::uint32_t block_index_ = kNoNode;
  NodeBlockHandle block_;
  WalkCheckState walk_;
};

// One child of a listing: its stored name hash and its id.
struct ChildEntry {
  std::uint64_t name_hash = 0;
  std::uint32_t node = kNoNode;
};
// A node's children in chain order with the repository and state they belong to (for a
// followed link: the linked ones).
struct ChildList {
  std::vector<ChildEntry> entries;
  std::shared_ptr<const Repository> repository;
  SharedState state;
};
// The children of `id`: none for kNoNode or a file; a link lists its target's children in the
// linked state when `follow_links` ("Link error" when that state cannot be read), else none.
// Children staged for deletion are left out unless `include_staged_deletes`.
std::expected<ChildList, StateError> list_child_entries(
    const SharedState& state, const std::shared_ptr<const Repository>& repository, std::uint32_t id,
    bool include_staged_deletes, bool follow_links);
// Told of each node block a child listing is about to read (the state that holds the children,
// for a followed link the linked one, and the block's index) before it is read, so that the
// caller may read the blocks it expects next meanwhile.
using ListingBlockHook = std::function<void(const SharedState& state,
                                            const std::shared_ptr<const Repository>& repository,
                                            std::uint32_t block_index)>;
// list_child_entries, telling `entering` of each block the child chain enters.
std::expected<ChildList, StateError> list_child_entries(
    const SharedState& state, const std::shared_ptr<const Repository>& repository, std::uint32_t id,
    bool include_staged_deletes, bool follow_links, const ListingBlockHook& entering);

// The first 64 child ids joined by " -> " ("<empty>", "<parent block unreadable>", " ->
// <unreadable>").
std::string describe_node_chain(const RevisionState& state, const Repository& repository,
                                std::uint32_t id);
// The node's path: its ancestors' names below the root joined by "/" (empty for the root). A
// parent chain longer than the state has slots fails with InvalidNodeHierarchy.
std::expected<std::string, StateError> resolve_node_path(const RevisionState& state,
                                                         const Repository& repository,
                                                         std::uint32_t id);

// The first child (chain order) of folder `folder` whose name hash is `name_hash`;
// NodeNotFound when there is none or the folder is a file or a link.
std::expected<std::uint32_t, StateError> find_child_node(const RevisionState& state,
                                                         const Repository& repository,
                                                         std::uint32_t folder,
                                                         std::uint64_t name_hash);

// Where a path leads: the node and the repository and state that hold it.
struct ResolvedNode {
  std::uint32_t node = kNoNode;
  RepositoryId repository_id{};
  error_set::Hash state;
};
// Walks `path` ("/"-separated, case-insensitive through name hashes) from `start`, entering
// the linked state at every link node met before the last component. NodeNotFound for a
// missing component; links nested deeper than kMaxLinkDepth fail with InvalidNodeHierarchy.
std::expected<ResolvedNode, StateError> resolve_state_path(std::string_view path,
                                                           const RevisionState& state,
                                                           const Repository& repository,
                                                           std::uint32_t start = 0);

// resolve_state_path from the root for many paths of one state: each folder's child chain is
// read once into a table of its first child per name hash, where every lookup would walk the
// chain again (the conflicts of one folder of n files cost n * n / 2 steps). The answers are
// resolve_state_path's. Valid while no folder of the state gains, loses or reorders children;
// flag changes do not matter.
class StatePathResolver {
 public:
  StatePathResolver(const RevisionState& state, const Repository& repository)
      : state_(state), repository_(repository) {}
  std::expected<ResolvedNode, StateError> resolve(std::string_view path);

 private:
  std::expected<std::uint32_t, StateError> child(std::uint32_t folder, std::uint64_t name_hash);

  const RevisionState& state_;
  const Repository& repository_;
  std::unordered_map<std::uint32_t, std::unordered_map<std::uint64_t, std::uint32_t>> folders_;
};

// The state's link records: the loaded list, else the stored one (not kept).
std::expected<std::vector<LinkRecord>, StateError> get_link_list(const RevisionState& state,
                                                                 const Repository& repository);

// A link node's target: a node in the linked state, the linked repository and its state.
struct LinkTarget {
  std::uint32_t node = kNoNode;
  RepositoryId repository{};
  error_set::Hash state_address;

  static LinkTarget of(const StateNode& link);
};
// A handle on a linked repository sharing this one's local stores (the same handle for its
// own id). Its remote session is not opened here.
std::shared_ptr<const Repository> open_linked_repository(
    const std::shared_ptr<const Repository>& repository, const RepositoryId& id);
struct OpenedState {
  std::shared_ptr<const Repository> repository;
  SharedState state;
};
std::expected<OpenedState, StateError> open_link_state(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    const LinkTarget& target);

// The flags of a node once `requested` staged (dirty) bits are set on it, as the propagation
// below sets them on the node it starts at.
std::uint16_t staged_flags_after(std::uint16_t old, std::uint16_t requested);
std::uint16_t dirty_flags_after(std::uint16_t old, std::uint16_t requested);

// Sets `requested` on a node and Staged (Dirty) on each ancestor up to the first that has it;
// every changed block is registered with the state.
std::expected<void, StateError> propagate_staged_flags(const RevisionState& state,
                                                       const Repository& repository,
                                                       std::uint32_t id, std::uint16_t requested,
                                                       bool force);
std::expected<void, StateError> propagate_dirty_flags(const RevisionState& state,
                                                      const Repository& repository,
                                                      std::uint32_t id, std::uint16_t requested,
                                                      bool force);

}  // namespace vorn::revision
