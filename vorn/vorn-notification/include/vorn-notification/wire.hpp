#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn-transport/wire_reader.hpp"

namespace vorn::notification {

using RepositoryId = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kSubscribeMethod =
    "/vorn.notification.NotificationService/Subscribe";

// The messages of the notification service's stream, as received (bytes fields unchecked in
// length; the event loop cuts or zero-fills them).
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};
struct AnyPayload {
  std::string type_url;
  std::string value;
};
struct WireAddress {
  std::string hash;
  std::string context;
};
struct ExtensionEvent {
  std::string type;
  std::optional<AnyPayload> payload;
};
struct BranchPushed {
  std::string revision;
  std::uint64_t revision_number = 0;
  std::string branch;
  std::string user_id;
};
struct Resource {
  std::string branch;
  std::string hash;
  std::string description;
};
struct ResourceLocked {
  std::string user_id;
  std::vector<Resource> resources;
};
struct ResourceUnlocked {
  std::string user_id;
  std::vector<Resource> resources;
};
struct BranchDeleted {
  std::string branch;
};
struct BranchCreated {
  std::string branch;
};
struct Obliterate {
  std::optional<WireAddress> address;
  std::string repository;
};

// The alternatives in field-number order (4 to 10); monostate when the server sent none.
using EventKind = std::variant<std::monostate, ExtensionEvent, BranchPushed, ResourceLocked,
                               ResourceUnlocked, BranchDeleted, BranchCreated, Obliterate>;

struct Event {
  std::string id;
  std::optional<Timestamp> time;
  std::string repository;
  EventKind event;
};

// The SubscribeRequest message (without the gRPC prefix); an empty id writes nothing.
std::string encode_subscribe_request(std::string_view repository);

// One message of the stream by the proto3 rules: unknown fields skipped, a known field of
// another wire type, bad UTF-8 or a cut length refused; a repeated alternative of the oneof
// merges into the one before, another replaces it.
std::expected<Event, transport::DecodeError> decode_event(std::string_view bytes);

// The diagnostic text of the log: `Event { id: "..", time: Some(Timestamp { .. }), .. }`.
std::string event_debug_text(const Event& event);

}  // namespace vorn::notification
