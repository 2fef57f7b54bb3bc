#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace desktop {

// The JSON type of one command argument.
enum class ArgType {
  Text,
  Uuid,
  Bool,
  U8,
  U16,
  U32,
  U64,
  F32,
  F64,
  Path,  // a text that names a file or folder (no NUL byte)
  TextList,
  PathList,  // a list of Path
  Bytes,
  Channel,
  Any,
  OneOf,       // a text equal to one of `words`
  Record,      // an object (or array) of the record `record`; keys read by the body
  RecordList,  // an array of `record`
  RecordMap,   // an object whose values are `record`
  CommitSelection,
  HighlightSelection,
};

struct ArgSpec {
  std::string key;
  ArgType type = ArgType::Text;
  bool optional = false;
  std::vector<std::string> words;  // OneOf
  std::string record;              // Record, RecordList, RecordMap: the record's name
};

// The managed values of the shell, by the key that commands name them with.
enum class ManagedKey { State, Telemetry, VornAuth, Session, VideoServer };
std::string_view managed_key_text(ManagedKey key);

class Call;
// A command body: the JSON result (null for none) or the error text.
// A body's result keeps its members in the order written: the front end reads records with
// their keys in the listed order.
using CommandBody = std::expected<nlohmann::ordered_json, std::string> (*)(Call& call);

struct CommandSpec {
  std::string name;
  bool synchronous = false;
  std::vector<ArgSpec> args;
  std::vector<ManagedKey> managed;
  bool calling_window = false;
  // The body may wait long for what other calls hold or make (a project's changes, a
  // conversion permit, a conversion of the same file): it runs apart from the other commands.
  bool waits = false;
  // A 3D conversion cancelled by its "requestId": the id is registered for cancel as the call
  // arrives, before its body queues, and the registration travels in Call::conversion.
  bool registers_conversion = false;
  // The subsystem that owns the body; null until that subsystem exists (the call then fails
  // with command_unavailable_text).
  CommandBody body = nullptr;
};

// Every command the front end can call, in table order (groups by owner, names sorted within).
std::span<const CommandSpec> command_table();

// Exact, case-sensitive match; null when no command has this name.
const CommandSpec* find_command(std::string_view name);

// The one error text of a command whose body is not built yet.
std::string command_unavailable_text(std::string_view name);

}  // namespace desktop
