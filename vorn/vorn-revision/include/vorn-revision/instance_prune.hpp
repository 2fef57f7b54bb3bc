#pragma once

#include <cstdint>

#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository_open.hpp"

namespace vorn::revision {

// Clears the records of every registered working copy of the repository whose folder is gone
// (its path answers NotFound; an empty path or one that cannot be looked at for another
// reason stays): "instance-metadata", "anchor-current", "anchor-current-branch" and
// "anchor-staged" become 32 zero bytes (a failed store is passed over), and a
// "repositoryInstance" event names its id, path, branch, branch name and revision with
// "stale" true. The stores are flushed when one was pruned (a failed flush is dropped).
// Returns how many were pruned. Fails when the instances cannot be listed, or WriteRequired
// when a stale instance is met without the write token (nothing of it cleared).
RepositoryResult<std::uint64_t> prune_stale_instances(const Repository& repository);

}  // namespace vorn::revision
