#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

enum class WalkDecision { Found, Continue, Stop };

// Decides about one revision of a walk; `metadata` is set only when the walk loads it.
using WalkDecider =
    std::function<WalkDecision(const RevisionState& state, const MetadataBytes* metadata)>;

// Follows the history back from `start` (fetching revisions the local store lacks) and asks
// `decide` about each: the first Found revision's signature, else "no revision found" (root
// or Stop), "search limit reached" past `limit` revisions, or a read failure ("deserializing
// state", "deserializing metadata"). Logs its course under vorn_revision::find.
std::expected<error_set::Hash, error_set::TracedInternal> walk_revision_history(
    const SharedRepository& repository, const error_set::Hash& start,
    std::optional<std::uint64_t> limit, bool load_metadata, const WalkDecider& decide);

// The revision numbered `number` on `branch`, walking back from `start` (or, when it is all
// zero, from the remote's latest revision of the branch, else the local head).
std::expected<error_set::Hash, error_set::TracedInternal> find_revision_by_number(
    const SharedRepository& repository, const RepositoryId& branch, const error_set::Hash& start,
    std::uint64_t number);

// The newest revision of `branch` whose signature text begins with `prefix` (any case):
// "signature too short" (empty), "signature too long" (above 64 bytes).
std::expected<error_set::Hash, error_set::TracedInternal> find_revision_by_signature(
    std::optional<std::uint64_t> limit, const SharedRepository& repository, std::string_view prefix,
    const RepositoryId& branch);

// The same on the preferred branch, then every local branch, then every remote branch; only
// failure "no revision found".
std::expected<error_set::Hash, error_set::TracedInternal> find_revision_by_signature_any_branch(
    std::optional<std::uint64_t> limit, const SharedRepository& repository, std::string_view prefix,
    const RepositoryId& preferred);

// The ids of the branch records the local mutable store holds for the repository.
std::expected<std::vector<RepositoryId>, error_set::TracedInternal> list_local_branch_ids(
    const Repository& repository);

// The branches of the remote ("Failed to connect to remote revision service", "Failed to
// list branches on remote").
std::expected<std::vector<RepositoryId>, error_set::TracedInternal> list_remote_branches(
    const Repository& repository);

// Where a walk over a branch starts: `start`, else the remote's latest, else the local head;
// all zero when none can be had.
error_set::Hash choose_start_revision(const Repository& repository, const RepositoryId& branch,
                                      const error_set::Hash& start);

}  // namespace vorn::revision
