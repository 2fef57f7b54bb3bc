#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"

// Resolution of the revision references users type:
//   <64 hex digits>            that signature, not looked up
//   <hex prefix>               the first revision met whose signature begins with it (any case)
//   [branch]@latest, @head     the branch's latest revision (any letter case; no branch: the
//                              current branch; a branch of 32 hex digits is an id)
//   [branch]@<number>          revision <number> of the branch ("+" allowed)
// each optionally followed by "~" and a count of first parents to step back ("~" alone: 1).
// Log target "vorn_revision::revision" (debug level).
namespace vorn::revision {

// Where branch heads and revision numbers are looked for; only the low two bits count:
// 0 local and remote, 1 remote only, 2 local only, 3 neither.
using RevisionLookupScope = std::uint8_t;

// The signature `reference` names; never all zero. Every malformed reference and every one
// that names nothing is RevisionNotFound carrying the whole text. Other errors: the current
// anchor's failure under "Failed deserializing anchor"; a branch lookup failure other than an
// unknown branch under "Invalid branch specifier" and "resolving branch for revision"; a state
// that cannot be read while stepping back, unchanged. Remote trouble only narrows what is
// found; the connection is asked for only when the scope allows the remote. Emits
// "revisionResolve" for a branch and number and for a prefix shorter than 64 digits. Writes
// nothing but the revision records a remote listing by number returned.
std::expected<error_set::Hash, error_set::RevisionError> resolve_revision_ref(
    const SharedRepository& repository, std::string_view reference, RevisionLookupScope scope,
    std::optional<std::uint32_t> search_limit = std::nullopt);

// A branch lookup failure as revision resolution reports it: the same kind, payload and trace,
// with one more location, "resolving branch for revision".
error_set::RevisionError revision_branch_error_context(error_set::BranchError error);

}  // namespace vorn::revision
