#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <facilities/process/unique_fd.hpp>
#include <nlohmann/json.hpp>
#include <qm2-git/command.hpp>

#include "desktop/project_service.hpp"
#include "desktop/records.hpp"

namespace desktop {

class Call;

// Files above this size are never read whole: only their head decides whether they are binary.
inline constexpr std::uint64_t kLargeFile = 2 * 1024 * 1024;
inline constexpr std::uint64_t kHeadLength = 8192;

// Opens `file` for a whole read at the command door, never blocking: a FIFO, socket or device
// would keep the call (and a thread of the command pool) until someone writes or forever. Not
// a regular file: "not a regular file: <name>"; a folder keeps the system's own text. Else the
// descriptor, or `system_prefix` and the system's error text. `name` is the path as the
// caller gave it.
std::expected<facilities::process::UniqueFd, std::string> open_regular_file(
    const std::filesystem::path& file, std::string_view name, bool follow_links = true,
    std::string_view system_prefix = {});

// A file on disk as FileContent: above kLargeFile only its first kHeadLength bytes are read
// (content null; binary by extension, UTF-16 mark or a NUL byte); else the whole file, a Git
// LFS pointer with a binary extension giving its object's size when `lfs_aware`. `name` is the
// path whose extension counts. The error is the operating system's text. Blocking.
std::expected<FileContent, std::string> read_file_content(const std::filesystem::path& file,
                                                          const std::filesystem::path& name,
                                                          bool lfs_aware, bool follow_links = true);

// The file of a project's working copy that `rel` names, or "invalid path: <rel>" when `rel` is
// absolute, holds ".." or a NUL byte, or leads (through links) out of the project's folder.
std::expected<std::filesystem::path, std::string> project_file(const std::filesystem::path& root,
                                                               std::string_view rel);

// A file at a revision: on Git a binary extension reads the stored blob (an LFS pointer gives
// its object's size, nothing is downloaded), any other the content as a checkout would write
// it, streamed so that at most kLargeFile + 1 bytes are held; on Vorn the whole file up to
// kLargeFile, else its head and size. A revision that starts with "-" is refused.
std::expected<FileContent, std::string> file_at_revision(const ProjectService& project,
                                                         std::string_view rev,
                                                         std::string_view path);

using Result = std::expected<nlohmann::ordered_json, std::string>;
Result body_get_working_copy_file(Call& call);
Result body_path_exists(Call& call);
Result body_read_external_file_text(Call& call);
Result body_describe_external_file(Call& call);
Result body_get_file_at_rev(Call& call);

}  // namespace desktop
