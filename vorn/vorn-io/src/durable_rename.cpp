/*
 * Makes file contents, folder entries and renames durable with fsync, on the calling thread. Each
 * flush first asks whether a deferral covers the path, then asks the seam, and only then reaches
 * the kernel.
 */
#include "durable_rename.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "seam_check.hpp"
#include "vorn-io/deferred_sync.hpp"

namespace vorn::io::detail {

namespace {

// A bare name such as "a.txt" has an empty parent, which stands for the current folder.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.lexically_normal().parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

IoResult<void> sync_fd_blocking(int fd, const std::filesystem::path& path) {
  // Success here means only that the flush was left to the deferral's owner.
  if (sync_deferred(path)) return {};
  auto verdict = seam_sync_call(IoOp::Sync, path);
  if (verdict.error) return std::unexpected(*verdict.error);
  if (verdict.skip || ::fsync(fd) == 0) return {};
  return std::unexpected(IoError::from_errno(errno));
}

IoResult<void> sync_folder_blocking(const std::filesystem::path& folder) {
  std::filesystem::path target = folder.empty() ? std::filesystem::path(".") : folder;
  if (sync_deferred(target)) return {};
  auto verdict = seam_sync_call(IoOp::SyncFolder, target);
  if (verdict.error) return std::unexpected(*verdict.error);
  if (verdict.skip) return {};
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  IoResult<void> result;
  if (::fsync(fd) != 0) result = std::unexpected(IoError::from_errno(errno));
  ::close(fd);
  return result;
}

IoResult<void> durable_rename_blocking(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  if (auto fault = seam_call(IoOp::Rename, from, to)) return std::unexpected(*fault);
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  std::filesystem::path to_folder = folder_of(to);
  // An error from here on is reported after the rename has taken effect; the old name is not
  // restored.
  auto synced = sync_folder_blocking(to_folder);
  if (!synced) return synced;
  std::filesystem::path from_folder = folder_of(from);
  // Compared as text: two spellings of one folder merely cost a second flush.
  if (from_folder != to_folder) return sync_folder_blocking(from_folder);
  return {};
}

}  // namespace vorn::io::detail
