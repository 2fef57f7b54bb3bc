#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/error_set.hpp"
#include "vorn-revision/call_globals.hpp"
#include "vorn/json_writer.hpp"

namespace vorn {

// The command of a request: one variant per library operation. Written as an object with one
// member, the variant's name, whose value is the object of its fields.
class VornRemoteCommand {
 public:
  virtual ~VornRemoteCommand() = default;
  virtual std::string_view variant_name() const = 0;
  // Writes the object of the variant's fields, "{}" when it has none. Fails when a text
  // field is not valid UTF-8 or the command cannot be written.
  virtual std::expected<void, JsonWriteError> write_fields(JsonWriter& out) const = 0;
};

// One request to the service. The serializer takes it over and releases it.
struct VornRemoteMessage {
  VornCallGlobals globals;
  std::unique_ptr<VornRemoteCommand> command;
};

// Writes the members of `globals` into an open object, all 24 of them, in their fixed order.
std::expected<void, JsonWriteError> write_call_globals(JsonWriter& out,
                                                       const VornCallGlobals& globals);

// The complete frame of `message` as compact JSON: {"globals":{...},"command":{...}} behind
// the 6-byte header with serialization 1. Consumes the message in every case. A text that is
// not valid UTF-8 (or a command that fails to write) gives a traced Internal whose source is
// the writer's error and whose trace holds "json serialize", then "serializing message".
std::expected<std::vector<std::uint8_t>, error_set::TracedInternal> serialize_remote_message(
    VornRemoteMessage message);

}  // namespace vorn

namespace facilities::json {
// A JSON writer failure as the source of a traced error (found by argument lookup, so it
// stands beside the writer's error type).
vorn::error_set::SharedSource make_source(JsonWriteError error);
}  // namespace facilities::json
