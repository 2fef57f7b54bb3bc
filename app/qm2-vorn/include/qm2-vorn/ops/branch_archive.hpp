#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "qm2-vorn/backend/op_frame.hpp"

// Archiving a branch: a Vorn branch is never deleted, it is archived on the server and in the
// local repository.
namespace qm2::vorn_backend {

// "branch-archive" of the branch named `name` (exactly as given), on the server and locally,
// then the store flush whatever it gave. When the server cannot be reached (status 6, 14 or
// 17) a debug record "vorn branch archive could not reach the server; confirming the local
// archive", then "branch-archive-offline" (the local repository only) and a second flush; its
// branch not found (status 34: nothing left to archive here) counts as done. Any other failure
// (a refusal such as "Cannot archive the current branch", a cancellation) is the result as it
// came, without the offline attempt. Blocking.
std::expected<void, vcs::VcsErrorKind> branch_archive(const std::filesystem::path& root,
                                                      std::string_view identity,
                                                      const std::string& name,
                                                      const OpContext& ctx);

// "branch-archive-local" of the branch named `name` in this copy alone, with the call globals
// of new_call_globals_local: no connection is opened and the server keeps its branch. Then the
// store flush whatever it gave. A failure is the result as it came: a branch this copy does
// not hold, a refusal such as "Cannot archive the current branch" (both status 34), a
// cancellation. Blocking.
std::expected<void, vcs::VcsErrorKind> branch_archive_local(const std::filesystem::path& root,
                                                            std::string_view identity,
                                                            const std::string& name,
                                                            const OpContext& ctx);

}  // namespace qm2::vorn_backend
