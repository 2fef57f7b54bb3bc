#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace desktop {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// Runs a changing command's body under the command log (target "app"): an info record
// {ev "start", id, cmd} (id from the run-id counter the git and Vorn runs share), the body with
// that id bound as the current command-log id (runs the body starts name it as their parent), then
// {ev "end", id, cmd, duration_ms, outcome "ok"} at info, or outcome "fail" with `error` at
// warning. Returns the body's result.
CommandResult run_with_command_log(std::string_view cmd,
                                   const std::function<CommandResult()>& body);

}  // namespace desktop
