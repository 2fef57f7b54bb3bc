#include "vorn-transport/grpc_storage_service.hpp"

#include <grpcpp/client_context.h>

#include "../transport_log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-transport/storage_wire.hpp"

namespace vorn::transport {

namespace es = vorn::error_set;
namespace sw = storage_wire;

namespace {

constexpr std::string_view kStorageTarget = "vorn_transport::grpc::storage_client";

std::string method(std::string_view name) {
  return "/vorn.storage.v1.StorageService/" + std::string(name);
}

std::string hash_hex(const vorn::storage::Hash& h) {
  std::string out;
  es::write_hash_hex(h, out);
  return out;
}

std::string address_hex(const vorn::storage::Address& a) {
  std::string out;
  es::write_address(a, out);
  return out;
}

TransportError not_built(std::string_view op) {
  return TransportError::make(es::kinds::NotSupported{std::string(op)});
}

TransportError short_value(const std::string& why, std::string_view op) {
  return TransportError::with_context(es::StringError(why), op);
}

}  // namespace

grpc::Status SessionInterceptor::intercept(grpc::ClientContext& context,
                                           bool plaintext_remote) const {
  const std::string id(session_->repository_id.begin(), session_->repository_id.end());
  context.AddMetadata(std::string(kPartitionKey), id);
  context.AddMetadata(std::string(kRepositoryIdKey), id);
  // An illegal text value would abort the process inside gRPC: such entries are left out.
  if (!session_->correlation_id.empty() && metadata_value_ok(session_->correlation_id))
    context.AddMetadata("x-vask-correlation-id", session_->correlation_id);
  if (!session_->authz_token.empty() && !plaintext_remote) {
    const std::string value = "Bearer " + session_->authz_token;
    if (metadata_value_ok(value)) context.AddMetadata("authorization", value);
  }
  return grpc::Status::OK;
}

TransportError map_unary_status(const grpc::Status& status, std::string_view op,
                                std::source_location site) {
  const bool keeps_not_found = op == "mutable_load" || op == "verify";
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
      return TransportError::make(es::kinds::SlowDown{}, site);
    case grpc::StatusCode::NOT_FOUND:
      if (keeps_not_found) return TransportError::make(es::kinds::NotFound{}, site);
      break;
    case grpc::StatusCode::UNIMPLEMENTED:
      if (op != "query")
        return TransportError::from_string("unsupported: " + std::string(op), site);
      break;
    default:
      break;
  }
  return TransportError::with_context(es::StringError(status_text(status)), op, site);
}

GrpcStorageService::GrpcStorageService(std::shared_ptr<SharedChannel> channel, TokenSource tokens)
    : channel_(std::move(channel)), tokens_(std::move(tokens)) {
  slot_.install(
      make_service_client(*channel_, channel_->read_locked_call(), kDefaultResponseLimit, nullptr));
}

std::expected<std::uint32_t, TransportError> GrpcStorageService::session_start(
    const vorn::storage::Partition& repository, std::string_view name) {
  auto session = std::make_shared<GrpcSession>();
  session->correlation_id.assign(name);
  std::copy(repository.bytes.begin(), repository.bytes.end(), session->repository_id.begin());
  if (tokens_) session->authz_token = tokens_(session->repository_id);
  const std::uint32_t id = next_session_id_.fetch_add(1);
  sessions_.insert(id, std::move(session));
  return id;
}

std::expected<void, TransportError> GrpcStorageService::session_end(std::uint32_t session) {
  sessions_.remove(session);
  return {};
}

std::expected<std::shared_ptr<const GrpcSession>, TransportError>
GrpcStorageService::lookup_session(std::uint32_t session) const {
  auto found = sessions_.get(session);
  if (!found) return std::unexpected(TransportError::from_message("gRPC session not found"));
  return std::move(*found);
}

template <class T>
std::expected<T, TransportError> GrpcStorageService::unary(
    std::uint32_t session, std::string_view op, const std::string& path,
    const std::function<std::string()>& encode,
    const std::function<std::expected<T, TransportError>(std::string_view)>& decode) {
  auto values = lookup_session(session);
  if (!values) return std::unexpected(std::move(values.error()));
  auto interceptor = std::make_shared<const SessionInterceptor>(*values);
  return call_with_reconnect<T>(
      slot_, *channel_,
      [&](const ServiceClient& current) -> std::expected<T, TransportError> {
        ServiceClient client = current;
        client.interceptor = interceptor;
        // gRPC adds the 5-byte message prefix itself.
        // A channel without a connection answers Unknown "Service was not ready" (not the
        // server's Unavailable, which means slow down).
        auto response = unary_call(client, path, encode());
        if (!response) return std::unexpected(map_unary_status(response.error(), op));
        return decode(*response);
      },
      [this](ServiceClient& client,
             std::shared_ptr<grpc::Channel> fresh) -> std::expected<void, TransportError> {
        client = make_service_client(*channel_, std::move(fresh), kDefaultResponseLimit, nullptr);
        return {};
      });
}

namespace {
template <class T>
std::expected<T, TransportError> undecodable(const DecodeError& error, std::string_view op) {
  return std::unexpected(TransportError::with_context(es::StringError(error.text()), op));
}
}  // namespace

std::expected<vorn::storage::Hash, TransportError> GrpcStorageService::mutable_load(
    std::uint32_t session, const Hash& key, std::uint32_t key_type) {
  return unary<Hash>(
      session, "mutable_load", method("MutableLoad"),
      [&] {
        log_at(vorn::base::kLogDebug, kStorageTarget,
               [&] { return "gRPC mutable_load: " + hash_hex(key); });
        return sw::encode_mutable_load_request(key, key_type);
      },
      [](std::string_view bytes) -> std::expected<Hash, TransportError> {
        auto value = sw::decode_value_response(bytes, "MutableLoadResponse", "value");
        if (!value) return undecodable<Hash>(value.error(), "mutable_load");
        auto h = sw::mutable_value_from_wire(*value);
        if (!h) return std::unexpected(short_value(h.error(), "mutable_load"));
        return *h;
      });
}

std::expected<void, TransportError> GrpcStorageService::mutable_store(std::uint32_t session,
                                                                      const Hash& key,
                                                                      const Hash& value,
                                                                      std::uint32_t key_type) {
  return unary<void>(
      session, "mutable_store", method("MutableStore"),
      [&] {
        log_at(vorn::base::kLogDebug, kStorageTarget,
               [&] { return "gRPC mutable_store: " + hash_hex(key); });
        return sw::encode_mutable_store_request(key, value, key_type);
      },
      [](std::string_view) -> std::expected<void, TransportError> { return {}; });
}

std::expected<vorn::storage::Hash, TransportError> GrpcStorageService::mutable_cas(
    std::uint32_t session, const Hash& key, const Hash& expected, const Hash& value,
    std::uint32_t key_type) {
  return unary<Hash>(
      session, "mutable_cas", method("MutableCompareAndSwap"),
      [&] {
        log_at(vorn::base::kLogDebug, kStorageTarget,
               [&] { return "gRPC mutable_cas: " + hash_hex(key); });
        return sw::encode_mutable_cas_request(key, expected, value, key_type);
      },
      [](std::string_view bytes) -> std::expected<Hash, TransportError> {
        auto current =
            sw::decode_value_response(bytes, "MutableCompareAndSwapResponse", "current_value");
        if (!current) return undecodable<Hash>(current.error(), "mutable_cas");
        auto h = sw::mutable_value_from_wire(*current);
        if (!h) return std::unexpected(short_value(h.error(), "mutable_cas"));
        return *h;
      });
}

std::expected<vorn::storage::VerifyOutcome, TransportError> GrpcStorageService::verify(
    std::uint32_t session, const Address& address, bool heal) {
  using Outcome = vorn::storage::VerifyOutcome;
  return unary<Outcome>(
      session, "verify", method("Verify"),
      [&] {
        log_at(vorn::base::kLogDebug, kStorageTarget,
               [&] { return "gRPC verify: " + address_hex(address); });
        return sw::encode_verify_request(address, heal);
      },
      [](std::string_view bytes) -> std::expected<Outcome, TransportError> {
        auto outcome = sw::decode_verify_response(bytes);
        if (!outcome) return undecodable<Outcome>(outcome.error(), "verify");
        return *outcome;
      });
}

std::expected<std::vector<std::uint8_t>, TransportError> GrpcStorageService::query(
    std::uint32_t session, std::span<const Address> addresses) {
  using Codes = std::vector<std::uint8_t>;
  return unary<Codes>(
      session, "query", method("Query"),
      [&] {
        log_at(vorn::base::kLogDebug, kStorageTarget,
               [&] { return "gRPC query: " + std::to_string(addresses.size()) + " addresses"; });
        return sw::encode_query_request(addresses);
      },
      [](std::string_view bytes) -> std::expected<Codes, TransportError> {
        auto codes = sw::decode_query_response(bytes);
        if (!codes) return undecodable<Codes>(codes.error(), "query");
        return std::move(*codes);
      });
}

// The streamed operations share one bidirectional call per session and kind; until that
// frame exists they refuse rather than pretend.
std::expected<vorn::storage::RemoteFragment, TransportError> GrpcStorageService::get(
    std::uint32_t session, const Address&) {
  if (auto s = lookup_session(session); !s) return std::unexpected(std::move(s.error()));
  return std::unexpected(not_built("get"));
}

std::expected<vorn::storage::Fragment, TransportError> GrpcStorageService::get_metadata(
    std::uint32_t session, const Address&) {
  if (auto s = lookup_session(session); !s) return std::unexpected(std::move(s.error()));
  return std::unexpected(not_built("get_metadata"));
}

std::expected<void, TransportError> GrpcStorageService::put(std::uint32_t session, const Address&,
                                                            const Fragment&, const IoBytes&) {
  if (auto s = lookup_session(session); !s) return std::unexpected(std::move(s.error()));
  return std::unexpected(not_built("put"));
}

std::expected<void, TransportError> GrpcStorageService::copy(std::uint32_t session,
                                                             const vorn::storage::Partition&,
                                                             const Address&,
                                                             const vorn::storage::Context&) {
  if (auto s = lookup_session(session); !s) return std::unexpected(std::move(s.error()));
  return std::unexpected(not_built("copy"));
}

std::expected<vorn::storage::ResolvedFragment, TransportError> GrpcStorageService::get_resolved(
    std::uint32_t session, const Hash&, const vorn::storage::Context&, std::uint32_t) {
  if (auto s = lookup_session(session); !s) return std::unexpected(std::move(s.error()));
  return std::unexpected(not_built("get_resolved"));
}

std::expected<void, TransportError> GrpcStorageService::put_resolved(std::uint32_t session,
                                                                     const Hash&, const Address&,
                                                                     const Fragment&,
                                                                     const IoBytes&) {
  if (auto s = lookup_session(session); !s) return std::unexpected(std::move(s.error()));
  return std::unexpected(not_built("put_resolved"));
}

}  // namespace vorn::transport
