#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "qm2-vcs/vorn_records.hpp"
#include "qm2-vorn/backend/op_frame.hpp"

// The files that differ between two revisions, and clearing the staging area.
namespace qm2::vorn_backend {

// Exactly 64 "0" characters: no revision (an empty side). Any other text is a revision.
bool is_null_revision(std::string_view revision);

// Every file that differs from `from` to `to` (change 0 added, 1 changed, 2 deleted):
// both null, none and no call; one side null, every file of the other revision's listing
// (offline first, then with the server) as added or deleted, in listing order; else "diff"
// without the server and, when that fails for any reason (cancellation included), once more
// with it, whose result is returned as it came (the first error is never seen). Blocking.
std::expected<std::vector<vcs::ChangedPathRecord>, vcs::VcsErrorKind> changed_files_between(
    const std::filesystem::path& root, std::string_view identity, std::string_view from,
    std::string_view to, const OpContext& ctx);

// "unstage": the paths (as given; vorn_backend::paths_to_cstring_list makes them whole)
// unstaged, offline; working files are not touched and the store is not flushed. Blocking.
std::expected<void, vcs::VcsErrorKind> unstage_paths(const std::filesystem::path& root,
                                                     std::string_view identity,
                                                     std::vector<std::string> paths,
                                                     const OpContext& ctx);

// "unstage-all": every staged change of the working copy becomes unstaged (one empty path,
// the root; offline); working files are not touched. The store is flushed once whatever the
// call gave, cancelled included; then the call's error as the runner gave it. Blocking.
std::expected<void, vcs::VcsErrorKind> unstage_all(const std::filesystem::path& root,
                                                   std::string_view identity, const OpContext& ctx);

}  // namespace qm2::vorn_backend
