#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorn::revision {

// One entry of a sorted keyed index of nodes.
struct KeyedNodeEntry {
  std::uint64_t key = 0;
  std::uint32_t slot = 0;  // index into KeyedNodeIndex::slots
  std::uint32_t node = 0;
};
static_assert(sizeof(KeyedNodeEntry) == 16);

// Entries sorted ascending by key (equal keys side by side) and the slot table; a slot value
// of kClaimedSlot marks an entry already handed out. Every entry's slot lies inside `slots`.
struct KeyedNodeIndex {
  static constexpr std::uint32_t kClaimedSlot = 0xFFFFFFFF;
  std::vector<KeyedNodeEntry> entries;
  std::vector<std::uint32_t> slots;
};

// The run of entries with one key: from `current` (the first entry whose key is not below
// `key`) while entries carry `key`, up to `end`.
struct KeyRun {
  std::size_t current = 0;
  std::size_t end = 0;
  std::uint64_t key = 0;
  bool finished = false;
};

// The lower bound of `key` by binary search; allocates nothing.
KeyRun find_key_run(std::span<const KeyedNodeEntry> entries, std::uint64_t key);

// The node of the first entry of the run not yet claimed, which it marks claimed; nothing
// when every entry with the key is claimed or none has it.
std::optional<std::uint32_t> claim_key_run(KeyedNodeIndex& index, KeyRun& run);

// The node of the run's first entry, unchanged; nothing for an empty run.
std::optional<std::uint32_t> peek_key_run(const KeyedNodeIndex& index, const KeyRun& run);

}  // namespace vorn::revision
