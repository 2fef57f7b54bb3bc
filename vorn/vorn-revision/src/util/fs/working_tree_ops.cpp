/*
 * Renames and deletes entries of a working tree, with fallbacks for when the plain system call
 * fails, and reads or sets the owner's execute permission. rename_path tries a direct rename first
 * and looks at both ends only after a failure, then merges folders, replaces the target or copies
 * and deletes. Merging calls rename_path again for each child, so the two recurse down the tree
 * together. The deletes try once, clear the read-only attribute and try once more, and an entry
 * that is already absent counts as deleted. Nothing is rolled back when a later step fails.
 */
#include "vorn-revision/util/fs/working_tree_ops.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorn-base/log.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"

namespace vorn::revision {

namespace {

constexpr std::string_view kTarget = "vorn_revision::util::fs";

template <class... Args>
void log_info(fmt::format_string<Args...> format, Args&&... args) {
  if (!base::log_level_enabled(base::kLogInfo)) return;
  base::vorn_log(base::kLogInfo, kTarget, fmt::format(format, std::forward<Args>(args)...));
}

bool not_found(const io::IoError& e) { return e.kind() == io::IoErrorKind::NotFound; }

// An absent entry counts as success, since the state the caller wants is already reached.
bool gone(const io::IoResult<void>& result) { return result || not_found(result.error()); }

// The entry's own kind: a link counts as neither file nor folder.
io::IoResult<io::IoMetadata> entry_kind(const std::filesystem::path& path) {
  return io::io_link_metadata(path);
}

io::IoResult<void> remove_entry(const std::filesystem::path& path, bool folder) {
  return folder ? io::io_remove_dir(path) : io::io_remove_file(path);
}

// Moves each child of `from` under `to` through rename_path, so a child that collides with a
// folder is merged in turn. The first failure stops the loop, and children moved before it stay in
// `to`.
io::IoResult<void> merge_folder_into(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  auto listing = io::io_read_dir(from);
  if (!listing) return std::unexpected(listing.error());
  // The names are collected before the first move, so that renaming entries does not change the
  // folder while it is still being listed.
  std::vector<std::string> names;
  while (auto item = listing->next()) {
    if (!*item) return std::unexpected(item->error());
    names.push_back((*item)->name);
  }
  for (const std::string& name : names) {
    if (auto moved = rename_path(from / name, to / name); !moved) return moved;
  }
  // Reached only when each listed child has been moved, so what is removed here is the emptied
  // source folder.
  if (auto removed = io::io_remove_dir_all(from); !removed) return removed;
  log_info("Renamed {} -> {}", from.string(), to.string());
  return {};
}

// Handles files and links; rename_path sends folders to merge_folder_into instead. The source is
// removed only after the copy succeeded, so a failed copy leaves it in place, while a failed
// removal leaves both.
io::IoResult<void> copy_and_delete(const std::filesystem::path& from,
                                   const std::filesystem::path& to, bool link) {
  if (link) {
    // A link is copied as a link: copying would bring its target's content into the tree.
    std::error_code ec;
    std::filesystem::copy_symlink(from, to, ec);
    if (ec) return std::unexpected(io::IoError::from_errno(ec.value()));
  } else if (auto copied = io::io_copy(from, to); !copied) {
    return std::unexpected(copied.error());
  }
  if (auto removed = io::io_remove_file(from); !removed) return removed;
  log_info("Renamed {} -> {}", from.string(), to.string());
  return {};
}

// Shared body of delete_path and delete_entry. A failed lookup is logged, unless the entry is
// simply absent, and still returns success; an error comes back only when the second removal
// attempt fails.
io::IoResult<void> delete_one(const std::filesystem::path& path, bool keep_dangling_link) {
  auto own = entry_kind(path);
  if (!own) {
    if (!not_found(own.error())) {
      log_info("Delete metadata query failed for {}: {}", path.string(), own.error().to_string());
    }
    return {};
  }
  // Existence follows links, so a dangling link reads as absent and stays, unless the caller
  // removes entries as they are. Anything else is what its own lookup found.
  if (own->is_symlink() && keep_dangling_link) {
    if (auto followed = io::io_file_metadata(path); !followed) {
      if (!not_found(followed.error())) {
        log_info("Delete metadata query failed for {}: {}", path.string(),
                 followed.error().to_string());
      }
      return {};
    }
  }
  // The kind is that of the entry itself, so a link to a folder is removed as a file and its
  // target is untouched.
  const bool folder = own->is_dir();
  auto first = remove_entry(path, folder);
  if (first || not_found(first.error())) return {};
  log_info("Error deleting {} {}: {} - retry after setting write permission",
           folder ? "directory" : "file", path.string(), first.error().to_string());
  // A link's permissions are its target's: never change them through it.
  if (!own->is_symlink()) {
    (void)io::io_set_attributes(path, own->attributes & ~io::kAttrReadOnly);
  }
  auto second = remove_entry(path, folder);
  if (second || not_found(second.error())) return {};
  log_info("Error deleting {} with write permissions {}: {}", folder ? "directory" : "file",
           path.string(), second.error().to_string());
  return second;
}

}  // namespace

io::IoResult<void> delete_path(const std::filesystem::path& path) { return delete_one(path, true); }

io::IoResult<void> delete_entry(const std::filesystem::path& path) {
  return delete_one(path, false);
}

// Moves `from` to `to`, taking over whatever stands at `to` when both are folders or neither is.
// Two folders are unified: with a/x and b/y, renaming a to b leaves b/x and b/y.
io::IoResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  log_info("Try rename {} -> {}", from.string(), to.string());
  if (io::io_rename(from, to)) {
    log_info("Renamed {} -> {}", from.string(), to.string());
    return {};
  }
  auto source = entry_kind(from);
  if (!source) return std::unexpected(source.error());
  auto target = entry_kind(to);
  if (!target) {
    // Nothing at `to` and the plain rename still failed: another device, when the folder
    // that is to hold it exists (else the missing folder's error stands).
    if (!not_found(target.error())) return std::unexpected(target.error());
    auto parent = io::io_file_metadata(to.parent_path());
    if (!parent || !parent->is_dir()) return std::unexpected(target.error());
    if (source->is_dir()) {
      log_info("Failed rename {} -> {}, try recursive directory unification", from.string(),
               to.string());
      if (auto made = io::io_create_dir_all(to); !made) return made;
      return merge_folder_into(from, to);
    }
    log_info("Failed rename {} -> {}, try copy and delete: {}", from.string(), to.string(),
             "destination absent");
    return copy_and_delete(from, to, source->is_symlink());
  }
  // A link is not a folder here, so a link and a file may replace each other, but a link never
  // replaces a folder.
  if (source->is_dir() != target->is_dir()) {
    return std::unexpected(io::IoError::with_kind(io::IoErrorKind::Unsupported,
                                                  "Unable to rename, file/directory mismatch"));
  }
  if (source->is_dir()) {
    log_info("Failed rename {} -> {}, try recursive directory unification", from.string(),
             to.string());
    return merge_folder_into(from, to);
  }
  log_info("Failed rename {} -> {}, replacing", from.string(), to.string());
  // The target goes first so that the second rename finds a free name. From here on the old target
  // is lost even if the rename and the copy below both fail.
  if (auto removed = io::io_remove_file(to); !removed) return removed;
  auto again = io::io_rename(from, to);
  if (again) {
    log_info("Renamed {} -> {}", from.string(), to.string());
    return {};
  }
  log_info("Failed rename {} -> {}, try copy and delete: {}", from.string(), to.string(),
           again.error().to_string());
  return copy_and_delete(from, to, source->is_symlink());
}

// Removes a folder with all its content, or a single file or link. Unlike delete_path, it removes
// a dangling link too, because it never asks about the link's target.
io::IoResult<void> delete_path_tree(const std::filesystem::path& path) {
  // The entry's own kind: a link is removed as a file and never descended.
  auto own = io::io_link_metadata(path);
  if (!own) return {};
  const bool folder = own->is_dir();
  // The kind is looked up once and reused, so the retry runs the same removal as the first
  // attempt.
  auto remove = [&] { return folder ? io::io_remove_dir_all(path) : io::io_remove_file(path); };
  auto first = remove();
  if (gone(first)) return {};
  log_info("Error deleting {} {}: {} - retry after setting write permission",
           folder ? "directory" : "file", path.string(), first.error().to_string());
  if (!own->is_symlink()) {
    (void)io::io_set_attributes(path, own->attributes & ~io::kAttrReadOnly);
  }
  auto second = remove();
  if (gone(second)) return {};
  log_info("Error deleting {} with write permissions {}: {}", folder ? "directory" : "file",
           path.string(), second.error().to_string());
  return second;
}

// Only the owner's execute bit counts: mode 0654 is not executable here, although its group bit is
// set.
bool executable_on_disk(const io::IoMetadata& meta) {
  return meta.is_file() && (meta.mode & S_IXUSR) != 0;
}

// Adds or removes execute permission on a regular file; links and folders are left alone and
// reported as success. Checking the entry's own kind first matters because chmod follows links.
io::IoResult<void> set_file_executable(const std::filesystem::path& path, bool executable) {
  auto own = io::io_link_metadata(path);
  if (!own) return std::unexpected(std::move(own.error()));
  if (!own->is_file()) return {};
  // The mask drops the file type bits but keeps the set-user-id, set-group-id and sticky bits, so
  // chmod below writes them back unchanged.
  const mode_t mode = static_cast<mode_t>(own->mode & 07777);
  constexpr mode_t kExecute = S_IXUSR | S_IXGRP | S_IXOTH;
  // Execute is granted only to those who can read: 0644 becomes 0755 and 0640 becomes 0750.
  // Turning it off clears all three bits, so 0755 becomes 0644.
  const mode_t wanted = executable ? mode | ((mode & S_IRUSR) ? S_IXUSR : 0) |
                                         ((mode & S_IRGRP) ? S_IXGRP : 0) |
                                         ((mode & S_IROTH) ? S_IXOTH : 0)
                                   : mode & ~kExecute;
  if (wanted == mode) return {};
  if (::chmod(path.c_str(), wanted) != 0) return std::unexpected(io::IoError::from_errno(errno));
  return {};
}

}  // namespace vorn::revision
