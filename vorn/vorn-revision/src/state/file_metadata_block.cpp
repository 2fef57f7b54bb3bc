/*
 * Loads a state's file metadata blocks on demand, shares the live ones between callers, and stores
 * blocks as fixed-size records. A lookup tries the live handle first, then finds the block's hash
 * in a list of 32-byte entries named by the state tree, and reads the record under that hash. The
 * contents lock is held only for brief looks and updates, while separate permits cover the slow
 * loads, so each look is repeated once a permit is obtained.
 */
#include "vorn-revision/state/file_metadata_block.hpp"

#include <cstring>

#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/state/state_tree.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

// The table holds weak handles: a block lives only as long as someone else owns it, and an expired
// or out-of-range entry gives null.
FileMetadataBlockHandle cached(const StateContents& c, std::uint64_t index) {
  if (index < c.file_metadata_blocks.size()) return c.file_metadata_blocks[index].lock();
  return nullptr;
}

std::optional<es::Hash> list_entry(const std::vector<std::uint8_t>& list, std::uint64_t index) {
  // The division counts whole entries: 96 bytes hold 3, so index 2 reads bytes 64 to 95 and index
  // 3 gives nothing. A partial entry at the end is ignored.
  if (list.size() / 32 < index + 1) return std::nullopt;
  es::Hash h;
  std::memcpy(h.bytes.data(), list.data() + 32 * index, 32);
  return h;
}

}  // namespace

std::expected<FileMetadataImagePtr, StateError> read_file_metadata_block(
    const Repository& repository, const es::Address& address) {
  auto options = state_block_read_options(repository);
  auto read = read_fixed_record_boxed(repository, address, options, kFileMetadataBlockSize, true);
  if (read) {
    auto image = allocate_file_metadata_image();
    std::memcpy(image->bytes.data(), read->data(), kFileMetadataBlockSize);
    return image;
  }
  // Only a size mismatch leads to a second read with the old block size; any other error is
  // returned as it is.
  if (!read.error().size_mismatch())
    return std::unexpected(es::convert<StateError>(std::move(read.error().error)));
  auto old = read_fixed_record_boxed(repository, address, options, kOldFileMetadataBlockSize, true);
  if (!old) return std::unexpected(es::convert<StateError>(std::move(old.error().error)));
  return convert_old_file_metadata_block(old->bytes());
}

std::expected<FileMetadataBlockHandle, StateError> get_file_metadata_block(
    const RevisionState& state, const Repository& repository, std::uint64_t index) {
  if (auto live = cached(*state.contents.read(), index)) return live;
  auto tree = read_state_tree(state, repository);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (index >= tree->block_count()) {
    return std::unexpected(
        StateError::from_string("Invalid block index: " + std::to_string(index)));
  }
  // Held until return, so a second caller waiting for the same index finds the finished block in
  // the look below instead of loading a duplicate whose edits would diverge.
  auto load_permit = state.block_load_lock(static_cast<std::uint32_t>(index)).acquire();
  if (!load_permit)
    return std::unexpected(StateError::from_message("Failed to deserialize file metadata block"));
  std::optional<es::Hash> hash;
  {
    auto c = state.contents.write();
    if (auto live = cached(*c, index)) return live;
    if (c->file_metadata_blocks.size() < tree->block_count())
      c->file_metadata_blocks.resize(tree->block_count());
    hash = list_entry(c->file_metadata_block_list, index);
  }
  if (!hash) {
    auto list_permit = state.file_metadata_list_load.acquire();
    if (!list_permit)
      return std::unexpected(StateError::from_message("Failed to deserialize file metadata block"));
    // Another block's load may have brought in the list while this one waited for the permit.
    hash = list_entry(state.contents.read()->file_metadata_block_list, index);
    if (!hash && !storage::is_zero_hash(tree->file_metadata_list())) {
      auto options = state_block_read_options(repository);
      options.flags[4] = 1;
      auto bytes = read_immutable_data(repository,
                                       state_content_address(tree->file_metadata_list()), options);
      if (!bytes) return std::unexpected(es::convert<StateError>(std::move(bytes.error())));
      std::vector<std::uint8_t> list(bytes->data(), bytes->data() + bytes->size());
      // A short list is padded with zero hashes. With 3 blocks and 64 stored bytes it grows to 96,
      // and entry 2 then yields a zero-filled block rather than an error.
      if (list.size() < std::uint64_t{tree->block_count()} * 32)
        list.resize(std::uint64_t{tree->block_count()} * 32);
      // Must be read before the list is moved into the state.
      hash = list_entry(list, index);
      state.contents.write()->file_metadata_block_list = std::move(list);
    }
  }
  FileMetadataImagePtr image;
  // No list, or a zero entry, means the block was not stored yet, so it starts out zero-filled.
  if (!hash || storage::is_zero_hash(*hash)) {
    image = allocate_file_metadata_image();
  } else {
    auto read = read_file_metadata_block(repository, state_content_address(*hash));
    if (!read) {
      return std::unexpected(error_with_context<StateError>(
          std::move(read.error()), "Failed to deserialize file metadata block"));
    }
    image = std::move(*read);
  }
  auto block = std::make_shared<FileMetadataBlock>(std::move(image));
  auto c = state.contents.write();
  // The write lock was released after the earlier resize, so the size is tested again. The entry
  // is weak; the returned handle is what keeps the block alive.
  if (index >= c->file_metadata_blocks.size()) c->file_metadata_blocks.resize(index + 1);
  c->file_metadata_blocks[index] = block;
  return block;
}

// Returns the index with the new hash and leaves it to the caller to record it: no state is
// touched here.
std::expected<std::pair<std::uint32_t, es::Hash>, StateError> write_file_metadata_block(
    const FileMetadataBlock& block, std::uint32_t index, const Repository& repository) {
  // Stored from a copy: an edit of the block must not wait for the store.
  std::vector<std::uint8_t> image;
  {
    auto g = block.read();
    image.assign(g->image->bytes.begin(), g->image->bytes.end());
  }
  auto written =
      write_fixed_record(repository, image, state_write_flags(repository, kStateBlockWriteFlags));
  if (!written) {
    return std::unexpected(error_with_context<StateError>(
        std::move(written.error()), "Failed to serialize file metadata block"));
  }
  return std::pair{index, written->hash};
}

void state_insert_block(const RevisionState& state, const FileMetadataBlockHandle& block,
                        std::uint32_t index) {
  auto c = state.contents.write();
  // An index already listed keeps its first handle, so repeated calls add no duplicates.
  for (const auto& d : c->dirty_file_metadata_blocks)
    if (d.index == index) return;
  c->dirty_file_metadata_blocks.push_back({block, index});
}

}  // namespace vorn::revision
