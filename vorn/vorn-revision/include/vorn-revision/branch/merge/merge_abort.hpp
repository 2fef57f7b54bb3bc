#pragma once

#include <expected>
#include <string>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/revision_helpers.hpp"

// Abandoning a merge, cherry-pick or revert in progress. Log targets
// "vorn_revision::branch::merge" and "vorn_revision::merge_carry".
namespace vorn::revision {

// Turns the working tree back from the operation's staged result to the current revision:
// checks the pending kind (ensure_merge_in_progress against the staged state, else the current
// one), diffs the current state against the staged one, removes the "~mine", "~theirs" and
// "~base" files beside every changed path (never through a linked folder), realizes the
// inverted changes, clears the staged anchor, marks the carried dirty paths again and clears
// the merge carry. Sends the kind's "...AbortBegin" (staged and current addresses) and
// "...AbortEnd" ({"unused":0}). With the call's dry_run it only reports: no side file is
// removed, no anchor stored, the carry is kept. A failed realization (context "realizing
// abort changes") or a failed clear of the staged anchor ("clearing staged anchor") leaves the
// operation pending; running the abort again finishes it. A carry that cannot be given back
// or cleared is a warning only.
std::expected<void, error_set::MergeError> abort_merge(const SharedRepository& repository,
                                                       MergeKind kind);

// The abort of a branch merge as the client asks for it: with `ignore_links` the repository
// alone ("No merge is in progress" without a staged anchor or a pending operation); with a
// `link` (a non-empty path) that link alone ("No merge is in progress" without a staged state
// or link merge entries); otherwise every merged link, then the repository. A staged anchor
// that cannot be read takes the last way straight to abort_merge. Links that a merge moved
// cannot be restored yet: a link merge state with entries is refused ("Abort of merges of
// linked repositories is not available") before anything changes.
std::expected<void, error_set::MergeError> merge_abort(const SharedRepository& repository,
                                                       const std::string& link, bool ignore_links);

}  // namespace vorn::revision
