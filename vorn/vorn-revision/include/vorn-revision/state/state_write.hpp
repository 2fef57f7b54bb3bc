#pragma once

#include <cstdint>
#include <expected>
#include <utility>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// One stored node block: its index, the hash of its image and the block's edit count when the
// image was stored (the writer clears `modified` only when nothing changed since).
struct WrittenBlock {
  std::uint32_t index = 0;
  error_set::Hash hash;
  std::uint64_t edits = 0;
};

// Stores a block's name data (compacted first when it holds garbage and no slot was freed) and
// then its image; "Failed to serialize node block" on failure, the block left as it is.
std::expected<WrittenBlock, StateError> write_node_block(const NodeBlockHandle& block,
                                                         const Repository& repository,
                                                         std::uint64_t index);

// Stores what changed in `state` (dirty node and file-metadata blocks, their lists, the link
// list, the tree, then the root record) and returns the new root record's hash; a clean state
// returns its own address and writes nothing. Edits made while it runs stay dirty for the next
// write. A failed write leaves the state modified, so a retry stores everything.
std::expected<error_set::Hash, StateError> write_revision_state(const RevisionState& state,
                                                                const Repository& repository);

}  // namespace vorn::revision
