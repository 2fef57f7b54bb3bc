/*
 * Removes store paths and temporary files, treating one that is already missing as success, and
 * looks through the bucket group directories for files of an old format. Removal of a store path
 * gets a second attempt with the read-only attribute cleared, while a temporary file gets one
 * attempt and a log line on failure. The format check samples one index file per group and skips
 * what it cannot read.
 */
#include "vorn-storage/store_files.hpp"

#include <cstring>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;
using io::IoErrorKind;

TempFileGuard& TempFileGuard::operator=(TempFileGuard&& other) noexcept {
  if (this != &other) {
    // The file this guard already owns is deleted before it takes over the other one; otherwise
    // that file would be left with no owner.
    remove_now();
    path_ = std::move(other.path_);
    // A moved-from optional still counts as set, so without this reset both guards would try to
    // remove a file.
    other.path_.reset();
  }
  return *this;
}

void TempFileGuard::remove_now() {
  if (!path_) return;
  auto r = io::io_remove_file(*path_);
  if (!r && r.error().kind() != IoErrorKind::NotFound && base::max_log_level() != base::kLogOff) {
    base::vorn_log(
        base::kLogError, "vorn_storage::read",
        "failed to remove temporary file " + path_->string() + ": " + r.error().to_string());
  }
  // The path is dropped even when removal failed, so a later call does not try again.
  path_.reset();
}

namespace {

bool gone_or_done(const io::IoResult<void>& r) {
  return r || r.error().kind() == IoErrorKind::NotFound;
}

}  // namespace

io::IoResult<void> remove_store_path(const fs::path& path) {
  auto meta = io::io_file_metadata(path);
  if (!meta) {
    if (meta.error().kind() == IoErrorKind::NotFound) return {};
    return std::unexpected(meta.error());
  }
  // Only the read-only bit is cleared; the other attributes are put back as they were read.
  const std::uint32_t writable = meta->attributes & ~io::kAttrReadOnly;
  if (meta->is_dir()) {
    // The tree removal takes a link at `path` away as a link, without entering it.
    auto first = io::io_remove_dir_all(path);
    if (gone_or_done(first)) return {};
    if (base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, "vorn_storage::fs_util",
                     "Error deleting directory " + path.string() + ": " +
                         first.error().to_string() + " - retry after setting write permission");
    }
    (void)io::io_set_attributes(path, writable);
    auto second = io::io_remove_dir_all(path);
    if (gone_or_done(second)) return {};
    // The caller gets the error of the second attempt; for a directory the first one survives in
    // the info log.
    return second;
  }
  auto first = io::io_remove_file(path);
  if (gone_or_done(first)) return {};
  (void)io::io_set_attributes(path, writable);
  auto second = io::io_remove_file(path);
  if (gone_or_done(second)) return {};
  return second;
}

fs::path bucket_group_dir(const fs::path& dir, std::uint8_t group) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The name is two lowercase hex digits with a leading zero where needed: group 0x0a gives "0a",
  // and 58 gives "3a".
  const char name[3] = {kHex[group >> 4], kHex[group & 0xF], '\0'};
  return dir / name;
}

bool has_old_bucket_files(const fs::path& dir) {
  auto groups = io::io_read_dir(dir);
  if (!groups) return false;
  while (auto entry = groups->next()) {
    if (!*entry || !(*entry)->metadata || !(*entry)->metadata->is_dir()) continue;
    const fs::path group = dir / (*entry)->name;
    auto files = io::io_read_dir(group);
    if (!files) continue;
    std::optional<std::string> first;
    while (auto file = files->next()) {
      if (!*file) continue;
      const std::string& name = (*file)->name;
      // Files ending in ".new" are passed over, so they do not stand in for the group's index
      // file.
      if (name.starts_with("index_") && !name.ends_with(".new") &&
          facilities::text::is_valid_utf8(name)) {
        first = name;
        break;
      }
    }
    if (!first) continue;
    auto head = io::io_read_head(group / *first, 4);
    // A file too short to hold a version gives no verdict, and the search moves on to the next
    // group.
    if (!head || head->bytes.size() < 4) continue;
    std::uint32_t version;
    std::memcpy(&version, head->bytes.data(), 4);
    if (version < 4) return true;
  }
  return false;
}

}  // namespace vorn::storage
