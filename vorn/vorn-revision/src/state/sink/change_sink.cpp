/*
 * Delivers node changes to a list, a callback or a channel, and expands an added or deleted folder
 * into one change per node below it. A comparison of two states starts from a path resolved on
 * both sides and pushes what it finds through a sink, which may refuse changes by action and
 * flags. When the result is gathered in a list, deletes and adds of one identity are then joined
 * into moves, and the list is sorted last because the joining disturbs its order. Errors from
 * reading or from a closed target end the walk, while changes already delivered stay delivered.
 */
#include "vorn-revision/state/sink/change_sink.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/diff/state_diff.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/state_tree.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

// Demands the whole mask: with bits 0x6, flags 0x2 give false, where a plain non-zero test would
// give true.
bool all_bits(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }

// The child takes over its parent's repository and state, since its node number has meaning only
// there.
NodeChangeState child_side(const NodeChangeState& side, const StateNode& node, std::uint32_t id) {
  return NodeChangeState{side.repository, side.state, node_address(node), id, node.flags};
}

// One pending step of an expansion: a node whose change is still to be pushed, with the
// records of its sides that were read already.
struct PendingChange {
  // Set at most for the change an expansion starts with; children are queued without one.
  std::optional<SharedPath> old_path;
  NodeChangeState from, to;
  SharedPath path;
  std::optional<StateNode> from_record, to_record;
};

// The children of an added or deleted folder, in order, each as a pending change: the walked
// side's child against the other side's absence.
std::expected<void, StateError> subtree_children(const NodeChangeState& from,
                                                 const NodeChangeState& to, const SharedPath& path,
                                                 const PathIgnored& ignored, ChangeAction action,
                                                 std::vector<PendingChange>& out) {
  // Only adds and deletes have children to report here. For other actions the caller may still
  // ask, and gets none.
  if (action != ChangeAction::Add && action != ChangeAction::Delete) return {};
  const NodeChangeState* walked = nullptr;
  if (action == ChangeAction::Add) {
    walked = &to;
  } else {
    // A delete walks the old side if its node can be read, else the new side. Load errors in this
    // choice only move it on, and if neither side can be read the folder simply yields no
    // children.
    if (from.node != kNoNode && load_state_node(*from.state, *from.repository, from.node)) {
      walked = &from;
    } else if (to.node != kNoNode && load_state_node(*to.state, *to.repository, to.node)) {
      walked = &to;
    } else {
      return {};
    }
  }
  if (walked->node == kNoNode) return {};
  auto node = load_state_node(*walked->state, *walked->repository, walked->node);
  if (!node) return std::unexpected(std::move(node.error()));
  // push_node_change rules out files but not links, so a link reaches this point and ends here
  // without children.
  if (node->flags & (node_flags::File | node_flags::Link)) return {};
  auto children = list_child_nodes(*walked->state, *walked->repository, walked->node);
  if (!children) return std::unexpected(std::move(children.error()));
  for (std::uint32_t child : *children) {
    auto record = load_state_node(*walked->state, *walked->repository, child);
    if (!record) return std::unexpected(std::move(record.error()));
    auto name = resolve_node_name(*walked->state, *walked->repository, child);
    if (!name) continue;  // a child whose name cannot be read is skipped
    SharedPath child_path = path.join(*name);
    const bool is_directory = !(record->flags & (node_flags::File | node_flags::Link));
    // A filtered child is not queued, so nothing below it is visited either.
    if (ignored && ignored(*walked->repository, child_path, is_directory)) continue;
    if (action == ChangeAction::Add) {
      // The record just read travels with the pending change, which spares side_record a second
      // read when the child's turn comes.
      out.push_back({std::nullopt, from.absent(), child_side(to, *record, child), child_path,
                     std::nullopt, *record});
    } else {
      out.push_back({std::nullopt, child_side(*walked, *record, child), to.absent(), child_path,
                     *record, std::nullopt});
    }
  }
  return {};
}

// The record of one side of `p`: the one read already for a side with a node, else read now
// (a side's record is what its state holds at its node; the walk reads each once).
std::expected<std::optional<StateNode>, StateError> side_record(const PendingChange& p,
                                                                ChangeSide side) {
  if (side == ChangeSide::From && p.from_record && p.from.has_valid_node()) return p.from_record;
  if (side == ChangeSide::To && p.to_record && p.to.has_valid_node()) return p.to_record;
  return read_change_node(p.from, p.to, side);
}

// Pushes one node's change; true when its subtree is to be expanded after it. A change that
// is not expanded gives its sides and paths to the record (`p` is then spent).
std::expected<bool, StateError> push_node_change(PendingChange& p, ChangeSink& sink,
                                                 ChangeAction action) {
  // Node 0 on both sides, where walk_state_changes starts when it has no path, is not a change of
  // its own: nothing is pushed, but its children may still be expanded.
  if (p.from.node == 0 && p.to.node == 0) return action != ChangeAction::Keep;
  // The new side describes the change when it has a node, else the old one. With neither,
  // read_change_node supplies an empty record rather than none, so the change still goes through.
  ChangeSide primary = p.to.has_valid_node()     ? ChangeSide::To
                       : p.from.has_valid_node() ? ChangeSide::From
                                                 : ChangeSide::Neither;
  auto primary_record = side_record(p, primary);
  if (!primary_record) return std::unexpected(std::move(primary_record.error()));
  // The node lies outside its state's blocks: the change is passed over without an error and
  // without its subtree.
  if (!*primary_record) return false;
  std::optional<StateNode> from_record;
  // A deleted node may still have a node on the new side. Whether it is a file, and so whether to
  // expand it, must then be judged by the old record.
  if (action == ChangeAction::Delete) {
    auto r = side_record(p, ChangeSide::From);
    if (!r) return std::unexpected(std::move(r.error()));
    from_record = *r;
  }
  const std::uint16_t flags =
      node_change_flags((*primary_record)->flags, action, p.to.has_valid_node());
  const StateNode& kind = from_record ? *from_record : **primary_record;
  const bool expand = !(kind.flags & node_flags::File) && action != ChangeAction::Keep;
  // A record the sink refuses is not built.
  if (!sink.wants(action, flags)) return expand;
  // When a subtree follows, the sides and path are copied, because subtree_children reads them
  // from `p` after this push. Moving them here would leave it with emptied handles.
  NodeChange change = expand ? NodeChange{action, flags, p.from, p.to, p.path, p.old_path}
                             : NodeChange{action,
                                          flags,
                                          std::move(p.from),
                                          std::move(p.to),
                                          std::move(p.path),
                                          std::move(p.old_path)};
  if (auto ok = sink.push(std::move(change)); !ok) return std::unexpected(std::move(ok.error()));
  return expand;
}

}  // namespace

std::expected<void, StateError> ChangeSink::push(NodeChange change) {
  // A refused change counts as success, so callers need not ask wants() first; doing so only saves
  // building the change.
  if (!wants(change.action, change.flags)) return {};
  if (auto* list = std::get_if<std::vector<NodeChange>*>(&target_)) {
    (*list)->push_back(std::move(change));
    return {};
  }
  if (auto* receiver = std::get_if<std::shared_ptr<const ChangeReceiver>>(&target_)) {
    // A false return from the callback is taken as a wish to stop, and becomes an error that ends
    // the walk.
    if (!(**receiver)(std::move(change)))
      return std::unexpected(StateError::from_message("Diff receiver dropped"));
    return {};
  }
  auto& sender = std::get<facilities::runtime::Sender<NodeChange>>(target_);
  // With a token the send can also end by cancellation, which gets its own message below so that
  // callers can tell it from a dropped receiver.
  auto sent = token_ ? sender.send(std::move(change), *token_) : sender.send(std::move(change));
  if (!sent) {
    if (sent.error().kind == facilities::runtime::SendErrorKind::Cancelled)
      return std::unexpected(StateError::from_message("Diff cancelled"));
    return std::unexpected(StateError::from_message("Diff receiver dropped"));
  }
  return {};
}

// The copy writes to the same target as this sink, which itself stays unchanged.
ChangeSink ChangeSink::with_token(facilities::runtime::CancellationToken token) const {
  ChangeSink out = *this;
  out.token_ = std::move(token);
  return out;
}

ChangeSink ChangeSink::with_wanted(std::shared_ptr<const ChangeWanted> wanted) const {
  ChangeSink out = *this;
  out.wanted_ = std::move(wanted);
  return out;
}

// Gives one part of a split walk its sink. A channel is shared by the parts; otherwise the part
// fills `own`, to be joined later through extend. `own` must outlive the sink, which keeps only a
// pointer to it.
ChangeSink ChangeSink::for_part(std::vector<NodeChange>& own) const {
  ChangeSink out = is_channel() ? *this : ChangeSink(own);
  // A sink built over `own` starts without the token and the wanted test, so both are carried over
  // by hand.
  out.token_ = token_;
  out.wanted_ = wanted_;
  return out;
}

// Appends a part's changes without asking wants(), as a sink from for_part has already applied it.
// The order of the calls decides the order of the parts. With a target other than a list, nothing
// happens and `finished` is left as it was.
void ChangeSink::extend(std::vector<NodeChange>&& finished) {
  auto* list = std::get_if<std::vector<NodeChange>*>(&target_);
  if (list == nullptr || finished.empty()) return;
  // The first part hands over its storage whole, so no change is moved one by one.
  if ((*list)->empty()) {
    **list = std::move(finished);
    return;
  }
  // No exact reserve: a list that takes a thousand parts in turn must keep growing
  // geometrically, or every part moves the whole list into a fresh allocation.
  (*list)->insert((*list)->end(), std::make_move_iterator(finished.begin()),
                  std::make_move_iterator(finished.end()));
  // Leaves the caller an empty list instead of one full of moved-from changes.
  finished = {};
}

// Translates a node's flags into those of its change. The tests are independent, so several
// results can be set at once. Modify alone comes from the action and the missing new node, not
// from `n`.
std::uint16_t node_change_flags(std::uint16_t n, ChangeAction action, bool to_has_valid_node) {
  std::uint16_t out = 0;
  if (action == ChangeAction::Keep && !to_has_valid_node) out |= change_flags::Modify;
  if (n & node_flags::Staged) out |= change_flags::Staged;
  if (n & node_flags::Dirty) out |= change_flags::Dirty;
  if (all_bits(n, node_flags::StagedMerge)) out |= change_flags::Merge;
  if (all_bits(n, node_flags::StagedMergeConflict)) out |= change_flags::Conflict;
  if (all_bits(n, node_flags::StagedMergeResolved)) out |= change_flags::ConflictResolved;
  if (all_bits(n, node_flags::StagedMergeMine)) out |= change_flags::ConflictMine;
  if (all_bits(n, node_flags::StagedMergeTheirs)) out |= change_flags::ConflictTheirs;
  return out;
}

// Has three outcomes: an error when reading fails, an empty optional when the side has no node or
// the number lies beyond the state's blocks, and otherwise the record.
std::expected<std::optional<StateNode>, StateError> read_change_node(const NodeChangeState& from,
                                                                     const NodeChangeState& to,
                                                                     ChangeSide side) {
  if (side == ChangeSide::Neither) return std::optional<StateNode>(StateNode{});
  const NodeChangeState& s = side == ChangeSide::From ? from : to;
  if (s.node == kNoNode || !s.state || !s.repository) return std::optional<StateNode>();
  // The common case, a loaded tree and the node's block in memory, under one take of the
  // contents lock: a long change list took it three times per change, against the scan's
  // writers.
  NodeBlockHandle held;
  {
    auto c = s.state->contents.read();
    if (c->tree_loaded) {
      const std::uint64_t index = node_block_index(s.node);
      // The larger of the two counts is the limit, so a block present in only one of the tree and
      // the block list still counts as existing.
      if (index >= std::max<std::uint64_t>(c->tree.block_count(), c->node_blocks.size()))
        return std::optional<StateNode>();
      if (index < c->node_blocks.size()) held = c->node_blocks[index].lock();
    }
  }
  if (held) return std::optional<StateNode>(read_node_record(*held, node_slot(s.node)));
  // Reached when the tree is not loaded or the block is no longer in memory. The range is checked
  // again because the first check may have been skipped for want of a tree.
  auto tree = read_state_tree(*s.state, *s.repository);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (node_block_index(s.node) >=
      std::max<std::uint64_t>(tree->block_count(), state_node_block_count(*s.state))) {
    return std::optional<StateNode>();
  }
  auto node = load_state_node(*s.state, *s.repository, s.node);
  if (!node) return std::unexpected(std::move(node.error()));
  return std::optional<StateNode>(*node);
}

std::expected<void, StateError> emit_node_change(const std::optional<SharedPath>& old_path,
                                                 NodeChangeState from, NodeChangeState to,
                                                 const SharedPath& path, ChangeSink& sink,
                                                 const PathIgnored& ignored, ChangeAction action,
                                                 KnownRecords known) {
  // Depth first, each folder before its children, off an explicit stack: an added or deleted
  // folder chain may be as deep as the file system allows. The stack is made only when there
  // is a subtree: most changes are single files.
  PendingChange p{old_path, std::move(from), std::move(to), path, std::nullopt, std::nullopt};
  // Known records are used without being compared with the nodes, so the caller must pass those
  // that belong to `from` and `to`.
  if (known.from) p.from_record = *known.from;
  if (known.to) p.to_record = *known.to;
  std::vector<PendingChange> stack;
  std::vector<PendingChange> children;
  for (;;) {
    auto expand = push_node_change(p, sink, action);
    if (!expand) return std::unexpected(std::move(expand.error()));
    if (*expand) {
      children.clear();
      if (auto listed = subtree_children(p.from, p.to, p.path, ignored, action, children);
          !listed) {
        return listed;
      }
      // Reversed, because the stack hands out its last element first. Children A, B, C are stored
      // as C, B, A; A comes off next, and A's own children then land above B, so they are finished
      // before B starts.
      std::move(children.rbegin(), children.rend(), std::back_inserter(stack));
    }
    if (stack.empty()) return {};
    p = std::move(stack.back());
    stack.pop_back();
  }
}

// Joins a delete and an add with the same context into one move, whichever comes first. A delete
// of a.txt at 0 and an add of b.txt at 1 leave a move from a.txt to b.txt in the add's place. It
// needs the complete list, since a partner may stand anywhere, and it does not keep the order.
void pair_moved_changes(std::vector<NodeChange>& changes) {
  struct Pending {
    std::size_t index;
    es::Context identity;
  };
  std::vector<Pending> deleted, added;
  std::vector<bool> dropped(changes.size(), false);
  const es::Context zero{};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    NodeChange& c = changes[i];
    if (c.action == ChangeAction::Delete) {
      const es::Context id = c.from.address.context;
      // An all-zero context identifies nothing; without this test unrelated nodes that lack one
      // would be paired.
      if (id == zero) continue;
      auto match = std::find_if(added.begin(), added.end(),
                                [&](const Pending& p) { return p.identity == id; });
      if (match != added.end()) {
        NodeChange& a = changes[match->index];
        a.action = ChangeAction::Move;
        a.from_path = c.path;
        a.from = c.from;
        dropped[i] = true;
        // A partner is used once. With several of the same identity the earliest waiting one is
        // taken, and the surplus stay plain adds or deletes.
        added.erase(match);
      } else {
        deleted.push_back({i, id});
      }
    } else if (c.action == ChangeAction::Add) {
      const es::Context id = c.to.address.context;
      if (id == zero) continue;
      auto match = std::find_if(deleted.begin(), deleted.end(),
                                [&](const Pending& p) { return p.identity == id; });
      if (match != deleted.end()) {
        NodeChange& d = changes[match->index];
        c.action = ChangeAction::Move;
        c.from_path = d.path;
        c.from = d.from;
        dropped[match->index] = true;
        deleted.erase(match);
      } else {
        added.push_back({i, id});
      }
    }
  }
  // Dropped entries are replaced by the last entry of the list.
  for (std::size_t i = changes.size(); i-- > 0;) {
    // Going from the back, all dropped entries behind `i` are already gone, so the last element is
    // one to keep, or entry `i` itself. From the front, a dropped entry could be moved into the
    // gap and survive. With only place 0 dropped from D, A, K, the result is K, A.
    if (!dropped[i]) continue;
    if (i != changes.size() - 1) changes[i] = std::move(changes.back());
    changes.pop_back();
  }
}

std::expected<void, StateError> walk_state_changes(
    const std::optional<SharedPath>& path,
    const std::shared_ptr<const Repository>& before_repository, const SharedState& before,
    const std::shared_ptr<const Repository>& after_repository, const SharedState& after,
    ChangeSink& sink, std::uint16_t filter) {
  // Both sides start at node 0, which stays when no path is given. A path replaces it on each side
  // separately, as the node numbers of the two states are unrelated.
  NodeChangeState from{before_repository, before, {}, 0, 0};
  NodeChangeState to{after_repository, after, {}, 0, 0};
  SharedPath diff_path;
  if (path && !path->empty()) {
    diff_path = *path;
    auto side = [&](NodeChangeState& s) -> std::expected<void, StateError> {
      auto resolved = resolve_state_path(path->display(), *s.state, *s.repository);
      if (!resolved) {
        // A path missing on one side is an ordinary add or delete, so only this kind of error
        // becomes an absent node; others are returned.
        if (resolved.error().kind() != es::Kind::NodeNotFound)
          return std::unexpected(std::move(resolved.error()));
        s.node = kNoNode;
        return {};
      }
      // The path led into a linked repository. The side must switch to that repository and its
      // state before the node is loaded, because the resolved number belongs there.
      if (resolved->repository_id != s.repository->repository_id) {
        auto linked = open_linked_repository(s.repository, resolved->repository_id);
        auto state = read_state_data(state_content_address(resolved->state), *linked);
        if (!state) return std::unexpected(std::move(state.error()));
        s.repository = linked;
        s.state = *state;
      }
      auto walk = load_walk_node(s.repository, s.state, resolved->node);
      if (!walk) return std::unexpected(std::move(walk.error()));
      s.node = resolved->node;
      s.flags = walk->flags;
      // The node's address is 48 bytes in a row: 32 of hash, then 16 of context. The context is
      // the identity that pair_moved_changes compares.
      std::memcpy(s.address.hash.bytes.data(), walk->address.data(), 32);
      std::memcpy(s.address.context.bytes.data(), walk->address.data() + 32, 16);
      return {};
    };
    if (auto ok = side(from); !ok) return ok;
    if (auto ok = side(to); !ok) return ok;
  }
  return diff_states(from, to, diff_path, filter, sink);
}

std::expected<std::vector<NodeChange>, StateError> collect_state_changes(
    const std::optional<SharedPath>& path,
    const std::shared_ptr<const Repository>& before_repository, const SharedState& before,
    const std::shared_ptr<const Repository>& after_repository, const SharedState& after,
    std::uint16_t options, std::shared_ptr<const ChangeWanted> wanted) {
  std::vector<NodeChange> changes;
  // The sink holds a pointer to `changes`, so the walk fills this list directly. Changes refused
  // by `wanted` never enter it and cannot be paired: if only deletes are wanted, a moved file
  // shows up as a delete.
  ChangeSink sink = ChangeSink(changes).with_wanted(std::move(wanted));
  if (auto ok = walk_state_changes(path, before_repository, before, after_repository, after, sink,
                                   options);
      !ok)
    return std::unexpected(std::move(ok.error()));
  pair_moved_changes(changes);
  sort_node_changes(changes);
  return changes;
}

// Sorts by the bytes of the displayed path, so a, a-b, a/c is the order, '-' (0x2D) being below
// '/' (0x2F), and a folder's children need not follow it directly. Changes with equal paths keep
// their earlier order, as the index breaks the tie.
void sort_node_changes(std::vector<NodeChange>& changes) {
  // The path texts are sorted with the changes' places, and each change is then moved once:
  // sorting the changes themselves moved two sides of shared handles at every step, and was
  // a tenth of a long diff's time on one thread.
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  keys.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) keys.emplace_back(changes[i].path.display(), i);
  std::sort(keys.begin(), keys.end());
  std::vector<NodeChange> sorted;
  sorted.reserve(changes.size());
  // The keys' texts point into the changes' paths, so moving may begin only now that the sort is
  // done; from here on just the index is read.
  for (const auto& key : keys) sorted.push_back(std::move(changes[key.second]));
  changes = std::move(sorted);
}

}  // namespace vorn::revision
