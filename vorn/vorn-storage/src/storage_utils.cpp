/*
 * Gathers independent helpers for the storage code, mainly for files: opening with retries,
 * replacing small files through a temporary, and creating folders durably. The others read the
 * clock, cut paths at character borders and pack change records. They share no state beyond the
 * record buffer a caller passes in.
 */
#include "vorn-storage/storage_utils.hpp"

#include <chrono>
#include <cstring>
#include <vector>

#include "vorn-base/fatal.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-storage/retry.hpp"

namespace vorn::storage {

// Every open error is retried, a missing file included, so the error comes back only after the
// short policy is used up or the wait is cancelled.
std::expected<io::IoFile, error_set::StorageError> open_file_with_retry(
    const std::filesystem::path& path, facilities::runtime::SleepClock& clock) {
  RetryPolicy policy = RetryPolicy::short_local();
  for (;;) {
    auto opened = io::io_open_file(path, io::IoOpenOptions::read_only());
    if (opened) return std::move(*opened);
    if (retry_backoff_wait(policy, clock)) continue;
    return error_set::with_context<error_set::StorageError>(
        std::expected<io::IoFile, io::IoError>(std::unexpected(std::move(opened.error()))),
        "open file: " + path.string());
  }
}

void remove_failed_temporary(const std::filesystem::path& tmp) {
  auto rm = io::io_remove_file(tmp);
  // A temporary that was never created is no failure here, since the write may have stopped before
  // that.
  if (rm || rm.error().kind() == io::IoErrorKind::NotFound) return;
  if (base::log_level_enabled(base::kLogError)) {
    base::vorn_log(
        base::kLogError, "vorn_storage::local::immutable_store",
        "Failed to remove temporary file " + tmp.string() + ": " + rm.error().to_string());
  }
}

io::IoResult<void> replace_small_file(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes, bool durable) {
  // The temporary lies beside the target, which keeps the rename within one folder. Its name is
  // fixed, so callers must not replace the same path concurrently.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  io::IoResult<void> r;
  if (durable) {
    r = io::io_replace_file(tmp, bytes, path);
  } else {
    // Flushed before the rename all the same, so a crash never leaves a torn file under the
    // final name; only the folder flush is left to the system.
    auto written = io::io_write_file(tmp, bytes, true);
    r = written ? io::io_rename(tmp, path) : std::unexpected(std::move(written.error()));
  }
  // A write that failed (a full disk most often) leaves nothing behind it.
  if (!r) remove_failed_temporary(tmp);
  return r;
}

// Notes the missing folders from the bottom up, creates them, then syncs each one's parent, where
// the new name is recorded. With /a present and /a/b/c wanted, it syncs /a/b and then /a.
std::expected<void, io::IoError> create_folder_durable(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> created;
  for (std::filesystem::path p = folder.lexically_normal(); !p.empty() && !io::io_file_metadata(p);
       p = p.parent_path()) {
    created.push_back(p);
    // A root is its own parent, so the walk would not end without this.
    if (p == p.parent_path()) break;
  }
  if (created.empty()) return {};
  if (auto c = io::io_create_dir_all(folder); !c) return c;
  for (const auto& p : created) {
    if (auto s = io::io_sync_folder(p.parent_path()); !s) return s;
  }
  return {};
}

std::uint64_t unix_time_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string_view path_str_slice(std::string_view path, std::size_t start, std::size_t end) {
  auto boundary = [&](std::size_t at) {
    // UTF-8 continuation bytes have the form 10xxxxxx. In a path starting with C3 A9, one
    // character, a cut at 0 or 2 is fine and a cut at 1 is fatal.
    return at == path.size() || (static_cast<unsigned char>(path[at]) & 0xC0) != 0x80;
  };
  if (start > end || end > path.size() || !boundary(start) || !boundary(end)) {
    base::fatal_error("path slice outside the path or inside a character");
  }
  return path.substr(start, end - start);
}

void append_change_record(const std::shared_ptr<ChangeRecordBuffer>& buffer, std::uint32_t node,
                          std::uint32_t f) {
  // Each mask contains 0x10, so without that bit both kind and flags stay 0. The order decides
  // when several match: 0xD0 fits 0x90 and 0x50 and gives kind 2. 0xB0 gives kind 2 with flag 1.
  auto all = [f](std::uint32_t bits) { return (f & bits) == bits; };
  std::uint16_t kind = 0;
  if (all(0x90)) {
    kind = 2;
  } else if (all(0x50)) {
    kind = 1;
  } else if (all(0x110)) {
    kind = 3;
  } else if (all(0x210)) {
    kind = 4;
  }
  const std::uint16_t flags =
      static_cast<std::uint16_t>((all(0x30) ? 1 : 0) | (all(0x410) ? 2 : 0));
  // Node at 0, kind at 8, flags at 10, in native byte order; bytes 4 to 7 stay zero.
  std::uint8_t record[12] = {};
  std::memcpy(record, &node, 4);
  std::memcpy(record + 8, &kind, 2);
  std::memcpy(record + 10, &flags, 2);
  std::lock_guard lock(buffer->mu);
  buffer->bytes.insert(buffer->bytes.end(), record, record + sizeof record);
}

}  // namespace vorn::storage
