/*
 * Opens files and reads, writes, resizes and syncs them at explicit offsets. An operation first
 * asks the test seam whether it should fail, then goes to the driver's completion port if there is
 * one, or else to the blocking I/O pool; opening, metadata, resizing and syncing use the pool in
 * either case. Tasks and port operations share ownership of the file handle, so it outlives the
 * IoFile that started them. PendingRead hides which of the two routes a read has taken.
 */
#include "vorn-io/io_file.hpp"

#include "vorn-io/deferred_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "completion_port.hpp"
#include "open_flags.hpp"
#include "seam_check.hpp"
#include "vorn-io/positional.hpp"

namespace vorn::io {

namespace detail {

IoResult<std::shared_ptr<FileHandle>> open_blocking(const std::filesystem::path& path,
                                                    const IoOpenOptions& options) {
  // Linux has no share modes; options.share_mode is deliberately not used.
  bool needs_write = options.create || options.create_new || options.truncate;
  // Rejected up front because O_TRUNC together with O_RDONLY has no defined result.
  if (needs_write && !options.write) {
    return std::unexpected(IoError::with_kind(
        IoErrorKind::InvalidInput, "creating or truncating a file requires write access"));
  }
  int flags = O_CLOEXEC;
  if (options.write) {
    flags |= options.read ? O_RDWR : O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  // create_new wins over create: O_EXCL makes an existing path fail with EEXIST, which is reported
  // as AlreadyExists.
  if (options.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (options.create) {
    flags |= O_CREAT;
  }
  if (options.truncate) flags |= O_TRUNC;
  if (options.no_follow) flags |= O_NOFOLLOW;
  // Must come before the open, since the seam checks whether the file exists yet to tell a
  // creation from a change. It stays outside the retry loop so that an interrupted open counts
  // once.
  if (auto fault = seam_call(options.write ? IoOp::OpenWrite : IoOp::OpenRead, path))
    return std::unexpected(*fault);
  for (;;) {
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.create_mode));
    // The path is stored next to the descriptor because later operations name it to the seam.
    if (fd >= 0) return std::make_shared<FileHandle>(fd, path);
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<IoMetadata> fd_metadata(int fd) {
  struct statx st {};
  // With AT_EMPTY_PATH the empty name makes statx describe the descriptor itself.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &st) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return metadata_from_statx(st);
}

IoResult<void> truncate_unless_empty(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // A file that is already empty is left alone, without a truncating call.
  if (st.st_size == 0) return {};
  for (;;) {
    if (::ftruncate(fd, 0) == 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<IoMetadata> path_metadata(const std::filesystem::path& path, bool follow) {
  struct statx st {};
  // Without follow, a symbolic link is described itself and not its target.
  int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return metadata_from_statx(st);
}

}  // namespace detail

namespace {

constexpr const char* kEofMessage = "file ended before the requested read length";

}  // namespace

PendingRead::PendingRead() = default;
PendingRead::PendingRead(PendingRead&&) noexcept = default;
PendingRead& PendingRead::operator=(PendingRead&&) noexcept = default;
PendingRead::~PendingRead() = default;

// Finishes a read by whichever route it was started. A PendingRead holding neither a task nor an
// operation, as for a read of zero bytes, yields empty bytes at once.
IoResult<IoBytes> PendingRead::wait() {
  if (auto* task = std::get_if<PoolTask<IoResult<IoBytes>>>(&impl_)) return task->wait();
  if (auto* op = std::get_if<std::unique_ptr<detail::OpHandle>>(&impl_)) {
    auto n = (*op)->wait();
    if (!n) return std::unexpected(n.error());
    // The buffer may be taken only after the wait has succeeded, as it is being filled until then.
    return (*op)->take_payload();
  }
  return IoBytes();
}

IoFile::IoFile(std::shared_ptr<IoDriver> driver, std::shared_ptr<detail::FileHandle> handle)
    : driver_(std::move(driver)), handle_(std::move(handle)) {}

int IoFile::native_handle() const { return handle_ ? handle_->fd : -1; }

namespace {

// `length` bytes at `offset` into a fresh buffer, on the calling thread.
IoResult<IoBytes> pread_exact_bytes(int fd, std::uint64_t offset, std::size_t length) {
  IoBytes buf = IoBytes::uninitialized(length);
  auto r = pread_exact_blocking(fd, buf.writable_data(), length, offset, kEofMessage);
  if (!r) return std::unexpected(r.error());
  return buf;
}

}  // namespace

// Starts a read without waiting for it; errors, injected ones included, show up in wait. A zero
// length returns before the seam is asked, so such a read is not recorded.
PendingRead IoFile::submit_read_exact_at(std::uint64_t offset, std::size_t length) const {
  PendingRead pending;
  if (length == 0) return pending;
  if (auto fault = detail::seam_call(IoOp::Read, handle_->path)) {
    // An injected fault travels through the pool so that the caller meets it in wait, like a real
    // read error.
    pending.impl_ =
        io_pool_submit([e = *fault]() -> IoResult<IoBytes> { return std::unexpected(e); });
    return pending;
  }
  if (driver_->has_port()) {
    IoBytes buf = IoBytes::uninitialized(length);
    // Taken before buf moves into the operation, which then owns the memory. This relies on a move
    // of IoBytes leaving its bytes at the same address.
    std::uint8_t* raw = buf.writable_data();
    pending.impl_ = std::make_unique<detail::OpHandle>(detail::submit_op(
        driver_->port(), handle_, detail::OpMode::ReadExact, raw, length, offset, std::move(buf)));
    return pending;
  }
  // The copied handle keeps the descriptor usable even if the IoFile is gone before the task runs.
  pending.impl_ = io_pool_submit([handle = handle_, offset, length]() -> IoResult<IoBytes> {
    return pread_exact_bytes(handle->fd, offset, length);
  });
  return pending;
}

IoResult<IoBytes> IoFile::read_exact_at(std::uint64_t offset, std::size_t length) const {
  // submit_read_exact_at asks the seam itself, so returning here keeps one read from being counted
  // twice.
  if (length == 0 || driver_->has_port()) return submit_read_exact_at(offset, length).wait();
  if (auto fault = detail::seam_call(IoOp::Read, handle_->path)) return std::unexpected(*fault);
  // The caller waits for the bytes either way: without a completion port it reads on its own
  // thread, sparing a hand-off to the I/O pool and back on every small record read.
  return pread_exact_bytes(handle_->fd, offset, length);
}

// Fills the buffer from index start onward and returns the number of bytes added, which is smaller
// than the space left if the file ends first. offset belongs to the first byte added: with 100
// bytes, start 40 and offset 1000, up to 60 bytes from file position 1000 land at index 40.
IoResult<std::size_t> IoFile::read_fill_at(std::uint64_t offset, std::span<std::uint8_t> buffer,
                                           std::size_t start) const {
  if (start >= buffer.size()) return std::size_t{0};
  if (auto fault = detail::seam_call(IoOp::Read, handle_->path)) return std::unexpected(*fault);
  std::uint8_t* dst = buffer.data() + start;
  std::size_t want = buffer.size() - start;
  if (driver_->has_port()) {
    auto op =
        detail::submit_op(driver_->port(), handle_, detail::OpMode::ReadFill, dst, want, offset);
    return op.wait();
  }
  return io_pool_run(
      [fd = handle_->fd, handle = handle_, dst, want, offset]() -> IoResult<std::size_t> {
        std::size_t total = 0;
        while (total < want) {
          auto n = pread_blocking(fd, dst + total, want - total, offset + total);
          if (!n) return std::unexpected(n.error());
          // Zero bytes means end of file, which is a short result here and not an error.
          if (*n == 0) break;
          total += *n;
        }
        return total;
      });
}

// Reads one contiguous file range into separate pages. With offset 8192 and two pages of 4096
// bytes, the second page is read from 12288. The caller's pages are written directly, so after an
// error some of them may already hold new data.
IoResult<void> IoFile::read_into_pages(std::uint64_t offset,
                                       std::span<const std::span<std::uint8_t>> pages) const {
  if (auto fault = detail::seam_call(IoOp::Read, handle_->path)) return std::unexpected(*fault);
  if (driver_->has_port()) {
    std::vector<detail::OpHandle> ops;
    ops.reserve(pages.size());
    std::uint64_t pos = offset;
    for (const auto& page : pages) {
      ops.push_back(detail::submit_op(driver_->port(), handle_, detail::OpMode::ReadExact,
                                      page.data(), page.size(), pos));
      pos += page.size();
    }
    // Every request is waited for before returning: the kernel writes into the caller's pages.
    std::optional<IoError> first;
    for (auto& op : ops) {
      auto r = op.wait();
      if (!r && !first) first = r.error();
    }
    if (first) return std::unexpected(*first);
    return {};
  }
  // Captures a view of the caller's page list, not a copy; that holds because io_pool_run returns
  // only with the task's result. Unlike the port route, this one stops at the first failing page.
  return io_pool_run([handle = handle_, pages, offset]() -> IoResult<void> {
    std::uint64_t pos = offset;
    for (const auto& page : pages) {
      auto r = pread_exact_blocking(handle->fd, page.data(), page.size(), pos, kEofMessage);
      if (!r) return r;
      pos += page.size();
    }
    return {};
  });
}

IoResult<void> IoFile::write_all_at(std::uint64_t offset,
                                    std::span<const std::uint8_t> data) const {
  if (data.empty()) return {};
  if (auto fault = detail::seam_call(IoOp::Write, handle_->path)) return std::unexpected(*fault);
  if (driver_->has_port()) {
    // submit_op takes one mutable pointer type for both directions; in WriteAll mode the bytes
    // serve as the source, hence the cast.
    auto op = detail::submit_op(driver_->port(), handle_, detail::OpMode::WriteAll,
                                const_cast<std::uint8_t*>(data.data()), data.size(), offset);
    auto r = op.wait();
    if (!r) return std::unexpected(r.error());
    return {};
  }
  return io_pool_run([handle = handle_, data, offset]() -> IoResult<void> {
    return pwrite_all_blocking(handle->fd, data.data(), data.size(), offset);
  });
}

IoResult<IoMetadata> IoFile::metadata() const {
  if (auto fault = detail::seam_call(IoOp::Metadata, handle_->path)) return std::unexpected(*fault);
  return io_pool_run([handle = handle_] { return detail::fd_metadata(handle->fd); });
}

// Goes through metadata, so the seam sees a Metadata call and can make this fail.
IoResult<std::uint64_t> IoFile::len() const {
  auto m = metadata();
  if (!m) return std::unexpected(m.error());
  return m->len;
}

// Cuts the file or extends it; ftruncate makes an added range read as zeros. A call interrupted by
// a signal is repeated.
IoResult<void> IoFile::set_len(std::uint64_t length) const {
  if (auto fault = detail::seam_call(IoOp::SetLen, handle_->path)) return std::unexpected(*fault);
  return io_pool_run([handle = handle_, length]() -> IoResult<void> {
    for (;;) {
      if (::ftruncate(handle->fd, static_cast<off_t>(length)) == 0) return {};
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
  });
}

// The order matters: a deferred sync returns before the seam hears of it, an injected error comes
// next, and a sync the seam has simulated skips the real fsync while still reporting success.
IoResult<void> IoFile::sync_all() const {
  if (detail::sync_deferred(handle_->path)) return {};
  auto verdict = detail::seam_sync_call(IoOp::Sync, handle_->path);
  if (verdict.error) return std::unexpected(*verdict.error);
  if (verdict.skip) return {};
  return io_pool_run([handle = handle_]() -> IoResult<void> {
    // Tried once, without a loop: on Linux an fsync repeated after a failure can succeed although
    // the data was lost.
    if (::fsync(handle->fd) == 0) return {};
    return std::unexpected(IoError::from_errno(errno));
  });
}

IoResult<IoFile> io_open_file(const std::shared_ptr<IoDriver>& driver,
                              const std::filesystem::path& path, const IoOpenOptions& options) {
  // io_uring needs no association step: any descriptor can be used with the ring.
  auto handle = io_pool_run([path, options] { return detail::open_blocking(path, options); });
  if (!handle) return std::unexpected(handle.error());
  return IoFile(driver, std::move(*handle));
}

IoResult<IoFile> io_open_file(const std::filesystem::path& path, const IoOpenOptions& options) {
  return io_open_file(io_driver(), path, options);
}

// Opens a file and returns its metadata with up to limit leading bytes. The three steps run in one
// pool task, which saves a hand-off for each, and they share one descriptor, so they describe the
// same file even if the path is replaced meanwhile.
IoResult<IoFilePrefix> io_open_with_prefix(const std::shared_ptr<IoDriver>& driver,
                                           const std::filesystem::path& path,
                                           const IoOpenOptions& options, std::uint64_t limit) {
  struct Opened {
    std::shared_ptr<detail::FileHandle> handle;
    IoMetadata metadata;
    IoBytes prefix;
  };
  auto opened = io_pool_run([path, options, limit]() -> IoResult<Opened> {
    auto handle = detail::open_blocking(path, options);
    if (!handle) return std::unexpected(handle.error());
    auto meta = detail::fd_metadata((*handle)->fd);
    if (!meta) return std::unexpected(meta.error());
    // A file of 10 bytes with a limit of 4096 gives 10; one of 10000 bytes gives 4096.
    std::uint64_t n = meta->len < limit ? meta->len : limit;
    // An empty prefix is not reported to the seam as a read.
    if (n > 0) {
      if (auto fault = detail::seam_call(IoOp::Read, path)) return std::unexpected(*fault);
    }
    IoBytes bytes = IoBytes::uninitialized(static_cast<std::size_t>(n));
    // The length comes from the metadata just fetched, so an early end means the file was cut in
    // between; that is an error and not a shorter prefix.
    auto r = pread_exact_blocking((*handle)->fd, bytes.writable_data(), bytes.size(), 0,
                                  "file shrank while reading");
    if (!r) return std::unexpected(r.error());
    return Opened{std::move(*handle), *meta, std::move(bytes)};
  });
  if (!opened) return std::unexpected(opened.error());
  return IoFilePrefix{IoFile(driver, std::move(opened->handle)), opened->metadata,
                      std::move(opened->prefix)};
}

IoResult<IoFilePrefix> io_open_with_prefix(const std::filesystem::path& path,
                                           const IoOpenOptions& options, std::uint64_t limit) {
  return io_open_with_prefix(io_driver(), path, options, limit);
}

}  // namespace vorn::io
