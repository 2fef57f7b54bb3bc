#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

inline constexpr std::string_view kLinkBranchCreateEvent = "linkBranchCreate";

// One linked repository's share of a new branch: the parent state's link records that point
// to it (at least one), and where to create the branch.
struct LinkBranchTask {
  std::vector<LinkRecord> links;
  std::string name;
  std::string category;
  std::string creator;
  SharedRepository linked;  // the linked repository, its connection shared with the parent
  SharedRepository parent;
  SharedState state;              // the parent's working state, which holds the links
  RepositoryId branch{};          // the new branch id
  RepositoryId current_branch{};  // the parent instance's branch, for links that follow none
  RepositoryId linked_id{};
};

// Creates the branch (same id) on the linked repository's server unless the server already
// holds it live, under "<name>-<id hex>" when the name is taken there, emits one
// linkBranchCreate per link record and re-pins the records that follow a branch to the new
// one (the state is marked changed then). The first failure ends the task.
BranchResult<void> create_branch_in_links(const LinkBranchTask& task);

// The link records of `links` grouped by linked repository, in order of first appearance;
// records whose automatic following is disabled are left out.
std::vector<std::pair<RepositoryId, std::vector<LinkRecord>>> group_link_records(
    const std::vector<LinkRecord>& links);

}  // namespace vorn::revision
