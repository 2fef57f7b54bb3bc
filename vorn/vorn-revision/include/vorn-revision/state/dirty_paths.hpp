#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

using error_set::StateError;

// Appends the paths of the dirty nodes below `start` (depth first, pre-order; a deleted or
// moved dirty folder once, without its subtree; folders carrying only the propagated mark are
// walked but not listed; links are not entered). With `skip_staged`, dirty nodes that are also
// staged are left out. Unless `force` (the call's, with_force_flag beside `start`), paths the
// repository's filters exclude are neither listed nor walked. Paths appended before an error
// stay in `out`.
std::expected<void, StateError> collect_dirty_paths(const RevisionState& state,
                                                    const Repository& repository, PathPair& pair,
                                                    std::vector<SharedPath>& out,
                                                    std::uint32_t start, bool force,
                                                    bool skip_staged);

// The staged state at `staged` carried onto the base state at `base`: the base with the staged
// state's dirty marks, or nothing when no mark needs carrying (or marking changed nothing).
std::expected<std::optional<error_set::Hash>, StateError> rebase_staged_state(
    const Repository& repository, const error_set::Hash& staged, const error_set::Hash& base);

// Carries the dirty marks of the instance's staged state onto the new current state at
// `current`: the staged anchor then names the carried state, or is cleared when nothing needs
// carrying. A staged anchor that cannot be loaded, or that already names `current`, leaves
// everything as it is. The anchor changes only after the carried state was made: a failed
// rebase keeps it as it was.
std::expected<void, StateError> rebase_staged_anchor(const Repository& repository,
                                                     const error_set::Hash& current);

}  // namespace vorn::revision
