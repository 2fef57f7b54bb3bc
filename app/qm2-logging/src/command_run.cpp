/*
 * Logs git runs (target "git") and application commands (target "vorn") as pairs of "start" and
 * "end" events. A start function draws an id, emits the first event and returns a
 * CommandRunContext; handing that context to a matching end function yields the second event, with
 * the same id and the elapsed time. The id held in command_log_id at the start is logged as
 * parent_id, which ties a nested run to the one around it. The run counter and the verbose flag
 * are process-wide atomics, so runs may be logged from several threads at once.
 */
#include "qm2-logging/command_run.hpp"

#include <unistd.h>

#include <atomic>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-logging/event.hpp"
#include "qm2-logging/scrub.hpp"

namespace qm2::logging {

namespace {
std::atomic<std::uint64_t> g_run_counter{0};
std::atomic<bool> g_verbose{false};

// Whole milliseconds since the start, rounded down: 1.9 ms gives 1. A negative span is cut to 0
// because the unsigned cast would turn it into a huge number.
std::uint64_t duration_ms(const CommandRunContext& ctx) {
  auto d = std::chrono::steady_clock::now() - ctx.started;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable and the result is valid
// UTF-8 only if the input was.
void append_debug_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Six base-32 digits, lowest five bits first: 0 gives "aaaaaa", 1 gives "baaaaa", 32 gives
// "abaaaa". Just the low 30 bits count, so ids repeat after 1,073,741,824 runs.
std::string context_id_for(std::uint64_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string id(6, 'a');
  for (int i = 0; i < 6; ++i) id[i] = kAlphabet[(n >> (5 * i)) & 31];
  return id;
}

std::string new_context_id() {
  // Relaxed order is enough: fetch_add alone gives each caller its own number, and no other data
  // depends on it.
  return context_id_for(g_run_counter.fetch_add(1, std::memory_order_relaxed));
}

// Empty when no id is set; the start events then still carry parent_id, as an empty text.
std::string current_parent_context_id() {
  if (const std::string* id = command_log_id.get()) return *id;
  return {};
}

bool verbose_logging() { return g_verbose.load(std::memory_order_acquire); }
void set_verbose_logging(bool verbose) { g_verbose.store(verbose, std::memory_order_release); }

// The limit counts bytes of the kept text; the "..." comes on top, so a cut result can be up to
// limit + 3 bytes long.
std::string truncate_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Steps back over UTF-8 continuation bytes so that no character is split. For "aé" (61 C3 A9)
  // and limit 2, the byte at 2 is a continuation, so the cut moves to 1 and the result is "a...".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

std::string debug_args_text(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    // The order matters: the argument is made valid UTF-8 first, and redaction sees the plain text
    // before quoting puts backslashes into it.
    append_debug_quoted(out, scrub(facilities::text::utf8_lossy(args[i])));
  }
  out += "]";
  return out;
}

CommandRunContext log_git_command_start(const std::filesystem::path& cwd,
                                        const std::vector<std::string>& args, bool verbose) {
  CommandRunContext ctx;
  ctx.id = new_context_id();
  std::string parent = current_parent_context_id();
  emit("git", Level::Info,
       {{"ev", "start"},
        {"id", ctx.id},
        {"cwd", facilities::text::path_to_utf8_lossy(cwd)},
        {"args", debug_args_text(args)},
        {"parent_id", parent}});
  // The clock starts after the event is emitted, so the cost of logging the start does not count
  // towards duration_ms.
  ctx.started = std::chrono::steady_clock::now();
  ctx.verbose = verbose;
  return ctx;
}

void log_git_command_end_ok(CommandRunContext ctx, const GitRunOutput& output) {
  const std::uint64_t ms = duration_ms(ctx);
  if (ctx.verbose) {
    // Redaction comes before the cut to 65536 bytes: the other way round, a credential lying
    // across the limit would be halved and might no longer match a pattern.
    emit("git", Level::Info,
         {{"ev", "end"},
          {"id", ctx.id},
          {"duration_ms", ms},
          {"outcome", "ok"},
          {"exit_code", output.exit_code},
          {"stdout_full", truncate_for_log(scrub(output.stdout_text), 65536)},
          {"stderr_full", truncate_for_log(scrub(output.stderr_text), 65536)},
          {"pid", static_cast<std::uint64_t>(::getpid())}});
  } else {
    emit("git", Level::Info,
         {{"ev", "end"},
          {"id", ctx.id},
          {"duration_ms", ms},
          {"outcome", "ok"},
          {"exit_code", output.exit_code}});
  }
}

// Failures are emitted at Info like successes, so a level filter treats both ends alike; readers
// must look at "outcome" to tell them apart.
void log_git_command_end_error(CommandRunContext ctx, const RunFailure& f) {
  const std::uint64_t ms = duration_ms(ctx);
  std::vector<Field> fields{{"ev", "end"},
                            {"id", ctx.id},
                            {"duration_ms", ms},
                            {"outcome", f.outcome},
                            {"exit_code", f.exit_code},
                            {"error_kind", f.error_kind},
                            {"error_class", f.error_class},
                            {"stderr_snippet", f.stderr_snippet}};
  // The fields sit in a vector, not a braced list, so that these two can be appended for verbose
  // runs.
  if (ctx.verbose) {
    fields.push_back({"stderr_full", f.stderr_full});
    fields.push_back({"pid", static_cast<std::uint64_t>(::getpid())});
  }
  emit("git", Level::Info, fields);
}

CommandRunContext command_context_start(std::string_view cmd) {
  CommandRunContext ctx;
  ctx.id = new_context_id();
  std::string parent = current_parent_context_id();
  ctx.cmd = std::string(cmd);
  emit("vorn", Level::Info,
       {{"ev", "start"}, {"id", ctx.id}, {"cmd", ctx.cmd}, {"parent_id", parent}});
  ctx.started = std::chrono::steady_clock::now();
  // The flag is read once here and kept in the context, so switching it during a run does not
  // change what that run's end event holds. For git runs the caller passes the choice instead.
  ctx.verbose = verbose_logging();
  return ctx;
}

void command_context_end_ok(CommandRunContext ctx) {
  const std::uint64_t ms = duration_ms(ctx);
  emit("vorn", Level::Info,
       {{"ev", "end"}, {"id", ctx.id}, {"cmd", ctx.cmd}, {"duration_ms", ms}, {"outcome", "ok"}});
}

void command_context_end_failed(CommandRunContext ctx, const RunFailure& f) {
  const std::uint64_t ms = duration_ms(ctx);
  std::vector<Field> fields{{"ev", "end"},
                            {"id", ctx.id},
                            {"cmd", ctx.cmd},
                            {"duration_ms", ms},
                            {"outcome", f.outcome},
                            {"exit_code", f.exit_code},
                            {"error_kind", f.error_kind},
                            {"error_class", f.error_class},
                            {"stderr_snippet", f.stderr_snippet}};
  if (ctx.verbose) fields.push_back({"stderr_full", f.stderr_full});
  emit("vorn", Level::Info, fields);
}

}  // namespace qm2::logging
