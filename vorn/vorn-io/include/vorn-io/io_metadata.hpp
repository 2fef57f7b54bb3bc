#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace vorn::io {

enum class FileKind { File, Directory, Symlink, Other };

// Attribute bits of IoMetadata::attributes. The stores and the working-tree code speak in
// these bits; on this platform they are derived from the file mode.
inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrNormal = 0x80;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;

// Metadata of a file, folder or link as the operating system reports it.
struct IoMetadata {
  FileKind kind = FileKind::Other;
  std::uint32_t attributes = 0;
  std::uint32_t mode = 0;  // st_mode
  std::uint64_t len = 0;
  // Nanoseconds since the Unix epoch. `created_ns` is the birth time where the file system
  // records one, else the status-change time.
  std::int64_t created_ns = 0;
  std::int64_t accessed_ns = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t volume = 0;      // device number
  std::uint64_t file_index = 0;  // inode number
  std::uint64_t link_count = 0;

  bool is_file() const { return kind == FileKind::File; }
  bool is_dir() const { return kind == FileKind::Directory; }
  bool is_symlink() const { return kind == FileKind::Symlink; }
  bool readonly() const { return (attributes & kAttrReadOnly) != 0; }

  // The last-write time as 100-nanosecond intervals since 1601-01-01 (the file-time form
  // some stored records keep).
  std::uint64_t last_write_filetime() const;
};

// Builds metadata from a statx result.
IoMetadata metadata_from_statx(const struct statx& st);

}  // namespace vorn::io
