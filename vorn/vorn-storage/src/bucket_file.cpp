#include "vorn-storage/bucket_file.hpp"

#include <array>
#include <cstring>

#include "vorn-base/log.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;

io::IoResult<void> write_bucket_image(const fs::path& path, std::uint32_t version,
                                      std::uint32_t count, std::span<const std::uint32_t> index,
                                      std::span<const std::uint8_t> records, bool durable) {
  std::array<std::uint8_t, kBucketHeaderSize> header{};
  std::memcpy(header.data(), &version, 4);
  std::memcpy(header.data() + 8, &count, 4);
  const std::span<const std::uint8_t> segs[] = {
      header, {reinterpret_cast<const std::uint8_t*>(index.data()), index.size() * 4}, records};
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
  if (!r) {
    if (auto rm = io::io_remove_file(tmp); !rm && rm.error().kind() != io::IoErrorKind::NotFound) {
      if (base::log_level_enabled(base::kLogError)) {
        base::vorn_log(
            base::kLogError, "vorn_storage::local::immutable_store",
            "Failed to remove temporary file " + tmp.string() + ": " + rm.error().to_string());
      }
    }
  }
  return r;
}

}  // namespace vorn::storage
