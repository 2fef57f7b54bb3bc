#pragma once

#include "qm2-vcs/vcs_error.hpp"

// The two looks at a failed operation that decide what the service tries next.
namespace qm2::vorn_service {

// A missing, expired or refused sign-in, after which a server operation fetches a fresh token
// and runs once more: the error's class says so (vorn_backend::is_vorn_auth_error), or its
// display text holds one of "NotAuthenticated", "NotAuthorized", "Not authorized",
// "authorization header required", "does not have valid authentication credentials", "No token
// stored" (exact, case-sensitive: a token read, an HTTP refusal or a transport failure arrive
// as text only).
bool is_auth_failure(const vcs::VcsErrorKind& error);

// The resolve or abort was of the wrong kind of pending operation: the display text holds
// "Invalid merge type" (exact, case-sensitive), so the next kind may be tried.
bool is_invalid_merge_type(const vcs::VcsErrorKind& error);

}  // namespace qm2::vorn_service
