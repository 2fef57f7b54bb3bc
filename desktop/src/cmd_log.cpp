#include "desktop/cmd_log.hpp"

#include <chrono>

#include <qm2-logging/command_run.hpp>
#include <qm2-logging/event.hpp>

namespace desktop {

namespace lg = qm2::logging;

CommandResult run_with_command_log(std::string_view cmd,
                                   const std::function<CommandResult()>& body) {
  // One counter with the tool runs, so a command and the runs it starts never share an id.
  const std::string id = lg::new_context_id();
  const std::string name(cmd);
  lg::emit("app", lg::Level::Info, {{"ev", "start"}, {"id", id}, {"cmd", name}});
  const auto started = std::chrono::steady_clock::now();
  CommandResult result = lg::command_log_id.scope(id, [&] { return body(); });
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count());
  if (result) {
    lg::emit("app", lg::Level::Info,
             {{"ev", "end"}, {"id", id}, {"cmd", name}, {"duration_ms", ms}, {"outcome", "ok"}});
  } else {
    lg::emit("app", lg::Level::Warn,
             {{"ev", "end"},
              {"id", id},
              {"cmd", name},
              {"duration_ms", ms},
              {"outcome", "fail"},
              {"error", result.error()}});
  }
  return result;
}

}  // namespace desktop
