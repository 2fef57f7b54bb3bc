#include "vorn-revision/node/block_read_ahead.hpp"

#include <algorithm>

#include "vorn-revision/state/state_tree.hpp"

namespace vorn::revision {

namespace rt = facilities::runtime;

void BlockReadAhead::entering(rt::WalkQueue& queue, const rt::CancellationToken& token,
                              const SharedState& state,
                              const std::shared_ptr<const Repository>& repository,
                              std::uint32_t last, std::uint32_t index) {
  const bool up = last != kNoNode && index == last + 1;
  const bool down = index != kNoNode && index + 1 == last;
  if (!up && !down) return;
  const std::uint64_t count = state_node_block_count(*state);
  for (std::uint32_t step = 1; step <= kAhead; ++step) {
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
  for (std::uint64_t index = 0; index < count; ++index) {
    if (ask(*state, static_cast<std::uint32_t>(index), count))
      push(queue, token, state, repository, index);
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
