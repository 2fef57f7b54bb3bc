/*
 * Allocates zero-filled metadata images, frees them with the same size and alignment, and converts
 * blocks of the old size.
 */
#include <algorithm>
#include <cstring>

#include "vorn-alloc/global_alloc.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"

namespace vorn::revision {

void FileMetadataImageDelete::operator()(FileMetadataImage* image) const noexcept {
  vorn::alloc::global_dealloc(image, alignof(FileMetadataImage), sizeof(FileMetadataImage));
}

FileMetadataImagePtr allocate_file_metadata_image() {
  void* block =
      vorn::alloc::global_alloc_zeroed(alignof(FileMetadataImage), sizeof(FileMetadataImage));
  if (block == nullptr)
    vorn::alloc::allocation_failure(alignof(FileMetadataImage), sizeof(FileMetadataImage));
  return FileMetadataImagePtr(static_cast<FileMetadataImage*>(block));
}

FileMetadataImagePtr convert_old_file_metadata_block(std::span<const std::uint8_t> stored) {
  auto image = allocate_file_metadata_image();
  // Only the first 8 header bytes are carried over; bytes 8 to 31 stay zero and the entries keep
  // their offset of 32. `stored` must hold at least 32 bytes, or the subtraction below wraps.
  std::memcpy(image->bytes.data(), stored.data(), 8);
  std::size_t entries = std::min(stored.size(), kOldFileMetadataBlockSize) - 32;
  std::memcpy(image->bytes.data() + 32, stored.data() + 32, entries);
  return image;
}

}  // namespace vorn::revision
