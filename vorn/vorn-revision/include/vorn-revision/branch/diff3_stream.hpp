#pragma once

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "facilities/runtime/channel.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"

namespace vorn::revision {

using error_set::MergeError;

// One finding of the three-way diff: a change, a conflict (the two changes, in the
// producer's order), or an error.
using Diff3Conflict = std::unique_ptr<std::pair<NodeChange, NodeChange>>;
using Diff3Item = std::variant<NodeChange, Diff3Conflict, MergeError>;

// The state hashes of the diff base, the source and the target.
using Diff3States = std::array<error_set::Hash, 3>;

struct Diff3Result {
  std::vector<NodeChange> changes;
  std::vector<std::pair<NodeChange, NodeChange>> conflicts;
  Diff3States states{};
};

// The producer (the branch code's common-ancestor search and three-way diff with its own
// arguments bound): sends its findings in order, waiting while the channel is full, drops the
// sender when it ends and returns the three state hashes.
using Diff3Producer =
    std::function<std::expected<Diff3States, MergeError>(facilities::runtime::Sender<Diff3Item>)>;

inline constexpr std::size_t kDiff3Capacity = 256;

// Runs the producer over a channel of kDiff3Capacity items and gathers its stream: changes
// and conflicts in arrival order, the first error (an error item, or the producer's own)
// ending the collection.
std::expected<Diff3Result, MergeError> collect_diff3_stream(Diff3Producer producer);

// Changes to one list, conflicts (out of their boxes) to the other, order kept.
Diff3Result split_diff3_items(std::vector<Diff3Item> items, const Diff3States& states);

}  // namespace vorn::revision
