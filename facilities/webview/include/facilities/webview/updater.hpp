#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace facilities::webview {

// Self-update: a signed release manifest ("latest.json") at an endpoint whose path holds
// "{{target}}" and "{{arch}}", packages signed with minisign keys. Nothing downloaded runs or
// replaces anything before its signature checked against the build's public key.

// Checks a minisign signature of `message`. `public_key` is the base64 of the key file (a
// comment line and the key line); `signature` the base64 of the signature file (untrusted
// comment, signature line, trusted comment, global signature). Both the signature and the
// global signature over it and the trusted comment must verify, with matching key ids.
std::expected<void, std::string> verify_minisign(std::string_view public_key,
                                                 std::string_view signature,
                                                 std::span<const std::uint8_t> message);

// Compares dotted numeric versions ("1.2.10" > "1.2.9"); a leading "v" and a "-pre" or "+build"
// suffix are ignored. Nullopt when either is no version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct UpdateManifestEntry {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
};

// Reads "latest.json" ({"version", "notes", "platforms": {"linux-x86_64": {"url",
// "signature"}}}) for `platform`. The error names what is missing.
std::expected<UpdateManifestEntry, std::string> parse_update_manifest(std::string_view json,
                                                                      std::string_view platform);

struct UpdaterConfig {
  std::string endpoint;    // with {{target}} and {{arch}}; empty: updates are off
  std::string public_key;  // empty: updates are off
  std::string current_version;
  std::chrono::milliseconds timeout{30000};
};

// The endpoint with the placeholders filled for this system ("linux", "x86_64").
std::string updater_endpoint_url(const UpdaterConfig& config);

// Fetches the manifest: an update when its version is newer than the current one (a
// downgrade or the same version is none).
std::expected<std::optional<UpdateManifestEntry>, std::string> check_for_update(
    const UpdaterConfig& config);

// Downloads the package, verifies its signature and replaces `target` with it atomically (a
// temporary file beside it, made executable, then renamed). `target` stays untouched on any
// failure.
std::expected<void, std::string> download_and_install(const UpdaterConfig& config,
                                                      const UpdateManifestEntry& update,
                                                      const std::filesystem::path& target);

}  // namespace facilities::webview
