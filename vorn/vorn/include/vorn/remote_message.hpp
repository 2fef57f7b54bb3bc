#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/error_set.hpp"
#include "vorn/json_writer.hpp"

namespace vorn {

// The options that accompany every call delegated to the Vorn service. Flags are 0 or 1 and
// travel as JSON numbers; an empty text is written as "" (absent and empty read the same).
struct VornCallGlobals {
  std::string repository_path;
  std::string working_directory;
  std::string correlation_id;
  std::string identity;
  std::uint8_t force = 0;
  std::uint8_t offline = 0;
  std::uint8_t local = 0;
  std::uint8_t remote = 0;
  std::uint8_t dry_run = 0;
  std::uint8_t no_atime = 0;
  std::uint32_t max_connections = 0;
  std::uint32_t search_limit = 0;
  std::uint8_t search_nearest = 0;
  std::uint8_t no_gc = 0;
  std::uint8_t in_memory = 0;
  std::uint64_t file_count_limit = 0;
  std::uint64_t file_size_limit = 0;
  std::uint64_t compress_task_limit = 0;
  std::uint8_t store_keep_alive = 0;
  std::uint64_t store_keep_alive_seconds = 0;
  std::uint8_t sync_data = 0;
  std::uint8_t cache = 0;
  std::string identity_token;
  std::string access_token;
};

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

// A JSON writer failure as the source of a traced error.
error_set::SharedSource make_source(JsonWriteError error);

}  // namespace vorn
