/*
 * Builds, rewords and tests the command failures of the vorn backend. Only the command-failed
 * alternative of an error is looked into, so a cancellation or another kind passes through
 * unchanged.
 */
#include "qm2-vorn/backend/vorn_errors.hpp"

#include <memory>
#include <string>

#include "qm2-vcs/vorn_failure.hpp"

namespace qm2::vorn_backend {

vcs::VcsErrorKind sync_reconnect_error() {
  return vcs::VcsErrorKind{
      vcs::VcsErrorKind::CommandFailed{-2, "sync required \u2014 reconnect to continue",
                                       std::make_shared<const vcs::VornErrorClass>(
                                           -2, "Sync required \u2014 reconnect and try again")}};
}

vcs::VcsErrorKind explain_staged_state(vcs::VcsErrorKind error, std::string_view verb) {
  auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&error.value);
  if (!failed) return error;
  // Code 39 is enough by itself. With another code the classification is read for the phrase, so
  // its null check must come first.
  const bool staged = failed->exit_code == 39 ||
                      (failed->classification && failed->classification->user_message().find(
                                                     "staged state") != std::string::npos);
  if (!staged) return error;
  // Only the classification is swapped; the exit code and the library's own error text stay for
  // callers that test them.
  failed->classification = std::make_shared<const vcs::UncommittedChanges>(
      failed->exit_code, "Commit or revert your changed files before " + std::string(verb));
  return error;
}

bool is_vorn_auth_error(const vcs::VcsErrorKind& error) {
  const auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&error.value);
  if (!failed || !failed->classification) return false;
  const std::string category = failed->classification->category();
  return category == "not_authenticated" || category == "not_authorized";
}

}  // namespace qm2::vorn_backend
