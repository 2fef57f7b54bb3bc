#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "facilities/runtime/join_handle.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn/local_service.hpp"
#include "vorn/remote_message.hpp"

namespace vorn {

// One reply of the service: an event (its tag and its record as JSON text, decoded by the
// event readers) or the call's final result.
struct VornServiceMessage {
  enum class Kind { Event, ApiResult } kind = Kind::ApiResult;
  std::string event_tag;
  std::string event_data;  // JSON text of the record; "null" when the event has none
  std::int32_t result = 0;
  friend bool operator==(const VornServiceMessage&, const VornServiceMessage&) = default;
};

// A reply message whose texts view bytes its reader holds.
struct VornServiceMessageView {
  VornServiceMessage::Kind kind = VornServiceMessage::Kind::ApiResult;
  std::string_view event_tag;
  std::string_view event_data;
  std::int32_t result = 0;
};

// A reply with its frame's payload length and serialization type.
struct ServiceFrame {
  VornServiceMessage message;
  std::uint32_t payload_length = 0;
  std::uint8_t serialization = 0;
};

// The largest payload a reader of service frames accepts.
inline constexpr std::uint32_t kMaxServicePayload = 256u << 20;

// One frame as read: its serialization and payload bytes.
struct RawFrame {
  std::uint8_t serialization = 0;
  std::vector<std::uint8_t> payload;
};

// Reads exactly one frame from `socket` without decoding its payload; the checks of
// read_service_message before the decoding. Nothing when the stream ends before a frame.
std::expected<std::optional<RawFrame>, error_set::TracedInternal> read_frame(
    const LocalSocket& socket);

// Reads exactly one frame from `socket`. Nothing when the stream ends before a frame starts.
// Errors: "reading message version byte", "Message received with wrong version", "reading
// message header", "Message received with invalid serialization type: <n>", "reading message
// payload", and a payload that does not decode ("json deserialize" or the compact form's
// "compact binary deserialize", under "deserializing message"), a payload over
// kMaxServicePayload. The payload buffer grows with the bytes that arrive. An event's record
// is kept as the bytes the service wrote. JSON nested deeper than 127 arrays or objects is
// refused; the compact form carries a little-endian u32 variant index
// and, for ApiResult, an i32, and refuses events.
std::expected<std::optional<ServiceFrame>, error_set::TracedInternal> read_service_message(
    const LocalSocket& socket);

// The reading side of one whole reply stream: receives what has arrived in pieces of up to
// 64 KiB and serves frames out of them, so a burst of small events costs one receive instead
// of three each. It keeps the bytes past the frame it returned, so one receiver reads the
// stream to its end. Each frame as read_service_message reads it, with its checks and texts.
// Not safe for concurrent use; `socket` must outlive it.
class ServiceReceiver {
 public:
  explicit ServiceReceiver(const LocalSocket& socket);
  std::expected<std::optional<ServiceFrame>, error_set::TracedInternal> next();
  // As next, with the message's texts viewing the receiver's own bytes, which stay until the
  // next read: no copy of each event's bytes for a reader that hands them on at once.
  std::expected<std::optional<VornServiceMessageView>, error_set::TracedInternal> next_view();

  // Receives until `n` bytes were served or the stream ended: how many came.
  std::expected<std::size_t, io::IoError> receive_exact(std::uint8_t* out, std::size_t n);

 private:
  const LocalSocket& socket_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  RawFrame frame_;  // the last frame next_view read, its buffer kept for the next
};

// The send step of a delegated call, as one job on the library's blocking pool: connects to
// the local service, serializes `request` and writes all of it. Every failure closes the
// socket ("connecting to local socket", the serializer's errors, "sending message"); on
// success the open socket goes to the caller.
facilities::runtime::JoinHandle<std::expected<LocalSocket, error_set::TracedInternal>>
send_service_request(VornRemoteMessage request);

// The receive step, as one job on the blocking pool: one message read from `socket` (nothing
// when the stream ended before a frame), which is closed whether the read succeeded or not.
facilities::runtime::JoinHandle<
    std::expected<std::optional<VornServiceMessage>, error_set::TracedInternal>>
receive_service_message(LocalSocket socket);

}  // namespace vorn
