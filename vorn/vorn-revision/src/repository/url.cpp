/*
 * Splits a repository address into a remote and a repository name, checks names, and cuts the user
 * info out of URLs. The parsing itself is left to Url; the code here adds the scheme when there is
 * none and trims the path.
 */
#include <algorithm>

#include "facilities/text/url.hpp"
#include "vorn-revision/repository_url.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
using facilities::text::Url;

namespace {

RepositoryResult<Url> parse_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) {
    return std::unexpected(
        es::RepositoryError::with_context(es::StringError(url.error().message), "Invalid URL"));
  }
  return std::move(*url);
}

}  // namespace

RepositoryResult<ParsedRepositoryUrl> parse_repository_url(std::string_view text,
                                                           bool allow_bare_name) {
  const bool has_scheme = text.find("://") != std::string_view::npos;
  // A bare name such as "game" gives an empty remote and the name "game". With a slash, as in
  // "host/game", the text is read as an address instead.
  if (!has_scheme && allow_bare_name && text.find('/') == std::string_view::npos) {
    return ParsedRepositoryUrl{"", std::string(text)};
  }
  auto url = parse_url(has_scheme ? std::string(text) : "vorns://" + std::string(text));
  if (!url) return std::unexpected(std::move(url.error()));
  if (!url->host() || url->host()->empty()) {
    return std::unexpected(es::traced_error_from_message<es::RepositoryError>("Invalid URL"));
  }
  std::string path = url->path();
  const std::size_t first = path.find_first_not_of('/');
  if (first == std::string::npos) {
    return std::unexpected(es::traced_error_from_message<es::RepositoryError>("Invalid URL"));
  }
  // Cuts slashes at both ends but keeps inner ones: for "/team/game/" first is 1 and the last
  // other character is at 9, so 9 characters remain, "team/game".
  path = path.substr(first, path.find_last_not_of('/') - first + 1);
  ParsedRepositoryUrl out;
  // Rebuilt from scheme, host and port alone, so user info, a query or a fragment does not reach
  // the remote.
  out.remote = url->scheme() + "://" + *url->host();
  if (url->port()) out.remote += ":" + std::to_string(*url->port());
  out.name = std::move(path);
  return out;
}

bool is_valid_repository_name(std::string_view name) {
  if (name.empty() || name.size() > 1000) return false;
  const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '/';
  });
  if (!allowed) return false;
  std::size_t start = 0;
  for (;;) {
    // For the last part find gives npos, which min turns into the name's length, the value that
    // ends the loop. "a//b" and "a/" fail on an empty part, "a/../b" on the leading dot.
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part.front() == '.') return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

std::string url_without_user_info(std::string_view text) {
  auto url = Url::parse(text);
  // Text that does not parse, or has no user info, comes back exactly as given rather than
  // normalized.
  if (!url || (url->username().empty() && url->password().empty())) return std::string(text);
  // Cut "user[:password]@" out of the serialization, which keeps everything else as parsed.
  std::string href = url->href();
  const std::size_t scheme_end = href.find("://");
  const std::size_t at = href.find('@', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  if (scheme_end == std::string::npos || at == std::string::npos) return href;
  href.erase(scheme_end + 3, at + 1 - (scheme_end + 3));
  return href;
}

}  // namespace vorn::revision
