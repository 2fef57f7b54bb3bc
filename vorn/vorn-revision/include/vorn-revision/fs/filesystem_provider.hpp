#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-io/io_error.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::storage {
class FragmentPrefetch;
}

namespace vorn::revision {

// Every failure of a working-tree read or write: a traced error whose message is the
// operating system's text (its source keeps the I/O error with its kind).
using FilesystemError = error_set::TracedInternal;
template <class T>
using FsResult = std::expected<T, FilesystemError>;

FilesystemError filesystem_error(io::IoError error,
                                 std::source_location site = std::source_location::current());
// The I/O error inside a FilesystemError made by filesystem_error, else nothing.
std::optional<io::IoError> filesystem_io_error(const FilesystemError& error);
// Whether `error`, or an error it wraps, is an I/O error of a full disk or an exhausted quota.
bool is_no_space_error(const error_set::TracedError& error);

// What the disk holds at one absolute path. `mtime` is the last write in ms since 1970 (0
// before 1970). Existence, size and time follow a link (a dangling one is absent); the kind
// is the entry's own, so a link is neither file nor folder.
struct LocalFileInfo {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  bool exists = false;
  bool is_file = false;
  bool is_dir = false;
  bool reserved = false;  // always false for the working tree
  // Set by a write that was left out: the path no longer showed what the check before it saw
  // (an edit made since), so the file there was kept as it is.
  bool kept = false;
  // What write_file_from_store wrote, as its open file showed it (the rename keeps all of
  // it): the exact time, the device and the inode number. Zero where not filled.
  std::int64_t modified_ns = 0;
  std::uint64_t volume = 0;
  std::uint64_t file_index = 0;
  friend bool operator==(const LocalFileInfo&, const LocalFileInfo&) = default;
};

// A local file against the node it should hold.
enum class ModificationState : std::uint8_t {
  Unchanged = 0,       // same size and the recorded time matches; content not read
  SameContent = 1,     // content compared equal
  Unreadable = 2,      // the comparison could not read the file
  SizeChanged = 3,     // sizes differ; content not read
  ContentChanged = 4,  // content compared different
};

class FilesystemProvider;

// One batch of working-tree reads and writes on one repository (begun by a
// FilesystemProvider). Shared by every task of a realization; the file operations take
// effect at once and are never undone. Thread-safe.
class FilesystemOperation : public std::enable_shared_from_this<FilesystemOperation> {
 public:
  FilesystemOperation(std::shared_ptr<FilesystemProvider> source, SharedRepository repository);
  virtual ~FilesystemOperation();
  FilesystemOperation(const FilesystemOperation&) = delete;
  FilesystemOperation& operator=(const FilesystemOperation&) = delete;

  const SharedRepository& repository() const { return repository_; }

  // Paths are absolute working-tree paths (working_tree_path).
  virtual FsResult<LocalFileInfo> local_file_info(const std::filesystem::path& path) const;
  // local_file_info with a symbolic link taken as the working tree holds it: a file of the
  // link's own size and time, whatever it points at (a dangling one included).
  FsResult<LocalFileInfo> entry_info(const std::filesystem::path& path) const;

  // What a check saw at `path` (as entry_info reads it) before it let a change of the path
  // through. A later write or removal of the path by this operation goes ahead only while
  // the path still shows that: one changed since (a user's edit while the operation runs) is
  // kept. The last note of a path wins.
  void note_checked(const std::filesystem::path& path, const LocalFileInfo& seen) const;
  // Whether `path` no longer shows what was noted for it (kind, size or time differ, or it
  // appeared or went); false for a path nothing was noted for, or that cannot be looked at.
  bool changed_since_check(const std::filesystem::path& path) const;
  // This operation's own write or removal of a noted path: the note becomes what it left
  // there, so a later write of the path by the operation is not taken for a user's edit.
  void note_written(const std::filesystem::path& path, const LocalFileInfo& left) const;
  // Creates the folder and its missing ancestors; success when a folder stands there.
  virtual FsResult<void> create_directory(const std::filesystem::path& path) const;
  // A file of length zero (created, or truncated).
  virtual FsResult<void> write_empty_file(const std::filesystem::path& path) const;
  // The stored content of `address` into `path` through a temporary beside it
  // (io_open_temp_beside), renamed over it: until then the target keeps its old content.
  // A path changed since its check (changed_since_check, looked at just before the rename)
  // is kept: the temporary goes and the answer is the path's own information with `kept`.
  // Returns the written file's information as local_file_info reports it after the rename; the
  // file is a new one, made without execute bits. Store failures read "Failed to read file"
  // over "reading immutable data".
  virtual FsResult<LocalFileInfo> write_file_from_store(const std::filesystem::path& path,
                                                        const Repository& repository,
                                                        const error_set::Address& address) const;
  // A symbolic link at `path` whose text is the stored content of `address` (a link node),
  // put in place by one rename (io_replace_with_link): a file or link there is replaced,
  // never written through. Returns the link's own information (is_file false). Store
  // failures read as for write_file_from_store.
  virtual FsResult<LocalFileInfo> write_link_from_store(const std::filesystem::path& path,
                                                        const Repository& repository,
                                                        const error_set::Address& address) const;
  // Run after a file's content is written and before its information is read back.
  virtual FsResult<void> finish_file_write(const std::filesystem::path& path) const;
  // Gives the file written at `path` execute permission wherever it may be read, or takes
  // every execute bit away (set_file_executable).
  virtual FsResult<void> set_executable(const std::filesystem::path& path, bool executable) const;
  // rename_path with its fallbacks.
  virtual FsResult<void> move_path(const std::filesystem::path& from,
                                   const std::filesystem::path& to) const;
  // A file, link or empty folder (delete_path).
  virtual FsResult<void> remove_path(const std::filesystem::path& path) const;
  // A file, link or whole folder tree (delete_path_tree).
  virtual FsResult<void> remove_path_tree(const std::filesystem::path& path) const;
  // A plain copy of one file, replacing `to`, through a sibling temporary.
  virtual FsResult<void> copy_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to) const;

  // The local time and size of the file at repository path `path` against `node`: sizes,
  // then (unless `force`) the recorded time, then the content. Fails "Failed to check file
  // modification" only when no working tree is there to compare.
  std::expected<ModificationState, error_set::RealizeError> check_file_modification(
      std::uint64_t local_mtime, std::uint64_t local_size, const Repository& repository,
      const StateNode& node, const SharedPath& path, bool force) const;
  // Its content step alone, for a caller that has just seen a regular file there and holds a
  // node that is no link (the link step would look again only to find neither is one).
  std::expected<ModificationState, error_set::RealizeError> check_file_content(
      std::uint64_t local_size, const Repository& repository, const StateNode& node,
      const SharedPath& path) const;

  // Fragments asked for ahead of this operation's writes (a clone's small files): the writes
  // from the store take their content from there. Set before the writes start and cleared
  // once they have all ended.
  void set_prefetch(std::shared_ptr<storage::FragmentPrefetch> prefetch) {
    prefetch_ = std::move(prefetch);
  }

  // The modification times of files this operation wrote or found holding the incoming
  // content; the owner takes them when the realization ends.
  FileMtimeQueue& record_queue() const { return records_; }
  std::vector<FileMtimeRecord> take_record_queue() const;

  // The operation on a linked repository (compared by identity), begun on first use.
  // "Operation already finalized" once this one is finished.
  FsResult<std::shared_ptr<FilesystemOperation>> linked_operation(const SharedRepository& linked);
  // Finishes this operation and every linked one below it (all of them, even after a
  // failure; the first failure is the result). A second call fails "Operation already
  // finalized".
  FsResult<void> apply_fs_operations();
  bool finished() const;

 protected:
  // This operation's own finishing step; the working tree's has nothing to do.
  virtual FsResult<void> finish_own();

 private:
  std::shared_ptr<FilesystemProvider> source_;
  SharedRepository repository_;
  mutable FileMtimeQueue records_;
  std::shared_ptr<storage::FragmentPrefetch> prefetch_;
  mutable std::mutex checked_mu_;
  mutable std::unordered_map<std::string, LocalFileInfo> checked_;
  // Set by the first note_checked: an operation that noted nothing (a clone, a reset) looks
  // at no map and takes no lock for each file it writes.
  mutable std::atomic<bool> any_checked_{false};
  mutable std::mutex linked_mu_;
  std::optional<std::vector<std::pair<SharedRepository, std::shared_ptr<FilesystemOperation>>>>
      linked_ = std::vector<std::pair<SharedRepository, std::shared_ptr<FilesystemOperation>>>{};
};

// The per-repository source of filesystem operations. Callers wrap a failure to begin as
// "Failed starting filesystem operation".
class FilesystemProvider : public std::enable_shared_from_this<FilesystemProvider> {
 public:
  virtual ~FilesystemProvider() = default;
  virtual FsResult<std::shared_ptr<FilesystemOperation>> begin_operation(
      const SharedRepository& repository) = 0;
};

// The provider that writes straight to the repositories' working trees.
std::shared_ptr<FilesystemProvider> working_tree_provider();

// The source used for `repository` (the working tree's unless a test installed another).
std::shared_ptr<FilesystemProvider> filesystem_provider_for(const Repository& repository);
// Installs the source every repository uses (null: the working tree's again). For tests.
void set_filesystem_provider(std::shared_ptr<FilesystemProvider> provider);

// A provider failure as a library error: "Failed during internal filesystem operation" with
// the FilesystemError as its source.
error_set::RealizeError fs_operation_error(
    FilesystemError error, std::source_location site = std::source_location::current());

// Logs the error's text at error level under "vorn_revision::error" unless the running call
// switched that off (suppress_realize_error_log); returns it unchanged.
template <class E>
E log_error_result(E error);
void log_error_text(const error_set::TracedError& error);
// Switches log_error_result off for the rest of the running call (a worker already logged).
void suppress_realize_error_log();
bool realize_error_log_suppressed();

template <class E>
E log_error_result(E error) {
  log_error_text(error);
  return error;
}

}  // namespace vorn::revision
