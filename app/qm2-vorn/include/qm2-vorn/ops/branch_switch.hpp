#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "qm2-vorn/backend/op_frame.hpp"
#include "qm2-vorn/environment/vorn_environment.hpp"

namespace qm2::vorn_backend {

// "branch-switch": moves the working copy onto `branch` (its latest revision, no reset, not
// bare) under the environment's identity, then flushes the store whatever the outcome. A first
// attempt that fails with Vorn status 34 is made once more, with fresh globals, under
// "branch-switch-server" (and flushed again); whatever that second attempt gives is the
// result. A cancelled switch is not retried. A refusal for staged work (status 39 or "staged
// state") is classified UncommittedChanges "Commit or revert your changed files before
// switching branches". Announces nothing. Blocking.
std::expected<void, vcs::VcsErrorKind> branch_switch(const VornEnvironment& environment,
                                                     const std::filesystem::path& root,
                                                     const std::string& branch,
                                                     const OpContext& ctx);

// "branch-switch-local": moves the working copy onto `branch` at the revision this copy holds
// as its latest, with the call globals of new_call_globals_local: no connection is opened and
// the server's latest is not asked for, so the copy goes back to where it stood (a branch it
// just left) whatever the server holds, and a server that does not answer holds nothing up.
// Then flushes the store whatever the outcome. Not retried. A branch this copy does not hold
// fails (Vorn status 34). Staged work is refused as branch_switch refuses it. Blocking.
std::expected<void, vcs::VcsErrorKind> branch_switch_local(const VornEnvironment& environment,
                                                           const std::filesystem::path& root,
                                                           const std::string& branch,
                                                           const OpContext& ctx);

}  // namespace qm2::vorn_backend
