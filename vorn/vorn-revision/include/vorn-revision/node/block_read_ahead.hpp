#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/walk_queue.hpp"
#include "vorn-revision/node/node_access.hpp"

namespace vorn::revision {

// Node blocks read ahead of one tree walk by the walk's helpers, each block of a state once per
// walk. A child chain that steps from one block into the next one up or down is taken to go on
// through the blocks beyond (a wide folder whose subtrees were added one after another has its
// children spread over every block of the state, in the order they were added or its reverse),
// so the next kAhead blocks that way are queued to be read beside the listing. A read that fails
// is left to the walk's own read of the block, which reports it; reads queued once `token` is
// cancelled are dropped.
class BlockReadAhead {
 public:
  static constexpr std::uint32_t kAhead = 8;

  // Called as a listing enters block `index` of `state` after block `last`.
  void entering(facilities::runtime::WalkQueue& queue,
                const facilities::runtime::CancellationToken& token, const SharedState& state,
                const std::shared_ptr<const Repository>& repository, std::uint32_t last,
                std::uint32_t index);

  // Queues the blocks of `state` not asked for yet, for a walk that is to look at all of it,
  // to be read side by side from the start rather than one after another as the walk reaches
  // them: by kAhead jobs that take them in turn, each until none is left (a job per block would
  // wait under every job the walk queues after it). Nothing is queued when the state's tree
  // cannot be read.
  void whole_state(facilities::runtime::WalkQueue& queue,
                   const facilities::runtime::CancellationToken& token, const SharedState& state,
                   const std::shared_ptr<const Repository>& repository);

 private:
  void push(facilities::runtime::WalkQueue& queue,
            const facilities::runtime::CancellationToken& token, const SharedState& state,
            const std::shared_ptr<const Repository>& repository, std::uint64_t index);
  // Marks the block asked for; false when it was already.
  bool ask(const RevisionState& state, std::uint32_t index, std::uint64_t count);

  std::mutex mu_;
  std::vector<std::pair<const RevisionState*, std::vector<bool>>> asked_;
};

}  // namespace vorn::revision
