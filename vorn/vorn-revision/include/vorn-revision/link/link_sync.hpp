#pragma once

#include <cstdint>
#include <expected>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// Brings the working tree under `link_path` (a path of the outer `repository`) from the linked
// repository's state `from_state` to `to_state` (zero: the empty state): the changes below the
// path of `target_node` (a node of `from_state`, the mounted folder) are moved under the link
// path, checked against the files on disk (a local edit is kept: its change is dropped) and
// written through one filesystem operation of the outer repository, finished once at the end.
// No state is written. Failures: "Failed deserializing state", "Failed resolving link node",
// "Failed syncing target link", "Failed starting filesystem operation", "Failed verifying local
// file system", "Failed synchronizing link changes", "Failed finalizing filesystem operation"
// (an operation that failed before its end is released unfinished). Log target
// "vorn_revision::link".
std::expected<void, error_set::StateError> sync_link_changes(
    const error_set::Hash& from_state, const error_set::Hash& to_state, const SharedPath& link_path,
    const SharedRepository& repository, const SharedRepository& link_repository,
    std::uint32_t target_node);

}  // namespace vorn::revision
