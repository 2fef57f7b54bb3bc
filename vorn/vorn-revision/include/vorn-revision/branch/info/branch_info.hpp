#pragma once

#include <optional>
#include <string>

#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/repository.hpp"

// One branch as the local records and the server know it, reported as one "branchInfo" event.
// Log target "vorn_revision::branch::info".
namespace vorn::revision {

inline constexpr std::string_view kBranchInfoEvent = "branchInfo";

struct BranchInfoArgs {
  std::optional<std::string> branch;  // a name or an id; none: the instance's current branch
  std::optional<std::string> link;    // a link's path: the branch of the repository it links
};

// The lookup is local first, then the server; with a local hit the server is asked as well
// (unless the call's `local` option is set, and any failure there is dropped). The metadata
// with the larger "created" value is reported, the local one on a tie. An unknown branch is
// a plain NotFound; other lookup failures gain "Nothing known about branch" and then
// "resolving branch info" as they enter the branch information set.
std::expected<void, error_set::BranchInfoError> branch_info(const SharedRepository& repository,
                                                            const BranchInfoArgs& args);

// A branch lookup failure as branch information reports it: the same kind, payload and
// trace, with one more location, "resolving branch info".
error_set::BranchInfoError branch_info_error_context(error_set::BranchError error);

}  // namespace vorn::revision
