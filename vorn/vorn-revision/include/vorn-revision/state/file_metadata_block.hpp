#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "facilities/runtime/rw_lock.hpp"
#include "vorn-error-set/error_sets.hpp"

namespace vorn::revision {

using error_set::StateError;

inline constexpr std::size_t kFileMetadataEntrySize = 128;
inline constexpr std::size_t kFileMetadataBlockSize = 32 + 512 * kFileMetadataEntrySize;  // 65,568
inline constexpr std::size_t kOldFileMetadataBlockSize =
    32 + 511 * kFileMetadataEntrySize;  // 65,440

// The per-file metadata beside one node block: entry s belongs to node slot s. Bytes 0..32 of
// an entry are the hash of the file's metadata blob (all zero: none).
struct alignas(4) FileMetadataImage {
  std::array<std::uint8_t, kFileMetadataBlockSize> bytes;

  std::span<std::uint8_t, kFileMetadataEntrySize> entry(std::uint32_t slot) {
    return std::span<std::uint8_t, kFileMetadataEntrySize>(
        bytes.data() + 32 + kFileMetadataEntrySize * (slot & 511), kFileMetadataEntrySize);
  }
  std::span<const std::uint8_t, kFileMetadataEntrySize> entry(std::uint32_t slot) const {
    return std::span<const std::uint8_t, kFileMetadataEntrySize>(
        bytes.data() + 32 + kFileMetadataEntrySize * (slot & 511), kFileMetadataEntrySize);
  }
};
static_assert(sizeof(FileMetadataImage) == kFileMetadataBlockSize);

struct FileMetadataImageDelete {
  void operator()(FileMetadataImage* image) const noexcept;
};
using FileMetadataImagePtr = std::unique_ptr<FileMetadataImage, FileMetadataImageDelete>;
FileMetadataImagePtr allocate_file_metadata_image();  // all zero: a new empty block

// The old 511-entry form converted: header words 0 and 1 kept, entries 0..510 in place.
FileMetadataImagePtr convert_old_file_metadata_block(std::span<const std::uint8_t> stored);

struct FileMetadataBlockData {
  FileMetadataImagePtr image;
  bool dirty = false;
  std::uint64_t edits = 0;  // see NodeBlockData::edits

  bool mark_dirty() {
    ++edits;
    bool was_clear = !dirty;
    dirty = true;
    return was_clear;
  }
};

class FileMetadataBlock {
 public:
  explicit FileMetadataBlock(FileMetadataImagePtr image)
      : lock_(FileMetadataBlockData{std::move(image)}) {}
  facilities::runtime::ReadGuard<FileMetadataBlockData> read() const { return lock_.read(); }
  facilities::runtime::WriteGuard<FileMetadataBlockData> write() const { return lock_.write(); }

 private:
  facilities::runtime::RwLock<FileMetadataBlockData> lock_;
};
using FileMetadataBlockHandle = std::shared_ptr<FileMetadataBlock>;

}  // namespace vorn::revision

#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// File-metadata block `index` of the state: the live cached one, else read through the
// state's list (a block never stored is new and empty). "Invalid block index: {i}" at or past
// the tree's block count; read failures under "Failed to deserialize file metadata block".
std::expected<FileMetadataBlockHandle, StateError> get_file_metadata_block(
    const RevisionState& state, const Repository& repository, std::uint64_t index);
// The stored block at `address` (the old 511-entry form converted).
std::expected<FileMetadataImagePtr, StateError> read_file_metadata_block(
    const Repository& repository, const error_set::Address& address);
// Stores the block under its read lock; (index, hash). "Failed to serialize file metadata block".
std::expected<std::pair<std::uint32_t, error_set::Hash>, StateError> write_file_metadata_block(
    const FileMetadataBlock& block, std::uint32_t index, const Repository& repository);
// Lists (block, index) in the state's dirty file-metadata blocks unless the index is listed.
void state_insert_block(const RevisionState& state, const FileMetadataBlockHandle& block,
                        std::uint32_t index);

}  // namespace vorn::revision
