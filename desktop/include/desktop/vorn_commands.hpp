#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace desktop {

class Call;

// The Vorn sign-in, clone and server-state commands of the project lifecycle.

// Clones a Vorn repository into a folder after a sign-in refresh (a failed refresh only
// warns): null, or the clone's error text. A clone that fails takes back what it made. A folder
// path with a NUL byte, or relative, is refused first ("invalid path: <dest>").
std::expected<nlohmann::ordered_json, std::string> body_vorn_clone_repo(Call& call);
// The repository paths that already exist in the folder and stand in the way of a clone, as
// a JSON array (empty when none, or when the check could not run); a folder path refused as the
// clone refuses it is the call's error.
std::expected<nlohmann::ordered_json, std::string> body_preflight_vorn_clone(Call& call);
// Runs the interactive sign-in to the project's Vorn server: true when one completed (the
// open project's service is then told), false when none took place.
std::expected<nlohmann::ordered_json, std::string> body_vorn_login(Call& call);
// Whether the front end should offer a sign-in for the project's server.
std::expected<nlohmann::ordered_json, std::string> body_vorn_needs_login(Call& call);
// "unknown", "online" or "offline": what the open Vorn project's service last saw.
std::expected<nlohmann::ordered_json, std::string> body_vorn_server_connection(Call& call);

inline constexpr const char* kNoVornServerText = "This project has no Vorn server to sign in to";

}  // namespace desktop
