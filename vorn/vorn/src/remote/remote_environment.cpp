#include "vorn/remote_environment.hpp"

#include "vorn-transport/environment_client.hpp"
#include "vorn-transport/remote_address.hpp"
#include "vorn-transport/service_factory.hpp"

namespace vorn {

std::expected<std::optional<std::string>, std::string> remote_auth_url(
    std::string_view remote_url) {
  namespace vt = vorn::transport;
  auto remote = vt::parse_remote(remote_url);
  if (!remote) return std::unexpected("parsing remote url: " + remote.error().to_string());
  auto environment = remote->protocol->environment_service(
      vt::ServiceRequest{{}, remote->url.href(), {}, {}, {}, {}, 0});
  if (!environment)
    return std::unexpected("fetching environment: " + environment.error().to_string());
  auto config = (*environment)->get();
  if (!config) return std::unexpected("getting environment config: " + config.error().to_string());
  if (!config->endpoint || !config->endpoint->auth_url || config->endpoint->auth_url->empty())
    return std::nullopt;
  return *config->endpoint->auth_url;
}

}  // namespace vorn
