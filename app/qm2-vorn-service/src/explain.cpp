#include "qm2-vorn-service/explain.hpp"

#include <memory>
#include <string>
#include <utility>

#include "qm2-vcs/vorn_failure.hpp"
#include "qm2-vorn/auth/sign_in.hpp"
#include "vorn/remote_environment.hpp"
#include "vorn/repository_create.hpp"

namespace qm2::vorn_service {

vcs::VcsErrorKind explain_error(vcs::VcsErrorKind error, const std::filesystem::path& root) {
  const auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&error.value);
  if (!failed || !failed->classification || failed->exit_code != -1) return error;
  if (!failed->classification->user_message().starts_with("vorn op failed (status")) return error;
  // The server the library itself connects to: its own reading of the working copy's
  // configuration, the TOML file as a whole, with the same choice of state folder.
  const auto remote = vorn::repository_remote_url(root);
  if (!remote) return error;
  const std::string host = vorn_backend::remote_host(*remote);

  const bool signed_in = vorn_backend::lookup_remote_identity(*remote).has_value();
  // An environment that cannot be fetched counts as one that asks for sign-in.
  const auto auth_url = vorn::remote_auth_url(*remote);
  const bool advertises = !auth_url || auth_url->has_value();
  const std::string text = !signed_in && advertises
                               ? "Not signed in to Vorn at " + host + ". Sign in and try again."
                               : "Could not reach the Vorn server at " + host + ".";
  auto explained = *failed;
  explained.classification = std::make_shared<const vcs::VornErrorClass>(failed->exit_code, text);
  return vcs::VcsErrorKind{std::move(explained)};
}

}  // namespace qm2::vorn_service
