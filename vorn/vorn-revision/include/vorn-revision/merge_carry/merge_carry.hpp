#pragma once

#include "vorn-revision/state/revision_state.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// The dirty paths a merge set aside, kept as one immutable blob until the merge is
// committed. Little-endian, no padding:
//   0 magic "MDTB" (0x4254444d), 4 version 1, 8 parent, 40 other parent, 72 count (u32),
//   76 reserved (zero, never read), 80.. `count` entries of a u32 byte length and that many
//   bytes of UTF-8 path text. Nothing follows the last entry.
struct MergeCarryBlob {
  static constexpr std::uint32_t kMagic = 0x4254444d;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::size_t kMagicAt = 0;
  static constexpr std::size_t kVersionAt = 4;
  static constexpr std::size_t kParentAt = 8;
  static constexpr std::size_t kOtherParentAt = 40;
  static constexpr std::size_t kCountAt = 72;
  static constexpr std::size_t kEntriesAt = 80;

  error_set::Hash parent;
  error_set::Hash other_parent;
  std::vector<std::string> paths;

  // The blob, sized exactly.
  std::vector<std::uint8_t> encode() const;
  // The carry in `bytes`, or nothing when it is shorter than 80 bytes, has another magic or
  // version, or an entry runs past the end or is not UTF-8 (the count is checked against the
  // bytes present before anything is reserved).
  static std::optional<MergeCarryBlob> decode(std::span<const std::uint8_t> bytes);
};

// The mutable-store key of the carry: BLAKE3 of "hvc" and "merge-dirty-tracking". One per
// repository, used with the repository's partition and key kind 0.
error_set::Hash merge_carry_key();

// Keeps the dirty paths of `staged` (null: nothing to keep) for the merge about to replace it,
// with the merge commit's parents: "Cannot merge with staged state" when the staged state holds
// staged changes; nothing is stored without a dirty path (an older carry then stays). A later
// carry replaces an earlier one: the key names neither instance nor branch.
std::expected<void, error_set::MergeError> store_merge_carry(const error_set::Hash& parent,
                                                             const error_set::Hash& other_parent,
                                                             const SharedState& staged,
                                                             const Repository& repository);

// Takes the carry of the merge being committed with parents `parent` and `other_parent`. A
// missing, zero or unreadable key is no carry and nothing is written. Any other key ends the
// carry, whether its blob reads and decodes or not: the key is set to zero ("Write token
// required to delete merge carry" without write access, "Failed to clear merge dirty-tracking
// key" when the store fails; either fails the call). An unreadable (logged) or invalid blob is
// then no carry, and so is a carry of another merge (its parents neither equal to nor crossed
// with the commit's; logged). Otherwise the carried paths in blob order, those that are no
// valid repository path (or the root) left out.
std::expected<std::optional<std::vector<SharedPath>>, error_set::CommitError> consume_merge_carry(
    const Repository& repository, const error_set::Hash& parent,
    const error_set::Hash& other_parent);

// The carried paths whatever the carry's parents (an abort gives them back as they are): no
// carry as for consume_merge_carry; the key is left as it is.
std::optional<std::vector<SharedPath>> read_merge_carry(const Repository& repository);

// Sets the carry key to zero: "Write token required to delete merge carry" without write
// access, "Failed to clear merge dirty-tracking key" when the store fails.
std::expected<void, error_set::MergeError> clear_merge_carry(const Repository& repository);

}  // namespace vorn::revision
