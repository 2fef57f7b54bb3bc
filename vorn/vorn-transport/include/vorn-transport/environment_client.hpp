#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-transport/call_frame.hpp"

namespace vorn::transport {

inline constexpr std::string_view kEnvironmentGetMethod =
    "/vorn.environment.v1.EnvironmentService/EnvironmentGet";

// The addresses of a server's services; an empty address is absent.
struct Endpoint {
  std::optional<std::string> auth_url;
  std::optional<std::string> repository_url;
  std::optional<std::string> storage_url;
  std::optional<std::string> revision_url;
  std::optional<std::string> lock_url;
  std::optional<std::string> notification_url;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The server's compression mode as the number it sent, unchecked.
struct CompressionMode {
  std::int32_t value = 0;
  friend bool operator==(const CompressionMode&, const CompressionMode&) = default;
};

struct EnvironmentServerConfig {
  std::optional<std::uint64_t> max_query_batch;  // absent when the server sent 0
  std::optional<CompressionMode> compression_mode;
  friend bool operator==(const EnvironmentServerConfig&, const EnvironmentServerConfig&) = default;
};

struct EnvironmentConfig {
  std::optional<Endpoint> endpoint;
  std::optional<EnvironmentServerConfig> config;
  friend bool operator==(const EnvironmentConfig&, const EnvironmentConfig&) = default;
};

// The debug form: "EnvironmentConfig { endpoint: None, config: Some(...) }" with every field.
std::string environment_debug_text(const EnvironmentConfig& config);

// Decodes an EnvironmentGetResponse and converts it. Errors: a decode failure (Internal with
// the decoder's text naming message and field), or Internal "get: No environment config data
// in response" when the response has no environment.
std::expected<EnvironmentConfig, TransportError> decode_environment_response(
    std::string_view bytes);

// The environment service client of an address: no interceptor, default limits. Thread-safe.
class EnvironmentClient {
 public:
  EnvironmentClient(std::shared_ptr<SharedChannel> channel);
  // Asks the server where its services live. A server in maintenance (UNAVAILABLE whose
  // message contains "maintenance" in any case) gives Maintenance without a retry.
  std::expected<EnvironmentConfig, TransportError> get();

  const std::shared_ptr<SharedChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<SharedChannel> channel_;
  ClientSlot slot_;
};

}  // namespace vorn::transport
