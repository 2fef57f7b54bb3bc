#include "vorn/remote_environment.hpp"

#include <cstdint>
#include <limits>

#include "vorn-transport/environment_client.hpp"
#include "vorn-transport/remote_address.hpp"
#include "vorn-transport/service_factory.hpp"

namespace vorn {

namespace {

namespace vt = vorn::transport;

// The remote's environment configuration; the failure names the step that failed.
std::expected<vt::EnvironmentConfig, std::string> fetch_environment(std::string_view remote_url,
                                                                    std::uint64_t index) {
  auto remote = vt::parse_remote(remote_url);
  if (!remote) return std::unexpected("parsing remote url: " + remote.error().to_string());
  auto environment = remote->protocol->environment_service(
      vt::ServiceRequest{{}, remote->url.href(), {}, {}, {}, {}, index});
  if (!environment)
    return std::unexpected("fetching environment: " + environment.error().to_string());
  auto config = (*environment)->get();
  if (!config) return std::unexpected("getting environment config: " + config.error().to_string());
  return std::move(*config);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> remote_auth_url(
    std::string_view remote_url) {
  auto config = fetch_environment(remote_url, 0);
  if (!config) return std::unexpected(std::move(config.error()));
  if (!config->endpoint || !config->endpoint->auth_url || config->endpoint->auth_url->empty())
    return std::nullopt;
  return *config->endpoint->auth_url;
}

std::expected<void, std::string> remote_environment_answers(std::string_view remote_url) {
  // The connection layer takes a storage index here; this request is no storage one.
  auto config = fetch_environment(remote_url, std::numeric_limits<std::uint64_t>::max());
  if (!config) return std::unexpected(std::move(config.error()));
  return {};
}

}  // namespace vorn
