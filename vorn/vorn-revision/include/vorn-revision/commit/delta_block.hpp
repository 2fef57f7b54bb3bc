#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "facilities/runtime/rw_lock.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

using error_set::StateError;

// How a committed node changed, as the delta block records it.
enum class DeltaAction : std::uint16_t {
  Changed = 0,
  Added = 1,
  Deleted = 2,
  Moved = 3,
  Copied = 4
};

// One 12-byte record of the delta block, little-endian: 0 node id, 4 zero, 8 action,
// 10 change bits (bit 0 content modified, bit 1 merged). A stored format: never changes.
struct DeltaEntry {
  static constexpr std::size_t kSize = 12;
  static constexpr std::uint16_t kModified = 0x1;
  static constexpr std::uint16_t kMerged = 0x2;

  std::uint32_t node = 0;
  DeltaAction action = DeltaAction::Changed;
  std::uint16_t change_bits = 0;

  // The entry a node with `flags` gets; the delete test comes first, then add, move, copy.
  static DeltaEntry of(std::uint32_t node, std::uint16_t flags);
  static DeltaEntry read(const std::uint8_t* at);
  void write(std::uint8_t* at) const;
  friend bool operator==(const DeltaEntry&, const DeltaEntry&) = default;
};

// The entries one commit collects, shared by every task of the commit. Appends from many
// tasks never interleave; their order across tasks is the order they took the lock.
class DeltaBuffer {
 public:
  DeltaBuffer() = default;
  DeltaBuffer(const DeltaBuffer&) = delete;
  DeltaBuffer& operator=(const DeltaBuffer&) = delete;

  // Bytes collected so far (a multiple of 12); fewer than 12: nothing committed yet.
  std::size_t size() const;
  // Takes every byte out, leaving the buffer empty.
  std::vector<std::uint8_t> take();

 private:
  friend void append_delta_entry(std::shared_ptr<DeltaBuffer>, std::uint32_t, std::uint16_t);
  facilities::runtime::RwLock<std::vector<std::uint8_t>> bytes_;
};

// Appends the entry of node `id` with node flags `flags`.
void append_delta_entry(std::shared_ptr<DeltaBuffer> buffer, std::uint32_t id, std::uint16_t flags);

// Stores the collected entries as the state's delta block (nothing for an empty commit, whose
// tree then names the all-zero hash with count 0) and records its hash and entry count in the
// tree record, which must be loaded. Written as state blocks are; while the repository is in
// clone mode the block is not uploaded. Errors: "Failed writing delta block to immutable
// store", "Failed setting delta block in state".
std::expected<void, StateError> write_delta_block(const Repository& repository,
                                                  const RevisionState& state, DeltaBuffer& buffer);

// Sets the tree record's delta block hash and entry count (and its changed bit) unless the
// hash is already the same. "Tree not loaded" when the tree record is not loaded.
std::expected<void, StateError> set_delta_block(const RevisionState& state,
                                                const error_set::Hash& hash, std::uint32_t count);

// The entries of a stored block (length / 12 of them; a partial tail is ignored).
std::vector<DeltaEntry> read_delta_entries(std::span<const std::uint8_t> block);

}  // namespace vorn::revision
