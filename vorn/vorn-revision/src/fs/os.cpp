// The working tree's filesystem operations: every call goes to the disk at once.
#include <cerrno>
#include <optional>
#include <string>

#include "vorn-io/file_ops.hpp"
#include "vorn-io/temp_beside.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/fs/filesystem_provider.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/util/fs/symlink_node.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"
#include "vorn-storage/defragment.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

// Whole milliseconds, rounded down: 1,999,999 ns gives 1. Zero and negative times give 0, which
// keeps a time before the epoch from wrapping to a huge unsigned value.
std::uint64_t millis_since_epoch(std::int64_t ns) {
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000);
}

// The default argument is evaluated where from_io is called, so the error carries the location of
// the calling method and not of this helper.
FsResult<void> from_io(io::IoResult<void> result,
                       std::source_location site = std::source_location::current()) {
  if (result) return {};
  return std::unexpected(filesystem_error(std::move(result.error()), site));
}

// shared_from_this needs the provider to be owned by a shared_ptr already, which
// working_tree_provider sees to.
class WorkingTreeProvider final : public FilesystemProvider {
 public:
  FsResult<std::shared_ptr<FilesystemOperation>> begin_operation(
      const SharedRepository& repository) override {
    return std::make_shared<FilesystemOperation>(shared_from_this(), repository);
  }
};

}  // namespace

// Looks twice: the first look follows links and gives existence, size and time, the second looks
// at the entry itself and gives its type. A link to a 10-byte file therefore exists with size 10,
// yet is neither a file nor a folder.
FsResult<LocalFileInfo> FilesystemOperation::local_file_info(
    const std::filesystem::path& path) const {
  auto followed = io::io_file_metadata(path);
  if (!followed) {
    // A dangling link, or a path through something that is not a folder, is absent.
    if (followed.error().kind() == io::IoErrorKind::NotFound ||
        followed.error().raw_os_error() == ENOTDIR) {
      return LocalFileInfo{};
    }
    return std::unexpected(filesystem_error(std::move(followed.error())));
  }
  auto own = io::io_link_metadata(path);
  if (!own) return std::unexpected(filesystem_error(std::move(own.error())));
  LocalFileInfo info;
  info.exists = true;
  info.size = followed->len;
  info.mtime = millis_since_epoch(followed->modified_ns);
  info.is_file = !own->is_dir() && !own->is_symlink();
  info.is_dir = own->is_dir();
  return info;
}

// Unlike local_file_info, describes a link as a file with the link's own size and time, even when
// it dangles. Edit checks need this: a link put in place of a file or folder has to show up as a
// change.
FsResult<LocalFileInfo> FilesystemOperation::entry_info(const std::filesystem::path& path) const {
  auto info = local_file_info(path);
  if (!info || info->is_file) return info;
  if (auto own = io::io_link_metadata(path); own && own->is_symlink()) {
    info->exists = true;
    info->is_file = true;
    info->is_dir = false;
    info->size = own->len;
    info->mtime = millis_since_epoch(own->modified_ns);
  }
  return info;
}

// Records what a check saw as the baseline for changed_since_check. The flag is raised after the
// entry is stored, and its release pairs with the acquire loads, so an operation that has checked
// nothing skips the mutex.
void FilesystemOperation::note_checked(const std::filesystem::path& path,
                                       const LocalFileInfo& seen) const {
  std::lock_guard lock(checked_mu_);
  checked_.insert_or_assign(path.native(), seen);
  any_checked_.store(true, std::memory_order_release);
}

// Moves the baseline to what the operation itself left behind; without this, its own write would
// later pass for a user's edit. A path that was never checked gets no entry.
void FilesystemOperation::note_written(const std::filesystem::path& path,
                                       const LocalFileInfo& left) const {
  if (!any_checked_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(checked_mu_);
  if (auto it = checked_.find(path.native()); it != checked_.end()) it->second = left;
}

// True when the entry differs from its baseline; a path without one counts as unchanged. Size and
// time matter only if the entry still exists: 10 bytes at 5000 ms against 10 bytes at 5001 ms is a
// change, while absent then and absent now is not.
bool FilesystemOperation::changed_since_check(const std::filesystem::path& path) const {
  if (!any_checked_.load(std::memory_order_acquire)) return false;
  LocalFileInfo seen;
  {
    // The baseline is copied out so that the disk look-up below runs without the lock.
    std::lock_guard lock(checked_mu_);
    auto it = checked_.find(path.native());
    if (it == checked_.end()) return false;
    seen = it->second;
  }
  auto now = entry_info(path);
  if (!now) return false;  // the write itself meets what is wrong there
  return now->exists != seen.exists || now->is_file != seen.is_file || now->is_dir != seen.is_dir ||
         (now->exists && (now->size != seen.size || now->mtime != seen.mtime));
}

FsResult<void> FilesystemOperation::create_directory(const std::filesystem::path& path) const {
  return from_io(io::io_create_dir_all(path));
}

FsResult<void> FilesystemOperation::write_empty_file(const std::filesystem::path& path) const {
  auto written = io::io_write_file(path, {}, false);
  if (!written) return std::unexpected(filesystem_error(std::move(written.error())));
  return {};
}

// A result with kept set means that nothing was written and the info describes the user's file.
// Callers have to test it before they record the time as that of the stored content.
FsResult<LocalFileInfo> FilesystemOperation::write_file_from_store(
    const std::filesystem::path& path, const Repository& repository,
    const es::Address& address) const {
  // The content goes to a temporary beside the target first, so the target holds either its
  // old or its new bytes, never a part of them. The temporary stays open from its creation to
  // its last write, and what the written file is comes from that open file: the rename moves
  // the name and leaves the file's time and size as they are.
  auto made = io::io_open_temp_beside(path);
  if (!made) return std::unexpected(filesystem_error(std::move(made.error())));
  const std::filesystem::path temp = std::move(made->path);
  // Held in an optional so that it can be closed early: Windows can refuse to remove or rename a
  // file that is still open.
  std::optional<io::IoFile> file(std::move(made->file));
  // The clock assigned below uses shared_ptr's aliasing constructor with an empty owner, so it
  // keeps nothing alive and is valid only while the call's context lives.
  storage::ReadContext context =
      state_read_context(repository, state_block_read_options(repository));
  // The write's retries wait on the call's clock (not owned here: the call's context holds it).
  if (auto call = current_execution_context(); call && call->retry_clock)
    context.clock = std::shared_ptr<facilities::runtime::SleepClock>(std::shared_ptr<void>(),
                                                                     call->retry_clock);
  context.prefetch = prefetch_;
  auto read = storage::read_into_file(context, address, *file, path);
  if (!read) {
    file.reset();
    (void)io::io_remove_file(temp);
    auto inner =
        es::ImmutableDataError::with_context(std::move(read.error()), "reading immutable data");
    return std::unexpected(FilesystemError::with_context(std::move(inner), "Failed to read file"));
  }
  // Has to come before the reset, while the handle is open, and after the last write, so that size
  // and time are final.
  auto written = file->metadata();
  file.reset();
  if (!written) {
    (void)io::io_remove_file(temp);
    return std::unexpected(filesystem_error(std::move(written.error())));
  }
  // Looked at as late as can be: the download may have taken long, and what the user wrote
  // meanwhile stays.
  if (changed_since_check(path)) {
    (void)io::io_remove_file(temp);
    // If this look fails, the result is an empty info that is still marked kept, so the caller
    // does not take the file for written.
    auto now = entry_info(path);
    LocalFileInfo kept = now ? *now : LocalFileInfo{};
    kept.kept = true;
    return kept;
  }
  if (auto renamed = io::io_rename(temp, path); !renamed) {
    (void)io::io_remove_file(temp);
    return std::unexpected(filesystem_error(std::move(renamed.error())));
  }
  LocalFileInfo info;
  info.exists = true;
  info.size = written->len;
  info.mtime = millis_since_epoch(written->modified_ns);
  info.is_file = true;
  // The raw time, volume and file index come from the open handle; local_file_info does not fill
  // them in.
  info.modified_ns = written->modified_ns;
  info.volume = written->volume;
  info.file_index = written->file_index;
  return info;
}

// Does not look for a later edit itself; realize_file_at does so before calling. The info
// describes the link and not its target, and leaves is_file unset, which realize_file_at sets
// before noting the write.
FsResult<LocalFileInfo> FilesystemOperation::write_link_from_store(
    const std::filesystem::path& path, const Repository& repository,
    const es::Address& address) const {
  auto text = read_link_text(repository, address);
  if (!text) {
    return std::unexpected(
        FilesystemError::with_context(std::move(text.error()), "Failed to read file"));
  }
  if (auto put = io::io_replace_with_link(path, text->view()); !put) {
    return std::unexpected(filesystem_error(std::move(put.error())));
  }
  auto own = io::io_link_metadata(path);
  if (!own) return std::unexpected(filesystem_error(std::move(own.error())));
  LocalFileInfo info;
  info.exists = true;
  info.size = own->len;
  info.mtime = millis_since_epoch(own->modified_ns);
  return info;
}

// Nothing remains to be done here, as the write methods have the file in place when they return.
FsResult<void> FilesystemOperation::finish_file_write(const std::filesystem::path&) const {
  return {};
}

FsResult<void> FilesystemOperation::set_executable(const std::filesystem::path& path,
                                                   bool executable) const {
  return from_io(set_file_executable(path, executable));
}

// realize_changes survives a failure here: it clears the target as far as it may and then has the
// file written from the store.
FsResult<void> FilesystemOperation::move_path(const std::filesystem::path& from,
                                              const std::filesystem::path& to) const {
  return from_io(rename_path(from, to));
}

// Callers count on this failing for a folder that still has entries, which is how untracked files
// survive a delete.
FsResult<void> FilesystemOperation::remove_path(const std::filesystem::path& path) const {
  return from_io(delete_path(path));
}

FsResult<void> FilesystemOperation::remove_path_tree(const std::filesystem::path& path) const {
  return from_io(delete_path_tree(path));
}

// Copies to a temporary beside the target and renames it over, so a failed copy leaves the old
// target untouched. Being in the same folder keeps the rename within one filesystem.
FsResult<void> FilesystemOperation::copy_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to) const {
  auto made = io::io_create_temp_beside(to);
  if (!made) return std::unexpected(filesystem_error(std::move(made.error())));
  const std::filesystem::path temp = std::move(*made);
  if (auto copied = io::io_copy(from, temp); !copied) {
    (void)io::io_remove_file(temp);
    return std::unexpected(filesystem_error(std::move(copied.error())));
  }
  if (auto renamed = io::io_rename(temp, to); !renamed) {
    (void)io::io_remove_file(temp);
    return std::unexpected(filesystem_error(std::move(renamed.error())));
  }
  return {};
}

std::shared_ptr<FilesystemProvider> working_tree_provider() {
  static const std::shared_ptr<FilesystemProvider> provider =
      std::make_shared<WorkingTreeProvider>();
  return provider;
}

}  // namespace vorn::revision
