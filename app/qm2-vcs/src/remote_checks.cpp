/*
 * Gives a failed command that is already classified and exited with 7 a clearer classification;
 * other errors pass through unchanged.
 */
#include "qm2-vcs/remote_checks.hpp"

#include "qm2-vcs/vorn_failure.hpp"

namespace qm2::vcs {

VcsErrorKind reword_repository_access_error(VcsErrorKind error) {
  if (auto* c = std::get_if<VcsErrorKind::CommandFailed>(&error.value);
      c && c->classification && c->exit_code == 7) {
    // A new object, since the old classification may be shared.
    c->classification =
        std::make_shared<VornErrorClass>(7,
                                         "That repository could not be opened. It may not exist, "
                                         "or this account may not have access to it.");
  }
  return error;
}

}  // namespace qm2::vcs
