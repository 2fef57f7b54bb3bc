/*
 * Tells from an error's kind or displayed text whether sign-in was refused or a merge type
 * rejected, and holds small helpers for logging and wrapping errors.
 */
#include "qm2-vorn-service/auth_retry.hpp"

#include <string>
#include <string_view>

#include "qm2-logging/event.hpp"
#include "qm2-vorn/backend/vorn_errors.hpp"

namespace qm2::vorn_service {

bool is_auth_failure(const vcs::VcsErrorKind& error) {
  // The display text is built only when this check says no.
  if (vorn_backend::is_vorn_auth_error(error)) return true;
  // Matched as case-sensitive substrings, hence both spellings of "not authorized"; a refusal
  // worded otherwise makes sync_attempt reload every list.
  static constexpr std::string_view kTexts[] = {
      "NotAuthenticated",
      "NotAuthorized",
      "Not authorized",
      "authorization header required",
      "does not have valid authentication credentials",
      "No token stored",
  };
  const std::string text = vcs::display_vcs_error(error);
  for (std::string_view t : kTexts)
    if (text.find(t) != std::string::npos) return true;
  return false;
}

bool is_invalid_merge_type(const vcs::VcsErrorKind& error) {
  // Rests on the wording alone, case included.
  return vcs::display_vcs_error(error).find("Invalid merge type") != std::string::npos;
}

namespace detail {

void auth_debug(std::string message) {
  logging::emit("app", logging::Level::Debug, {{"message", std::move(message)}});
}

vcs::VcsErrorKind hook_failure(std::string text) {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{std::move(text)}};
}

}  // namespace detail

}  // namespace qm2::vorn_service
