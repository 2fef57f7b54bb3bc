#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"
#include "qm2-vorn/backend/op_frame.hpp"

namespace qm2::project_service {

// The clone of a Vorn repository into a folder, as project creation and the clone command run
// it: the backend operation "clone" (address as given, the folder as repository path, identity
// `identity`, shared store disabled), its progress on ctx's sender, raced against ctx.token,
// then the store flush of the folder after success and failure alike. A cancelled clone's call
// is told to stop and waited for before the flush, so the flush never meets a running clone.
// Errors: the call's CommandFailed (its error events' message, else "vorn op failed (status
// N)", classified by VornErrorClass) or Cancelled. Removes nothing. Blocking.
std::expected<void, vcs::VcsErrorKind> vorn_clone(std::string_view url,
                                                  const std::filesystem::path& dest,
                                                  std::string_view identity,
                                                  const vcs::OperationContext& ctx);
// The same through a given library call (tests).
std::expected<void, vcs::VcsErrorKind> vorn_clone(std::string_view url,
                                                  const std::filesystem::path& dest,
                                                  std::string_view identity,
                                                  const vcs::OperationContext& ctx,
                                                  const vorn_backend::BackendCall& call);

// A new project's working copy from a Vorn remote: vorn_clone under a fresh environment, whose
// identity is empty.
std::expected<void, vcs::VcsErrorKind> materialize_vorn_project(std::string_view url,
                                                                const std::filesystem::path& dest,
                                                                const vcs::OperationContext& ctx);

// Whether a failure is one a sign-in may cure ("not_authenticated", "not_authorized").
bool is_sign_in_failure(const vcs::VcsErrorKind& error);

}  // namespace qm2::project_service
