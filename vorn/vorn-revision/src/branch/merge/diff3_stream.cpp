/*
 * Gathers a streamed three-way diff into one result. A producer fills a channel of items, and the
 * collected items are then split into changes and conflicts, with the final states stored beside
 * them.
 */
#include "vorn-revision/branch/diff3_stream.hpp"

#include "vorn-revision/util/collect_stream.hpp"

namespace vorn::revision {

std::expected<Diff3Result, MergeError> collect_diff3_stream(Diff3Producer producer) {
  auto collected = collect_stream<Diff3Item, Diff3States, MergeError>(
      kDiff3Capacity, std::move(producer), [](Diff3Item& item) -> std::optional<MergeError> {
        // An error sent as an item fails the whole collection here, so the split below handles
        // just changes and conflicts.
        if (auto* error = std::get_if<MergeError>(&item)) return std::move(*error);
        return std::nullopt;
      });
  if (!collected) return std::unexpected(std::move(collected.error()));
  return split_diff3_items(std::move(collected->second), collected->first);
}

Diff3Result split_diff3_items(std::vector<Diff3Item> items, const Diff3States& states) {
  Diff3Result out;
  out.states = states;
  // Items are moved out in stream order, which both lists keep.
  for (Diff3Item& item : items) {
    if (auto* change = std::get_if<NodeChange>(&item)) {
      out.changes.push_back(std::move(*change));
    } else if (auto* conflict = std::get_if<Diff3Conflict>(&item)) {
      out.conflicts.push_back(std::move(**conflict));
    }
  }
  return out;
}

}  // namespace vorn::revision
