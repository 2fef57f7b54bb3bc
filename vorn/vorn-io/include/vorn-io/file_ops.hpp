#pragma once

#include <cstdint>
#include <filesystem>

#include "vorn-io/io_error.hpp"
#include "vorn-io/io_metadata.hpp"

namespace vorn::io {

// Path operations of the library. Each runs as one job on the syscall pool and blocks the
// calling thread until it is done; the job itself completes even when the caller is gone.
// Paths are passed to the system as given. Errors carry the errno (kind NotFound when the
// path does not exist). Thread-safe.

// Metadata of the path, following links.
IoResult<IoMetadata> io_file_metadata(const std::filesystem::path& path);
// The metadata of the path itself: a symbolic link is reported as a link, not followed.
IoResult<IoMetadata> io_link_metadata(const std::filesystem::path& path);

// Renames `from` to `to`, replacing an existing file at `to`. Not durable by itself: the
// folder is not flushed (see io_rename_durable).
IoResult<void> io_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// As io_rename, but an existing `to` (file or folder) is never replaced: AlreadyExists.
IoResult<void> io_rename_noreplace(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

// io_rename, then flushes the folder of `to` (and of `from` when it is another) to stable
// storage. The last step of a write-then-rename whose file the caller wrote and flushed
// itself (IoFile::sync_all); whole contents go through io_replace_file instead.
IoResult<void> io_rename_durable(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Flushes a folder's entries (files created, renamed or removed in it) to stable storage.
IoResult<void> io_sync_folder(const std::filesystem::path& folder);

// Removes one file or symbolic link.
IoResult<void> io_remove_file(const std::filesystem::path& path);

// Creates the folder and every missing parent; an existing folder is success.
IoResult<void> io_create_dir_all(const std::filesystem::path& path);

// Removes an empty folder.
IoResult<void> io_remove_dir(const std::filesystem::path& path);

// Removes a folder and everything below it without following links inside it; a plain
// file at `path` is removed too.
IoResult<void> io_remove_dir_all(const std::filesystem::path& path);

// Copies one file's content and permission bits over `to`, replacing it. Returns the bytes
// copied.
IoResult<std::uint64_t> io_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// Applies an attribute word (kAttr* bits). Only kAttrReadOnly has a meaning here: set, it
// removes every write permission bit; clear, it restores the owner's write bit. Other bits
// have no counterpart on this platform and are ignored.
IoResult<void> io_set_attributes(const std::filesystem::path& path, std::uint32_t attributes);

enum class IoExactCase {
  Exists,      // an entry with exactly this final name exists
  NotExists,   // no entry, or only one whose name differs in letter case
  CannotTell,  // the path is too long to look up
};

// Whether the final component of `path` exists with exactly this spelling. A final
// component holding any of " * < > ? is answered NotExists without a lookup, as is a path
// without a final component or with a NUL character. On case-insensitive folders the
// stored name is compared byte for byte.
IoExactCase io_exists_exact_case(const std::filesystem::path& path);

}  // namespace vorn::io
