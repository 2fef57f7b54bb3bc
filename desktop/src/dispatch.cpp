/*
 * Takes a request sent by the page from command name to answer. run_invoke_handler looks the
 * command up and either handles it on the delivering thread or moves the request into a spawned
 * task. In both cases decode_call turns the JSON payload into a Call by walking the command's
 * argument list: each value goes through convert, then check_paths, and the managed objects and
 * the calling window are added last. run_and_settle then runs the body and resolves or rejects the
 * reply. A decoding error stops at the first bad argument, and the body does not run.
 */
#include "desktop/dispatch.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include <facilities/json/lossy_dump.hpp>
#include <facilities/text/utf8_lossy.hpp>
#include <facilities/text/uuid.hpp>
#include <qm2-logging/event.hpp>

#include "desktop/app_state.hpp"
#include "desktop/conflict_commands.hpp"
#include "desktop/diff_content.hpp"
#include "desktop/metadata_resolver.hpp"
#include "desktop/region_capture.hpp"
#include "desktop/settings_commands.hpp"
#include "desktop/sparse_commands.hpp"
#include "desktop/thumbnail_commands.hpp"

namespace desktop {

namespace fw = facilities::webview;
using nlohmann::json;

namespace {

// Stands before the decimal id in a channel argument: "__CHANNEL__:42" names channel 42.
// decode_call does the parsing.
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

// Accepts whole numbers from 0 to max and returns them as unsigned JSON numbers; `name` only fills
// the error text. With max 255, 255 passes and 256 gives "invalid value: integer `256`, expected
// u8". A float such as 3.0 is refused as a wrong type, even though its value is whole.
std::expected<json, std::string> read_unsigned(const json& v, std::uint64_t max,
                                               std::string_view name) {
  // This test has to come first, because is_number_integer is also true for unsigned values, and
  // reading 2^64-1 as int64 would make it look negative.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return v;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // Negatives are refused before the cast below: -1 cast to uint64 is 2^64-1, which would pass
    // the range test for u64.
    if (n < 0)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    if (static_cast<std::uint64_t>(n) > max)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return json(static_cast<std::uint64_t>(n));
  }
  return std::unexpected(invalid_type(v, name));
}

// The answer is the text rebuilt from the parsed value, not the page's own, so two spellings of
// one UUID reach the command body as the same string.
std::expected<json, std::string> read_uuid(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a formatted UUID string"));
  auto text = v.get<std::string>();
  // The hyphenated, simple, braced and "urn:uuid:" forms are all accepted.
  const std::size_t n = text.size();
  // The lengths are 32 for the digits alone, 36 with four hyphens, 38 with two braces more, and 45
  // with the nine characters of "urn:uuid:". Testing them first gives a wrong length its own
  // message; text of an accepted length can still fail in parse_uuid.
  if (n != 36 && n != 32 && n != 38 && n != 45)
    return std::unexpected(fmt::format(
        "UUID parsing failed: invalid length: expected 36 characters in hyphenated form, found {}",
        text.size()));
  auto parsed = facilities::text::parse_uuid(text);
  if (!parsed) return std::unexpected("UUID parsing failed: " + parsed.error().message);
  return json(facilities::text::uuid_to_string(*parsed));
}

// The readers serve only as a check here: what they parse is thrown away and the JSON goes on as
// it came. Code that needs the typed record has to read it again, as record_paths does.
std::expected<json, std::string> read_record(const json& v, const std::string& record) {
  if (record == "ApplicationSettings") {
    if (auto r = read_application_settings(v); !r) return std::unexpected(r.error());
    return v;
  }
  if (record == "ProjectSettings") {
    if (auto r = read_project_settings(v); !r) return std::unexpected(r.error());
    return v;
  }
  if (record == "FrontendBlobs") {
    if (auto r = read_frontend_blobs(v); !r) return std::unexpected(r.error());
    return v;
  }
  if (record == "SparseAction") {
    if (auto r = read_sparse_action(v); !r) return std::unexpected(r.error());
    return v;
  }
  if (record == "DiffContentSideArg") {
    if (auto r = read_diff_content_side(v); !r) return std::unexpected(r.error());
    return v;
  }
  if (record == "Selection") {
    if (auto r = read_selection(v); !r) return std::unexpected(r.error());
    return v;
  }
  if (record == "ResolveMetadataEntry") {
    if (auto r = read_resolve_metadata_entry(v); !r) return std::unexpected(r.error());
    return v;
  }
  // Unlike the other readers, this one is called only for an object or an array. Other values fall
  // to the end of the function and get the "expected struct ThumbnailRequest" message.
  if (record == "ThumbnailRequest" && (v.is_object() || v.is_array())) {
    if (auto r = read_thumbnail_request(v); !r) return std::unexpected(r.error());
    return v;
  }
  if (record == "MakeSparseOptions") {
    if (auto r = read_sparse_options(v); !r) return std::unexpected(r.error());
    return v;
  }
  // A record name without a branch above is checked for shape alone: any object or array passes,
  // and its fields are left for the command body to judge.
  if (v.is_object() || v.is_array()) return v;
  std::string expected = "struct " + record;
  return std::unexpected(invalid_type(v, expected));
}

// A text argument is stored or shown and comes back in answers the page reads as JSON: one that
// is not UTF-8 would be kept and fail those answers (every project's list, for a project's
// name). Paths name files as the system has them, and are not held to it.
constexpr std::string_view kTextNotUtf8 = "invalid value: a text that is not valid UTF-8";

// Converts one argument value to its type; the error is the reader's message (unwrapped).
std::expected<json, std::string> convert(const ArgSpec& arg, const json& v) {
  // Most cases validate and hand back the value unchanged. The ones that may rewrite it are Uuid
  // (rebuilt text), the unsigned numbers (stored as unsigned), F32 and F64 (stored as double) and
  // OneOf (reduced to the bare word).
  switch (arg.type) {
    case ArgType::Text:
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      if (!facilities::text::is_valid_utf8(v.get_ref<const std::string&>()))
        return std::unexpected(std::string(kTextNotUtf8));
      return v;
    case ArgType::Path:
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return v;
    case ArgType::Uuid:
      return read_uuid(v);
    case ArgType::Bool:
      if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
      return v;
    case ArgType::U8:
      return read_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "u8");
    case ArgType::U16:
      return read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
    case ArgType::U32:
      return read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    case ArgType::U64:
      return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case ArgType::F32:
    case ArgType::F64:
      if (!v.is_number())
        return std::unexpected(invalid_type(v, arg.type == ArgType::F32 ? "f32" : "f64"));
      // Whole numbers are accepted and widened, so 3 becomes 3.0. An F32 argument is held as a
      // double too; nothing is narrowed at this point.
      return json(v.get<double>());
    case ArgType::TextList:
    case ArgType::PathList: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      for (const auto& item : v) {
        if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
        if (arg.type == ArgType::TextList &&
            !facilities::text::is_valid_utf8(item.get_ref<const std::string&>()))
          return std::unexpected(std::string(kTextNotUtf8));
      }
      return v;
    }
    case ArgType::Bytes: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      for (const auto& item : v) {
        // Each element must fit 0 to 255, but the array itself is returned, not a byte buffer. An
        // empty array passes.
        auto b = read_unsigned(item, 255, "u8");
        if (!b) return std::unexpected(b.error());
      }
      return v;
    }
    case ArgType::Channel:
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return v;
    case ArgType::Any:
      return v;
    case ArgType::OneOf: {
      // A word alone, or an object whose one key is the word and whose value is null.
      if (v.is_object() && v.size() == 1) {
        // {"word": null} is reduced to the string "word", so a body meets one form only. The value
        // is tested before the key, which means {"word": 1} fails on its value even when the word
        // itself is unknown.
        const std::string key = v.begin().key();
        const nlohmann::json& value = v.begin().value();
        if (!value.is_null()) return std::unexpected(invalid_type(value, "unit"));
        for (const auto& w : arg.words)
          if (w == key) return nlohmann::json(key);
        return std::unexpected(unknown_variant_text(key, arg.words));
      }
      // Reached by an empty object or one with several keys, since the single-key form returned
      // above.
      if (v.is_object())
        return std::unexpected("invalid value: map, expected map with a single key");
      if (!v.is_string()) return std::unexpected(invalid_type(v, "string or map"));
      auto word = v.get<std::string>();
      for (const auto& w : arg.words)
        if (w == word) return v;
      return std::unexpected(unknown_variant_text(word, arg.words));
    }
    case ArgType::Record:
      return read_record(v, arg.record);
    case ArgType::RecordList: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      for (const auto& item : v) {
        auto r = read_record(item, arg.record);
        if (!r) return std::unexpected(r.error());
      }
      return v;
    }
    case ArgType::RecordMap: {
      if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
      // The keys are not examined here. Where they are paths, check_paths looks at them
      // afterwards.
      for (const auto& [key, item] : v.items()) {
        auto r = read_record(item, arg.record);
        if (!r) return std::unexpected(r.error());
      }
      return v;
    }
    case ArgType::CommitSelection: {
      // Parsed only to refuse a bad value early. decode_call parses the same JSON again to fill
      // the typed field of the Call.
      auto s = read_commit_selection(v);
      if (!s) return std::unexpected(s.error());
      return v;
    }
    case ArgType::HighlightSelection: {
      auto s = read_highlight_selection(v);
      if (!s) return std::unexpected(s.error());
      return v;
    }
  }
  return v;
}

// The paths a record names (read in convert already), as the page sent them.
std::vector<std::string> record_paths(const std::string& record, const json& v) {
  // The results are dereferenced without a test, here and below. That holds only because convert
  // has already run the same reader on the same JSON; for a value that did not pass it, the
  // dereference would be undefined behaviour.
  if (record == "DiffContentSideArg") return {read_diff_content_side(v)->rel_path};
  if (record == "ResolveMetadataEntry") return {read_resolve_metadata_entry(v)->rel_path};
  if (record == "ThumbnailRequest") {
    auto request = *read_thumbnail_request(v);
    std::vector<std::string> out{std::move(request.rel_path)};
    // The external path is optional and is listed only when the request has one, so a request
    // yields one or two paths.
    if (request.external_path) out.push_back(std::move(*request.external_path));
    return out;
  }
  if (record == "SparseAction") {
    const auto action = *read_sparse_action(v);
    std::vector<std::string> out;
    for (const auto& p : action.paths) out.push_back(p.string());
    return out;
  }
  // An empty list means there is nothing to check. A record type that gains a path needs a branch
  // above, or check_paths will not see that path.
  return {};
}

// The paths an argument names, each checked as the page sent it (check_path_text) before any
// body runs: the refusal is the check's own text, not wrapped, as the bodies that check a
// folder answer.
std::expected<void, std::string> check_paths(const ArgSpec& arg, const json& v) {
  // Stops at the first refused path and returns its message; an empty list passes.
  const auto each = [](const std::vector<std::string>& paths) -> std::expected<void, std::string> {
    for (const auto& p : paths)
      if (auto checked = check_path_text(p); !checked) return checked;
    return {};
  };
  // A selection holds paths in either form: the listed ones, or the ones left out when everything
  // is selected. Both come from the page, so both are checked.
  const auto of_selection = [&](const CommitSelection& s) {
    if (const auto* listed = std::get_if<PathsSelection>(&s)) return each(listed->paths);
    return each(std::get<AllSelection>(s).excluded);
  };
  switch (arg.type) {
    case ArgType::Path:
      // get_ref throws if the value is not a string, so this relies on convert having checked the
      // type first. The list case below relies on it as well.
      return check_path_text(v.get_ref<const std::string&>());
    case ArgType::PathList:
      for (const auto& item : v)
        if (auto checked = check_path_text(item.get_ref<const std::string&>()); !checked)
          return checked;
      return {};
    case ArgType::CommitSelection:
      return of_selection(*read_commit_selection(v));
    case ArgType::HighlightSelection:
      return of_selection(read_highlight_selection(v)->selection);
    case ArgType::Record:
      return each(record_paths(arg.record, v));
    case ArgType::RecordList:
      for (const auto& item : v)
        if (auto checked = each(record_paths(arg.record, item)); !checked) return checked;
      return {};
    case ArgType::RecordMap:
      // Keyed by path.
      if (arg.record == "FrontendBlobs")
        for (const auto& [key, item] : v.items())
          if (auto checked = check_path_text(key); !checked) return checked;
      return {};
    // Types without a case here pass unchecked. Because of this default the compiler will not
    // point out a new ArgType that carries paths, so it has to be added by hand.
    default:
      return {};
  }
}

// Puts the argument key and command name around a message. Refusals from check_paths and malformed
// channel values go out without this wrapping.
std::string wrap(const std::string& key, const std::string& command, const std::string& message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string not_managed(std::string_view key, const std::string& command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

// False covers two cases alike: the context has no container of managed objects, or the container
// gives no T. In the second case `out` has been overwritten with null.
template <class T>
bool take_managed(const DispatchContext& ctx, std::shared_ptr<T>& out) {
  if (!ctx.managed) return false;
  out = ctx.managed->get<T>();
  return out != nullptr;
}

// A body that throws fails its own call: the exception reaches neither the main loop nor the
// runtime's task (which would drop the reply unanswered).
std::expected<nlohmann::ordered_json, std::string> run_body(Call& call) {
  // Declared outside the try block so that both handlers can fill it and share the logging and
  // cleanup below. The text is copied because the exception object is gone once its handler ends.
  std::string what;
  try {
    return call.spec().body(call);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  namespace qlog = qm2::logging;
  qlog::emit("app", qlog::Level::Error,
             {{"message", "command body threw"}, {"cmd", call.name()}, {"error", what}});
  // A body may set error_value and then throw. run_and_settle prefers that value to the returned
  // text, so a leftover one would hide the failure message built here.
  call.error_value.reset();
  return std::unexpected(fmt::format("command {} failed: {}", call.name(), what));
}

// A conversion's cancel registration, made as its call arrives; none without the state or a
// readable request id (decoding then refuses the call).
std::optional<qm2::operations::ConversionCancelGuard> register_arriving_conversion(
    const DispatchContext& ctx, const fw::InvokeRequest& request) {
  // The state is taken straight from the context because no Call exists yet at this stage.
  std::shared_ptr<AppState> state;
  if (!take_managed(ctx, state)) return std::nullopt;
  const json* body = std::get_if<json>(&request.payload);
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("requestId");
  if (it == body->end()) return std::nullopt;
  // The same reader that serves Uuid arguments, so the accepted spellings agree. It returns text,
  // which is why the id is parsed once more below to get the value that the registration takes.
  auto text = read_uuid(*it);
  if (!text) return std::nullopt;
  auto id = facilities::text::parse_uuid(text->get<std::string>());
  if (!id) return std::nullopt;
  return qm2::operations::register_conversion(state->conversion_cancels, *id);
}

}  // namespace

// Fills the Call in a fixed order: app and handles, arguments as the spec lists them, managed
// objects, window. The first failure returns its message and drops the partly filled Call. Only
// keys named in the spec are looked up, so extra keys in the payload are ignored.
std::expected<Call, std::string> decode_call(const CommandSpec& spec, const DispatchContext& ctx,
                                             fw::InvokeRequest& request) {
  Call call(spec);
  call.app = ctx.app;
  call.managed = ctx.managed;
  // With a running app the call gets a new ShellHandle around it; otherwise it uses the handle
  // supplied by the context.
  call.handle = ctx.app ? std::make_shared<ShellHandle>(*ctx.app) : ctx.handle;
  // Stays null when the JSON payload is not an object. Every argument then counts as absent:
  // optional ones are skipped and the first required one is reported as missing.
  const json* object = nullptr;
  bool bytes = std::holds_alternative<std::vector<std::uint8_t>>(request.payload);
  if (!bytes) {
    const json& body = std::get<json>(request.payload);
    if (body.is_object()) object = &body;
  }
  for (const ArgSpec& arg : spec.args) {
    // A bytes payload fails on the first argument, optional or not. A command that takes no
    // arguments does not enter this loop and so accepts one.
    if (bytes)
      return std::unexpected(
          wrap(arg.key, spec.name,
               fmt::format(
                   "command {} expected a value for key {} but the IPC call used a bytes payload",
                   spec.name, arg.key)));
    const json* value = nullptr;
    if (object) {
      auto it = object->find(arg.key);
      if (it != object->end()) value = &*it;
    }
    // An optional argument that is absent or null leaves no entry in call.args, so bodies have to
    // test for the key. A null for a required argument goes on to convert, which refuses it for
    // Text, for example, and lets it through for Any.
    if (!value || (arg.optional && value->is_null())) {
      if (arg.optional) continue;
      if (!value)
        return std::unexpected(
            wrap(arg.key, spec.name,
                 fmt::format("command {} missing required key {}", spec.name, arg.key)));
    }
    auto converted = convert(arg, *value);
    if (!converted) return std::unexpected(wrap(arg.key, spec.name, converted.error()));
    // Must follow convert, since check_paths reads the value without testing its type again.
    if (auto checked = check_paths(arg, *converted); !checked)
      return std::unexpected(std::move(checked.error()));
    if (arg.type == ArgType::Channel) {
      auto text = converted->get<std::string>();
      std::uint64_t id = 0;
      // The prefix alone is not enough; at least one character has to follow it.
      bool ok = text.substr(0, kChannelPrefix.size()) == kChannelPrefix &&
                text.size() > kChannelPrefix.size();
      for (std::size_t i = kChannelPrefix.size(); ok && i < text.size(); ++i) {
        char c = text[i];
        // The bound is tested before multiplying: id may be at most (2^64-1-9)/10 =
        // 1844674407370955160, so id * 10 + 9 still fits in 64 bits. For "42" the id goes 0, 4,
        // 42. The largest id accepted is 18446744073709551609.
        if (c < '0' || c > '9' || id > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
          ok = false;
        else
          id = id * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (!ok)
        return std::unexpected(
            fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", text,
                        kChannelPrefix));
      // If the request has no way to open channels, the argument is still accepted and kept as
      // text, but call.channels gets no entry for it.
      if (request.open_channel) call.channels.emplace(arg.key, request.open_channel(id));
    }
    // The typed copies must be made before `converted` is moved into call.args below. The Call has
    // one slot for each kind, so if a command had two arguments of the same kind, the later one
    // would win.
    if (arg.type == ArgType::CommitSelection) call.selection = *read_commit_selection(*converted);
    if (arg.type == ArgType::HighlightSelection)
      call.highlight = *read_highlight_selection(*converted);
    call.args[arg.key] = std::move(*converted);
  }
  for (ManagedKey key : spec.managed) {
    // Starts false, so a managed key without a case in the switch is refused rather than passed
    // over.
    bool found = false;
    switch (key) {
      case ManagedKey::State:
        found = take_managed(ctx, call.state);
        break;
      case ManagedKey::Telemetry:
        found = take_managed(ctx, call.telemetry);
        break;
      case ManagedKey::VornAuth:
        found = take_managed(ctx, call.vorn_auth);
        break;
      case ManagedKey::Session:
        found = take_managed(ctx, call.session);
        break;
      case ManagedKey::VideoServer:
        found = take_managed(ctx, call.video_server);
        break;
    }
    if (!found) return std::unexpected(not_managed(managed_key_text(key), spec.name));
  }
  if (spec.calling_window) {
    if (!request.window_label) return std::unexpected("current webview is not a WebviewWindow");
    call.window = request.window_label;
  }
  return call;
}

// Answers the reply once on each path: every reject is followed by a return, and resolve comes
// last.
void run_and_settle(Call& call, const fw::Reply& reply) {
  if (!call.spec().body) {
    reply.reject(command_unavailable_text(call.name()));
    return;
  }
  auto result = run_body(call);
  if (!result) {
    // A body can reject with a structured value through error_value. The plain error text is used
    // only when that is not set.
    if (call.error_value)
      reply.reject(std::move(*call.error_value));
    else
      reply.reject(result.error());
    return;
  }
  // A text that cannot be encoded fails this call instead of the page. The value is checked
  // without writing it (the shell writes it once); only a failing one is encoded here, for the
  // encoder's own error text.
  if (facilities::json::holds_invalid_utf8(*result)) {
    // dump() in its default strict mode throws on invalid UTF-8, and its output is not needed.
    // Should it not throw, control goes on to resolve.
    try {
      (void)result->dump();
    } catch (const json::exception& e) {
      reply.reject(std::string(e.what()));
      return;
    }
  }
  reply.resolve(std::move(*result));
}

// False means the name is unknown; the request has been neither moved nor answered, so the caller
// can still deal with it. True means only that the request was taken: it may have been rejected,
// or its answer may still be to come from the task.
bool run_invoke_handler(const DispatchContext& ctx, fw::InvokeRequest& request) {
  const CommandSpec* spec = find_command(request.name);
  if (!spec) return false;
  if (spec->synchronous) {
    auto call = decode_call(*spec, ctx, request);
    if (!call) {
      request.reply.reject(call.error());
      return true;
    }
    run_and_settle(*call, request.reply);
    return true;
  }
  // Decoding belongs to the task, so the delivering thread only matches and moves.
  auto moved = std::make_shared<fw::InvokeRequest>(std::move(request));
  // A cancel that comes while the body still queues behind others finds its id registered.
  auto conversion = std::make_shared<std::optional<qm2::operations::ConversionCancelGuard>>(
      spec->registers_conversion ? register_arriving_conversion(ctx, *moved) : std::nullopt);
  // Commands marked as waiting go to the separate spawner if the context has one, and otherwise
  // share the ordinary one.
  const auto& spawn = spec->waits && ctx.spawn_waiting ? ctx.spawn_waiting : ctx.spawn;
  // The context is copied into the task, but the spec is held by pointer, so the command's entry
  // must outlive the task. The request and the guard sit behind shared pointers, so copying the
  // closure does not duplicate them.
  spawn([spec, ctx, moved, conversion] {
    auto call = decode_call(*spec, ctx, *moved);
    if (!call) {
      // Released before the answer: a refused call leaves no id registered behind it.
      conversion->reset();
      moved->reply.reject(call.error());
      return;
    }
    // Moving the guard into the Call ties the registration to the running body. The reset is
    // needed because an optional whose content was moved out still counts as holding a value.
    if (*conversion) {
      call->conversion.emplace(std::move(**conversion));
      conversion->reset();
    }
    run_and_settle(*call, moved->reply);
  });
  return true;
}

}  // namespace desktop
