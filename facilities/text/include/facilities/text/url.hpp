#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/text/text_error.hpp"

namespace facilities::text {

// An absolute URL parsed by the WHATWG URL standard (the same results as a web browser's
// `new URL(input)` without a base): special schemes (http, https, ws, wss, ftp, file) with
// domain, IPv4 and IPv6 hosts, international domains mapped by UTS #46 (through ICU), default
// ports dropped; every other scheme with an opaque host or an opaque path.
// Values are immutable and cheap to copy; all members are thread-safe.
class Url {
 public:
  // Parses `input`. Leading and trailing C0 controls and spaces are stripped and tabs and
  // newlines removed first, as the standard says. Relative references fail (there is no base).
  // Errors: TextErrorKind::InvalidFormat with a short message naming what was wrong
  // ("missing scheme", "invalid port number", "invalid IPv6 address", ...).
  static std::expected<Url, TextError> parse(std::string_view input);

  // The serialization: the `href` of the standard.
  const std::string& href() const { return href_; }
  // The scheme in lower case, without ':'.
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialized host (IPv6 in brackets), or nothing when the URL has none.
  const std::optional<std::string>& host() const { return host_; }
  // The port written in the input; nothing when absent or the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialized path ("/a/b", or the opaque path text).
  std::string path() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }
  // The standard's default port of a special scheme, nothing for other schemes and "file".
  static std::optional<std::uint16_t> default_port(std::string_view scheme);

 private:
  friend class UrlParser;
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // the one element of an opaque path, or the segments
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// The URL text with its user information masked, for log lines and error texts: a URL with a
// user name or password shows "***" in their place ("vorn://***@host/"). Text that does not
// parse as a URL is masked from its "://" up to the last '@' before the next '/', when it
// holds one. Never fails.
std::string mask_url_userinfo(std::string_view url);

}  // namespace facilities::text
