#pragma once

// Reducing a remote repository address to a comparable value, and the checks project
// creation and relinking make with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm2::core {

struct GitRemote {
  std::string host;  // ASCII-lowercased
  std::string path;  // case kept, no slashes at the ends, no trailing ".git"
  friend bool operator==(const GitRemote&, const GitRemote&) = default;
};
struct VornRemote {
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  friend bool operator==(const VornRemote&, const VornRemote&) = default;
};
// Equal values name the same repository whatever scheme, user name or ".git" they came with.
using ParsedRemote = std::variant<GitRemote, VornRemote>;

// https, http, ssh, git, file and user@host:path give a Git remote; vorn, vorns, grpc and
// grpcs give a Vorn remote; anything else (a Windows drive path, an unknown scheme) none.
std::optional<ParsedRemote> parse_remote_url(std::string_view url);

// True for an address with a Vorn scheme (case and surrounding white space ignored).
bool is_vorn_remote_address(std::string_view address);

// None when either address is absent, the trimmed texts are equal, both parse to equal
// values, or both are Vorn addresses of one server (host and port) of which the configured one
// names no repository (a working copy's configuration holds the server only) and the requested
// one does; otherwise "URL <requested> does not match the folder's configured remote
// <configured>" with both texts as given.
std::optional<std::string> remote_mismatch_message(const std::optional<std::string>& requested,
                                                   const std::optional<std::string>& configured);

}  // namespace qm2::core
