#pragma once

#include <vector>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_tree.hpp"

namespace vorn::revision {

// The link node at a path and the repository it links to.
struct LinkPathTarget {
  std::shared_ptr<const Repository> repository;  // holds the link node
  SharedState state;
  std::shared_ptr<const Repository> link_repository;
  StateNode node;
  std::uint32_t id = kNoNode;
};

// The link at `path` (entering linked states on the way). "Invalid path" when it cannot be
// walked; InvalidPath for the root or nothing; NotALink for any other node.
std::expected<LinkPathTarget, StateError> resolve_link_path(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::string_view path);

// One entry of a merge's link state: the link node's id (u32), 4 zero bytes, then the 76-byte
// link record as the state's link list holds it.
inline constexpr std::size_t kLinkMergeEntrySize = 84;
using LinkMergeEntry = std::array<std::uint8_t, kLinkMergeEntrySize>;

// The entry of a link whose record before the merge is `record` (its node is the record's).
LinkMergeEntry link_merge_entry_of(const LinkRecordFields& record);
// The link node id an entry names.
std::uint32_t link_merge_entry_node(const LinkMergeEntry& entry);
// The link record an entry keeps: the link as it was before the merge.
LinkRecordFields link_merge_entry_record(const LinkMergeEntry& entry);

// Stores the entries as one record (count, 4 zero bytes, the entries) and points the state's
// record at it (the state becomes modified). "Failed to serialize link merge state".
std::expected<error_set::Address, StateError> write_link_merge_state(
    const RevisionState& state, const Repository& repository,
    std::span<const LinkMergeEntry> entries);

// The entries of the link merge state `state` points to: none for a zero address; a record
// of 7 bytes or fewer holds none, and only entries wholly present are read (at most its count).
// "Failed to read link merge state" when the record cannot be read.
std::expected<std::vector<LinkMergeEntry>, StateError> read_link_merge_state(
    const RevisionState& state, const Repository& repository);

}  // namespace vorn::revision
