/*
 * Lists a folder in batches, with the directory calls run on the syscall pool. Opening a stream
 * also reads its first batch in the same job; after that the stream hands out queued entries and
 * submits another job only when the queue is empty and the end has not been seen. The open
 * directory is shared by the stream and the job under way, and is dropped as soon as a batch
 * reports the end. A names-only variant reads the whole folder in one job.
 */
#include "vorn-io/dir_stream.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "seam_check.hpp"
#include "vorn-io/syscall_pool.hpp"

namespace vorn::io {

struct IoDirStream::Listing {
  DIR* dir = nullptr;
  std::filesystem::path path;  // the folder, as the seam sees it
  ~Listing() {
    if (dir) ::closedir(dir);
  }
};

namespace {

struct Batch {
  std::vector<IoResult<IoDirEntry>> items;
  // Set by the end of the folder or by a failure. A batch filled to kDirBatch leaves it false even
  // if it took the last entry, so one more, empty batch may follow.
  bool finished = false;
};

IoDirEntry read_entry(int dirfd, const std::filesystem::path& folder, const char* name) {
  IoDirEntry entry{name, std::nullopt, FileKind::Other, std::nullopt};
  // Checked first so that the joined path is built only while a seam is active. A NotFound fault
  // is treated like the ENOENT below: the entry is returned without metadata and without an error.
  if (detail::g_seam_active.load(std::memory_order_acquire)) {
    if (auto fault = detail::seam_call(IoOp::Metadata, folder / name)) {
      if (fault->kind() != IoErrorKind::NotFound) entry.error = std::move(*fault);
      return entry;
    }
  }
  struct statx st {};
  // Resolved relative to the open directory, so the lookup does not depend on the folder keeping
  // its path.
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    // The entry was removed after readdir returned it; it is still listed, with kind Other.
    if (errno != ENOENT) entry.error = IoError::from_errno(errno);
    return entry;
  }
  IoMetadata own = metadata_from_statx(st);
  entry.kind = own.kind;
  // The kind stays that of the link itself while the metadata comes from its target. A dangling
  // link ends up with no metadata and no error.
  if (S_ISLNK(st.stx_mode)) {
    struct statx target {};
    if (::statx(dirfd, name, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &target) ==
        0) {
      entry.metadata = metadata_from_statx(target);
    }
    return entry;
  }
  entry.metadata = own;
  return entry;
}

// A failed stat stays inside its entry and the listing goes on; a failed readdir becomes an item
// of its own and ends the batch.
Batch read_batch(DIR* dir, const std::filesystem::path& folder) {
  Batch batch;
  int dirfd = ::dirfd(dir);
  while (batch.items.size() < kDirBatch) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) batch.items.push_back(std::unexpected(IoError::from_errno(errno)));
      batch.finished = true;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // A fault fails the listing in place of this entry, as a failed read would.
    if (auto fault = detail::seam_call(IoOp::ReadDirNext, folder)) {
      batch.items.push_back(std::unexpected(std::move(*fault)));
      batch.finished = true;
      break;
    }
    batch.items.push_back(read_entry(dirfd, folder, e->d_name));
  }
  return batch;
}

}  // namespace

IoDirStream::IoDirStream() = default;
IoDirStream::IoDirStream(IoDirStream&&) noexcept = default;
IoDirStream& IoDirStream::operator=(IoDirStream&&) noexcept = default;
IoDirStream::~IoDirStream() = default;

// Must run only while finished_ is false, because listing_ is reset at the end.
void IoDirStream::fetch() {
  Batch batch =
      io_pool_run([listing = listing_] { return read_batch(listing->dir, listing->path); });
  ++batches_;
  for (auto& item : batch.items) items_.push_back(std::move(item));
  finished_ = batch.finished;
  if (finished_) listing_.reset();
}

std::optional<IoResult<IoDirEntry>> IoDirStream::next() {
  if (items_.empty() && !finished_) fetch();
  // Still empty after a fetch means the last batch held nothing, as when the previous one stopped
  // exactly at kDirBatch.
  if (items_.empty()) return std::nullopt;
  IoResult<IoDirEntry> item = std::move(items_.front());
  items_.pop_front();
  return item;
}

IoResult<IoDirStream> io_read_dir(const std::filesystem::path& path) {
  struct Opened {
    std::shared_ptr<IoDirStream::Listing> listing;
    Batch first;
  };
  auto opened = io_pool_run([path]() -> IoResult<Opened> {
    if (auto fault = detail::seam_call(IoOp::ReadDir, path)) return std::unexpected(*fault);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::unexpected(IoError::from_errno(errno));
    auto listing = std::make_shared<IoDirStream::Listing>();
    listing->dir = dir;
    listing->path = path;
    Batch first = read_batch(dir, path);
    return Opened{std::move(listing), std::move(first)};
  });
  if (!opened) return std::unexpected(opened.error());
  IoDirStream stream;
  stream.listing_ = std::move(opened->listing);
  stream.batches_ = 1;
  for (auto& item : opened->first.items) stream.items_.push_back(std::move(item));
  stream.finished_ = opened->first.finished;
  if (stream.finished_) stream.listing_.reset();
  return stream;
}

IoResult<std::vector<std::string>> io_read_dir_names(const std::filesystem::path& path) {
  return io_pool_run([path]() -> IoResult<std::vector<std::string>> {
    if (auto fault = detail::seam_call(IoOp::ReadDir, path)) return std::unexpected(*fault);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::unexpected(IoError::from_errno(errno));
    struct Closer {
      DIR* dir;
      ~Closer() { ::closedir(dir); }
    } closer{dir};
    std::vector<std::string> names;
    // An error at any point discards the names gathered so far, so a caller never gets a partial
    // list.
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return std::unexpected(IoError::from_errno(errno));
        return names;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (auto fault = detail::seam_call(IoOp::ReadDirNext, path)) return std::unexpected(*fault);
      names.emplace_back(e->d_name);
    }
  });
}

}  // namespace vorn::io
