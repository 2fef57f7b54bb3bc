#include "vorn-revision/clone/clone_tree.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "facilities/codec/xxh3.hpp"

#include "tree_walk_errors.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/temp_beside.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
using es::RealizeError;

namespace {

using tree_walk::failure;
constexpr std::string_view kTarget = tree_walk::kLogTarget;
using tree_walk::Void;
using tree_walk::wrap;

// A folder the walk writes into: made when missing (and then joins `writes`, when given),
// refused when something other than a real folder stands there (a link would lead the writes
// out of the tree).
Void ensure_folder(const FilesystemOperation& operation, const fs::path& at, std::string_view shown,
                   CloneWrites* writes = nullptr) {
  auto own = io::io_link_metadata(at);
  if (own) {
    if (own->is_dir()) return {};
    return std::unexpected(failure(fmt::format("Failed to create directory {}: {} stands there",
                                               shown, own->is_symlink() ? "a link" : "a file")));
  }
  if (auto made = operation.create_directory(at); !made) {
    return std::unexpected(
        wrap(std::move(made.error()), fmt::format("Failed to create directory {}", shown)));
  }
  if (writes) writes->made(at);
  return {};
}

// Removes the temporaries an interrupted writer left in `folder` (files only, never links).
void remove_stale_temps(const fs::path& folder) {
  auto listing = io::io_read_dir(folder);
  if (!listing) return;
  while (auto item = listing->next()) {
    if (!*item) return;
    if ((*item)->kind == io::FileKind::File && io::is_temp_beside_name((*item)->name)) {
      (void)io::io_remove_file(folder / (*item)->name);
    }
  }
}

struct FileWork {
  SharedRepository repository;
  StateNode node;
  fs::path absolute;
  SharedPath path;  // the repository path, for the recorded time
};

bool under_root(const fs::path& root, const fs::path& at) {
  if (root.empty()) return false;
  const fs::path relative = at.lexically_relative(root);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// Adds a known folder to the set. Its library temporaries, when asked, are removed once and
// before any write into it can see it known: a write that found it unknown waits here.
void know_folder(CloneFolderSet& folders, const fs::path& at) {
  const std::uint64_t key = clone_folder_key(at);
  if (!folders.clear_stale_temps) {
    folders.insert(key);
    return;
  }
  std::lock_guard lock(folders.clearing);
  if (folders.contains(key)) return;
  remove_stale_temps(at);
  folders.insert(key);
}

// One file of the tree: kept when it already holds the node, else written.
Void clone_file(const FilesystemOperation& operation, const FileWork& work, CloneCounters& counters,
                FileMtimeQueue& records, bool force) {
  const std::string shown = work.absolute.string();
  // A dry run checks what stands in the way and writes (or removes) nothing.
  const auto call = current_execution_context();
  const bool dry_run = call && call->globals.dry_run != 0;
  auto own = io::io_link_metadata(work.absolute);
  if (!own && own.error().kind() != io::IoErrorKind::NotFound) {
    return std::unexpected(
        wrap(std::move(own.error()), fmt::format("Failed to clone file {}", shown)));
  }
  if (own) {
    bool identical = false;
    if (own->is_file() && !work.node.is_symlink()) {
      auto compared = operation.check_file_modification(
          static_cast<std::uint64_t>(std::max<std::int64_t>(own->modified_ns, 0) / 1'000'000),
          own->len, *work.repository, work.node, work.path, force);
      identical = compared && (*compared == ModificationState::Unchanged ||
                               *compared == ModificationState::SameContent);
    } else if (own->is_symlink() && work.node.is_symlink()) {
      auto compared = operation.check_file_modification(0, own->len, *work.repository, work.node,
                                                        work.path, true);
      identical = compared && *compared == ModificationState::SameContent;
    }
    if (identical) {
      counters.file_retain.fetch_add(1);
      counters.file_complete.fetch_add(1);
      records.push(FileMtimeRecord{
          file_mtime_key_of(*work.repository, work.path.display()),
          static_cast<std::uint64_t>(std::max<std::int64_t>(own->modified_ns, 0) / 1'000'000)});
      return {};
    }
    if (!force) {
      base::vorn_log(base::kLogError, kTarget,
                     fmt::format("File already exist in file system and not identical {}", shown));
      return std::unexpected(failure(fmt::format("File already exist in file system: {}", shown)));
    }
    if (dry_run) {
      counters.file_complete.fetch_add(1);
      return {};
    }
    base::RetryBackoff backoff = delete_retry_policy();
    const facilities::runtime::CancellationToken never;
    auto ctx = current_execution_context();
    facilities::runtime::SleepClock& clock =
        ctx && ctx->retry_clock ? *ctx->retry_clock : facilities::runtime::system_clock();
    while (!delete_path(work.absolute)) {
      if (!base::backoff_wait(backoff, clock, 0, never)) {
        return std::unexpected(
            failure(fmt::format("Failed to force delete existing file {}", shown)));
      }
    }
    counters.file_replace.fetch_add(1);
  }
  if (dry_run) {
    counters.file_complete.fetch_add(1);
    return {};
  }
  const bool was_there = own.has_value();
  const fs::path parent = work.absolute.parent_path();
  if (auto made =
          ensure_known_folder(operation, counters.link_directories, parent, &counters.writes);
      !made) {
    return std::unexpected(
        wrap(std::move(made.error()),
             fmt::format("Failed to create directory {} as parent of {}", parent.string(), shown)));
  }
  RealizeProgress progress;
  auto written = realize_file_at(operation, work.node, work.absolute, *work.repository, progress,
                                 work.path.display(), false);
  if (!written) {
    return std::unexpected(
        wrap(std::move(written.error()), fmt::format("Failed to clone file {}", shown)));
  }
  // A file the clone put where nothing stood is its own to take back; one it replaced under
  // `force` is not (what stood there is gone either way). A file from the store reports what
  // its open temporary showed, which the rename keeps: no second look-up by path.
  if (!was_there) {
    if (written->file_index != 0) {
      counters.writes.wrote(CloneWrites::Written{work.absolute, written->size, written->modified_ns,
                                                 written->volume, written->file_index});
    } else if (auto left = io::io_link_metadata(work.absolute)) {
      counters.writes.wrote(CloneWrites::Written{work.absolute, left->len, left->modified_ns,
                                                 left->volume, left->file_index});
    }
  }
  counters.bytes_transferred.fetch_add(work.node.size);
  counters.file_complete.fetch_add(1);
  records.push(
      FileMtimeRecord{file_mtime_key_of(*work.repository, work.path.display()), written->mtime});
  return {};
}

}  // namespace

Void write_clone_file(const FilesystemOperation& operation, const SharedRepository& repository,
                      const StateNode& node, const fs::path& absolute, const SharedPath& path,
                      CloneCounters& counters, FileMtimeQueue& records, bool force) {
  return clone_file(operation, FileWork{repository, node, absolute, path}, counters, records,
                    force);
}

Void ensure_clone_folder(const FilesystemOperation& operation, const fs::path& at,
                         std::string_view shown) {
  return ensure_folder(operation, at, shown);
}

std::uint64_t clone_folder_key(const fs::path& at) {
  const std::string& bytes = at.native();
  return facilities::codec::xxh3_64(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Void ensure_known_folder(const FilesystemOperation& operation, CloneFolderSet& folders,
                         const fs::path& at, CloneWrites* writes) {
  if (folders.contains(clone_folder_key(at))) return {};
  if (!under_root(folders.root, at)) {
    if (at != folders.root) {
      if (auto made = ensure_folder(operation, at, at.string(), writes); !made) return made;
    }
    know_folder(folders, at);
    return {};
  }
  // From the nearest folder already known (or the root) down, one level at a time: a link
  // standing for any level is refused instead of written through.
  std::vector<fs::path> levels;
  for (fs::path level = at; level != folders.root && under_root(folders.root, level);
       level = level.parent_path()) {
    if (folders.contains(clone_folder_key(level))) break;
    levels.push_back(level);
  }
  if (levels.empty()) return {};  // another write has just made it
  if (levels.back().parent_path() == folders.root &&
      !folders.contains(clone_folder_key(folders.root))) {
    know_folder(folders, folders.root);
  }
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    if (auto made = ensure_folder(operation, *level, level->string(), writes); !made) return made;
    know_folder(folders, *level);
  }
  return {};
}

void take_back_clone_writes(CloneWrites& writes) {
  auto [files, folders] = writes.take();
  for (const CloneWrites::Written& file : files) {
    auto now = io::io_link_metadata(file.path);
    if (!now || now->is_dir()) continue;
    // Anything else there now (edited, replaced, put back) is someone else's.
    if (now->len != file.size || now->modified_ns != file.modified_ns ||
        now->volume != file.volume || now->file_index != file.index) {
      continue;
    }
    (void)io::io_remove_file(file.path);
  }
  // Made parent first: taken back child first, each only while nothing is left in it.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    (void)io::io_remove_dir(*folder);
  }
}

}  // namespace vorn::revision
