#pragma once

#include <filesystem>

#include "vorn-io/io_error.hpp"
#include "vorn-io/io_metadata.hpp"

namespace vorn::revision {

// Removes one file, link or empty folder of the working tree; a path that is absent (a
// dangling link included: the link stays) or whose metadata cannot be read is left alone
// and counts as removed. A refused removal is retried once after giving the owner write
// permission back (never through a link). Returns the second attempt's error.
io::IoResult<void> delete_path(const std::filesystem::path& path);

// As delete_path, but the entry is taken as it is: a link, dangling or not, is removed
// itself (never what it points at).
io::IoResult<void> delete_entry(const std::filesystem::path& path);

// Renames a file or folder. When the plain rename fails: a folder onto a folder merges the
// trees (entries move one by one, recursively, then the emptied source goes); a file onto a
// file replaces it, then copies and deletes (another device); a folder onto a file or the
// reverse fails Unsupported "Unable to rename, file/directory mismatch". When `to` is absent
// but its folder exists, a file is copied and deleted and a folder created and merged, so a
// move to another device works. Links are moved as they are, never entered.
io::IoResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file, a link (never what it points at) or a whole folder tree. A path whose
// metadata cannot be read, or that is gone by the time it is removed, counts as removed. A
// refused removal is retried once after giving the owner write permission back (never
// through a link); the second attempt's error is the result.
io::IoResult<void> delete_path_tree(const std::filesystem::path& path);

// Whether an entry counts as an executable file: a regular file with its owner's execute bit
// (what the node's kModeExecutable records). Links and folders never are.
bool executable_on_disk(const io::IoMetadata& meta);

// Gives the regular file at `path` execute permission wherever it may be read, or takes every
// execute bit away; a file already so is left untouched. A link there is never followed.
io::IoResult<void> set_file_executable(const std::filesystem::path& path, bool executable);

}  // namespace vorn::revision
