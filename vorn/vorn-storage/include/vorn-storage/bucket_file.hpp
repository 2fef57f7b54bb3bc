#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

#include "vorn-base/grow_vec.hpp"
#include "vorn-io/io_error.hpp"

namespace vorn::storage {

// The 16-byte header every bucket file starts with: version, 0, record count, 0.
inline constexpr std::uint32_t kBucketHeaderSize = 16;

// The image of one bucket file: the header, then the sorted index page by page, then the
// records page by page, each segment the bytes of a page as it lies in memory, so a file is
// written without assembling its content in one buffer. The file's length is
// 16 + 4 x index entries + record size x records. The image views the bucket's pages: the
// caller keeps the bucket locked for reading while the image lives.
class BucketFileImage {
 public:
  template <class Record, std::size_t kIndexPage, std::size_t kRecordPage>
  BucketFileImage(std::uint32_t version, const base::GrowVec<std::uint32_t, kIndexPage>& index,
                  const base::GrowVec<Record, kRecordPage>& records) {
    const auto count = static_cast<std::uint32_t>(records.size());
    std::memcpy(header_.data(), &version, 4);
    std::memcpy(header_.data() + 8, &count, 4);
    segments_.reserve(1 + index.page_count() + records.page_count());
    segments_.push_back(header_);
    auto add = [this](auto page) {
      segments_.push_back({reinterpret_cast<const std::uint8_t*>(page.data()), page.size_bytes()});
    };
    index.for_each_page(add);
    records.for_each_page(add);
  }
  // Segments point into the image itself.
  BucketFileImage(const BucketFileImage&) = delete;
  BucketFileImage& operator=(const BucketFileImage&) = delete;

  // In file order: the header first.
  std::span<const std::span<const std::uint8_t>> segments() const { return segments_; }
  std::uint64_t length() const;
  // The file's bytes in one buffer (tests and small callers).
  std::vector<std::uint8_t> bytes() const;

 private:
  std::array<std::uint8_t, kBucketHeaderSize> header_{};
  std::vector<std::span<const std::uint8_t>> segments_;
};

// Writes a bucket file image to "<path>.tmp", flushed, and renames it over `path`; with
// `durable` the folder is flushed as well. On failure the temporary file is removed (a
// failed removal is logged) and `path` keeps its old content.
io::IoResult<void> write_bucket_image(const std::filesystem::path& path,
                                      const BucketFileImage& image, bool durable);

}  // namespace vorn::storage
