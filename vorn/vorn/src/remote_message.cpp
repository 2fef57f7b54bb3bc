/*
 * Turns a remote call into one byte frame: a header with the body's length and format, followed by
 * the JSON body. serialize_remote_message drives it: write_message builds the text, using
 * write_call_globals for the call's settings and the command itself for its fields, and the header
 * is encoded last because it needs the finished length. A write error at any stage ends the work
 * and comes back with context added.
 */
#include "vorn/remote_message.hpp"

#include <limits>

#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn/message_frame.hpp"

namespace facilities::json {
vorn::error_set::SharedSource make_source(JsonWriteError error) {
  return std::make_shared<vorn::error_set::StringError>(std::move(error.message));
}
}  // namespace facilities::json

namespace vorn {

namespace es = error_set;

// Writes keys and values into an object the caller has already begun and must end. A string can
// fail to be written, so each text result is checked; the first failure returns at once and leaves
// the object incomplete, so the writer's output must then be dropped.
std::expected<void, JsonWriteError> write_call_globals(JsonWriter& out, const VornCallGlobals& g) {
  auto text = [&](std::string_view key, const std::string& value) {
    out.key(key);
    return out.string(value);
  };
  auto number = [&](std::string_view key, std::uint64_t value) {
    out.key(key);
    out.number(value);
  };
  for (auto [key, value] :
       {std::pair<std::string_view, const std::string*>{"repository_path", &g.repository_path},
        {"working_directory", &g.working_directory},
        {"correlation_id", &g.correlation_id},
        {"identity", &g.identity}}) {
    if (auto r = text(key, *value); !r) return r;
  }
  number("force", g.force);
  number("offline", g.offline);
  number("local", g.local);
  number("remote", g.remote);
  number("dry_run", g.dry_run);
  number("no_atime", g.no_atime);
  number("max_connections", g.max_connections);
  number("search_limit", g.search_limit);
  number("search_nearest", g.search_nearest);
  number("no_gc", g.no_gc);
  number("in_memory", g.in_memory);
  number("file_count_limit", g.file_count_limit);
  number("file_size_limit", g.file_size_limit);
  number("compress_task_limit", g.compress_task_limit);
  number("store_keep_alive", g.store_keep_alive);
  number("store_keep_alive_seconds", g.store_keep_alive_seconds);
  number("sync_data", g.sync_data);
  number("cache", g.cache);
  if (auto r = text("identity_token", g.identity_token); !r) return r;
  return text("access_token", g.access_token);
}

namespace {

// Gives {"globals":{...},"command":{"<variant name>":<fields>}}. A message without a command is
// refused first, since the command is dereferenced below.
std::expected<std::string, JsonWriteError> write_message(const VornRemoteMessage& message) {
  if (!message.command) return std::unexpected(JsonWriteError{"request has no command"});
  JsonWriter out;
  out.begin_object();
  out.key("globals");
  out.begin_object();
  if (auto r = write_call_globals(out, message.globals); !r) return std::unexpected(r.error());
  out.end_object();
  out.key("command");
  out.begin_object();
  out.key(message.command->variant_name());
  // The key has just been written, so write_fields has to supply the value that belongs to it.
  if (auto r = message.command->write_fields(out); !r) return std::unexpected(r.error());
  out.end_object();
  out.end_object();
  return out.take();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, es::TracedInternal> serialize_remote_message(
    VornRemoteMessage message) {
  VornRemoteMessage owned = std::move(message);
  auto json = write_message(owned);
  // Releases the message once its JSON exists, so the two are not both held while the frame is
  // built.
  owned = {};
  // The header takes the length as 32 bits. Without this test a body of 4294967296 bytes would be
  // cast to 0, and the reader would lose the frame's boundary.
  if (json && json->size() > std::numeric_limits<std::uint32_t>::max()) {
    json = std::unexpected(JsonWriteError{"request exceeds the largest frame"});
  }
  if (!json) {
    // Context is added in two layers: the JSON failure is wrapped first, then the step of
    // serializing the message.
    auto failed = es::TracedInternal::with_context(std::move(json.error()),
                                                   es::context::foreign::json_serialize);
    return es::with_context<es::TracedInternal>(
        std::expected<std::vector<std::uint8_t>, es::TracedInternal>(std::unexpect,
                                                                     std::move(failed)),
        es::context::bare::serializing_message);
  }
  // The length counts the JSON body alone, not the header's own bytes.
  auto header = encode_frame_header(static_cast<std::uint32_t>(json->size()), kSerializationJson);
  std::vector<std::uint8_t> frame;
  frame.reserve(header.size() + json->size());
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), json->begin(), json->end());
  return frame;
}

}  // namespace vorn
