/*
 * Holds a revision's fixed-size state record and its in-memory wrapper. A record is read from
 * storage, checked for magic and version, stripped of flags that are not stored, and wrapped in a
 * shared RevisionState. The wrapper keeps the record and the loaded contents behind separate
 * guards, and the small accessors each take one guard briefly. Changes to the parents also set the
 * modified flag, which state_is_modified reports.
 */
#include "vorn-revision/state/revision_state.hpp"

#include <algorithm>
#include <string>

#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"

namespace vorn::revision {
namespace es = error_set;

void StateData::set_parent_signature(const es::Hash& h) {
  set_hash_at(kParentAt, h);
  set_flags(flags() | kModified);
}

// A zero hash removes the other parent. That also drops every flag except conflicts, cherry-pick
// and revert, so a flag added later is lost here unless it joins that mask.
void StateData::set_other_parent(const es::Hash& h) {
  set_hash_at(kOtherParentAt, h);
  const bool set = !storage::is_zero_hash(h);
  const std::uint32_t kept =
      set ? (flags() | kOtherParentSet) : (flags() & (kConflicts | kCherryPick | kRevert));
  set_flags(kept | kModified);
}

// Works on a copy, so the live record keeps its runtime flags. The mask is the one
// read_state_record applies on the way in.
StateData StateData::stored_form() const {
  StateData out = *this;
  store_u32(&out.bytes[kMagicAt], kMagic);
  store_u32(&out.bytes[kVersionAt], kVersion);
  out.set_flags(flags() & kStoredFlags);
  return out;
}

RevisionState::RevisionState(const es::Hash& own_address, const StateData& data_record,
                             bool rewrite_all_blocks)
    : data(data_record) {
  auto c = contents.write();
  c->own_address = own_address;
  c->rewrite_all_blocks = rewrite_all_blocks;
}

const facilities::runtime::Semaphore& RevisionState::block_load_lock(std::uint32_t index) const {
  // Built once on first use and not resized afterwards, so the returned references stay valid
  // while threads share them.
  std::call_once(block_load_locks_made_, [this] {
    block_load_locks_.reserve(kBlockLoadLocks);
    for (std::size_t i = 0; i < kBlockLoadLocks; ++i) block_load_locks_.emplace_back(1);
  });
  // Blocks whose indexes differ by a multiple of 256 share a lock: 5 and 261 both take entry 5.
  // The table therefore needs at least 256 entries, and holding one block's lock may hold up
  // another block.
  return block_load_locks_[index & 0xFF];
}

SharedState new_empty_state(const es::Hash& own_address) {
  return std::make_shared<RevisionState>(own_address, StateData{}, false);
}

std::expected<StateData, es::StateError> read_state_record(const Address& address,
                                                           const Repository& repository) {
  // A zero address means a state with nothing stored yet: the default record is returned without
  // the magic and version checks.
  if (storage::is_zero_hash(address.hash)) return StateData{};
  auto record = read_fixed_record<StateData::kSize>(repository, address,
                                                    state_block_read_options(repository));
  if (!record) {
    auto& error = record.error().error;
    switch (error.kind()) {
      case es::Kind::AddressNotFound:
        return std::unexpected(es::StateError::from_message("state data address not found"));
      case es::Kind::PayloadNotFound:
        return std::unexpected(es::StateError::from_message("state data payload not found"));
      case es::Kind::SlowDown:
        // Callers retry an overloaded store: the kind goes up unwrapped.
        return std::unexpected(es::convert<es::StateError>(std::move(error)));
      default:
        return std::unexpected(
            error_with_context<es::StateError>(std::move(error), "Failed to read state data"));
    }
  }
  StateData data;
  data.bytes = *record;
  if (data.magic() != StateData::kMagic) {
    return std::unexpected(es::StateError::from_message("Corrupt header"));
  }
  const std::uint32_t version = data.version();
  // Only versions 1 and 2 get through. 3 to 4094 ask for an upgrade, while 0 and anything from
  // 4095 up is rejected as invalid.
  if (version >= 3 && version <= 4094) {
    return std::unexpected(
        es::StateError::from_string("Upgrade format: " + std::to_string(version)));
  }
  if (version == 0 || version >= 4095) {
    return std::unexpected(
        es::StateError::from_string("Invalid format: " + std::to_string(version)));
  }
  data.set_flags(data.flags() & StateData::kStoredFlags);
  return data;
}

std::expected<SharedState, es::StateError> read_state_data(const Address& address,
                                                           const Repository& repository) {
  if (storage::is_zero_hash(address.hash)) return new_empty_state();
  auto data = read_state_record(address, repository);
  if (!data) return std::unexpected(std::move(data.error()));
  // A version 1 record is accepted, but the state is flagged so that all its blocks are rewritten.
  return std::make_shared<RevisionState>(address.hash, *data, data->version() == 1);
}

bool state_is_modified(const RevisionState& state) {
  return (state.data.read()->flags() & StateData::kModified) != 0;
}

void state_mark_modified(const RevisionState& state) {
  // Reads and writes the flags under one write guard, so a flag set by another thread in between
  // is not lost.
  auto d = state.data.write();
  d->set_flags(d->flags() | StateData::kModified);
}

void set_state_parent_signature(const RevisionState& state, const es::Hash& parent) {
  state.data.write()->set_parent_signature(parent);
}

void set_state_merge_parent(const RevisionState& state, const es::Hash& merge_parent) {
  state.data.write()->set_other_parent(merge_parent);
}

es::Hash state_address(const RevisionState& state) { return state.contents.read()->own_address; }

std::uint64_t state_node_block_count(const RevisionState& state) {
  auto c = state.contents.read();
  std::uint64_t n = c->node_blocks.size();
  // The block list and the tree can differ in length, and the larger wins: 3 listed blocks and a
  // loaded tree of 5 give 5. An unloaded tree is not consulted.
  if (c->tree_loaded) n = std::max<std::uint64_t>(n, c->tree.block_count());
  return n;
}

std::uint64_t state_revision_number(const RevisionState& state) {
  return state.data.read()->revision_number();
}
es::Hash current_revision_signature(const RevisionState& state) {
  return state.data.read()->parent();
}
// Returns the same field that set_state_merge_parent writes, so setting a merge parent changes
// this result too.
es::Hash staged_state_address(const RevisionState& state) {
  return state.data.read()->other_parent();
}
es::Hash state_metadata_address(const RevisionState& state) {
  return state.data.read()->metadata();
}
StateData state_data_copy(const RevisionState& state) { return *state.data.read(); }

std::vector<LinkRecord> parse_link_records(std::span<const std::uint8_t> bytes) {
  // Integer division drops a trailing partial record, so the copies below stay within `bytes`.
  std::vector<LinkRecord> out(bytes.size() / kLinkRecordSize);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::memcpy(out[i].data(), bytes.data() + i * kLinkRecordSize, kLinkRecordSize);
  }
  return out;
}

// Searches the in-memory link list when there is one, otherwise the stored list. A stored list is
// parsed for this call and not kept in the state, so repeated lookups read it again.
std::expected<LinkRecord, es::StateError> find_state_link(
    const RevisionState& state, const Repository& repository,
    const std::array<std::uint8_t, 16>& link_id, std::uint32_t value) {
  // Copies the list so that the contents guard is released before any storage read.
  std::optional<std::vector<LinkRecord>> links = state.contents.read()->link_list;
  if (!links) {
    const es::Hash hash = state.data.read()->link_list();
    // An empty list stays in place when the hash is zero, so a state without links ends in
    // LinkNotFound and not in a read error.
    links.emplace();
    if (!storage::is_zero_hash(hash)) {
      auto options = state_block_read_options(repository);
      options.flags[4] = 1;
      auto bytes = es::with_context<es::StateError>(
          read_immutable_data(repository, state_content_address(hash), options),
          "Failed to read state data");
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      *links = parse_link_records(bytes->span());
    }
  }
  for (const auto& record : *links) {
    // Both the 16-byte id and the number at offset 64 must match; records sharing an id are told
    // apart by that number. The first match wins.
    if (std::memcmp(record.data(), link_id.data(), 16) == 0 && load_u32(&record[64]) == value) {
      return record;
    }
  }
  return std::unexpected(es::StateError::make(es::kinds::LinkNotFound{}));
}

}  // namespace vorn::revision
