#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/repository.hpp"

// The one step through which a branch comes to exist in a repository's local records: a new
// branch (parent checks, metadata, name-to-id entry, head from none) or the restore of a
// deleted one (its metadata record still there, its name entry gone). Log target
// "vorn_revision::branch".
namespace vorn::revision {

inline constexpr std::string_view kBranchCreateEvent = "branchCreate";

// Names longer than this many bytes are refused.
inline constexpr std::size_t kBranchNameLimit = 1000;

struct BranchUpdateRequest {
  std::vector<BranchParent> stack;  // direct parent first; empty for a root branch
  std::string name;
  std::string category;
  std::string creator;
  RepositoryId id{};
  std::uint64_t created = 0;  // milliseconds since the Unix epoch
  bool dry_run = false;       // a new branch is checked and reported, nothing is written
  bool create_in_links = false;
  // The caller last heard the server hold this name: when the server cannot be reached now,
  // the name is refused as the server would refuse it.
  bool listed_on_server = false;
};

// The wall clock in milliseconds since the Unix epoch.
std::uint64_t now_unix_millis();

// The parent of a new branch (the first branch point's branch): refused ("Invalid parent")
// when zero, the branch itself, or a branch of the category "personal"; a parent whose
// metadata cannot be had passes.
BranchResult<void> check_parent_category(const Repository& repository,
                                         std::span<const BranchParent> stack,
                                         const RepositoryId& branch);
// A first branch point without a revision is allowed only on the repository's default
// branch ("Invalid parent" otherwise).
BranchResult<void> check_parent_revision(const Repository& repository,
                                         std::span<const BranchParent> stack);

// Creates or restores the branch and returns its id. "Invalid name" for an empty name, one
// over kBranchNameLimit bytes or a non-zero 32-digit hex text; BranchAlreadyExists when the
// name belongs to a live branch, or when the id's metadata carries another name that still
// resolves. A lookup of the name that the server failed otherwise than by not finding it fails
// the update, unless the server was not reached (error_set::is_server_unreached): then the
// name goes on as one the server does not hold, or is refused as BranchAlreadyExists when the
// request says it was listed there. A new branch with a start revision emits "branchCreate"
// (also in a dry run).
BranchResult<RepositoryId> update_branch(const Repository& repository,
                                         const BranchUpdateRequest& request);

}  // namespace vorn::revision
