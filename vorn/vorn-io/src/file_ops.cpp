/*
 * Blocking file system operations by path, each run as a job on the syscall pool while the caller
 * gets its result. A job first gives the seam a chance to inject a fault, then makes the system
 * calls and turns errno into an IoError. The larger jobs, copying and the exact-case check, live
 * in helpers that run entirely on the pool thread. The exact-case check is the exception to the
 * pattern: it consults no seam and answers with an enum instead of an error.
 */
#include "vorn-io/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "durable_rename.hpp"
#include "file_handle.hpp"
#include "open_flags.hpp"
#include "seam_check.hpp"
#include "vorn-io/positional.hpp"
#include "vorn-io/syscall_pool.hpp"

namespace vorn::io {

namespace {

// Takes the system call's return value directly, so that nothing runs between the call and the
// reading of errno.
IoResult<void> errno_result(int rc) {
  if (rc == 0) return {};
  return std::unexpected(IoError::from_errno(errno));
}

IoResult<void> from_error_code(const std::error_code& ec) {
  if (!ec) return {};
  return std::unexpected(IoError::from_errno(ec.value()));
}

// Copies contents and permission bits, replacing what the destination held. A failure partway
// leaves the destination incomplete, and nothing is flushed to disk here. The two handles close
// the descriptors on every return.
IoResult<std::uint64_t> copy_blocking(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
  if (auto fault = detail::seam_call(IoOp::Copy, from, to)) return std::unexpected(*fault);
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(IoError::from_errno(errno));
  detail::FileHandle in_handle(in);
  struct stat st {};
  if (::fstat(in, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        IoError::with_kind(IoErrorKind::InvalidInput, "the source is not a regular file"));
  // Truncated only once it is known not to be the source itself (the same file under this
  // name, a hard link or a symbolic link to it): that copy would empty the source.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) return std::unexpected(IoError::from_errno(errno));
  detail::FileHandle out_handle(out);
  struct stat out_st {};
  if (::fstat(out, &out_st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (out_st.st_dev == st.st_dev && out_st.st_ino == st.st_ino)
    return std::unexpected(IoError::with_kind(IoErrorKind::InvalidInput,
                                              "the copy's destination is its own source file"));
  if (auto cut = detail::truncate_unless_empty(out); !cut) return std::unexpected(cut.error());
  // The mode given to open is narrowed by the umask and ignored for a file that already exists, so
  // the source's bits are set again here.
  if (::fchmod(out, st.st_mode & 07777) != 0) return std::unexpected(IoError::from_errno(errno));
  std::uint64_t total = 0;
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own positions. One call may
    // copy less than the 1 GiB asked for, so the loop runs until 0 signals the end of the source.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
      return std::unexpected(IoError::from_errno(errno));
    // The kernel cannot copy between these files directly: copy through a buffer.
    std::uint8_t buf[65536];
    for (;;) {
      // Both files have been copied without gaps from offset 0, so total is also the next offset
      // to read and write. If the kernel had already copied 65536 bytes, the buffer copy resumes
      // at 65536.
      auto r = pread_blocking(in, buf, sizeof buf, total);
      if (!r) return std::unexpected(r.error());
      if (*r == 0) break;
      auto w = pwrite_all_blocking(out, buf, *r, total);
      if (!w) return std::unexpected(w.error());
      total += *r;
    }
    // The buffer loop has reached the end of the source, so the outer loop must not try the kernel
    // copy again.
    break;
  }
  return total;
}

bool has_wildcard(std::string_view name) {
  return name.find_first_of("\"*<>?") != std::string_view::npos;
}

// "Read.me" becomes "rEAD.ME". Bytes other than ASCII letters are kept, so a name like "123" comes
// back unchanged.
std::string swap_ascii_case(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Tells whether the last component of the path is stored with exactly this spelling; the case of
// its parent folders is not examined. CannotTell is kept for overlong names and for a parent that
// cannot be opened.
IoExactCase exact_case_blocking(const std::filesystem::path& path) {
  std::string text = path.native();
  // c_str() would end at the NUL, and the lookup would be for a shorter path.
  if (text.find('\0') != std::string::npos) return IoExactCase::NotExists;
  std::filesystem::path name = path.filename();
  std::string name_text = name.native();
  if (name_text.empty() || name_text == "." || name_text == "..") return IoExactCase::NotExists;
  if (has_wildcard(name_text)) return IoExactCase::NotExists;
  // PATH_MAX counts the terminating NUL and NAME_MAX does not, hence >= for one and > for the
  // other.
  if (text.size() >= PATH_MAX || name_text.size() > NAME_MAX) return IoExactCase::CannotTell;

  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0)
    return errno == ENAMETOOLONG ? IoExactCase::CannotTell : IoExactCase::NotExists;

  // On a case-sensitive folder the lookup itself matched the exact name. A folder that also
  // finds the same entry under the other letter case compares names without case; there the
  // stored name must be read from the listing.
  std::string swapped = swap_ascii_case(name_text);
  // Without an ASCII letter there is no second spelling to probe, so the successful lookup
  // decides.
  if (swapped == name_text) return IoExactCase::Exists;
  std::filesystem::path other = path.parent_path() / swapped;
  struct stat st2 {};
  // Inode and device must both match. On a case-sensitive folder "README" and "readme" can be two
  // separate files, and then the one asked for does exist as written.
  if (::lstat(other.c_str(), &st2) != 0 || st2.st_ino != st.st_ino || st2.st_dev != st.st_dev)
    return IoExactCase::Exists;

  std::filesystem::path parent = path.parent_path();
  DIR* dir = ::opendir(parent.empty() ? "." : parent.c_str());
  if (dir == nullptr) return IoExactCase::CannotTell;
  // Asking for "readme.md" where "README.md" is stored passes the lookup above, but no listed name
  // matches byte for byte, so the answer stays NotExists.
  IoExactCase answer = IoExactCase::NotExists;
  while (dirent* e = ::readdir(dir)) {
    if (name_text == e->d_name) {
      answer = IoExactCase::Exists;
      break;
    }
  }
  ::closedir(dir);
  return answer;
}

}  // namespace

IoResult<IoMetadata> io_file_metadata(const std::filesystem::path& path) {
  return io_pool_run([path]() -> IoResult<IoMetadata> {
    if (auto fault = detail::seam_call(IoOp::Metadata, path)) return std::unexpected(*fault);
    return detail::path_metadata(path, true);
  });
}

IoResult<IoMetadata> io_link_metadata(const std::filesystem::path& path) {
  return io_pool_run([path]() -> IoResult<IoMetadata> {
    if (auto fault = detail::seam_call(IoOp::Metadata, path)) return std::unexpected(*fault);
    return detail::path_metadata(path, false);
  });
}

// Replaces an existing destination file and does not flush the folders; io_rename_durable does
// both.
IoResult<void> io_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return io_pool_run([from, to]() -> IoResult<void> {
    if (auto fault = detail::seam_call(IoOp::Rename, from, to)) return std::unexpected(*fault);
    return errno_result(::rename(from.c_str(), to.c_str()));
  });
}

IoResult<void> io_rename_noreplace(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  return io_pool_run([from, to]() -> IoResult<void> {
    if (auto fault = detail::seam_call(IoOp::Rename, from, to)) return std::unexpected(*fault);
    // The kernel checks and renames in one step, failing with EEXIST if the destination exists; a
    // separate check beforehand would leave a gap for another process.
    return errno_result(
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
  });
}

IoResult<void> io_rename_durable(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  // No seam call here, because durable_rename_blocking makes its own; a second one would report
  // the same rename twice.
  return io_pool_run([from, to] { return detail::durable_rename_blocking(from, to); });
}

IoResult<void> io_sync_folder(const std::filesystem::path& folder) {
  return io_pool_run([folder] { return detail::sync_folder_blocking(folder); });
}

IoResult<void> io_remove_file(const std::filesystem::path& path) {
  return io_pool_run([path]() -> IoResult<void> {
    if (auto fault = detail::seam_call(IoOp::RemoveFile, path)) return std::unexpected(*fault);
    return errno_result(::unlink(path.c_str()));
  });
}

IoResult<void> io_create_dir_all(const std::filesystem::path& path) {
  return io_pool_run([path]() -> IoResult<void> {
    if (auto fault = detail::seam_call(IoOp::CreateDir, path)) return std::unexpected(*fault);
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // An error does not count if the directory is there after all, for instance because another
    // process made it meanwhile.
    if (ec && std::filesystem::is_directory(path)) return {};
    return from_error_code(ec);
  });
}

IoResult<void> io_remove_dir(const std::filesystem::path& path) {
  return io_pool_run([path]() -> IoResult<void> {
    if (auto fault = detail::seam_call(IoOp::RemoveDir, path)) return std::unexpected(*fault);
    return errno_result(::rmdir(path.c_str()));
  });
}

IoResult<void> io_remove_dir_all(const std::filesystem::path& path) {
  return io_pool_run([path]() -> IoResult<void> {
    if (auto fault = detail::seam_call(IoOp::RemoveDir, path)) return std::unexpected(*fault);
    struct stat st {};
    // remove_all treats a missing path as success, so this lookup is what reports ENOENT. lstat
    // lets a dangling link pass, and it is then removed as a link.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return from_error_code(ec);
  });
}

IoResult<std::uint64_t> io_copy(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  return io_pool_run([from, to] { return copy_blocking(from, to); });
}

IoResult<void> io_set_attributes(const std::filesystem::path& path, std::uint32_t attributes) {
  return io_pool_run([path, attributes]() -> IoResult<void> {
    if (auto fault = detail::seam_call(IoOp::SetAttributes, path)) return std::unexpected(*fault);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    mode_t mode = st.st_mode & 07777;
    // Of the attributes, only the read-only bit has an effect. Setting it removes write permission
    // for everyone, while clearing it gives write permission back to the owner alone: 0664 becomes
    // 0444, and then 0644.
    if (attributes & kAttrReadOnly) {
      mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else {
      mode |= S_IWUSR;
    }
    return errno_result(::chmod(path.c_str(), mode));
  });
}

IoExactCase io_exists_exact_case(const std::filesystem::path& path) {
  return io_pool_run([path] { return exact_case_blocking(path); });
}

}  // namespace vorn::io
