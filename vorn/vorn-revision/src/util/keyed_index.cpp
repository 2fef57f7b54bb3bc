/*
 * Looks up nodes by key in a sorted array where a key may repeat. find_key_run sets a cursor on
 * the first match; claim_key_run then hands out nodes and marks their slots in the shared index,
 * so no other run gets them.
 */
#include "vorn-revision/util/keyed_index.hpp"

namespace vorn::revision {

KeyRun find_key_run(std::span<const KeyedNodeEntry> entries, std::uint64_t key) {
  KeyRun run;
  run.end = entries.size();
  run.key = key;
  if (entries.empty()) return run;
  std::size_t base = 0;
  std::size_t size = entries.size();
  // Lower-bound search; entries must be sorted by key. For key 3 in 1,3,3,5 base stays 0, and the
  // step after the loop moves it to 1.
  while (size > 1) {
    const std::size_t half = size / 2;
    if (entries[base + half].key < key) base += half;
    size -= half;
  }
  if (entries[base].key < key) ++base;
  run.current = base;
  return run;
}

std::optional<std::uint32_t> claim_key_run(KeyedNodeIndex& index, KeyRun& run) {
  while (!run.finished && run.current != run.end && index.entries[run.current].key == run.key) {
    const KeyedNodeEntry& entry = index.entries[run.current++];
    std::uint32_t& slot = index.slots[entry.slot];
    if (slot == KeyedNodeIndex::kClaimedSlot) continue;
    slot = KeyedNodeIndex::kClaimedSlot;
    return entry.node;
  }
  run.finished = true;
  return std::nullopt;
}

// Does not look at slots, so it may show a node that is already claimed.
std::optional<std::uint32_t> peek_key_run(const KeyedNodeIndex& index, const KeyRun& run) {
  if (run.finished || run.current == run.end || index.entries[run.current].key != run.key) {
    return std::nullopt;
  }
  return index.entries[run.current].node;
}

}  // namespace vorn::revision
