/*
 * Reads, writes and replaces complete files, with each operation running as a single job on the
 * I/O pool. Inside a job the blocking helpers open the file, move the bytes by explicit offset
 * and, where asked, flush before the handle goes away. Reads size their buffer from the metadata
 * of the open descriptor. Replacement writes a second path and renames it over the final one,
 * whereas plain writes change the named file directly. Data to be written is passed as views, so
 * the caller's buffers must stay valid until the call returns.
 */
#include "vorn-io/whole_file.hpp"

#include <cerrno>
#include <string>

#include "durable_rename.hpp"
#include "open_flags.hpp"
#include "seam_check.hpp"
#include "vorn-io/positional.hpp"
#include "vorn-io/syscall_pool.hpp"

namespace vorn::io {

namespace {

constexpr const char* kShrank = "file shrank while reading";

// `limit` shortens the read, while `whole_file_limit` rejects a file that is too long before any
// buffer is allocated. The length is taken from the open descriptor, so it belongs to the same
// file that is read even if the path is renamed meanwhile.
IoResult<IoHead> read_head_blocking(const std::filesystem::path& path,
                                    std::optional<std::uint64_t> limit, bool whole_file_limit) {
  auto handle = detail::open_blocking(path, IoOpenOptions::read_only());
  if (!handle) return std::unexpected(handle.error());
  auto meta = detail::fd_metadata((*handle)->fd);
  if (!meta) return std::unexpected(meta.error());
  if (whole_file_limit) {
    auto ok = whole_file_limit_check(meta->len);
    if (!ok) return std::unexpected(ok.error());
  }
  std::uint64_t n = meta->len;
  // A 100-byte file with limit 10 reads 10 bytes; with limit 500 it reads 100, so a generous limit
  // does not cause an end-of-file error.
  if (limit && *limit < n) n = *limit;
  // An empty read is not reported to the seam, and the exact read below then makes no system call
  // either.
  if (n > 0) {
    if (auto fault = detail::seam_call(IoOp::Read, path)) return std::unexpected(*fault);
  }
  IoBytes bytes = IoBytes::uninitialized(static_cast<std::size_t>(n));
  // Bytes appended after the length was taken are not read; a file that became shorter fails with
  // kShrank instead of returning a partly filled buffer.
  auto r = pread_exact_blocking((*handle)->fd, bytes.writable_data(), bytes.size(), 0, kShrank);
  if (!r) return std::unexpected(r.error());
  // Carries the full file length, not the count read, so a caller can tell that the head was cut.
  return IoHead{std::move(bytes), meta->len};
}

// Lays the segments end to end from offset 0: sizes 4, 0 and 6 are written at 0 and 4 and end at
// 10. Empty ones are skipped before the seam sees them. An error stops the loop with the earlier
// segments already written.
IoResult<void> write_segments(const detail::FileHandle& file,
                              std::span<const std::span<const std::uint8_t>> segments) {
  std::uint64_t offset = 0;
  for (const auto& seg : segments) {
    if (seg.empty()) continue;
    if (auto fault = detail::seam_call(IoOp::Write, file.path)) return std::unexpected(*fault);
    auto r = pwrite_all_blocking(file.fd, seg.data(), seg.size(), offset);
    if (!r) return r;
    offset += seg.size();
  }
  return {};
}

// Write, flush, close, then the durable rename: a reader of `final_path` sees the old file
// or the whole new one, after a power loss too.
IoResult<void> replace_blocking(const std::filesystem::path& new_path, const IoOpenOptions& options,
                                std::span<const std::span<const std::uint8_t>> segments,
                                const std::filesystem::path& final_path) {
  {
    auto handle = detail::open_blocking(new_path, options);
    if (!handle) return std::unexpected(handle.error());
    auto w = write_segments(**handle, segments);
    if (!w) return w;
    // Must succeed before the rename, or the final name could point at data that never reached the
    // disk. Returning early here leaves new_path in place and final_path untouched.
    auto s = detail::sync_fd_blocking((*handle)->fd, new_path);
    if (!s) return s;
  }
  return detail::durable_rename_blocking(new_path, final_path);
}

}  // namespace

// The limit itself is still allowed; only a greater length is an error.
IoResult<void> whole_file_limit_check(std::uint64_t length) {
  if (length <= kWholeFileLimit) return {};
  return std::unexpected(IoError::with_kind(
      IoErrorKind::InvalidInput,
      std::to_string(length) + " bytes exceeds the " + std::to_string(kWholeFileLimit) +
          " byte whole-file limit; open the file and use read_exact_at or write_all_at"));
}

IoResult<IoBytes> io_read_file(const std::filesystem::path& path) {
  auto head = io_pool_run([path] { return read_head_blocking(path, std::nullopt, true); });
  if (!head) return std::unexpected(head.error());
  return std::move(head->bytes);
}

// Unlike io_read_file, applies no whole-file limit: without `limit` the buffer is as large as the
// file.
IoResult<IoBytes> io_read_whole_file(const std::filesystem::path& path,
                                     std::optional<std::uint64_t> limit) {
  auto head = io_pool_run([path, limit] { return read_head_blocking(path, limit, false); });
  if (!head) return std::unexpected(head.error());
  return std::move(head->bytes);
}

IoResult<IoHead> io_read_head(const std::filesystem::path& path, std::uint64_t limit) {
  return io_pool_run([path, limit] { return read_head_blocking(path, limit, false); });
}

IoResult<IoMetadata> io_write_file(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> data, bool flush) {
  // Checked before the file is opened, so oversized data leaves existing content alone.
  auto ok = whole_file_limit_check(data.size());
  if (!ok) return std::unexpected(ok.error());
  return io_pool_run([path, data, flush]() -> IoResult<IoMetadata> {
    IoOpenOptions options = IoOpenOptions::read_write();
    options.create = true;
    auto handle = detail::open_blocking(path, options);
    if (!handle) return std::unexpected(handle.error());
    int fd = (*handle)->fd;
    // Has to precede the write: putting 3 bytes over an old 10-byte file would otherwise leave 7
    // old ones behind. From here on a failure can leave the file empty or partly written.
    if (auto cut = detail::truncate_unless_empty(fd); !cut) return std::unexpected(cut.error());
    std::span<const std::uint8_t> one[] = {data};
    auto w = write_segments(**handle, one);
    if (!w) return std::unexpected(w.error());
    if (flush) {
      auto s = detail::sync_fd_blocking(fd, path);
      if (!s) return std::unexpected(s.error());
    }
    // Taken after the writes, so the returned length includes them.
    return detail::fd_metadata(fd);
  });
}

// Makes no length check and does not cut the file itself; whether older bytes beyond the last
// segment survive depends on `options`.
IoResult<void> io_write_segmented_file(const std::filesystem::path& path,
                                       const IoOpenOptions& options,
                                       std::span<const std::span<const std::uint8_t>> segments,
                                       bool flush) {
  return io_pool_run([path, options, segments, flush]() -> IoResult<void> {
    auto handle = detail::open_blocking(path, options);
    if (!handle) return std::unexpected(handle.error());
    auto w = write_segments(**handle, segments);
    if (!w) return w;
    if (flush) return detail::sync_fd_blocking((*handle)->fd, path);
    return {};
  });
}

IoResult<void> io_replace_segmented_file(const std::filesystem::path& new_path,
                                         const IoOpenOptions& options,
                                         std::span<const std::span<const std::uint8_t>> segments,
                                         const std::filesystem::path& final_path) {
  return io_pool_run([new_path, options, segments, final_path] {
    return replace_blocking(new_path, options, segments, final_path);
  });
}

IoResult<void> io_replace_file(const std::filesystem::path& new_path,
                               std::span<const std::uint8_t> data,
                               const std::filesystem::path& final_path) {
  auto ok = whole_file_limit_check(data.size());
  if (!ok) return ok;
  return io_pool_run([new_path, data, final_path] {
    IoOpenOptions options = IoOpenOptions::read_write();
    options.create = true;
    // Drops whatever an earlier attempt left at new_path, so no stale tail is renamed into place.
    options.truncate = true;
    std::span<const std::uint8_t> one[] = {data};
    return replace_blocking(new_path, options, one, final_path);
  });
}

}  // namespace vorn::io
