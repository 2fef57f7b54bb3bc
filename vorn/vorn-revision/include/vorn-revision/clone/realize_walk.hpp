#pragma once

#include <cstdint>
#include <expected>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/fs/link_realize.hpp"

namespace vorn::revision {

// Past this many directory tasks alive in one realization, further folders are walked by the
// walk that meets them, one level at a time.
inline constexpr std::uint64_t kRealizeDirectoryTasks = 10000;

// Writes the children of node `request.first_child` of `request.state` below
// `request.folder` (made when missing) in parallel: each file in a task of its own (at most
// 100 at once), each folder in a task that makes it and walks it, each link in a task that
// opens the linked repository and walks its pinned state below the link's folder. Files are
// written as the clone writes them; what the repository's view leaves out is skipped (and
// reported). A linked repository that cannot be reached, or whose storage refuses the call,
// leaves its link's folder out and is no error. Under the call's dry_run no folder is made
// (each one's path is logged as a warning). Failures: "Failed to deserialize revision state
// node block" for a node or chain that cannot be read, "Failed to deserialize node name" for
// an empty name, "Invalid node name in clone walk" for a name no working tree may hold, a
// path over 4,095 bytes InvalidNodeHierarchy, "Failed to create directory {}", "Failed to
// load revision state" for a linked state; the first one ends the walk of its folder once
// the tasks already started there have ended (and marks the call as failed). A node whose
// name cannot be read is passed over with an error record.
std::expected<void, error_set::RealizeError> realize_link_tree(const LinkTreeRequest& request);

}  // namespace vorn::revision
