/*
 * Client side of a storage service over gRPC: sessions, hash-keyed mutable values, and fragments
 * with payloads. An operation first looks up its session's values by the id from session_start,
 * and fails if there are none. Mutable values, verify and query then go through unary as one call
 * each; fragment and resolved operations go through Streams::attempts, which queues them on a
 * stream shared by session and kind. Apart from the two resolved operations, both paths run inside
 * call_with_reconnect, where reinstall swaps in a client for the fresh channel. Received fragments
 * are checked before they reach the caller.
 */
#include "vorn-transport/grpc_storage_service.hpp"
#include "vorn-transport/server_wait.hpp"

#include <grpcpp/client_context.h>

#include <semaphore>

#include "storage_streams.hpp"
#include "vorn-transport/call_deadline.hpp"

#include "../transport_log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-transport/quic/storage_client.hpp"
#include "vorn-transport/storage_wire.hpp"

namespace vorn::transport {

namespace es = vorn::error_set;
namespace sw = storage_wire;
namespace ss = storage_streams;
using sw::StreamKind;

namespace {

constexpr std::string_view kStorageTarget = "vorn_transport::grpc::storage_client";

// Builds the full gRPC method path, so "Query" becomes "/vorn.storage.v1.StorageService/Query".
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

// Turns the reason a wire value could not become a Hash into an error carrying the operation's
// name, for mutable_load and mutable_cas.
TransportError short_value(const std::string& why, std::string_view op) {
  return TransportError::with_context(es::StringError(why), op);
}

}  // namespace

// Adds one session's metadata to a call about to start. It returns OK even when a value is left
// out, so a call without its token still goes to the server, which decides what to do with it.
grpc::Status SessionInterceptor::intercept(grpc::ClientContext& context,
                                           bool plaintext_remote) const {
  // The id's bytes are sent as they are, with no hex step, under both keys. gRPC takes arbitrary
  // bytes only under keys ending in "-bin".
  const std::string id(session_->repository_id.begin(), session_->repository_id.end());
  context.AddMetadata(std::string(kPartitionKey), id);
  context.AddMetadata(std::string(kRepositoryIdKey), id);
  // An illegal text value would abort the process inside gRPC: such entries are left out.
  if (!session_->correlation_id.empty() && metadata_value_ok(session_->correlation_id))
    context.AddMetadata("x-vask-correlation-id", session_->correlation_id);
  // The token is held back when the remote is reached in plaintext, since anyone on the path could
  // read it there.
  if (!session_->authz_token.empty() && !plaintext_remote) {
    // The check runs on the whole header value, prefix included, because that is the string gRPC
    // will see.
    const std::string value = "Bearer " + session_->authz_token;
    if (metadata_value_ok(value)) context.AddMetadata("authorization", value);
  }
  return grpc::Status::OK;
}

// Maps a failed unary call to the error kind callers act on. The operation name matters: it is
// compared with the literals the operations pass to unary, so renaming one there without changing
// it here alters the mapping.
TransportError map_unary_status(const CallFailure& status, std::string_view op,
                                std::source_location site) {
  if (status.timed_out()) return call_timed_out(status.waited, site);
  // Timeout and lost connection are tested before the status code. A lost connection can also
  // carry UNAVAILABLE, and the switch below would turn that into SlowDown, so the reconnect would
  // not happen.
  if (status.connection_lost) return connection_lost_error(status, site);
  // For these two a missing entry is an ordinary answer, so callers get the NotFound kind. For
  // another operation the same status falls through to the general error with its text.
  const bool keeps_not_found = op == "mutable_load" || op == "verify";
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
      return TransportError::make(es::kinds::SlowDown{}, site);
    case grpc::StatusCode::OUT_OF_RANGE:
      // An oversized reply is final: its own kind, never a resend.
      return transport_error_from_status(status, site);
    case grpc::StatusCode::NOT_FOUND:
      if (keeps_not_found) return TransportError::make(es::kinds::NotFound{}, site);
      break;
    case grpc::StatusCode::UNIMPLEMENTED:
      // An old server's refusal of verify becomes "unsupported: verify". query is the exception
      // and keeps the server's status text under its own name.
      if (op != "query")
        return TransportError::from_string("unsupported: " + std::string(op), site);
      break;
    default:
      break;
  }
  return TransportError::with_context(es::StringError(status_text(status)), op, site);
}

// The streams of all sessions, with the permits that bound how many operations use them at once.
// Handles are shared: the map holds one reference and each running operation another, so removing
// an entry does not destroy a stream still being waited on.
struct GrpcStorageService::Streams {
  explicit Streams(std::size_t permits)
      : permits(static_cast<std::ptrdiff_t>(std::min<std::size_t>(
            permits, static_cast<std::size_t>(std::counting_semaphore<>::max())))) {}

  // One map for every kind, keyed by (session, kind): with its shard locks it serves as well
  // as one map per kind.
  facilities::runtime::ShardedMap<std::uint64_t, std::shared_ptr<ss::StreamHandle>> map;
  // Clamped to the semaphore's maximum, as a larger initial count is undefined behaviour. It has
  // to be at least 1, since with 0 the acquire in attempts would block forever.
  std::counting_semaphore<> permits;
  // Shared by get_resolved and put_resolved, so their ids do not collide on one service object. It
  // is advanced before use, making the first id 1.
  std::atomic<std::uint64_t> request_ids{0};
  // Operations blocked on a permit, not yet on a stream; queued below counts those whose request a
  // stream took and whose reply is still awaited. Both exist for streamed_counts and steer nothing
  // here.
  std::atomic<std::size_t> waiting_for_permit{0};
  std::atomic<std::size_t> queued{0};

  // The kind takes the low 8 bits and the session the 32 above them, so two pairs cannot share a
  // key: session 3 with kind 2 gives 3 * 256 + 2 = 770. Widening before the shift keeps the top
  // bits of a large session id.
  static std::uint64_t key(std::uint32_t session, StreamKind kind) {
    return (std::uint64_t{session} << 8) | static_cast<std::uint8_t>(kind);
  }

  // The session's stream of `kind`: the current one, or a new one when there is none or the
  // one there is `stale`. A new stream starts under the shard lock (it waits for nothing), so
  // racing operations start one between them.
  std::shared_ptr<ss::StreamHandle> obtain(SharedChannel& channel, std::uint32_t session,
                                           StreamKind kind,
                                           const std::shared_ptr<const GrpcSession>& values,
                                           const std::shared_ptr<ss::StreamHandle>& stale) {
    const auto k = key(session, kind);
    // The common case: a stream exists and the caller has no complaint about it, so a plain lookup
    // is enough. With a stale handle this is skipped, as the lookup could return that very stream.
    if (!stale)
      if (auto found = map.get(k)) return std::move(*found);
    std::shared_ptr<ss::StreamHandle> out;
    map.update(k, [&](std::optional<std::shared_ptr<ss::StreamHandle>>& entry) {
      // Checked again under the lock, because another operation may have got here first. If A and
      // B both saw stream S break and A has already put T in its place, B finds T, which differs
      // from S, and shares it. With a null stale, whatever stream is present is taken.
      if (entry && *entry != stale) {
        out = *entry;
        return;
      }
      // The stream takes the channel's current call and the session values of the operation that
      // starts it; later operations on the same key reuse both.
      out = ss::start_stream(kind, channel.read_locked_call(), channel.address(), values);
      entry = out;
    });
    return out;
  }

  // The stream attempts of one operation, within the call's deadline (from the permit on): at
  // most 8, each queueing the request on the session's stream and waiting for its reply. A
  // stream that broke after the server accepted it is replaced; one the server never accepted
  // is dropped and the result is Disconnected (for the reconnect loop). A silent stream is
  // dropped and the operation has timed out.
  std::expected<ss::StreamAnswer, TransportError> attempts(
      SharedChannel& channel, std::uint32_t session, StreamKind kind,
      const std::shared_ptr<const GrpcSession>& values, const ss::StreamRequest& request) {
    // Raised before the blocking acquire and lowered after it, so the count includes an operation
    // while it is stuck here.
    ++waiting_for_permit;
    permits.acquire();
    --waiting_for_permit;
    // Declared right after the acquire so that each return below, and an exception, gives the
    // permit back exactly once.
    struct Release {
      std::counting_semaphore<>& s;
      ~Release() { s.release(); }
    } release{permits};
    // Constructed after the permit is held: time spent queueing for one does not eat into the time
    // for the call itself.
    CallDeadline deadline;
    std::shared_ptr<ss::StreamHandle> stale;
    // The same request may be queued several times, and a stream can break after the server has
    // acted on it but before the reply arrives. Operations sent this way must therefore tolerate
    // being repeated.
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (attempt > 0 && call_deadline_passed())
        return std::unexpected(call_deadline_passed_error());
      auto handle = obtain(channel, session, kind, values, stale);
      std::optional<ss::StreamOutcome> reply;
      bool timed_out = false;
      for (;;) {
        // Each pass gets a new slot, so a late reply to an earlier pass cannot be taken for this
        // one's. It is shared with the sender, which may still hold it after this operation has
        // given up.
        auto slot = std::make_shared<ss::ReplySlot>();
        reply.reset();
        // When the stream refuses the request no reply is set, and the code below treats that like
        // a broken stream.
        if (ss::enqueue(handle->stream(), request, std::make_unique<ss::ReplySender>(slot))) {
          ++queued;
          reply = ss::wait_reply(handle->stream(), *slot, timed_out);
          --queued;
        }
        // A copy that waited for another copy of its source: its own turn now.
        if (reply && *reply && (*reply)->resend) continue;
        break;
      }
      // Only a missing reply or Disconnected says the stream failed. Another error, NotFound for
      // example, is the server's answer to this request and is returned at once without a retry.
      const bool failed = !reply || (!*reply && reply->error().kind() == es::Kind::Disconnected);
      if (!failed && !timed_out) return std::move(*reply);
      if (ss::established(handle->stream()) && !timed_out) {
        // Keeping the handle alive as stale also keeps its address in use, so the pointer
        // comparison in obtain cannot mistake a new stream for the old one.
        stale = std::move(handle);
        continue;
      }
      // A silent stream is not used again: the next operation starts a new one.
      map.update(key(session, kind), [&](std::optional<std::shared_ptr<ss::StreamHandle>>& e) {
        if (e && *e == handle) e.reset();
      });
      // After a timeout, an outcome other than Disconnected is passed on as it stands, so the
      // caller sees that result and does not reconnect because of it.
      if (timed_out && reply && !failed) return std::move(*reply);
      return std::unexpected(transport_error_disconnected());
    }
    // Eight accepted streams broke one after another. Disconnected lets a surrounding reconnect
    // loop take over; the resolved operations have none and hand it to their caller.
    return std::unexpected(transport_error_disconnected());
  }
};

// Installs a client with no interceptor, because the slot is shared by all sessions; unary adds
// the session's own on a copy.
GrpcStorageService::GrpcStorageService(std::shared_ptr<SharedChannel> channel, TokenSource tokens,
                                       std::size_t request_permits)
    : channel_(std::move(channel)),
      tokens_(std::move(tokens)),
      streams_(std::make_unique<Streams>(request_permits)) {
  slot_.install(
      make_service_client(*channel_, channel_->read_locked_call(), kDefaultResponseLimit, nullptr));
}

GrpcStorageService::~GrpcStorageService() = default;

// The two counters are read one after the other, so an operation moving from waiting to queued in
// between may be seen in both or in neither. Good for reporting, not for exact sums.
GrpcStorageService::StreamedCounts GrpcStorageService::streamed_counts() const {
  return {streams_->queued.load(), streams_->waiting_for_permit.load()};
}

// The step call_with_reconnect runs once it has a fresh channel. It captures this, so the function
// must not outlive the service. Streams are left alone: those on the old channel leave the map
// when attempts finds them broken.
std::function<std::expected<void, TransportError>(ServiceClient&, std::shared_ptr<grpc::Channel>)>
GrpcStorageService::reinstall() {
  return [this](ServiceClient& client,
                std::shared_ptr<grpc::Channel> fresh) -> std::expected<void, TransportError> {
    client = make_service_client(*channel_, std::move(fresh), kDefaultResponseLimit, nullptr);
    return {};
  };
}

// Makes no network call: it stores the values later calls will send and hands out an id. The name
// becomes the correlation id.
std::expected<std::uint32_t, TransportError> GrpcStorageService::session_start(
    const vorn::storage::Partition& repository, std::string_view name) {
  auto session = std::make_shared<GrpcSession>();
  session->correlation_id.assign(name);
  std::copy(repository.bytes.begin(), repository.bytes.end(), session->repository_id.begin());
  // The token source is asked once, here, and needs the repository id, so the copy above has to
  // come first. Without a source the token stays empty and no authorization entry is sent.
  if (tokens_) session->authz_token = tokens_(session->repository_id);
  const std::uint32_t id = next_session_id_.fetch_add(1);
  sessions_.insert(id, std::move(session));
  return id;
}

// Local cleanup only; nothing is sent to the server and the result is success. The values go
// first, so new operations on this id fail at lookup, while running ones keep their shared copy.
std::expected<void, TransportError> GrpcStorageService::session_end(std::uint32_t session) {
  sessions_.remove(session);
  // Walks the kinds by number from 0 and relies on PutResolved being the last. A kind added after
  // it would keep its stream in the map when the session ends.
  for (int kind = 0; kind <= static_cast<int>(StreamKind::PutResolved); ++kind)
    streams_->map.remove(Streams::key(session, static_cast<StreamKind>(kind)));
  return {};
}

// Returns shared ownership, so the values stay valid for an operation even if session_end runs
// during it.
std::expected<std::shared_ptr<const GrpcSession>, TransportError>
GrpcStorageService::lookup_session(std::uint32_t session) const {
  auto found = sessions_.get(session);
  if (!found) return std::unexpected(TransportError::from_message("gRPC session not found"));
  return std::move(*found);
}

// Runs one request/reply call for a session. Transport failures go through map_unary_status under
// the operation's name; a reply that arrived is judged by decode alone. An unknown session fails
// before anything is encoded or sent.
template <class T>
std::expected<T, TransportError> GrpcStorageService::unary(
    std::uint32_t session, std::string_view op, const std::string& path,
    const std::function<std::string()>& encode,
    const std::function<std::expected<T, TransportError>(std::string_view)>& decode) {
  auto values = lookup_session(session);
  if (!values) return std::unexpected(std::move(values.error()));
  auto interceptor = std::make_shared<const SessionInterceptor>(*values);
  // The lambda may run again after a reconnect, so encode is called, and its debug line logged,
  // once per try. It captures by reference, which holds because the call finishes before unary
  // returns.
  return call_with_reconnect<T>(
      slot_, *channel_,
      [&](const ServiceClient& current) -> std::expected<T, TransportError> {
        // Copied because the installed client is shared between sessions: setting the interceptor
        // on it would send one session's metadata with another's calls.
        ServiceClient client = current;
        client.interceptor = interceptor;
        // gRPC adds the 5-byte message prefix itself. A lost connection (a channel that
        // could not carry the call included) reconnects; the server's Unavailable means slow
        // down.
        auto response = unary_call(client, path, encode());
        if (!response) return std::unexpected(map_unary_status(response.error(), op));
        return decode(*response);
      },
      reinstall());
}

namespace {
template <class T>
std::expected<T, TransportError> undecodable(const DecodeError& error, std::string_view op) {
  return std::unexpected(TransportError::with_context(es::StringError(error.text()), op));
}
}  // namespace

// Can fail in two ways after a successful call: the reply does not decode, or its value does not
// convert to a Hash. Both errors name the operation.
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

// The reply body is ignored; a call that completed with OK is the whole result.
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

// Returns the value the server reports as current. It is not compared with expected or value here,
// so a refused swap is not an error at this level and the caller has to look at the returned hash.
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
               [&] { return "Verify fragment: " + address_hex(address); });
        return sw::encode_verify_request(address, heal);
      },
      [](std::string_view bytes) -> std::expected<Outcome, TransportError> {
        auto outcome = sw::decode_verify_response(bytes);
        if (!outcome) return undecodable<Outcome>(outcome.error(), "verify");
        return *outcome;
      });
}

// An empty list gets no shortcut and still makes the call. The span is read again on each try, so
// the addresses must stay valid until this returns.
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

namespace {

// The first failed check of a received fragment and its payload, logged; `op` names the
// operation. get_metadata skips the payload length.
std::optional<TransportError> check_received(std::string_view op,
                                             const vorn::storage::Fragment& fragment,
                                             const vorn::storage::IoBytes& payload,
                                             bool check_length, std::string_view gap = " ") {
  // The fragment is checked first because the length check below relies on its size_payload.
  if (auto why = sw::check_response_fragment(fragment)) {
    log_at(vorn::base::kLogError, kStorageTarget, [&] {
      return "Invalid fragment in " + std::string(op) + " response " +
             quic::fragment_debug(fragment) + ": " + std::string(*why);
    });
    return TransportError::from_string(std::string(op) +
                                       ": invalid fragment: " + std::string(*why));
  }
  // With 90 bytes received and size_payload 100, get logs both numbers but returns only "get:
  // Invalid payload". The gap affects the log text alone: get has a space before the colon,
  // get_resolved has none.
  if (check_length && payload.size() != fragment.size_payload) {
    log_at(vorn::base::kLogError, kStorageTarget, [&] {
      return "Fragment payload is invalid in " + std::string(op) + " response" + std::string(gap) +
             ": " + std::to_string(payload.size()) + " bytes, expected " +
             std::to_string(fragment.size_payload);
    });
    return TransportError::from_string(std::string(op) + ": Invalid payload");
  }
  return std::nullopt;
}

}  // namespace

std::expected<vorn::storage::RemoteFragment, TransportError> GrpcStorageService::get(
    std::uint32_t session, const Address& address) {
  // Content a command lacks locally: it cannot go on without it.
  FullServerWait lifted;
  auto values = lookup_session(session);
  if (!values) return std::unexpected(std::move(values.error()));
  using Result = vorn::storage::RemoteFragment;
  // The client passed in goes unused, since streams open on the shared channel directly. The slot
  // and reinstall are still given, so a reconnect started here also renews the client unary uses.
  return call_with_reconnect<Result>(
      slot_, *channel_,
      [&](const ServiceClient&) -> std::expected<Result, TransportError> {
        log_at(vorn::base::kLogDebug, kStorageTarget,
               [&] { return "gRPC get fragment: " + address_hex(address); });
        ss::StreamRequest request{sw::encode_get_request(address), address};
        auto answer = streams_->attempts(*channel_, session, StreamKind::Get, *values, request);
        if (!answer) return std::unexpected(std::move(answer.error()));
        // A get's reply always carries the fragment (a reply without one is an error).
        const Fragment fragment = answer->fragment.value_or(Fragment{});
        if (auto error = check_received("get", fragment, answer->payload, true))
          return std::unexpected(std::move(*error));
        return Result{fragment, std::move(answer->payload)};
      },
      reinstall());
}

// Sends the same encoded request as get; the stream kind alone makes it a metadata read. No
// payload is handed to the check, hence the length test is off.
std::expected<vorn::storage::Fragment, TransportError> GrpcStorageService::get_metadata(
    std::uint32_t session, const Address& address) {
  // Content a command lacks locally: it cannot go on without it.
  FullServerWait lifted;
  auto values = lookup_session(session);
  if (!values) return std::unexpected(std::move(values.error()));
  return call_with_reconnect<Fragment>(
      slot_, *channel_,
      [&](const ServiceClient&) -> std::expected<Fragment, TransportError> {
        log_at(vorn::base::kLogDebug, kStorageTarget,
               [&] { return "gRPC get_metadata fragment: " + address_hex(address); });
        ss::StreamRequest request{sw::encode_get_request(address), address};
        auto answer =
            streams_->attempts(*channel_, session, StreamKind::GetMetadata, *values, request);
        if (!answer) return std::unexpected(std::move(answer.error()));
        const Fragment fragment = answer->fragment.value_or(Fragment{});
        if (auto error = check_received("get_metadata", fragment, {}, false))
          return std::unexpected(std::move(*error));
        return fragment;
      },
      reinstall());
}

// Success means the stream delivered an answer without an error; what the answer holds is not
// examined. The payload is encoded anew on each reconnect try, so it must stay unchanged until the
// call returns.
std::expected<void, TransportError> GrpcStorageService::put(std::uint32_t session,
                                                            const Address& address,
                                                            const Fragment& header,
                                                            const IoBytes& payload) {
  auto values = lookup_session(session);
  if (!values) return std::unexpected(std::move(values.error()));
  return call_with_reconnect<void>(
      slot_, *channel_,
      [&](const ServiceClient&) -> std::expected<void, TransportError> {
        log_at(vorn::base::kLogDebug, kStorageTarget,
               [&] { return "Put fragment: " + address_hex(address); });
        ss::StreamRequest request{sw::encode_put_request(address, header, payload), address};
        auto answer = streams_->attempts(*channel_, session, StreamKind::Put, *values, request);
        if (!answer) return std::unexpected(std::move(answer.error()));
        return {};
      },
      reinstall());
}

std::expected<void, TransportError> GrpcStorageService::copy(
    std::uint32_t session, const vorn::storage::Partition& source_repository, const Address& source,
    const vorn::storage::Context& target_context) {
  auto values = lookup_session(session);
  if (!values) return std::unexpected(std::move(values.error()));
  return call_with_reconnect<void>(
      slot_, *channel_,
      [&](const ServiceClient&) -> std::expected<void, TransportError> {
        log_at(vorn::base::kLogDebug, kStorageTarget, [&] {
          return "gRPC copy fragment: " + address_hex(source) + " from partition " +
                 es::context_to_text(source_repository) + " (target context " +
                 es::context_to_text(target_context) + ")";
        });
        // The request is filed under the source address, which alone does not tell apart copies
        // from different partitions or to different targets. The values filled in below do.
        ss::StreamRequest request{
            sw::encode_copy_request(source_repository, source, target_context), source};
        // Copies of one source coalesce only when they also agree on these.
        std::copy(source_repository.bytes.begin(), source_repository.bytes.end(),
                  request.copy_values.begin());
        // The target context starts at byte 16, behind the source partition, so the two do not
        // overlap.
        std::copy(target_context.bytes.begin(), target_context.bytes.end(),
                  request.copy_values.begin() + 16);
        auto answer = streams_->attempts(*channel_, session, StreamKind::Copy, *values, request);
        if (!answer) return std::unexpected(std::move(answer.error()));
        return {};
      },
      reinstall());
}

// The resolved operations run once, outside the reconnect loop: their outcome goes to the
// caller as it is.
std::expected<vorn::storage::ResolvedFragment, TransportError> GrpcStorageService::get_resolved(
    std::uint32_t session, const Hash& key, const vorn::storage::Context& context,
    std::uint32_t key_type) {
  // Content a command lacks locally: it cannot go on without it.
  FullServerWait lifted;
  auto values = lookup_session(session);
  if (!values) return std::unexpected(std::move(values.error()));
  log_at(vorn::base::kLogDebug, kStorageTarget, [&] {
    return "gRPC get_resolved key: " + address_hex(Address{key, context});
  });
  const std::uint64_t id = ++streams_->request_ids;
  // The same id goes into the encoded message and into the request beside it, and stays the same
  // over the tries in attempts. The address is left empty: the key is what identifies this
  // request.
  ss::StreamRequest request{sw::encode_get_resolved_request(id, key, context, key_type), {}, id};
  auto answer = streams_->attempts(*channel_, session, StreamKind::GetResolved, *values, request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Must come before the copy into out.resolved, which takes as many bytes as the server sent and
  // would run past the hash if there were more than 32.
  if (answer->resolved.size() != 32) {
    log_at(vorn::base::kLogError, kStorageTarget, [&] {
      return "Invalid get_resolved response, resolved hash is " +
             std::to_string(answer->resolved.size()) + " bytes, expected 32";
    });
    return std::unexpected(
        TransportError::from_message("get_resolved: Invalid resolved hash length"));
  }
  // Unlike get, which falls back to an empty fragment, a missing one is reported by name here, and
  // the dereferences below depend on this check.
  if (!answer->fragment) {
    log_at(vorn::base::kLogError, kStorageTarget,
           [] { return std::string("Invalid get_resolved response, missing fragment"); });
    return std::unexpected(TransportError::from_message("get_resolved: Missing fragment"));
  }
  if (auto error = check_received("get_resolved", *answer->fragment, answer->payload, true, ""))
    return std::unexpected(std::move(*error));
  vorn::storage::ResolvedFragment out;
  std::copy(answer->resolved.begin(), answer->resolved.end(), out.resolved.bytes.begin());
  out.header = *answer->fragment;
  out.payload = std::move(answer->payload);
  return out;
}

// Stores a fragment and binds the key to its address in one request. As in get_resolved,
// Disconnected reaches the caller directly, who then has to decide whether to send it again.
std::expected<void, TransportError> GrpcStorageService::put_resolved(std::uint32_t session,
                                                                     const Hash& key,
                                                                     const Address& address,
                                                                     const Fragment& header,
                                                                     const IoBytes& payload) {
  auto values = lookup_session(session);
  if (!values) return std::unexpected(std::move(values.error()));
  log_at(vorn::base::kLogDebug, kStorageTarget,
         [&] { return "gRPC put_resolved key: " + hash_hex(key) + " -> " + address_hex(address); });
  const std::uint64_t id = ++streams_->request_ids;
  ss::StreamRequest request{
      sw::encode_put_resolved_request(id, key, address, header, payload), {}, id};
  auto answer = streams_->attempts(*channel_, session, StreamKind::PutResolved, *values, request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

}  // namespace vorn::transport
