/*
 * Queues loads of node blocks before a walk needs them: either the next few when the walk steps to
 * a neighbouring block, or those of a whole state. Both ways pass through ask, which remembers per
 * state what was requested, so a block is not queued twice. The tasks drop their results and
 * errors, since the gain is a block already loaded in the state, and an ordinary load reports its
 * own failure.
 */
#include "vorn-revision/node/block_read_ahead.hpp"

#include <algorithm>
#include <atomic>

#include "vorn-revision/state/state_tree.hpp"

namespace vorn::revision {

namespace rt = facilities::runtime;

void BlockReadAhead::entering(rt::WalkQueue& queue, const rt::CancellationToken& token,
                              const SharedState& state,
                              const std::shared_ptr<const Repository>& repository,
                              std::uint32_t last, std::uint32_t index) {
  // Moving from block 4 to 5 asks for 6, 7 and so on; moving from 5 to 4 asks for 3, 2 and so on.
  // Any other move queues nothing. kNoNode is excluded so that arithmetic on it cannot pass for a
  // step.
  const bool up = last != kNoNode && index == last + 1;
  const bool down = index != kNoNode && index + 1 == last;
  if (!up && !down) return;
  const std::uint64_t count = state_node_block_count(*state);
  for (std::uint32_t step = 1; step <= kAhead; ++step) {
    // Stops at block 0, before the unsigned subtraction below would wrap.
    if (down && step > index) break;
    const std::uint64_t next = up ? std::uint64_t{index} + step : index - step;
    if (next >= count) break;
    if (ask(*state, static_cast<std::uint32_t>(next), count))
      push(queue, token, state, repository, next);
  }
}

void BlockReadAhead::whole_state(rt::WalkQueue& queue, const rt::CancellationToken& token,
                                 const SharedState& state,
                                 const std::shared_ptr<const Repository>& repository) {
  auto tree = read_state_tree(*state, *repository);
  if (!tree) return;
  const std::uint64_t count = tree->block_count();
  struct Blocks {
    std::vector<std::uint64_t> indices;
    std::atomic<std::size_t> next{0};
  };
  // Shared ownership, because the tasks may still run after this call has returned.
  auto blocks = std::make_shared<Blocks>();
  for (std::uint64_t index = 0; index < count; ++index) {
    if (ask(*state, static_cast<std::uint32_t>(index), count)) blocks->indices.push_back(index);
  }
  const std::size_t readers = std::min<std::size_t>(kAhead, blocks->indices.size());
  for (std::size_t i = 0; i < readers; ++i) {
    queue.push([token, state, repository, blocks](rt::WalkQueue&) {
      // The shared counter hands each position to one reader, so at most kAhead tasks work through
      // the list without overlap.
      for (std::size_t at; (at = blocks->next.fetch_add(1)) < blocks->indices.size();) {
        if (token.is_cancelled()) return;
        (void)get_node_block(*state, *repository, blocks->indices[at]);
      }
    });
  }
}

void BlockReadAhead::push(rt::WalkQueue& queue, const rt::CancellationToken& token,
                          const SharedState& state,
                          const std::shared_ptr<const Repository>& repository,
                          std::uint64_t index) {
  queue.push([token, state, repository, index](rt::WalkQueue&) {
    if (!token.is_cancelled()) (void)get_node_block(*state, *repository, index);
  });
}

// Returns true only for the first request of a block. States are told apart by address, and the
// mutex covers both the search and the mark, so two threads cannot both get true. The index must
// be below count.
bool BlockReadAhead::ask(const RevisionState& state, std::uint32_t index, std::uint64_t count) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(asked_.begin(), asked_.end(),
                         [&](const auto& entry) { return entry.first == &state; });
  if (it == asked_.end()) it = asked_.insert(asked_.end(), {&state, {}});
  std::vector<bool>& asked = it->second;
  if (asked.size() < count) asked.resize(count);
  if (asked[index]) return false;
  asked[index] = true;
  return true;
}

}  // namespace vorn::revision
