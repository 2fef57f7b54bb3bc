#pragma once

#include <expected>
#include <memory>

#include "qm2-vcs/vcs_error.hpp"

namespace qm2::vcs {

inline constexpr const char* kNoGitSupport = "this build of Quillmarrow has no Git support";

// The Git service when the build has one; otherwise Internal "this build of Quillmarrow has
// no Git support".
template <class Service>
std::expected<std::shared_ptr<Service>, VcsErrorKind> git_service_or_unsupported(
    const std::shared_ptr<Service>& service) {
  if (service) return service;
  return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{kNoGitSupport}});
}

// A classified CommandFailed with exit code 7 gets the classification "That repository could
// not be opened. It may not exist, or this account may not have access to it." (code 7);
// every other error comes back unchanged.
VcsErrorKind reword_repository_access_error(VcsErrorKind error);

}  // namespace qm2::vcs
