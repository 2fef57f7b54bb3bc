#include "vorn/service_request.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

#include "vorn-base/runtime.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn/message_frame.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace ctx = vorn::error_set::context;

std::expected<void, JsonWriteError> RevisionSyncCommand::write_fields(JsonWriter& out) const {
  auto texts = [&](const std::vector<std::string>& list) -> std::expected<void, JsonWriteError> {
    out.begin_array();
    for (const auto& t : list)
      if (auto r = out.string(t); !r) return r;
    out.end_array();
    return {};
  };
  out.begin_object();
  out.key("revision");
  if (auto r = out.string(args_.revision); !r) return r;
  out.key("forward_changes");
  out.number(std::uint64_t{args_.forward_changes});
  out.key("reset");
  out.number(std::uint64_t{args_.reset});
  out.key("root_files");
  if (auto r = texts(args_.root_files); !r) return r;
  out.key("dependency_tags");
  if (auto r = texts(args_.dependency_tags); !r) return r;
  out.key("dependency_recursive");
  out.number(std::uint64_t{args_.dependency_recursive});
  out.key("dependency_depth_limit");
  out.number(std::uint64_t{args_.dependency_depth_limit});
  out.end_object();
  return {};
}

namespace {

constexpr int kMaxJsonDepth = 128;

// Receives until `n` bytes arrived. Returns how many came before the stream ended, or the
// receive's error. A socket shut down counts as the end.
std::expected<std::size_t, io::IoError> receive_exact(const LocalSocket& socket, std::uint8_t* out,
                                                      std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r =
        ::recv(socket.fd(), out + got, std::min<std::size_t>(n - got, INT_MAX), MSG_NOSIGNAL);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == ESHUTDOWN) break;
      return std::unexpected(io::IoError::from_errno(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Reads `n` bytes; the end of the stream before them is UnexpectedEof.
std::expected<void, io::IoError> read_full(const LocalSocket& socket, std::uint8_t* out,
                                           std::size_t n) {
  auto got = receive_exact(socket, out, n);
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got < n)
    return std::unexpected(
        io::IoError::with_kind(io::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  return {};
}

std::expected<VornServiceMessage, std::string> decode_json(std::string_view payload) {
  using nlohmann::json;
  bool too_deep = false;
  json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      too_deep = true;
      throw std::runtime_error("recursion limit exceeded");
    }
    return true;
  };
  json value;
  try {
    value = json::parse(payload.begin(), payload.end(), limit);
  } catch (const std::exception& e) {
    return std::unexpected(too_deep ? std::string("recursion limit exceeded")
                                    : std::string(e.what()));
  }
  if (!value.is_object() || value.size() != 1)
    return std::unexpected(std::string("expected an object with the key Event or ApiResult"));
  VornServiceMessage message;
  // Read through an iterator that outlives the reads (a binding to the dereferenced items()
  // view would refer to a temporary that ends with the statement).
  const auto first = value.begin();
  const std::string name = first.key();
  const json& content = first.value();
  if (name == "ApiResult") {
    if (!content.is_number_integer())
      return std::unexpected(std::string("ApiResult: expected i32"));
    const auto n = content.get<std::int64_t>();
    if (n < INT32_MIN || n > INT32_MAX)
      return std::unexpected(std::string("ApiResult: value out of range for i32"));
    message.kind = VornServiceMessage::Kind::ApiResult;
    message.result = static_cast<std::int32_t>(n);
    return message;
  }
  if (name == "Event") {
    if (!content.is_object() || !content.contains("tagName") || !content["tagName"].is_string())
      return std::unexpected(std::string("Event: missing field `tagName`"));
    message.kind = VornServiceMessage::Kind::Event;
    message.event_tag = content["tagName"].get<std::string>();
    message.event_data = content.contains("data") ? content["data"].dump() : "null";
    return message;
  }
  return std::unexpected("unknown variant `" + name + "`, expected `Event` or `ApiResult`");
}

std::uint32_t little_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::expected<VornServiceMessage, std::string> decode_compact(std::span<const std::uint8_t> p) {
  if (p.size() < 4) return std::unexpected(std::string("unexpected end of input"));
  const std::uint32_t variant = little_u32(p.data());
  if (variant == 0) return std::unexpected(std::string("an Event cannot be read in this form"));
  if (variant != 1) return std::unexpected("invalid variant index " + std::to_string(variant));
  if (p.size() < 8) return std::unexpected(std::string("unexpected end of input"));
  if (p.size() > 8) return std::unexpected(std::string("trailing bytes after the message"));
  VornServiceMessage message;
  message.kind = VornServiceMessage::Kind::ApiResult;
  message.result = static_cast<std::int32_t>(little_u32(p.data() + 4));
  return message;
}

es::TracedInternal deserialize_failure(std::string text, std::string_view step) {
  auto inner = es::TracedInternal::with_context(es::StringError(std::move(text)), step);
  return es::with_context<es::TracedInternal>(
             std::expected<void, es::TracedInternal>(std::unexpect, std::move(inner)),
             "deserializing message")
      .error();
}

}  // namespace

std::expected<std::optional<ServiceFrame>, es::TracedInternal> read_service_message(
    const LocalSocket& socket) {
  std::uint8_t version = 0;
  auto first = receive_exact(socket, &version, 1);
  if (!first)
    return std::unexpected(
        es::TracedInternal::with_context(std::move(first.error()), "reading message version byte"));
  if (*first == 0) return std::optional<ServiceFrame>();
  if (version != kFrameVersion)
    return std::unexpected(es::TracedInternal::from_message("Message received with wrong version"));
  std::uint8_t header[kFrameHeaderSize - 1];
  if (auto r = read_full(socket, header, sizeof header); !r)
    return std::unexpected(es::TracedInternal::with_context(std::move(r.error()),
                                                            ctx::foreign::reading_message_header));
  ServiceFrame frame;
  frame.payload_length = little_u32(header);
  frame.serialization = header[4];
  if (frame.serialization > kSerializationJson)
    return std::unexpected(
        es::TracedInternal::from_string("Message received with invalid serialization type: " +
                                        std::to_string(frame.serialization)));
  std::vector<std::uint8_t> payload(frame.payload_length);
  if (auto r = read_full(socket, payload.data(), payload.size()); !r)
    return std::unexpected(es::TracedInternal::with_context(std::move(r.error()),
                                                            ctx::foreign::reading_message_payload));
  if (frame.serialization == kSerializationJson) {
    auto decoded = decode_json(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!decoded)
      return std::unexpected(deserialize_failure(std::move(decoded.error()), "json deserialize"));
    frame.message = std::move(*decoded);
  } else {
    auto decoded = decode_compact(payload);
    if (!decoded)
      return std::unexpected(
          deserialize_failure(std::move(decoded.error()), "compact binary deserialize"));
    frame.message = std::move(*decoded);
  }
  return std::optional<ServiceFrame>(std::move(frame));
}

facilities::runtime::JoinHandle<std::expected<LocalSocket, es::TracedInternal>>
send_service_request(VornRemoteMessage request) {
  return base::main_runtime_handle().spawn_blocking(
      [request = std::move(request)]() mutable -> std::expected<LocalSocket, es::TracedInternal> {
        auto socket = connect_local_service();
        if (!socket)
          return es::with_context<es::TracedInternal>(std::move(socket),
                                                      ctx::bare::connecting_to_local_socket);
        auto frame = serialize_remote_message(std::move(request));
        if (!frame) {
          socket->close();
          return std::unexpected(std::move(frame.error()));
        }
        auto sent = write_all_or_error(*socket, *frame);
        frame = {};
        if (!sent) {
          socket->close();
          return std::unexpected(es::TracedInternal::with_context(std::move(sent.error()),
                                                                  ctx::foreign::sending_message));
        }
        return std::move(*socket);
      });
}

facilities::runtime::JoinHandle<
    std::expected<std::optional<VornServiceMessage>, es::TracedInternal>>
receive_service_message(LocalSocket socket) {
  return base::main_runtime_handle().spawn_blocking(
      [socket = std::move(socket)]() mutable
      -> std::expected<std::optional<VornServiceMessage>, es::TracedInternal> {
        auto read = read_service_message(socket);
        socket.close();
        if (!read) return std::unexpected(std::move(read.error()));
        if (!*read) return std::optional<VornServiceMessage>();
        return std::optional<VornServiceMessage>(std::move((*read)->message));
      });
}

std::expected<std::int32_t, es::TracedInternal> run_delegated_call(VornRemoteMessage request) {
  auto sent = send_service_request(std::move(request)).join();
  if (!sent)
    return std::unexpected(es::traced_error_from_message<es::TracedInternal>("task failure"));
  if (!*sent) return std::unexpected(std::move(sent->error()));
  LocalSocket socket = std::move(**sent);
  for (;;) {
    // Each receive step closes the handle it is given: it gets a handle of its own.
    const int handle = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
    if (handle < 0) {
      return std::unexpected(
          es::TracedInternal::with_context(io::IoError::from_errno(errno), "receiving message"));
    }
    auto received = receive_service_message(LocalSocket(handle)).join();
    if (!received)
      return std::unexpected(es::traced_error_from_message<es::TracedInternal>("task failure"));
    if (!*received) return std::unexpected(std::move(received->error()));
    if (!**received) {
      return std::unexpected(es::traced_error_from_message<es::TracedInternal>(
          "service ended the call without a result"));
    }
    const VornServiceMessage& message = ***received;
    if (message.kind == VornServiceMessage::Kind::ApiResult) return message.result;
    revision::emit_context_event(message.event_tag, message.event_data);
  }
}

}  // namespace vorn
