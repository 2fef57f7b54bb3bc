#include "vorn/call_status.hpp"

#include <cstdio>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/debug_text.hpp"
#include "vorn/library_start.hpp"

namespace vorn {

namespace {
constexpr std::string_view kTarget = "vorn::util";
void info(const std::string& m) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, m);
}
}  // namespace

CallStatus call_status_of(const error_set::TracedError& e) {
  CallStatus s;
  s.code = static_cast<std::uint32_t>(e.code());
  s.message = e.to_string();
  for (const auto& l : e.trace().locations()) {
    CallLocation c{l.file ? l.file : "", l.line, l.column, std::nullopt};
    if (l.context) c.message = std::string(l.context.view());
    s.trace.push_back(std::move(c));
  }
  return s;
}

std::string_view library_version() { return "0.1.0"; }

CommandFrame::CommandFrame(std::string_view command, std::string_view arguments_debug)
    : command_(command), start_(std::chrono::steady_clock::now()) {
  start_library();
  info("Executing command: " + command_ + " " + std::string(library_version()));
  info("Command arguments: " + std::string(arguments_debug));
}

void CommandFrame::finish() {
  if (!base::log_level_enabled(base::kLogInfo)) return;
  const float seconds =
      std::chrono::duration<float>(std::chrono::steady_clock::now() - start_).count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(seconds));
  info("Finished command: " + command_ + " (" + buf + "s)");
}

std::string debug_text(std::string_view text) {
  std::string out;
  error_set::append_debug_string(out, facilities::text::utf8_lossy(text));
  return out;
}

}  // namespace vorn
