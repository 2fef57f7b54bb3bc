#include "vorn-transport/admin_client.hpp"

#include "hvc/rpc/admin.pb.h"
#include "transport_log.hpp"
#include "vorn-error-set/address_text.hpp"

namespace vorn::transport {

namespace {
constexpr std::string_view kTarget = "vorn_transport::grpc::admin_client";
using Result = std::expected<bool, TransportError>;
}  // namespace

std::expected<void, DecodeError> decode_obliterate_response(std::string_view bytes) {
  return for_each_field(bytes, [](std::uint32_t, WireType, WireReader&) {
    return std::expected<bool, DecodeError>(false);
  });
}

ServiceClient build_admin_service_client(const SharedChannel& shared,
                                         std::shared_ptr<grpc::Channel> channel,
                                         std::shared_ptr<AuthorizationState> state,
                                         const RepositoryId& repository) {
  return make_service_client(shared, std::move(channel), kDefaultResponseLimit,
                             std::make_shared<RepositoryInterceptor>(std::move(state), repository));
}

AdminClient::AdminClient(std::shared_ptr<SharedChannel> channel, std::string auth_url,
                         std::string identity, std::shared_ptr<ConnectionCredentials> credentials,
                         RepositoryId repository)
    : channel_(std::move(channel)),
      auth_url_(std::move(auth_url)),
      identity_(std::move(identity)),
      credentials_(std::move(credentials)),
      repository_(repository) {
  auto state = get_authorization_state(*channel_, repository_, auth_url_, identity_, credentials_);
  slot_.install(
      build_admin_service_client(*channel_, channel_->read_locked_call(), state, repository_));
}

std::expected<void, TransportError> AdminClient::obliterate(
    const vorn::error_set::Address& address) {
  const std::string method = "/hvc.rpc.AdminService/Obliterate";
  std::function<Result(const ServiceClient&)> body = [&](const ServiceClient& client) -> Result {
    log_at(vorn::base::kLogInfo, kTarget, [&] {
      return "Initiating remote obliterate for address " +
             vorn::error_set::address_to_text(address);
    });
    return run_call_body<bool>(
        client, method,
        [&] {
          hvc::rpc::ObliterateRequest request;
          auto* a = request.mutable_address();
          a->set_hash(std::string(reinterpret_cast<const char*>(address.hash.bytes.data()), 32));
          a->set_context(
              std::string(reinterpret_cast<const char*>(address.context.bytes.data()), 16));
          return request.SerializeAsString();
        },
        [](std::string_view bytes) -> Result {
          auto ok = decode_obliterate_response(bytes);
          if (!ok) return std::unexpected(decode_failure(ok.error()));
          return true;
        });
  };
  auto result = call_with_reconnect<bool>(
      slot_, *channel_, body,
      [this](ServiceClient& client,
             std::shared_ptr<grpc::Channel> fresh) -> std::expected<void, TransportError> {
        auto state =
            get_authorization_state(*channel_, repository_, auth_url_, identity_, credentials_);
        client =
            build_admin_service_client(*channel_, std::move(fresh), std::move(state), repository_);
        return {};
      });
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace vorn::transport
