#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {

inline constexpr std::string_view kBranchResetEvent = "branchReset";

struct BranchResetArgs {
  std::string revision;  // any text the revision resolution accepts
  std::string branch;    // a name or 32 hexadecimal digits; empty: the current branch
};

// The id stored under "branch" in a revision's metadata, zero when absent or unreadable.
// Registered by the revision records code; unset, every revision names no branch (only a
// branch point can then be a target).
using RevisionBranchIdService =
    std::function<RepositoryId(const SharedRepository&, const error_set::Hash& revision)>;
void set_revision_branch_id_service(RevisionBranchIdService service);

// Moves a branch's head back to `args.revision`, a revision of the branch's own history (its
// metadata names the branch) or the branch point. Refused while anything is staged, for a
// revision of another branch, and (without the call's `force`) when the branch's name maps
// to another branch; otherwise the name is mapped to the branch again. On the current branch
// the working copy is synchronised to the target and the current anchor moved first. A target
// equal to the head writes nothing more. The call's options (`force`, `offline`, `local`,
// `remote`, `search_limit`) come from its execution context; one "branchReset" event is sent
// on success. Nothing is rolled back when a later step fails.
RepositoryResult<void> branch_reset(const SharedRepository& repository,
                                    const BranchResetArgs& args);

}  // namespace vorn::revision
