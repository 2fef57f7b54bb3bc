#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string_view>

#include "vorn-io/io_error.hpp"

namespace vorn::revision {

// A fresh path for a scratch file: "<name>-<16 random letters and digits>.~vorntemp" in this
// user's private scratch folder (temp_folder_for of the system's temporary folder, $TMPDIR
// when set). Only the folder is made; creating and removing the file is the caller's.
io::IoResult<std::filesystem::path> temp_file_path(std::string_view name);

// The folder "vorn-<uid>" below `temp_root`, made with mode 0700 when missing. An existing
// one must be a real folder (not a link) owned by `uid`; one of ours that others may enter
// is narrowed to 0700. Fails PermissionDenied "temporary folder <path> is not private to this
// user" otherwise: in a shared temporary folder another user could have made it first to
// read or replace our scratch files.
io::IoResult<std::filesystem::path> temp_folder_for(const std::filesystem::path& temp_root,
                                                    uid_t uid);

}  // namespace vorn::revision
