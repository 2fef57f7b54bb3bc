/*
 * Checks a release manifest for a newer version, downloads the package, verifies its minisign
 * signature and replaces the target file. check_for_update yields the manifest entry that
 * download_and_install later takes. The download stays in memory until the signature has been
 * verified, and only then is a temporary file written beside the target and renamed over it.
 * Failures come back as strings in std::expected.
 */
#include "facilities/webview/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <facilities/text/base64.hpp>
#include <nlohmann/json.hpp>

namespace facilities::webview {

namespace {

constexpr std::size_t kKeyIdSize = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// A final newline adds no empty last line, so the line counts tested by verify_minisign are real
// lines. Carriage returns are dropped, which also keeps them out of the trusted comment that gets
// verified.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in{std::string(text)};
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::expected<std::string, std::string> decode_text(std::string_view b64, const char* what) {
  auto bytes = facilities::text::base64_decode(b64);
  if (!bytes) return std::unexpected(std::string(what) + " is not base64");
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

// Both text arguments are base64 of a whole minisign file, so the key and signature lines inside
// are decoded a second time. The first line of each file is an untrusted comment and is not
// examined. Success needs two valid signatures: one over the message and one over the trusted
// comment.
std::expected<void, std::string> verify_minisign(std::string_view public_key,
                                                 std::string_view signature,
                                                 std::span<const std::uint8_t> message) {
  if (sodium_init() < 0) return std::unexpected("signature check unavailable");
  auto key_file = decode_text(public_key, "public key");
  if (!key_file) return std::unexpected(key_file.error());
  auto key_lines = lines_of(*key_file);
  if (key_lines.size() < 2) return std::unexpected("public key: missing key line");
  auto key = facilities::text::base64_decode(key_lines[1]);
  // The layout is a 2-byte algorithm tag, an 8-byte key ID and a 32-byte Ed25519 key, 42 bytes in
  // all. The size test comes first so that the tag bytes can be indexed.
  if (!key || key->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' ||
      (*key)[1] != 'd')
    return std::unexpected("public key: not an Ed25519 minisign key");

  auto sig_file = decode_text(signature, "signature");
  if (!sig_file) return std::unexpected(sig_file.error());
  auto sig_lines = lines_of(*sig_file);
  if (sig_lines.size() < 4) return std::unexpected("signature: incomplete");
  auto sig = facilities::text::base64_decode(sig_lines[1]);
  // Same layout with a 64-byte signature at the end: 2 + 8 + 64 = 74 bytes.
  if (!sig || sig->size() != 2 + kKeyIdSize + crypto_sign_BYTES)
    return std::unexpected("signature: malformed signature line");
  // "ED" means the signature covers a BLAKE2b digest of the message, "Ed" that it covers the
  // message itself.
  bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd'))
    return std::unexpected("signature: unknown algorithm");
  // The ID only gives a clearer error for a mismatched key. It proves nothing by itself; the
  // signature checks below do.
  if (!std::equal(sig->begin() + 2, sig->begin() + 2 + kKeyIdSize, key->begin() + 2))
    return std::unexpected("signature: made with another key");
  const unsigned char* pk = key->data() + 2 + kKeyIdSize;
  const unsigned char* raw_sig = sig->data() + 2 + kKeyIdSize;

  int ok;
  if (prehashed) {
    // The digest has to be the full 64 bytes, because its length is part of what BLAKE2b computes
    // and what was signed.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, message.data(), message.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(raw_sig, digest, sizeof digest, pk);
  } else {
    ok = crypto_sign_verify_detached(raw_sig, message.data(), message.size(), pk);
  }
  if (ok != 0) return std::unexpected("signature: does not match the file");

  const std::string& trusted = sig_lines[2];
  if (trusted.rfind(kTrustedPrefix, 0) != 0)
    return std::unexpected("signature: no trusted comment");
  auto global = facilities::text::base64_decode(sig_lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected("signature: malformed global signature");
  // The global signature covers the 64 raw signature bytes followed by the comment text without
  // its prefix. This ties the comment to this one signature, so it can't be moved to another file.
  std::vector<unsigned char> signed_part(raw_sig, raw_sig + crypto_sign_BYTES);
  signed_part.insert(signed_part.end(), trusted.begin() + kTrustedPrefix.size(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), pk) != 0)
    return std::unexpected("signature: trusted comment does not verify");
  return {};
}

// Returns -1, 0 or 1, or nullopt when either side is not dot-separated decimal numbers. One
// leading v is allowed.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto parse = [](std::string_view v) -> std::optional<std::vector<unsigned long>> {
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    // Anything from the first "-" or "+" is ignored, so "1.0.0-beta" compares equal to "1.0.0".
    // Without such a character find_first_of gives npos and the whole text stays.
    v = v.substr(0, v.find_first_of("-+"));
    std::vector<unsigned long> parts;
    while (true) {
      auto dot = v.find('.');
      auto part = v.substr(0, dot);
      // Nine digits give at most 999999999, which fits even a 32-bit unsigned long, so the sum
      // below can't overflow. An empty part rejects "1..0" and "1.".
      if (part.empty() || part.size() > 9) return std::nullopt;
      unsigned long n = 0;
      for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned long>(c - '0');
      }
      parts.push_back(n);
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
    return parts;
  };
  auto pa = parse(a), pb = parse(b);
  if (!pa || !pb) return std::nullopt;
  // The shorter list is padded with zeros, which makes "1.0" equal to "1.0.0". Without this the
  // vector comparison would rank the shorter one lower.
  pa->resize(std::max(pa->size(), pb->size()));
  pb->resize(pa->size());
  if (*pa < *pb) return -1;
  if (*pa > *pb) return 1;
  return 0;
}

std::expected<UpdateManifestEntry, std::string> parse_update_manifest(std::string_view text,
                                                                      std::string_view platform) {
  // With exceptions turned off, a parse error yields a discarded value, which is not an object and
  // so fails the next test.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::unexpected("update manifest: not a JSON object");
  UpdateManifestEntry e;
  if (!doc.contains("version") || !doc["version"].is_string())
    return std::unexpected("update manifest: no version");
  e.version = doc["version"];
  // Notes are optional: a missing or non-string value leaves the field as it was.
  if (doc.contains("notes") && doc["notes"].is_string()) e.notes = doc["notes"];
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return std::unexpected("update manifest: no platforms");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected("update manifest: no entry for " + std::string(platform));
  if (!entry->contains("url") || !(*entry)["url"].is_string() || !entry->contains("signature") ||
      !(*entry)["signature"].is_string())
    return std::unexpected("update manifest: entry without url or signature");
  e.url = (*entry)["url"];
  e.signature = (*entry)["signature"];
  return e;
}

std::string updater_endpoint_url(const UpdaterConfig& config) {
  std::string url = config.endpoint;
  auto fill = [&](std::string_view placeholder, std::string_view value) {
    // The search restarts from the beginning after each replacement, so a value must not contain
    // its own placeholder or the loop would not end.
    for (auto at = url.find(placeholder); at != std::string::npos; at = url.find(placeholder))
      url.replace(at, placeholder.size(), value);
  };
  fill("{{target}}", "linux");
  fill("{{arch}}", "x86_64");
  return url;
}

namespace {

std::expected<std::string, std::string> http_get(const std::string& url,
                                                 std::chrono::milliseconds timeout) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::unexpected("bad URL: " + url);
  auto path_at = url.find('/', scheme_end + 3);
  std::string base = url.substr(0, path_at);
  std::string path = path_at == std::string::npos ? "/" : url.substr(path_at);
  httplib::Client client(base);
  // Fractions of a second are cut off: 1500 ms becomes 1 s.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  client.set_connection_timeout(secs);
  client.set_read_timeout(secs);
  client.set_follow_location(true);
  auto res = client.Get(path);
  if (!res) return std::unexpected("request failed: " + httplib::to_string(res.error()));
  if (res->status != 200) return std::unexpected("status " + std::to_string(res->status));
  return res->body;
}

}  // namespace

// There are three outcomes: an error, an empty optional when the manifest offers nothing newer, or
// the entry to install.
std::expected<std::optional<UpdateManifestEntry>, std::string> check_for_update(
    const UpdaterConfig& config) {
  if (config.endpoint.empty() || config.public_key.empty())
    return std::unexpected("updater: no endpoint or public key in this build");
  auto body = http_get(updater_endpoint_url(config), config.timeout);
  if (!body) return std::unexpected("updater: " + body.error());
  auto entry = parse_update_manifest(*body, "linux-x86_64");
  if (!entry) return std::unexpected(entry.error());
  auto order = compare_versions(entry->version, config.current_version);
  if (!order) return std::unexpected("update manifest: invalid version " + entry->version);
  if (*order <= 0) return std::nullopt;  // never a downgrade
  return *entry;
}

std::expected<void, std::string> download_and_install(const UpdaterConfig& config,
                                                      const UpdateManifestEntry& update,
                                                      const std::filesystem::path& target) {
  // Repeated here because the entry comes from the caller and need not have passed through
  // check_for_update.
  auto order = compare_versions(update.version, config.current_version);
  if (!order || *order <= 0) return std::unexpected("updater: refusing a downgrade");
  auto body = http_get(update.url, config.timeout);
  if (!body) return std::unexpected("updater: download: " + body.error());
  // The span borrows the body's storage, so body must stay alive and unchanged until the last
  // write.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body->data()),
                                      body->size());
  if (auto ok = verify_minisign(config.public_key, update.signature, bytes); !ok)
    return std::unexpected("updater: " + ok.error());
  // Keeping the temporary file in the target's folder keeps both on one file system, which rename
  // needs in order to replace the target in one step.
  auto tmp = target;
  tmp += ".update";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return std::unexpected(std::string("updater: ") + std::strerror(errno));
  std::size_t done = 0;
  // write may take only part of the data, so the loop continues from the count so far and retries
  // when a signal interrupts it.
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the new name should not point at unwritten content
  // after a crash.
  bool ok = done == bytes.size() && ::fsync(fd) == 0;
  // close stands first in the expression so that it runs even when ok is already false.
  ok = ::close(fd) == 0 && ok;
  // The order matters: short-circuiting means the target is replaced only after a complete write
  // and a successful chmod.
  if (!ok || ::chmod(tmp.c_str(), 0755) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::string("updater: install: ") + std::strerror(err));
  }
  return {};
}

}  // namespace facilities::webview
