/*
 * Asks a remote for its environment configuration and reports failures as plain text. Both public
 * functions get a client from environment_client, which parses the URL and asks its protocol for
 * the service, and then fetch the configuration. One reads the auth URL out of it; the other drops
 * the content and cares just whether the server answered.
 */
#include "vorn/remote_environment.hpp"

#include <cstdint>
#include <limits>

#include "vorn-transport/environment_client.hpp"
#include "vorn-transport/remote_address.hpp"
#include "vorn-transport/service_factory.hpp"

namespace vorn {

namespace {

namespace vt = vorn::transport;

// The remote's environment client; the failure names the step that failed.
std::expected<std::shared_ptr<vt::EnvironmentClient>, std::string> environment_client(
    std::string_view remote_url, std::uint64_t index) {
  auto remote = vt::parse_remote(remote_url);
  if (!remote) return std::unexpected("parsing remote url: " + remote.error().to_string());
  // The request carries the parsed URL in its normalised form and the index; the fields between
  // stay empty.
  auto environment = remote->protocol->environment_service(
      vt::ServiceRequest{{}, remote->url.href(), {}, {}, {}, {}, index});
  if (!environment)
    return std::unexpected("fetching environment: " + environment.error().to_string());
  return std::move(*environment);
}

// Shared by both fetch paths, so the same failure reads the same from either public function.
std::string config_failure(const vt::TransportError& error) {
  return "getting environment config: " + error.to_string();
}

std::expected<vt::EnvironmentConfig, std::string> fetch_environment(std::string_view remote_url,
                                                                    std::uint64_t index) {
  auto client = environment_client(remote_url, index);
  if (!client) return std::unexpected(std::move(client.error()));
  auto config = (*client)->get();
  if (!config) return std::unexpected(config_failure(config.error()));
  return std::move(*config);
}

}  // namespace

// An error means the configuration could not be fetched; an empty optional means it was fetched
// but names no auth URL. An empty URL text counts as none, so a returned string has content.
std::expected<std::optional<std::string>, std::string> remote_auth_url(
    std::string_view remote_url) {
  auto config = fetch_environment(remote_url, 0);
  if (!config) return std::unexpected(std::move(config.error()));
  if (!config->endpoint || !config->endpoint->auth_url || config->endpoint->auth_url->empty())
    return std::nullopt;
  return *config->endpoint->auth_url;
}

// Success means the server was reached and replied, even if it replied that it is under
// maintenance. It calls get itself because fetch_environment flattens the error to text, and the
// kind tested below would be lost.
std::expected<void, std::string> remote_environment_answers(std::string_view remote_url) {
  // The connection layer takes a storage index here; this request is no storage one.
  auto client = environment_client(remote_url, std::numeric_limits<std::uint64_t>::max());
  if (!client) return std::unexpected(std::move(client.error()));
  auto config = (*client)->get();
  // The transport turns a server's maintenance answer into an error; the server did answer.
  if (!config && config.error().kind() != vorn::error_set::Kind::Maintenance)
    return std::unexpected(config_failure(config.error()));
  return {};
}

}  // namespace vorn
