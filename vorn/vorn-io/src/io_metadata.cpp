/*
 * Converts a statx result into the portable IoMetadata, with Windows-style attributes and file
 * times derived from the Unix fields.
 */
#include "vorn-io/io_metadata.hpp"

namespace vorn::io {

namespace {

std::int64_t to_ns(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

// Counts 100 ns ticks since 1601: a modified_ns of 0 gives 116444736000000000.
std::uint64_t IoMetadata::last_write_filetime() const {
  constexpr std::int64_t kEpochDelta = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
  std::int64_t ticks = modified_ns / 100 + kEpochDelta;
  return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

IoMetadata metadata_from_statx(const struct statx& st) {
  IoMetadata m;
  m.mode = st.stx_mode;
  m.len = st.stx_size;
  if (S_ISREG(st.stx_mode)) {
    m.kind = FileKind::File;
  } else if (S_ISDIR(st.stx_mode)) {
    m.kind = FileKind::Directory;
    m.attributes |= kAttrDirectory;
  } else if (S_ISLNK(st.stx_mode)) {
    m.kind = FileKind::Symlink;
    m.attributes |= kAttrReparsePoint;
  }
  // Read-only needs all three write bits clear: 0444 qualifies, 0644 does not.
  if ((st.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) m.attributes |= kAttrReadOnly;
  if (m.attributes == 0) m.attributes = kAttrNormal;
  // Not every file system records a birth time; the status change time then stands in.
  m.created_ns = (st.stx_mask & STATX_BTIME) ? to_ns(st.stx_btime) : to_ns(st.stx_ctime);
  m.accessed_ns = to_ns(st.stx_atime);
  m.modified_ns = to_ns(st.stx_mtime);
  // Device 8:1 becomes 0x800000001.
  m.volume = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  m.file_index = st.stx_ino;
  m.link_count = st.stx_nlink;
  return m;
}

}  // namespace vorn::io
