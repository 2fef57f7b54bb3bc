#include "vorn/service_request.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "vorn-base/runtime.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn/event/envelope.hpp"
#include "vorn/message_frame.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace ctx = vorn::error_set::context;

namespace {

// At most this many arrays or objects nested in one request.
// Receives are made in pieces of at most this size: the buffer grows with the bytes that
// arrive, never to a length the peer announced before its bytes are there. A piece is small
// beside what a frame may hold, so that a peer that announces much and sends little costs
// little; the vector's own doubling keeps a long payload to few copies.
constexpr std::size_t kReceivePiece = 64 * 1024;
// What a ServiceReceiver takes from the socket at once.
constexpr std::size_t kReceiveBuffer = 64 * 1024;

// Receives until `n` bytes arrived. Returns how many came before the stream ended, or the
// receive's error. A socket shut down counts as the end.
// One receive of what has arrived, up to `n` bytes: 0 at the end of the stream (a socket shut
// down counts as the end), else how many came, or the receive's error.
std::expected<std::size_t, io::IoError> receive_some(const LocalSocket& socket, std::uint8_t* out,
                                                     std::size_t n) {
  for (;;) {
    const ssize_t r = ::recv(socket.fd(), out, std::min<std::size_t>(n, INT_MAX), MSG_NOSIGNAL);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == ESHUTDOWN) return 0;
    return std::unexpected(io::IoError::from_errno(errno));
  }
}

std::expected<std::size_t, io::IoError> receive_from_socket(const LocalSocket& socket,
                                                            std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = receive_some(socket, out + got, n - got);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

// The unbuffered source: each read is its own receive, so nothing past a frame is taken.
struct DirectSource {
  const LocalSocket& socket;
  std::expected<std::size_t, io::IoError> receive_exact(std::uint8_t* out, std::size_t n) {
    return receive_from_socket(socket, out, n);
  }
};

// Reads `n` bytes; the end of the stream before them is UnexpectedEof.
template <class Source>
std::expected<void, io::IoError> read_full(Source& source, std::uint8_t* out, std::size_t n) {
  auto got = source.receive_exact(out, n);
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got < n)
    return std::unexpected(
        io::IoError::with_kind(io::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  return {};
}

// The reply message by the event codec: an Event's record is checked against its variant's
// row (a record that fails it fails the message) and handed on as the bytes the service wrote.
// The texts view `payload`.
std::expected<VornServiceMessageView, std::string> decode_json_view(std::string_view payload) {
  auto decoded = event::decode_service_message(payload);
  if (!decoded) return std::unexpected(std::move(decoded.error().message));
  VornServiceMessageView message;
  if (decoded->kind == event::ServiceMessageView::Kind::ApiResult) {
    message.kind = VornServiceMessage::Kind::ApiResult;
    message.result = decoded->result;
    return message;
  }
  message.kind = VornServiceMessage::Kind::Event;
  message.event_tag = decoded->event.name;
  message.event_data = decoded->event.data;
  return message;
}

VornServiceMessage owned(const VornServiceMessageView& view) {
  VornServiceMessage message;
  message.kind = view.kind;
  message.event_tag = std::string(view.event_tag);
  message.event_data = std::string(view.event_data);
  message.result = view.result;
  return message;
}

std::uint32_t little_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::expected<VornServiceMessageView, std::string> decode_compact(std::span<const std::uint8_t> p) {
  if (p.size() < 4) return std::unexpected(std::string("unexpected end of input"));
  const std::uint32_t variant = little_u32(p.data());
  if (variant == 0) return std::unexpected(std::string("an Event cannot be read in this form"));
  if (variant != 1) return std::unexpected("invalid variant index " + std::to_string(variant));
  if (p.size() < 8) return std::unexpected(std::string("unexpected end of input"));
  if (p.size() > 8) return std::unexpected(std::string("trailing bytes after the message"));
  VornServiceMessageView message;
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

// Reads one frame into `frame`, whose payload buffer is reused: false when the stream ends
// before a frame.
template <class Source>
std::expected<bool, es::TracedInternal> read_frame_into(Source& socket, RawFrame& frame) {
  frame.payload.clear();
  std::uint8_t version = 0;
  auto first = socket.receive_exact(&version, 1);
  if (!first)
    return std::unexpected(
        es::TracedInternal::with_context(std::move(first.error()), "reading message version byte"));
  if (*first == 0) return false;
  if (version != kFrameVersion)
    return std::unexpected(es::TracedInternal::from_message("Message received with wrong version"));
  std::uint8_t header[kFrameHeaderSize - 1];
  if (auto r = read_full(socket, header, sizeof header); !r)
    return std::unexpected(es::TracedInternal::with_context(std::move(r.error()),
                                                            ctx::foreign::reading_message_header));
  const std::uint32_t length = little_u32(header);
  frame.serialization = header[4];
  if (frame.serialization > kSerializationJson)
    return std::unexpected(
        es::TracedInternal::from_string("Message received with invalid serialization type: " +
                                        std::to_string(frame.serialization)));
  if (length > kMaxServicePayload)
    return std::unexpected(es::TracedInternal::from_string(
        "Message received with payload too large: " + std::to_string(length)));
  while (frame.payload.size() < length) {
    const std::size_t have = frame.payload.size();
    const std::size_t piece = std::min<std::size_t>(length - have, kReceivePiece);
    frame.payload.resize(have + piece);
    if (auto r = read_full(socket, frame.payload.data() + have, piece); !r)
      return std::unexpected(es::TracedInternal::with_context(
          std::move(r.error()), ctx::foreign::reading_message_payload));
  }
  return true;
}

template <class Source>
std::expected<std::optional<RawFrame>, es::TracedInternal> read_frame_from(Source& socket) {
  RawFrame frame;
  auto read = read_frame_into(socket, frame);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::optional<RawFrame>();
  return std::optional<RawFrame>(std::move(frame));
}

// The message of a frame read whole, its texts viewing the frame's payload.
std::expected<VornServiceMessageView, es::TracedInternal> decode_frame(const RawFrame& raw) {
  const std::vector<std::uint8_t>& payload = raw.payload;
  if (raw.serialization == kSerializationJson) {
    auto decoded = decode_json_view(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!decoded)
      return std::unexpected(deserialize_failure(std::move(decoded.error()), "json deserialize"));
    return *decoded;
  }
  auto decoded = decode_compact(payload);
  if (!decoded)
    return std::unexpected(
        deserialize_failure(std::move(decoded.error()), "compact binary deserialize"));
  return *decoded;
}

template <class Source>
std::expected<std::optional<ServiceFrame>, es::TracedInternal> read_service_message_from(
    Source& socket) {
  auto raw = read_frame_from(socket);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!*raw) return std::optional<ServiceFrame>();
  auto decoded = decode_frame(**raw);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  ServiceFrame frame;
  frame.payload_length = static_cast<std::uint32_t>((*raw)->payload.size());
  frame.serialization = (*raw)->serialization;
  frame.message = owned(*decoded);
  return std::optional<ServiceFrame>(std::move(frame));
}

}  // namespace

std::expected<std::optional<RawFrame>, es::TracedInternal> read_frame(const LocalSocket& socket) {
  DirectSource source{socket};
  return read_frame_from(source);
}

std::expected<std::optional<ServiceFrame>, es::TracedInternal> read_service_message(
    const LocalSocket& socket) {
  DirectSource source{socket};
  return read_service_message_from(source);
}

ServiceReceiver::ServiceReceiver(const LocalSocket& socket)
    : socket_(socket), buffer_(kReceiveBuffer) {}

std::expected<std::size_t, io::IoError> ServiceReceiver::receive_exact(std::uint8_t* out,
                                                                       std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (begin_ == end_) {
      // A piece at least as large as the buffer goes straight to its place.
      if (n - got >= buffer_.size()) {
        auto rest = receive_from_socket(socket_, out + got, n - got);
        if (!rest) return std::unexpected(std::move(rest.error()));
        return got + *rest;
      }
      auto arrived = receive_some(socket_, buffer_.data(), buffer_.size());
      if (!arrived) return std::unexpected(std::move(arrived.error()));
      if (*arrived == 0) break;
      begin_ = 0;
      end_ = *arrived;
    }
    const std::size_t take = std::min(n - got, end_ - begin_);
    std::memcpy(out + got, buffer_.data() + begin_, take);
    begin_ += take;
    got += take;
  }
  return got;
}

std::expected<std::optional<ServiceFrame>, es::TracedInternal> ServiceReceiver::next() {
  return read_service_message_from(*this);
}

std::expected<std::optional<VornServiceMessageView>, es::TracedInternal>
ServiceReceiver::next_view() {
  auto read = read_frame_into(*this, frame_);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::optional<VornServiceMessageView>();
  auto decoded = decode_frame(frame_);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<VornServiceMessageView>(*decoded);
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

}  // namespace vorn
