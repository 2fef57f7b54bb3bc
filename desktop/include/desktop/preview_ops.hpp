#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace desktop {

class Call;

// The front end's own preview work as a listed operation: kind "prepare_preview", built-in
// icon "3d", not cancelable, opened at once; the project's name, empty when it is not open.
// Answers the operation's id text.
std::expected<nlohmann::ordered_json, std::string> body_preview_op_start(Call& call);
// Replaces both description and progress (an absent one is cleared) and emits "op:progress",
// also for an id that is gone. Answers null.
std::expected<nlohmann::ordered_json, std::string> body_preview_op_update(Call& call);
// Ends the operation ("op:finished"). Answers null.
std::expected<nlohmann::ordered_json, std::string> body_preview_op_finish(Call& call);

}  // namespace desktop
