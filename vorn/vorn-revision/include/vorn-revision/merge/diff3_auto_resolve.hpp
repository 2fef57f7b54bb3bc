#pragma once

#include <expected>

#include "facilities/runtime/channel.hpp"
#include "vorn-revision/branch/diff3_stream.hpp"

namespace vorn::revision {

// Forwards one item of a branch diff to `output`. With `auto_resolve` set, a conflict whose
// two changes name the same path is first merged as text from scratch copies of its three
// versions (nothing is written to the working tree); a clean merge sends the mine-side change
// with change_flags::ConflictAutomerged added in place of the conflict. Every other item, and
// every conflict that cannot be settled (paths differ, a side is no file, theirs is not text,
// the merge leaves conflict blocks or fails), is sent unchanged. The scratch files are gone
// when the call returns. Errors: "diff3 channel closed" when the receiver is gone (the item is
// dropped), "Failed to deserialize revisions state" when a side's node block cannot be read
// (nothing is sent).
std::expected<void, MergeError> diff3_auto_resolve(
    Diff3Item item, const facilities::runtime::Sender<Diff3Item>& output, bool auto_resolve);

// Capacity of the channel between the diff and the auto-resolve.
inline constexpr std::size_t kBranchDiffCapacity = 256;

// Runs a whole branch diff (`diff`: the common-ancestor search and three-way diff with their
// inputs bound) and collects what comes out: every item passes through diff3_auto_resolve
// with `auto_resolve` on its way to the collector, the diff running ahead by at most
// kBranchDiffCapacity items. The first error (an error item, the auto-resolve's or the diff's
// own) ends the run.
std::expected<Diff3Result, MergeError> collect_branch_diff(Diff3Producer diff, bool auto_resolve);

}  // namespace vorn::revision
