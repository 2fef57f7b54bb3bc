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

// None when either address is absent, the trimmed texts are equal, or both parse to equal
// values (kind, host, port and path: a Vorn address that names only its server is not the
// address of any repository on it); otherwise "URL <requested> does not match the folder's
// configured remote <configured>" with both texts as given.
std::optional<std::string> remote_mismatch_message(const std::optional<std::string>& requested,
                                                   const std::optional<std::string>& configured);

// As remote_mismatch_message, except that of two Vorn addresses only the servers (host and
// port) are compared: for the configuration of a clone cut short, which names its server only
// and whose state folder the next clone replaces.
std::optional<std::string> server_mismatch_message(const std::optional<std::string>& requested,
                                                   const std::optional<std::string>& configured);

}  // namespace qm2::core
