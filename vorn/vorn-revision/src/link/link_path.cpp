/*
 * Resolves a path to the link node it names, and keeps the entries of a link merge in an immutable
 * block whose hash sits in the state data. A path may cross into a linked repository, in which
 * case the result carries that repository and its state instead of the ones passed in. Writer and
 * reader of the merge state share one layout: a count in the first four bytes, then fixed-size
 * entries from offset 8.
 */
#include "vorn-revision/link/link_path.hpp"

#include <cstring>

#include "vorn-revision/immutable/record_io.hpp"

namespace vorn::revision {

namespace es = error_set;

std::expected<LinkPathTarget, StateError> resolve_link_path(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::string_view path) {
  auto found = resolve_state_path(path, *state, *repository);
  if (!found)
    return std::unexpected(
        error_with_context<StateError>(std::move(found.error()), "Invalid path"));
  // Resolution can succeed and still end at the root or at no node; both are refused here, before
  // a node is loaded.
  if (found->node == 0 || found->node == kNoNode) {
    return std::unexpected(StateError::make(es::kinds::InvalidPath{std::string(path)}));
  }
  LinkPathTarget out{repository, state, nullptr, {}, found->node};
  // The path ended in another repository, so the node id belongs to that repository's state.
  // Loading it from the caller's state would pick an unrelated node.
  if (found->repository_id != repository->repository_id) {
    out.repository = open_linked_repository(repository, found->repository_id);
    auto linked = read_state_data(state_content_address(found->state), *out.repository);
    if (!linked)
      return std::unexpected(
          error_with_context<StateError>(std::move(linked.error()), "Failed deserializing state"));
    out.state = *linked;
  }
  auto node = load_state_node(*out.state, *out.repository, found->node);
  if (!node)
    return std::unexpected(
        error_with_context<StateError>(std::move(node.error()), "Failed deserializing state"));
  if (!node->is_link())
    return std::unexpected(StateError::make(es::kinds::NotALink{std::string(path)}));
  out.node = *node;
  // Opened from out.repository and not from the argument, because the link belongs to the
  // repository where the path ended.
  out.link_repository = open_linked_repository(out.repository, LinkTarget::of(*node).repository);
  return out;
}

// Puts the node id at offset 0 and the whole link record at offset 8. The bytes between them stay
// zero from the initialisation, so equal records give identical entries.
LinkMergeEntry link_merge_entry_of(const LinkRecordFields& record) {
  LinkMergeEntry entry{};
  store_u32(entry.data(), record.local_node);
  const LinkRecord bytes = record.record();
  std::memcpy(entry.data() + 8, bytes.data(), bytes.size());
  return entry;
}

std::uint32_t link_merge_entry_node(const LinkMergeEntry& entry) { return load_u32(entry.data()); }

LinkRecordFields link_merge_entry_record(const LinkMergeEntry& entry) {
  LinkRecord bytes;
  std::memcpy(bytes.data(), entry.data() + 8, bytes.size());
  return LinkRecordFields::of(bytes);
}

std::expected<es::Address, StateError> write_link_merge_state(
    const RevisionState& state, const Repository& repository,
    std::span<const LinkMergeEntry> entries) {
  std::vector<std::uint8_t> record(8 + kLinkMergeEntrySize * entries.size());
  store_u32(record.data(), static_cast<std::uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(record.data() + 8 + kLinkMergeEntrySize * i, entries[i].data(),
                kLinkMergeEntrySize);
  }
  // The block is written before the state is locked, so a failed write leaves the old hash and
  // flags in place.
  auto written = write_immutable_content(repository, record,
                                         state_write_flags(repository, kStateBlockWriteFlags));
  if (!written) {
    return std::unexpected(error_with_context<StateError>(std::move(written.error()),
                                                          "Failed to serialize link merge state"));
  }
  auto d = state.data.write();
  d->set_hash_at(StateData::kLinkMergeAt, written->hash);
  d->set_flags(d->flags() | StateData::kModified);
  return *written;
}

std::expected<std::vector<LinkMergeEntry>, StateError> read_link_merge_state(
    const RevisionState& state, const Repository& repository) {
  const es::Hash address = state_data_copy(state).link_merge_state();
  std::vector<LinkMergeEntry> entries;
  // A zero hash means that no merge state is recorded, which is an empty list and not an error.
  if (storage::is_zero_hash(address)) return entries;
  auto bytes = read_immutable_data(repository, state_content_address(address),
                                   state_block_read_options(repository));
  if (!bytes) {
    return std::unexpected(error_with_context<StateError>(std::move(bytes.error()),
                                                          "Failed to read link merge state"));
  }
  if (bytes->size() <= 7) return entries;
  const std::uint64_t count = load_u32(bytes->data());
  // Counts the entries that are present in full, and the smaller of the two numbers wins: a stored
  // count of 5 with bytes for three and a half entries yields 3. Blocks under 8 bytes have already
  // returned, so the subtraction cannot wrap.
  const std::uint64_t present = (bytes->size() - 8) / kLinkMergeEntrySize;
  entries.resize(std::min(count, present));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(entries[i].data(), bytes->data() + 8 + kLinkMergeEntrySize * i,
                kLinkMergeEntrySize);
  }
  return entries;
}

}  // namespace vorn::revision
