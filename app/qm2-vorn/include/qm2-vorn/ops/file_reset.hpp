#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-vorn/backend/op_frame.hpp"

// Putting working-copy files back to their state in a revision.
namespace qm2::vorn_backend {

// "file-reset": the paths (relative ones joined onto `root`) reset to `revision`, never purged;
// first offline and, when that fails for any reason (cancellation included), once more with
// the server, whose error is the one returned. The paths the library reports as reset, one per
// fileResetFile event in order (a path reported twice is listed twice). Blocking.
std::expected<std::vector<std::string>, vcs::VcsErrorKind> file_reset(
    const std::filesystem::path& root, std::string_view identity,
    const std::vector<std::string>& paths, std::string_view revision, const OpContext& ctx);

}  // namespace qm2::vorn_backend
