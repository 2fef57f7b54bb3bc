#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/link/link_path.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

using LinkId = std::array<std::uint8_t, 16>;
using LinkBranchId = std::array<std::uint8_t, 16>;

// Points the record (link id, local node) of the state's link registry at `branch` and
// `signature`; every other field stays. The registry is loaded into the state first when it
// is not (two loaders end with one cached copy). LinkNotFound when no record matches, nothing
// changed. Logs "Update link with ID ..." at info.
std::expected<void, error_set::StateError> update_link_record(
    const RevisionState& state, const Repository& repository, const LinkId& link_id,
    std::uint32_t local_node, const LinkBranchId& branch, const error_set::Hash& signature);

// Re-pins link node `link_node`: its address hash becomes `signature` (context, flags and the
// rest stay; the block is marked and registered, the state marked modified), then its record
// follows. A missing record is LinkNotFound with the node already changed.
std::expected<void, error_set::StateError> set_link_pin(
    const RevisionState& state, const Repository& repository, std::uint32_t link_node,
    const LinkId& link_id, const LinkBranchId& branch, const error_set::Hash& signature);

// The link at a repository path with a copy of its record.
struct FoundLink {
  LinkPathTarget target;  // owner repository and state, linked repository, node and its id
  LinkRecord record{};
};

// The link at `path` (through nested links on the way). "Link not found at path: {path}" when
// the path names the root or nothing, "Path is not a link: {path}" for another node; a
// missing record under "Failed to find link".
std::expected<FoundLink, error_set::StateError> find_link(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::string_view path);

// Re-pins the link at `path` in the state that holds it; failures of the pin under "Failed to
// update link".
std::expected<void, error_set::StateError> update_link_pin(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::string_view path, const error_set::Hash& signature, const LinkBranchId& branch);

// One record of the registry with the repository path of its link node.
struct LinkRegistryEntry {
  std::string path;
  LinkRecord record{};
};

// Every record whose node has a path, in registry order (a record whose node has none is left
// out with an info line "Skipping link registry entry for node ..."); an unreadable registry
// under "Failed to list links".
std::expected<std::vector<LinkRegistryEntry>, error_set::StateError> list_link_registry(
    const Repository& repository, const RevisionState& state);

}  // namespace vorn::revision
