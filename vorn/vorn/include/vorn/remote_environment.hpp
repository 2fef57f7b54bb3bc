#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

// What a remote's environment service says of its sign-in service, for the application's
// sign-in decisions. Outside any call frame; no repository, no token.
namespace vorn {

// The remote's auth URL from its environment configuration (none when the server sends no
// endpoint or an empty auth URL). The failure text says which step failed: "parsing remote
// url: ", "fetching environment: " or "getting environment config: " and the cause. Blocking.
std::expected<std::optional<std::string>, std::string> remote_auth_url(std::string_view remote_url);

// Whether the remote's environment service answers at all: its configuration is asked for and
// dropped unread; a server in maintenance answers too, though the transport reports that answer
// as an error. The failure text is as above. Blocking.
std::expected<void, std::string> remote_environment_answers(std::string_view remote_url);

}  // namespace vorn
