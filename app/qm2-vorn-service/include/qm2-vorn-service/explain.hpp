#pragma once

#include <filesystem>

#include "qm2-vcs/vcs_error.hpp"

// Why a server operation could not reach its server, told to the user.
namespace qm2::vorn_service {

// A failure without a specific text (CommandFailed with code -1 whose class's user message
// begins "vorn op failed (status") in a repository whose "config.toml" names a remote (as the
// library reads it: vorn::repository_remote_url) is explained from the remote's host
// (vorn_backend::remote_host: no user information, no port):
// when no stored sign-in serves the host and the server advertises sign-in (or could not be
// asked), "Not signed in to Vorn at <host>. Sign in and try again."; otherwise "Could not
// reach the Vorn server at <host>.". The explained error keeps its message and code; only its
// class carries the explanation. Every other error comes back unchanged. Never fails: the
// identity listing and the environment request only decide the text. Blocking.
vcs::VcsErrorKind explain_error(vcs::VcsErrorKind error, const std::filesystem::path& root);

}  // namespace qm2::vorn_service
