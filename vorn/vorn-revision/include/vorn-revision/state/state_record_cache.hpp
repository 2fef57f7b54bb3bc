#pragma once

#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// Makes the records a walk of `state` reads local ahead of it: the node blocks and
// file-metadata blocks its tree lists, its old name table and its delta block, fetched from
// remote storage where the local store lacks them. Best effort: a failure only leaves them to
// be fetched when read.
void cache_state_records(const SharedRepository& repository, const SharedState& state);

}  // namespace vorn::revision
