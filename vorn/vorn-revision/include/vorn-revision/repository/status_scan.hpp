#pragma once

#include "vorn-revision/repository/repository_status.hpp"

namespace vorn::revision {

// The staged-change task of the status: the changes from the current to the staged state
// below the path that carry the staged or the dirty bit (with `scan`, of the dirty-only ones
// only moves: the scan reports the others). With `check_dirty` a dirty modified file is
// compared with the disk and a stale mark cleared in the staged view (counted as an mtime
// match or a hash check); a comparison that fails keeps the mark. Dirty changes still dirty
// are counted. Errors: "computing diff against staged state", "loading dirty node for
// verification", "clearing stale dirty flag", "accessing node path", and the missing working
// tree's own text.
RepositoryResult<void> verify_dirty_nodes(const StatusDeltaTask& task);

// The working-tree scan of one status path (the root when absent) against the staged view and
// the current state: an update scan (new entries become nodes, dirty bits are marked) whose
// unstaged changes are counted and reported with their size on disk; staged ones are only
// logged. An ignored path reports nothing. Errors: "computing diff against filesystem",
// "accessing metadata for file {}".
RepositoryResult<void> diff_against_filesystem(const StatusDeltaTask& task);

}  // namespace vorn::revision
