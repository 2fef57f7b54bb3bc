#include "vorn-io/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "open_flags.hpp"
#include "vorn-io/positional.hpp"
#include "vorn-io/syscall_pool.hpp"

namespace vorn::io {

namespace {

constexpr const char* kShrank = "file shrank while reading";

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
  if (limit && *limit < n) n = *limit;
  IoBytes bytes = IoBytes::uninitialized(static_cast<std::size_t>(n));
  auto r = pread_exact_blocking((*handle)->fd, bytes.writable_data(), bytes.size(), 0, kShrank);
  if (!r) return std::unexpected(r.error());
  return IoHead{std::move(bytes), meta->len};
}

IoResult<void> write_segments(int fd, std::span<const std::span<const std::uint8_t>> segments) {
  std::uint64_t offset = 0;
  for (const auto& seg : segments) {
    auto r = pwrite_all_blocking(fd, seg.data(), seg.size(), offset);
    if (!r) return r;
    offset += seg.size();
  }
  return {};
}

IoResult<void> fsync_fd(int fd) {
  if (::fsync(fd) == 0) return {};
  return std::unexpected(IoError::from_errno(errno));
}

IoResult<void> fsync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto r = fsync_fd(fd);
  ::close(fd);
  return r;
}

}  // namespace

IoResult<void> whole_file_limit_check(std::uint64_t length) {
  if (length <= kWholeFileLimit) return {};
  return std::unexpected(IoError::with_kind(
      IoErrorKind::InvalidInput,
      std::to_string(length) + " bytes exceeds the " + std::to_string(kWholeFileLimit) +
          " byte whole-file limit; open the file and use read_exact_at or write_all_at"));
}

IoResult<IoBytes> io_read_file(const std::filesystem::path& path) {
  auto head =
      io_pool_submit([path] { return read_head_blocking(path, std::nullopt, true); }).wait();
  if (!head) return std::unexpected(head.error());
  return std::move(head->bytes);
}

IoResult<IoBytes> io_read_whole_file(const std::filesystem::path& path,
                                     std::optional<std::uint64_t> limit) {
  auto head =
      io_pool_submit([path, limit] { return read_head_blocking(path, limit, false); }).wait();
  if (!head) return std::unexpected(head.error());
  return std::move(head->bytes);
}

IoResult<IoHead> io_read_head(const std::filesystem::path& path, std::uint64_t limit) {
  return io_pool_submit([path, limit] { return read_head_blocking(path, limit, false); }).wait();
}

IoResult<IoMetadata> io_write_file(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> data, bool flush) {
  auto ok = whole_file_limit_check(data.size());
  if (!ok) return std::unexpected(ok.error());
  return io_pool_submit([path, data, flush]() -> IoResult<IoMetadata> {
           IoOpenOptions options = IoOpenOptions::read_write();
           options.create = true;
           options.truncate = true;
           auto handle = detail::open_blocking(path, options);
           if (!handle) return std::unexpected(handle.error());
           int fd = (*handle)->fd;
           auto w = pwrite_all_blocking(fd, data.data(), data.size(), 0);
           if (!w) return std::unexpected(w.error());
           if (flush) {
             auto s = fsync_fd(fd);
             if (!s) return std::unexpected(s.error());
           }
           return detail::fd_metadata(fd);
         })
      .wait();
}

IoResult<void> io_write_segmented_file(const std::filesystem::path& path,
                                       const IoOpenOptions& options,
                                       std::span<const std::span<const std::uint8_t>> segments,
                                       bool flush) {
  return io_pool_submit([path, options, segments, flush]() -> IoResult<void> {
           auto handle = detail::open_blocking(path, options);
           if (!handle) return std::unexpected(handle.error());
           auto w = write_segments((*handle)->fd, segments);
           if (!w) return w;
           if (flush) return fsync_fd((*handle)->fd);
           return {};
         })
      .wait();
}

IoResult<void> io_replace_segmented_file(const std::filesystem::path& new_path,
                                         const IoOpenOptions& options,
                                         std::span<const std::span<const std::uint8_t>> segments,
                                         const std::filesystem::path& final_path) {
  return io_pool_submit([new_path, options, segments, final_path]() -> IoResult<void> {
           {
             auto handle = detail::open_blocking(new_path, options);
             if (!handle) return std::unexpected(handle.error());
             auto w = write_segments((*handle)->fd, segments);
             if (!w) return w;
             auto s = fsync_fd((*handle)->fd);
             if (!s) return s;
           }
           if (::rename(new_path.c_str(), final_path.c_str()) != 0)
             return std::unexpected(IoError::from_errno(errno));
           return fsync_folder(final_path.parent_path());
         })
      .wait();
}

}  // namespace vorn::io
