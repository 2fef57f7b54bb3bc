#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "vorn-io/io_bytes.hpp"
#include "vorn-io/io_driver.hpp"
#include "vorn-io/io_error.hpp"
#include "vorn-io/io_metadata.hpp"
#include "vorn-io/syscall_pool.hpp"

namespace vorn::io {

namespace detail {
struct FileHandle;
class OpHandle;
}  // namespace detail

// How to open a file. `share_mode` is accepted for callers that state one, but Linux has no
// share modes: other openers are never excluded (locks are separate, see file_lock.hpp).
// Appending is never requested. `create`, `create_new` and `truncate` require `write`.
struct IoOpenOptions {
  std::optional<std::uint32_t> share_mode;
  bool read = false;
  bool write = false;
  bool create = false;
  bool create_new = false;
  bool truncate = false;
  // The permission bits of a file this open creates (before the umask).
  std::uint32_t create_mode = 0666;
  // Fails with the system's error when the last component of the path is a symbolic link.
  bool no_follow = false;

  static IoOpenOptions read_only() {
    IoOpenOptions o;
    o.read = true;
    return o;
  }
  static IoOpenOptions read_write() {
    IoOpenOptions o;
    o.read = true;
    o.write = true;
    return o;
  }
};

// A read started with IoFile::submit_read_exact_at. wait() blocks for its result. Dropping
// it unwaited lets the read finish in the background; its buffer lives until then.
class PendingRead {
 public:
  PendingRead();
  PendingRead(PendingRead&&) noexcept;
  PendingRead& operator=(PendingRead&&) noexcept;
  ~PendingRead();

  // The bytes read (exactly the requested length) or the error. REQUIRES: called once.
  IoResult<IoBytes> wait();

 private:
  friend class IoFile;
  std::variant<std::monostate, PoolTask<IoResult<IoBytes>>, std::unique_ptr<detail::OpHandle>>
      impl_;
};

// An open file: a reference to its driver and a shared descriptor that is closed when the
// last holder (this file, its copies, or a request in flight) releases it. Copies share the
// descriptor. Every positional operation carries its own offset, so any number may run at
// once from any thread. Each call blocks the calling thread until its work is done (run
// where blocking is allowed). REQUIRES for every operation: is_open(). Thread-safe.
class IoFile {
 public:
  IoFile() = default;
  IoFile(std::shared_ptr<IoDriver> driver, std::shared_ptr<detail::FileHandle> handle);

  // Exactly `length` bytes from `offset`. Fails with UnexpectedEof "file ended before the
  // requested read length" when the file ends first. A length of 0 reads nothing.
  IoResult<IoBytes> read_exact_at(std::uint64_t offset, std::size_t length) const;

  // As read_exact_at, but returns at once; several may be in flight together.
  PendingRead submit_read_exact_at(std::uint64_t offset, std::size_t length) const;

  // Reads into buffer[start..] from `offset` until the buffer is full or the file ends (no
  // error at the end). Returns the number of bytes read. `buffer` must stay valid until the
  // call returns.
  IoResult<std::size_t> read_fill_at(std::uint64_t offset, std::span<std::uint8_t> buffer,
                                     std::size_t start = 0) const;

  // Fills every page in order from consecutive file positions starting at `offset`; fails as
  // read_exact_at does when the file ends first. On failure the pages hold partial data.
  IoResult<void> read_into_pages(std::uint64_t offset,
                                 std::span<const std::span<std::uint8_t>> pages) const;

  // Writes all of `data` at `offset`; a write that accepts 0 bytes fails with WriteZero
  // "file refused further writes".
  IoResult<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data) const;

  IoResult<IoMetadata> metadata() const;
  IoResult<std::uint64_t> len() const;
  // Sets the length (truncating or extending with zeros).
  IoResult<void> set_len(std::uint64_t length) const;
  // Flushes data and metadata to stable storage.
  IoResult<void> sync_all() const;

  bool is_open() const { return handle_ != nullptr; }
  int native_handle() const;
  const std::shared_ptr<IoDriver>& driver() const { return driver_; }

 private:
  std::shared_ptr<IoDriver> driver_;
  std::shared_ptr<detail::FileHandle> handle_;
};

// Opens `path` with `options` as a pool job (an interrupted open is repeated). The file
// uses `driver`'s back end for its positional reads and writes.
IoResult<IoFile> io_open_file(const std::shared_ptr<IoDriver>& driver,
                              const std::filesystem::path& path, const IoOpenOptions& options);
// The same on the process-wide driver.
IoResult<IoFile> io_open_file(const std::filesystem::path& path, const IoOpenOptions& options);

struct IoFilePrefix {
  IoFile file;
  IoMetadata metadata;
  IoBytes prefix;  // the first min(length, limit) bytes
};

// Opens the file, reads its metadata and its first min(length, limit) bytes, in one pool
// job. A file that is shorter than its metadata said fails with UnexpectedEof
// "file shrank while reading"; no handle stays open after a failure.
IoResult<IoFilePrefix> io_open_with_prefix(const std::shared_ptr<IoDriver>& driver,
                                           const std::filesystem::path& path,
                                           const IoOpenOptions& options, std::uint64_t limit);
IoResult<IoFilePrefix> io_open_with_prefix(const std::filesystem::path& path,
                                           const IoOpenOptions& options, std::uint64_t limit);

}  // namespace vorn::io
