/*
 * Builds paths for temporary files inside a folder that belongs to one user. temp_file_path has
 * temp_folder_for create or check that folder, then adds a random name to it. The file itself is
 * not created here, so the caller gets a path and nothing on disk but the folder.
 */
#include "vorn-revision/util/fs/temp_file.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>

#include "facilities/text/random_text.hpp"

namespace vorn::revision {

namespace {

io::IoError not_private(const std::filesystem::path& folder) {
  return io::IoError::with_kind(
      io::IoErrorKind::PermissionDenied,
      "temporary folder " + folder.string() + " is not private to this user");
}

std::filesystem::path system_temp_root() {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : root;
}

}  // namespace

io::IoResult<std::filesystem::path> temp_folder_for(const std::filesystem::path& temp_root,
                                                    uid_t uid) {
  const std::filesystem::path folder = temp_root / ("vorn-" + std::to_string(uid));
  // EEXIST is fine because an earlier call may have made the folder; the checks below apply either
  // way.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    return std::unexpected(io::IoError::from_errno(err).with_context(folder.string()));
  }
  struct stat st {};
  // lstat reads the entry itself, so a symbolic link under this name fails the directory test even
  // when it points to a directory.
  if (::lstat(folder.c_str(), &st) != 0) {
    const int err = errno;
    return std::unexpected(io::IoError::from_errno(err).with_context(folder.string()));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return std::unexpected(not_private(folder));
  // Mode 0755 & 077 gives 055, so group or others have access and the folder is narrowed to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(not_private(folder));
  }
  return folder;
}

io::IoResult<std::filesystem::path> temp_file_path(std::string_view name) {
  auto folder = temp_folder_for(system_temp_root(), ::geteuid());
  if (!folder) return std::unexpected(folder.error());
  std::string file(name);
  file += '-';
  file += facilities::text::random_alphanumeric(16);
  file += ".~vorntemp";
  return *folder / file;
}

}  // namespace vorn::revision
