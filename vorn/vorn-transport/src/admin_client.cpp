/*
 * Sends an obliterate call for one address to the admin service and reduces the reply to success
 * or a TransportError. The request is built with the generated protobuf class, while the reply
 * goes through the hand-written field reader. Control passes from obliterate to core_, which is
 * given a body that takes a ServiceClient, and from there to run_call_body with one callback to
 * encode and one to decode.
 */
#include "vorn-transport/admin_client.hpp"

#include "hvc/rpc/admin.pb.h"
#include "transport_log.hpp"
#include "vorn-error-set/address_text.hpp"

namespace vorn::transport {

namespace {
constexpr std::string_view kTarget = "vorn_transport::grpc::admin_client";
using Result = std::expected<bool, TransportError>;
}  // namespace

// Treats every field as unknown, so each is skipped by its wire type. An empty reply succeeds,
// while a broken key or a truncated value still fails.
std::expected<void, DecodeError> decode_obliterate_response(std::string_view bytes) {
  return for_each_field(bytes, [](std::uint32_t, WireType, WireReader&) {
    return std::expected<bool, DecodeError>(false);
  });
}

AdminClient::AdminClient(std::shared_ptr<SharedChannel> channel, std::string auth_url,
                         std::string identity, std::shared_ptr<ConnectionCredentials> credentials,
                         RepositoryId repository)
    : core_(std::move(channel), std::move(auth_url), std::move(identity), std::move(credentials),
            repository, kDefaultResponseLimit, ServiceCore::Metadata::Repository) {}

std::expected<void, TransportError> AdminClient::obliterate(
    const vorn::error_set::Address& address) {
  const std::string method = "/hvc.rpc.AdminService/Obliterate";
  // Captures `address` and `method` by reference, so the body must not be kept beyond this call.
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
          // The length is passed explicitly because the hash is raw binary: a zero byte inside it
          // must not end the string.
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
  // The bool is true on every success and carries no information, so it is dropped here.
  auto result = core_.call<bool>(body);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace vorn::transport
