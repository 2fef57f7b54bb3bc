#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "vorn-error-set/address.hpp"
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

// One entry of a merge's link state: link number, repository id, two state addresses.
inline constexpr std::size_t kLinkMergeEntrySize = 84;
using LinkMergeEntry = std::array<std::uint8_t, kLinkMergeEntrySize>;

// Stores the entries as one record (count, 4 zero bytes, the entries) and points the state's
// record at it (the state becomes modified). "Failed to serialize link merge state".
std::expected<error_set::Address, StateError> write_link_merge_state(
    const RevisionState& state, const Repository& repository,
    std::span<const LinkMergeEntry> entries);

}  // namespace vorn::revision
