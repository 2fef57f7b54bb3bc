#pragma once

#include <string_view>

#include "qm2-vcs/vcs_error.hpp"

// The two errors the backend builds from or in place of a failed call.
namespace qm2::vorn_backend {

// "sync required — reconnect to continue", exit -2, classified needs_sync_reconnect with
// "Sync required — reconnect and try again".
vcs::VcsErrorKind sync_reconnect_error();

// A CommandFailed error with exit 39, or whose classification's user text contains "staged
// state" (exact, case-sensitive), keeps its message and exit code and is classified
// UncommittedChanges: "Commit or revert your changed files before <verb>". Every other error,
// the cancelled one included, comes back unchanged.
vcs::VcsErrorKind explain_staged_state(vcs::VcsErrorKind error, std::string_view verb);

// Whether a CommandFailed error's classification names a refused or missing sign-in
// ("not_authenticated" or "not_authorized": statuses 12, 7 and 30). Its text is not read.
bool is_vorn_auth_error(const vcs::VcsErrorKind& error);

}  // namespace qm2::vorn_backend
