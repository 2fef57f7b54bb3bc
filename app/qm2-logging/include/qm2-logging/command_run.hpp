#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/runtime/task_local.hpp"

namespace qm2::logging {

// The start-to-end context of one `git` run or one Vorn backend operation. Owned by the
// caller; a context dropped without an end call leaves only its start record.
struct CommandRunContext {
  std::string id;   // 6-character run id
  std::string cmd;  // Vorn runs: the operation key
  std::chrono::steady_clock::time_point started;
  bool verbose = false;
};

// A new run id from the process-wide counter shared by Git and Vorn runs: six characters of
// "abcdefghijklmnopqrstuvwxyz234567", lowest five bits first ('aaaaaa', 'baaaaa', ...).
std::string new_context_id();
// The run id for counter value n (only the low 30 bits count).
std::string context_id_for(std::uint64_t n);

// The command-log id that command handlers bind for the scope of their body; runs started
// inside inherit it as their parent id.
inline const facilities::runtime::TaskLocal<std::string> command_log_id;
// The bound command-log id, or "" outside every command scope.
std::string current_parent_context_id();

// The process-wide verbose flag: false until set once by the logging set-up.
bool verbose_logging();
void set_verbose_logging(bool verbose);

// `text` if it has at most `limit` bytes; otherwise cut at the last UTF-8 character boundary
// not after `limit` and followed by "...".
std::string truncate_for_log(std::string_view text, std::size_t limit);

// What the end record of a failed run says about its error: the caller derives these from its
// error value (see qm2-vcs's command-run helpers, which do it for VcsErrorKind).
struct RunFailure {
  std::string outcome;         // "cancelled", "timeout", "spawn_failed" or "error"
  std::int32_t exit_code;      // the tool's exit code, -1 when it has none
  std::string error_kind;      // the kind's name
  std::string error_class;     // "" when the error has none
  std::string stderr_snippet;  // detail, 500-byte limit, redacted
  std::string stderr_full;     // detail, 65,536-byte limit, redacted
};

struct GitRunOutput {
  std::int32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Appends `s` as a quoted debug string: backslash before quote and backslash, \n \r \t, other
// control characters as \u{..}.
void append_debug_quoted(std::string& out, std::string_view s);

// The debug text of an argument list: each argument redacted and quoted, joined by ", "
// inside "[" and "]".
std::string debug_args_text(const std::vector<std::string>& args);

// Writes the Git start record (target "git") and returns the context.
CommandRunContext log_git_command_start(const std::filesystem::path& cwd,
                                        const std::vector<std::string>& args, bool verbose);
void log_git_command_end_ok(CommandRunContext ctx, const GitRunOutput& output);
void log_git_command_end_error(CommandRunContext ctx, const RunFailure& failure);

// Writes the Vorn start record (target "vorn") for operation key `cmd`.
CommandRunContext command_context_start(std::string_view cmd);
void command_context_end_ok(CommandRunContext ctx);
void command_context_end_failed(CommandRunContext ctx, const RunFailure& failure);

}  // namespace qm2::logging
