#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-io/file_lock.hpp"

namespace vorn::credential {

using CredentialError = vorn::error_set::CredentialError;
template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// One user of a remote. `token` and `refresh_token` hold encrypted token texts, never plain
// tokens.
struct IdentityToken {
  std::string user_id;
  std::string token;
  std::vector<std::string> acceptable_root_domains;
  std::optional<std::string> refresh_token;
  friend bool operator==(const IdentityToken&, const IdentityToken&) = default;
};

// One remote key (an auth URL, or an auth URL, "/" and a repository id in hex) and its
// users, in the order first stored.
struct RemoteIdentity {
  std::string remote;
  std::vector<IdentityToken> token;
  friend bool operator==(const RemoteIdentity&, const RemoteIdentity&) = default;
};

using TokenMap = std::vector<RemoteIdentity>;

// The file "tokenstore.toml": parses a document (its error is the reader's text with the
// place, e.g. "missing field `remotes`"), and writes one in the fixed key order and layout.
std::expected<TokenMap, std::string> parse_token_map(std::string_view text);
std::string serialize_token_map(const TokenMap& map);

// The remote as stored and compared: every trailing "/" removed.
std::string remote_key(std::string_view remote);

// The folder of the token store: $VORN_AUTH_PATH when set and not empty, else the library's
// local config folder. With `create`, it and its missing parents are made (0700: the store's
// key file may lie in it).
CredentialResult<std::filesystem::path> token_store_base_path(bool create);
CredentialResult<std::filesystem::path> token_map_path(bool create);
// "sec-" + name in the token-store folder.
CredentialResult<std::filesystem::path> fallback_key_path(std::string_view name, bool create);

// Why a load failed: writers merge into their cache only when the map is missing or
// unreadable as a token map, never when the disk failed to answer.
enum class LoadFailure { Missing, Unparsable, Unreadable };
struct TokenMapLoadError {
  CredentialError error;
  LoadFailure failure;
};

// Reads and parses the token map. REQUIRES: the token cache and the store file lock held.
std::expected<TokenMap, TokenMapLoadError> load_token_map_for_update();
CredentialResult<TokenMap> load_token_map();
// Replaces the token map whole: a new file (0600, never through a link) flushed and renamed
// over the old one, then the folder flushed; a failure leaves the old file as it was.
// REQUIRES: the token cache and the store file lock held.
CredentialResult<void> store_token_map(const TokenMap& map);

// The exclusive cross-process lock of a store file (its ".lock" file beside it). `wait`
// replaces the real clock and sleeps (tests).
CredentialResult<vorn::io::FileLock> lock_store_path(const std::filesystem::path& path,
                                                     const vorn::io::LockWait* wait = nullptr);
// Makes the token-store folder and locks the token map; under the lock, removes the
// temporaries that interrupted rewrites of the map left behind.
CredentialResult<vorn::io::FileLock> lock_store_file(const vorn::io::LockWait* wait = nullptr);

}  // namespace vorn::credential
