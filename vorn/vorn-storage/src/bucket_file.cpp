#include "vorn-storage/bucket_file.hpp"

#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-storage/storage_utils.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;

std::uint64_t BucketFileImage::length() const {
  std::uint64_t n = 0;
  for (const auto& s : segments_) n += s.size();
  return n;
}

std::vector<std::uint8_t> BucketFileImage::bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(length()));
  for (const auto& s : segments_) out.insert(out.end(), s.begin(), s.end());
  return out;
}

io::IoResult<void> write_bucket_image(const fs::path& path, const BucketFileImage& image,
                                      bool durable) {
  const auto segs = image.segments();
  fs::path tmp = path;
  tmp += ".tmp";
  io::IoOpenOptions o = io::IoOpenOptions::read_write();
  o.create = true;
  o.truncate = true;
  io::IoResult<void> r;
  if (durable) {
    r = io::io_replace_segmented_file(tmp, o, segs, path);
  } else {
    // Flushed before the rename all the same, so a crash never leaves a torn bucket under
    // the final name; only the folder flush is left to the system.
    r = io::io_write_segmented_file(tmp, o, segs, true);
    if (r) r = io::io_rename(tmp, path);
  }
  if (!r) remove_failed_temporary(tmp);
  return r;
}

}  // namespace vorn::storage
