/*
 * Forwards two Vorn sign-in requests, a freshness check and a login offer, to the handlers held in
 * the shared cache, and answers with a fixed error text when the cache or the needed handler is
 * missing.
 */
#include "desktop/managed.hpp"

namespace desktop {

std::expected<bool, std::string> vorn_ensure_fresh(const std::shared_ptr<VornAuthCache>& cache,
                                                   std::string_view remote, bool no_mint) {
  if (!cache || !cache->sign_in) return std::unexpected(std::string(kNoTokenSourceText));
  return cache->sign_in->ensure_fresh(remote, no_mint);
}

std::expected<bool, std::string> vorn_interactive_login(const std::shared_ptr<VornAuthCache>& cache,
                                                        std::string_view remote, bool retry) {
  if (!cache || !cache->login) return std::unexpected(std::string(kNoLoginText));
  return cache->login->offer_vorn_login(remote, retry);
}

}  // namespace desktop
