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

}  // namespace qm2::vorn_backend
