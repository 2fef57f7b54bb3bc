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

// The abort of a branch merge as the client asks for it, in one of three ways.
// - `ignore_links`: the repository alone is aborted ("No merge is in progress" without a
//   staged anchor or a pending operation); the links the merge moved keep their merged pins,
//   staged over the current state (whose first parent becomes itself).
// - a `link` (a non-empty repository path): that link alone goes back to its pin before the
//   merge, its folder following (a local edit stays), and its entry leaves the link merge
//   state; the other links keep theirs and the merge stays in progress ("No merge is in
//   progress" without a staged state or link merge entries, "link not found: <link>" when no
//   entry names the link there).
// - otherwise every link of the link merge state, last entry first: its pin back, its folder
//   following, each file the merge changed inside it written back from the pre-merge linked
//   state (side files removed; a file that state lacks stays, never through a linked folder),
//   then a checkpoint (the staged state listing only the links still to do, stored as the
//   staged anchor) and the linked repository's own pending merge given up. A failure or a kill
//   leaves the last checkpoint; the next abort goes on from there. Then abort_merge. A staged
//   anchor that cannot be read goes straight to abort_merge.
// With the call's dry_run nothing of the links changes (abort_merge only reports).
std::expected<void, error_set::MergeError> merge_abort(const SharedRepository& repository,
                                                       const std::string& link, bool ignore_links);

}  // namespace vorn::revision
