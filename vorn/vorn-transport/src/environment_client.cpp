/*
 * Asks a server for its environment, meaning its service URLs and settings, and decodes the
 * protobuf reply by hand. get runs the call through call_with_reconnect, which can swap a fresh
 * channel into the client, and passes the reply bytes to decode_environment_response. That
 * function descends through one decoder per nested message, and each level adds its field name to
 * an error from below. The debug text shows the decoded result in a log.
 */
#include "vorn-transport/environment_client.hpp"

#include "transport_log.hpp"
#include "vorn/environment/v1/environment.pb.h"

namespace vorn::transport {

namespace {

using Result = std::expected<EnvironmentConfig, TransportError>;
constexpr std::string_view kTarget = "vorn_transport::grpc::environment_client";

// Fields 1 to 6 index both arrays at field - 1, so field 3 reaches "storage_url" and
// out.storage_url. The two arrays must keep the same order, or errors would name the wrong field.
std::expected<void, DecodeError> decode_endpoint(std::string_view bytes, Endpoint& out) {
  static constexpr std::string_view kNames[] = {
      "auth_url", "repository_url", "storage_url", "revision_url", "lock_url", "notification_url"};
  std::optional<std::string>* fields[] = {&out.auth_url,    &out.repository_url,
                                          &out.storage_url, &out.revision_url,
                                          &out.lock_url,    &out.notification_url};
  return for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        // False tells for_each_field that the field was not handled here; the decoders below use
        // it the same way.
        if (field < 1 || field > 6) return false;
        auto s = len_field(r, wire, "Endpoint", kNames[field - 1], true);
        if (!s) return std::unexpected(s.error());
        // An empty string counts as absent, and it also clears a value set by an earlier
        // occurrence of the field.
        if (s->empty())
          fields[field - 1]->reset();
        else
          *fields[field - 1] = std::string(*s);
        return true;
      });
}

// A zero max_query_batch means that no limit was given, while a zero compression_mode is stored as
// a value.
std::expected<void, DecodeError> decode_config(std::string_view bytes,
                                               EnvironmentServerConfig& out) {
  return for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field != 1 && field != 2) return false;
        auto v =
            varint_field(r, wire, "Config", field == 1 ? "max_query_batch" : "compression_mode");
        if (!v) return std::unexpected(v.error());
        // Both fields keep the low 32 bits of the varint.
        auto low = static_cast<std::uint32_t>(*v);
        // After the cut to 32 bits, a varint of 4294967301 becomes 5, and 4294967296 becomes 0 and
        // clears max_query_batch. For compression_mode the same bits are read as signed, so
        // 4294967295 becomes -1.
        if (field == 2)
          out.compression_mode = CompressionMode{static_cast<std::int32_t>(low)};
        else if (low == 0)
          out.max_query_batch.reset();
        else
          out.max_query_batch = low;
        return true;
      });
}

std::expected<void, DecodeError> decode_environment(std::string_view bytes,
                                                    EnvironmentConfig& out) {
  return for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field != 1 && field != 2) return false;
        auto name = field == 1 ? "endpoint" : "config";
        auto b = len_field(r, wire, "Environment", name, false);
        if (!b) return std::unexpected(b.error());
        // A repeated message field merges into the first occurrence.
        std::expected<void, DecodeError> ok;
        if (field == 1) {
          // Created only if missing, so an endpoint with auth_url followed by one with storage_url
          // ends up with both.
          if (!out.endpoint) out.endpoint.emplace();
          ok = decode_endpoint(*b, *out.endpoint);
        } else {
          if (!out.config) out.config.emplace();
          ok = decode_config(*b, *out.config);
        }
        if (!ok) return std::unexpected(in_field(ok.error(), "Environment", name));
        return true;
      });
}

// Matches in any letter case. Only ASCII capitals are shifted, 'A' (65) to 'a' (97), so the result
// does not depend on the locale.
bool mentions_maintenance(std::string_view message) {
  std::string lower(message);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return lower.find("maintenance") != std::string::npos;
}

// Tells an absent value, None, from an empty one, Some(""). The text is not escaped, so it is for
// reading and not for parsing.
std::string optional_text(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : std::string("None");
}

}  // namespace

// Writes the configuration on one line for the log, with absent blocks and values shown as None.
std::string environment_debug_text(const EnvironmentConfig& c) {
  std::string out = "EnvironmentConfig { endpoint: ";
  if (c.endpoint) {
    const auto& e = *c.endpoint;
    out += "Some(Endpoint { auth_url: " + optional_text(e.auth_url) +
           ", repository_url: " + optional_text(e.repository_url) +
           ", storage_url: " + optional_text(e.storage_url) +
           ", revision_url: " + optional_text(e.revision_url) +
           ", lock_url: " + optional_text(e.lock_url) +
           ", notification_url: " + optional_text(e.notification_url) + " })";
  } else {
    out += "None";
  }
  out += ", config: ";
  if (c.config) {
    out += "Some(EnvironmentServerConfig { max_query_batch: ";
    out += c.config->max_query_batch ? "Some(" + std::to_string(*c.config->max_query_batch) + ")"
                                     : std::string("None");
    out += ", compression_mode: ";
    out += c.config->compression_mode
               ? "Some(CompressionMode(" + std::to_string(c.config->compression_mode->value) + "))"
               : std::string("None");
    out += " })";
  } else {
    out += "None";
  }
  return out + " }";
}

// The optional tells a missing environment from an empty one. A reply whose environment field has
// zero length succeeds with no endpoint and no config, while a reply without that field is an
// error.
std::expected<EnvironmentConfig, TransportError> decode_environment_response(
    std::string_view bytes) {
  std::optional<EnvironmentConfig> config;
  auto ok = for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field != 1) return false;
        auto b = len_field(r, wire, "EnvironmentGetResponse", "environment", false);
        if (!b) return std::unexpected(b.error());
        // Created only once, so repeated environment fields merge like the nested messages do.
        if (!config) config.emplace();
        if (auto decoded = decode_environment(*b, *config); !decoded)
          return std::unexpected(
              in_field(decoded.error(), "EnvironmentGetResponse", "environment"));
        return true;
      });
  if (!ok) return std::unexpected(decode_failure(ok.error()));
  if (!config)
    return std::unexpected(transport_error_internal("get: No environment config data in response"));
  return std::move(*config);
}

// Builds the first client from the channel. The member channel_ has to be used in the body, since
// the parameter has already been moved from.
EnvironmentClient::EnvironmentClient(std::shared_ptr<SharedChannel> channel)
    : channel_(std::move(channel)) {
  ServiceClient client;
  client.channel = channel_->read_locked_call();
  client.endpoint = channel_->address();
  slot_.install(std::move(client));
}

// The call is wrapped in a function that takes the client as an argument, so it can run again with
// another channel. It captures method by reference, which holds because method outlives
// call_with_reconnect.
std::expected<EnvironmentConfig, TransportError> EnvironmentClient::get() {
  const std::string method(kEnvironmentGetMethod);
  std::function<Result(const ServiceClient&)> body = [&](const ServiceClient& client) -> Result {
    return run_call_body<EnvironmentConfig>(
        client, method,
        [] { return vorn::environment::v1::EnvironmentGetRequest().SerializeAsString(); },
        decode_environment_response,
        [](const grpc::Status& status) -> std::optional<TransportError> {
          // Both conditions are needed: UNAVAILABLE alone may be a plain connection failure, and
          // the word alone could appear in another error. nullopt leaves the status to
          // run_call_body.
          if (status.error_code() != grpc::StatusCode::UNAVAILABLE ||
              !mentions_maintenance(status.error_message()))
            return std::nullopt;
          log_at(vorn::base::kLogError, kTarget,
                 [&] { return "Server in maintenance mode: " + status.error_message(); });
          return TransportError::make(vorn::error_set::kinds::Maintenance{});
        });
  };
  return call_with_reconnect<EnvironmentConfig>(
      slot_, *channel_, body,
      [](ServiceClient& client,
         std::shared_ptr<grpc::Channel> fresh) -> std::expected<void, TransportError> {
        // Only the channel is replaced; the endpoint text set in the constructor stays valid
        // because the address does not change here.
        client.channel = std::move(fresh);
        return {};
      });
}

}  // namespace vorn::transport
