#pragma once

#include <expected>
#include <memory>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/link/link_chain.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// Re-pins, deepest first, every changed link of `touched` and every link above one up to the
// root: each linked state gets its link parent as revision and number 0, is written, and the
// link node that mounts it is pinned to the written signature (marked staged when
// `mark_staged`). Links held by the root are looked up in `staged_state`, their link parent
// in `base_state` first. Nothing happens without a changed entry; the first failure ends the
// run, with the entries before it already re-pinned.
std::expected<void, error_set::StateError> update_touched_links(
    const std::shared_ptr<const Repository>& root, const SharedState& base_state,
    const SharedState& staged_state, const TouchedLinks& touched, bool mark_staged);

}  // namespace vorn::revision
