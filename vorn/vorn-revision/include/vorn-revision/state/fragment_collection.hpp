#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

using error_set::Address;

// The fragments a push of `target` may have to send when the server holds `base`, ascending
// and without duplicates: the target's own records, its new node blocks and their name
// tables, its changed file-metadata blocks with the fragments of the metadata blobs their
// live entries name (and of the addresses those blobs hold), the current branch's metadata
// record, and the contents of files whose content address the base does not hold. Parts run
// side by side; the first error is returned after every part was awaited.
std::expected<std::vector<Address>, error_set::StateError> collect_state_fragments(
    const SharedRepository& repository, const SharedState& base, const SharedState& target,
    bool skip_remote_stored);

// The state's record addresses (all-zero context): link list, revision metadata, tree; then
// the tree's node block list, file-metadata block list, delta block, the old name table
// (only when stored); last the state's own address. Entries may be all zero.
std::expected<std::vector<Address>, error_set::StateError> state_record_addresses(
    const Repository& repository, const RevisionState& state);

// The entries of the state's node block list / file-metadata block list, in block order.
std::expected<std::vector<Address>, error_set::StateError> node_block_list_addresses(
    const Repository& repository, const RevisionState& state);
std::expected<std::vector<Address>, error_set::StateError> file_metadata_block_list_addresses(
    const Repository& repository, const RevisionState& state);

// The entries of ascending `after` that ascending `before` lacks.
std::vector<Address> address_list_difference(const std::vector<Address>& before,
                                             const std::vector<Address>& after);

// `value` paired with the running call's `force` option (false outside a call).
std::pair<std::uint32_t, bool> with_force_flag(std::uint32_t value);

// Ascending by the 48 bytes, hash first.
void sort_addresses(std::vector<Address>& addresses);

}  // namespace vorn::revision
