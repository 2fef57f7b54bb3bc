#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "facilities/runtime/channel.hpp"
#include "vorn-error-set/address.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// What happened to a node between two states.
enum class ChangeAction : std::uint16_t {
  Keep = 0,
  Add = 1,
  Delete = 2,
  Move = 3,
  Copy = 4,
  Graft = 5
};

// Staging, dirt and merge state of a change.
namespace change_flags {
inline constexpr std::uint16_t None = 0x0;
inline constexpr std::uint16_t Modify = 0x1;
inline constexpr std::uint16_t Merge = 0x2;
inline constexpr std::uint16_t Conflict = 0x6;
inline constexpr std::uint16_t ConflictResolved = 0xE;
inline constexpr std::uint16_t ConflictAutomerged = 0x16;
inline constexpr std::uint16_t ConflictMine = 0x26;
inline constexpr std::uint16_t ConflictTheirs = 0x46;
inline constexpr std::uint16_t Staged = 0x80;
inline constexpr std::uint16_t Dirty = 0x100;
}  // namespace change_flags

// One side of a change. An absent side keeps its walk's handles with node kNoNode.
struct NodeChangeState {
  std::shared_ptr<const Repository> repository;
  SharedState state;
  error_set::Address address;
  std::uint32_t node = kNoNode;
  std::uint16_t flags = 0;

  bool has_valid_node() const { return node != 0 && node != kNoNode; }
  NodeChangeState absent() const { return NodeChangeState{repository, state, {}, kNoNode, 0}; }
};

struct NodeChange {
  ChangeAction action = ChangeAction::Keep;
  std::uint16_t flags = 0;
  NodeChangeState from;
  NodeChangeState to;
  SharedPath path;
  std::optional<SharedPath> from_path;
};

// Which records a sink takes, by action and change flags (called from the walk's threads).
using ChangeWanted = std::function<bool(ChangeAction action, std::uint16_t flags)>;

// Takes one record where it is found, on any thread of the walk (concurrently: it guards what
// it writes); false when it takes no more, which ends the walk as a dropped receiver does.
using ChangeReceiver = std::function<bool(NodeChange&&)>;

// Where a walk puts its records: a caller's list, a receiver, or a bounded channel to a
// consumer.
class ChangeSink {
 public:
  explicit ChangeSink(std::vector<NodeChange>& list) : target_(&list) {}
  explicit ChangeSink(facilities::runtime::Sender<NodeChange> sender)
      : target_(std::move(sender)) {}
  // A caller that only gathers what the walk finds takes each record in place, without a
  // channel's hand-off to another thread per record.
  explicit ChangeSink(std::shared_ptr<const ChangeReceiver> receiver)
      : target_(std::move(receiver)) {}
  // Appends, hands the record to the receiver or waits for room in the channel; "Diff receiver
  // dropped" once the receiver is gone (or takes no more), "Diff cancelled" when the sink's
  // token is cancelled while the channel is full (the record is then dropped).
  std::expected<void, StateError> push(NodeChange change);

  // Whether records go out as they are found (a channel or a receiver), not into a list.
  bool is_channel() const { return target_.index() != 0; }
  // The same destination, whose channel sends give up when `token` is cancelled.
  ChangeSink with_token(facilities::runtime::CancellationToken token) const;
  // The same destination, taking only the records `wanted` accepts: a walk asks before it
  // builds a record, so a refused one costs no copy of its sides and path.
  ChangeSink with_wanted(std::shared_ptr<const ChangeWanted> wanted) const;
  bool wants(ChangeAction action, std::uint16_t flags) const {
    return !wanted_ || (*wanted_)(action, flags);
  }
  // The sink a parallel part of a walk writes to: the same channel or receiver, or `own`
  // (which the part's owner later moves here with extend()). Keeps the token and the filter.
  ChangeSink for_part(std::vector<NodeChange>& own) const;
  // Appends a finished part's records to a list destination; a channel's were sent already.
  void extend(std::vector<NodeChange>&& finished);

 private:
  std::variant<std::vector<NodeChange>*, facilities::runtime::Sender<NodeChange>,
               std::shared_ptr<const ChangeReceiver>>
      target_;
  std::optional<facilities::runtime::CancellationToken> token_;
  std::shared_ptr<const ChangeWanted> wanted_;
};

// The change flags of a record from its node's flags.
std::uint16_t node_change_flags(std::uint16_t node_flags, ChangeAction action,
                                bool to_has_valid_node);

// The stored record of one side of a compared pair (both absent: a zero record). Only a side
// without a node, or a node past the state's blocks, reads as not found; a block that cannot
// be read is an error.
enum class ChangeSide : std::uint8_t { From = 0, To = 1, Neither = 2 };
std::expected<std::optional<StateNode>, StateError> read_change_node(const NodeChangeState& from,
                                                                     const NodeChangeState& to,
                                                                     ChangeSide side);

// The records of a pair's sides that a caller read already (null: not read). A diff's walk
// has every child's record from its listing: reading it again took the state's lock per
// change.
struct KnownRecords {
  const StateNode* from = nullptr;
  const StateNode* to = nullptr;
};

// Writes the change of one pair (for an added or deleted folder: and of its whole subtree, in
// pre-order). `ignored` tells whether a child path is left out (null: nothing is). The sides
// are taken by value: a change that is not expanded moves them into its record, so the walk's
// threads do not each copy the shared repository and state handles again and again. A side
// with a node whose record is in `known` is not read again.
using PathIgnored = std::function<bool(const Repository&, const SharedPath&, bool is_directory)>;
std::expected<void, StateError> emit_node_change(const std::optional<SharedPath>& old_path,
                                                 NodeChangeState from, NodeChangeState to,
                                                 const SharedPath& path, ChangeSink& sink,
                                                 const PathIgnored& ignored, ChangeAction action,
                                                 KnownRecords known = {});

// Turns each Delete and Add of the same non-zero file identity (the address context) into one
// Move at the added path; the list order changes.
void pair_moved_changes(std::vector<NodeChange>& changes);

// The changes between two states below `path` (absent: the root) into the sink, each side's
// node found through links into linked states. A path missing on one side makes that side
// empty; a block that cannot be read, a linked state that cannot be opened and the diff's
// failures (the sink's included) are errors. `filter` selects the filters the diff applies.
std::expected<void, StateError> walk_state_changes(
    const std::optional<SharedPath>& path,
    const std::shared_ptr<const Repository>& before_repository, const SharedState& before,
    const std::shared_ptr<const Repository>& after_repository, const SharedState& after,
    ChangeSink& sink, std::uint16_t filter);

// Sorts changes by the bytes of their path text, a path before every longer path it begins
// ("a/b" < "a/b/c" < "a/c"); not stable (a list's paths are distinct).
void sort_node_changes(std::vector<NodeChange>& changes);

// walk_state_changes into a list, moves paired, sorted by path text in byte order. With
// `wanted`, only the records it accepts are kept; it must accept every Add and Delete whose
// pair may become a move.
std::expected<std::vector<NodeChange>, StateError> collect_state_changes(
    const std::optional<SharedPath>& path,
    const std::shared_ptr<const Repository>& before_repository, const SharedState& before,
    const std::shared_ptr<const Repository>& after_repository, const SharedState& after,
    std::uint16_t options, std::shared_ptr<const ChangeWanted> wanted = nullptr);

}  // namespace vorn::revision
