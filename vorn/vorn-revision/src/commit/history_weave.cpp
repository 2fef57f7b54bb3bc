/*
 * Writes into node metadata where a node's last change came from: slot 0 for the parent revision,
 * slot 1 for the other parent of a merge. weave_branch_history takes the entries of the parents'
 * delta blocks and of the state's own, finds the node each belongs to by id or by path, and
 * changes its record through edit_history. A merge therefore needs the state's own delta block to
 * be in place first. The revision number is set last, from the parents' numbers. The setters
 * beside it change the state's header data and mark it as modified only when a value really
 * changes.
 */
#include "vorn-revision/commit/history_weave.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/commit/delta_block.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"
#include "vorn-revision/state/state_tree.hpp"
#include "vorn-storage/fragment.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

using Result = std::expected<void, es::CommitError>;
constexpr std::string_view kTarget = "vorn_revision::commit";
constexpr std::string_view kMetadataBlock = "Failed deserializing file metadata block";
constexpr std::string_view kDeltaBlock =
    "Failed deserializing parent state delta block when weaving history";

void info(std::string_view text) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, text);
}

// Id 0 is the root, so a path that resolves to it gets no history either.
bool no_node(std::uint32_t id) { return id == 0 || id == kNoNode; }

std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void store_u16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

std::expected<SharedState, es::CommitError> load_parent(const Repository& repository,
                                                        const es::Hash& parent) {
  return es::with_context<es::CommitError>(
      read_state_data(es::Address{parent, {}}, repository),
      fmt::format("Failed deserializing parent state {} when weaving history",
                  es::hash_to_text(parent)));
}

// Changes record `id` of `state` under its block's write lock; the first change of a block
// lists it with the state, so the change cannot drop out of the block cache.
Result edit_history(const RevisionState& state, const Repository& repository, std::uint32_t id,
                    const std::function<void(NodeHistory&)>& edit) {
  // A block holds 512 records: node 1300 is record 276 of block 2.
  auto block = es::with_context<es::CommitError>(
      get_file_metadata_block(state, repository, id / 512), kMetadataBlock);
  if (!block) return std::unexpected(std::move(block.error()));
  bool first = false;
  {
    auto guard = (*block)->write();
    auto record = guard->image->entry(id % 512);
    // Read, edited and stored under one write lock, so edits of the two slots by different callers
    // cannot undo each other.
    NodeHistory history = NodeHistory::read(record);
    edit(history);
    history.write(record);
    first = guard->mark_dirty();
  }
  if (first) {
    state_insert_block(state, *block, id / 512);
    state_mark_modified(state);
  }
  return {};
}

}  // namespace

NodeHistory NodeHistory::read(std::span<const std::uint8_t, 128> record) {
  NodeHistory h;
  for (int s = 0; s < 2; ++s) {
    h.revision[s] = load_hash(record.data() + kRevisionAt[s]);
    h.node[s] = load_u32(record.data() + kNodeAt[s]);
    h.action[s] = load_u16(record.data() + kActionAt[s]);
    h.flags[s] = load_u16(record.data() + kFlagsAt[s]);
  }
  return h;
}

// Touches only the bytes of these fields, so anything else in the 128-byte record survives a read,
// edit and write.
void NodeHistory::write(std::span<std::uint8_t, 128> record) const {
  for (int s = 0; s < 2; ++s) {
    store_hash(record.data() + kRevisionAt[s], revision[s]);
    store_u32(record.data() + kNodeAt[s], node[s]);
    store_u16(record.data() + kActionAt[s], action[s]);
    store_u16(record.data() + kFlagsAt[s], flags[s]);
  }
}

// Both hashes are read under one lock, so they belong to the same data. A zero hash means that
// there is no such parent.
std::pair<es::Hash, es::Hash> read_state_parents(const RevisionState& state) {
  auto data = state.data.read();
  return {data->parent(), data->other_parent()};
}

std::expected<std::vector<std::uint8_t>, es::StateError> read_delta_block(
    const Repository& repository, const RevisionState& state) {
  auto tree = read_state_tree(state, repository);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto bytes = es::with_context<es::StateError>(
      read_immutable_data(repository, es::Address{tree->delta_block(), {}},
                          state_block_read_options(repository)),
      "Failed to deserialize delta block");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::vector<std::uint8_t>(bytes->data(), bytes->data() + bytes->size());
}

void set_instance_revision_number(const RevisionState& state, std::uint64_t number) {
  auto data = state.data.write();
  if (data->revision_number() == number) return;
  data->set_revision_number(number);
  data->set_flags(data->flags() | StateData::kModified);
}

// Keeps kModified as it is and drops every other flag, so this neither marks a state as modified
// nor takes that mark away.
void clear_instance_pending_flags(const RevisionState& state) {
  auto data = state.data.write();
  data->set_flags(data->flags() & StateData::kModified);
}

void clear_link_merge_state(const RevisionState& state) {
  auto data = state.data.write();
  if (storage::is_zero_hash(data->hash_at(StateData::kLinkMergeAt))) return;
  data->set_hash_at(StateData::kLinkMergeAt, es::Hash{});
  data->set_flags(data->flags() | StateData::kModified);
}

// Slot 0 is written first, then slot 1 in two passes, of which the later overrides the earlier.
// With no parents, only the revision number is set.
Result weave_branch_history(const std::shared_ptr<const Repository>& repository_handle,
                            const SharedState& state_handle) {
  const Repository& repository = *repository_handle;
  const RevisionState& state = *state_handle;
  const auto [parent, other] = read_state_parents(state);
  std::uint64_t number = 0;
  std::uint64_t stored = 0;

  if (!storage::is_zero_hash(parent)) {
    info("Weave branch history");
    auto from = load_parent(repository, parent);
    if (!from) return std::unexpected(std::move(from.error()));
    number = std::max(number, state_revision_number(**from));
    auto delta =
        es::with_context<es::CommitError>(read_delta_block(repository, **from), kDeltaBlock);
    if (!delta) return std::unexpected(std::move(delta.error()));
    const auto entries = read_delta_entries(*delta);
    info(fmt::format("Weaving {} delta entries", entries.size()));
    for (const DeltaEntry& e : entries) {
      // The node is gone from this state, and its freed slot may hold another node by now.
      if (e.action == DeltaAction::Deleted) continue;
      // The parent's node id is used as it stands, without a path lookup. The whole record is
      // replaced, which also drops a slot 1 left by an earlier merge.
      auto done = edit_history(state, repository, e.node, [&](NodeHistory& h) {
        h.revision[0] = parent;
        h.revision[1] = {};
        h.node[0] = e.node;
        h.node[1] = 0;
        h.action[0] = static_cast<std::uint16_t>(e.action);
        h.action[1] = 0;
        h.flags[0] = e.change_bits;
        h.flags[1] = 0;
      });
      if (!done) return done;
      ++stored;
    }
  }

  if (!storage::is_zero_hash(other)) {
    info("Weave merge history");
    auto from = load_parent(repository, other);
    if (!from) return std::unexpected(std::move(from.error()));
    const RevisionState& theirs = **from;
    number = std::max(number, state_revision_number(theirs));

    // The nodes this merge brought in take the other side's own last change.
    auto own = es::with_context<es::CommitError>(read_delta_block(repository, state), kDeltaBlock);
    if (!own) return std::unexpected(std::move(own.error()));
    for (const DeltaEntry& e : read_delta_entries(*own)) {
      if ((e.change_bits & DeltaEntry::kMerged) == 0 || e.action == DeltaAction::Deleted) continue;
      // Ids are not taken to match between the two sides of a merge, so the node is looked up by
      // its path.
      auto path =
          es::with_context<es::CommitError>(resolve_node_path(state, repository, e.node),
                                            "Failed constructing node path when weaving history");
      if (!path) return std::unexpected(std::move(path.error()));
      auto found = resolve_state_path(*path, theirs, repository);
      // A path that the other side lacks is no error; the node keeps what slot 1 held.
      if (!found || no_node(found->node)) continue;
      const std::uint32_t m = found->node;
      auto block = es::with_context<es::CommitError>(
          get_file_metadata_block(theirs, repository, m / 512), kMetadataBlock);
      if (!block) return std::unexpected(std::move(block.error()));
      // Copied out in one statement, so the read lock on their block is gone before edit_history
      // locks a block of this state.
      const NodeHistory source = NodeHistory::read((*block)->read()->image->entry(m % 512));
      auto done = edit_history(state, repository, e.node, [&](NodeHistory& h) {
        h.revision[1] = source.revision[0];
        h.node[1] = m;
        h.action[1] = source.action[0];
        // Adds to the flags already in slot 1, where the pass below replaces them.
        h.flags[1] = static_cast<std::uint16_t>(h.flags[1] | source.flags[0] | DeltaEntry::kMerged);
      });
      if (!done) return done;
    }

    // The nodes the other side changed, where they still exist here.
    auto changed =
        es::with_context<es::CommitError>(read_delta_block(repository, theirs), kDeltaBlock);
    if (!changed) return std::unexpected(std::move(changed.error()));
    const auto entries = read_delta_entries(*changed);
    info(fmt::format("Weaving {} delta entries", entries.size()));
    for (const DeltaEntry& e : entries) {
      if (e.action == DeltaAction::Deleted) continue;
      auto path = resolve_node_path(theirs, repository, e.node);
      // Here a path that cannot be built skips the entry, while the pass above returns the error.
      if (!path) continue;
      auto found = resolve_state_path(*path, state, repository);
      if (!found || no_node(found->node)) {
        info("Ignore weaving history for path that does not exist in current state: " + *path);
        continue;
      }
      auto done = edit_history(state, repository, found->node, [&](NodeHistory& h) {
        // Replaces what the first pass may have stored for this node, so a node that `other`
        // itself changed names `other` and not the revision from its record.
        h.revision[1] = other;
        h.node[1] = e.node;
        h.action[1] = static_cast<std::uint16_t>(e.action);
        h.flags[1] = static_cast<std::uint16_t>(e.change_bits | DeltaEntry::kMerged);
      });
      if (!done) continue;
      ++stored;
    }
  }

  const auto ctx = current_execution_context();
  // Without an execution context this counts as a real run. A dry run silences only the message
  // below: the records and the number are set either way.
  const bool dry_run = ctx != nullptr && ctx->globals.dry_run != 0;
  if (stored > 0 && !dry_run && base::log_level_enabled(base::kLogWarn)) {
    base::vorn_log(base::kLogWarn, kTarget, fmt::format("Stored history for {} nodes", stored));
  }
  // One above the higher parent: parents 7 and 9 give 10, and a state with no parent gets 1.
  set_instance_revision_number(state, number + 1);
  return {};
}

}  // namespace vorn::revision
