#include "qm2-core/url_match.hpp"

#include <array>

#include "facilities/text/white_space.hpp"

namespace qm2::core {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only text is folded, so prefix must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// "/team/repo.git/" becomes "team/repo". The second strip handles "repo/.git", which is "repo/"
// once the ending is gone.
std::string normalize_path(std::string_view p) {
  p = strip_slashes(p);
  if (p.size() > 3 && p.ends_with(".git")) p.remove_suffix(4);
  return std::string(strip_slashes(p));
}

// Checking the limit after each digit keeps v from overflowing: it is at most 65535 before the
// next step, so at most 655359 after it.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

struct Authority {
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
};

// "user@Host:8443/team/repo.git" gives host "host", port 8443 and path "team/repo".
Authority split_authority(std::string_view rest) {
  auto slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // The last @ is used, so a user part that itself contains one is removed whole.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  Authority a;
  if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    a.host = ascii_lower(auth.substr(0, colon));
    a.port = parse_port(auth.substr(colon + 1));
  } else {
    a.host = ascii_lower(auth);
  }
  a.path = normalize_path(path);
  return a;
}

constexpr std::array<std::string_view, 4> kVornSchemes{"vorn://", "vorns://", "grpc://",
                                                       "grpcs://"};
constexpr std::array<std::string_view, 4> kGitSchemes{"https://", "http://", "ssh://", "git://"};

}  // namespace

std::optional<ParsedRemote> parse_remote_url(std::string_view url) {
  std::string_view t = facilities::text::trim_white_space(url);
  if (t.empty()) return std::nullopt;
  for (std::string_view scheme : kVornSchemes) {
    if (starts_with_ci(t, scheme)) {
      Authority a = split_authority(t.substr(scheme.size()));
      if (a.host.empty()) return std::nullopt;
      return VornRemote{std::move(a.host), a.port, std::move(a.path)};
    }
  }
  for (std::string_view scheme : kGitSchemes) {
    if (starts_with_ci(t, scheme)) {
      Authority a = split_authority(t.substr(scheme.size()));
      if (a.host.empty()) return std::nullopt;
      return GitRemote{std::move(a.host), std::move(a.path)};
    }
  }
  if (starts_with_ci(t, "file://")) {
    std::string_view rest = t.substr(7);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    return GitRemote{"", normalize_path(rest)};
  }
  if (t.find("://") != std::string_view::npos) return std::nullopt;
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view before = t.substr(0, colon);
  std::string_view after = t.substr(colon + 1);
  std::string_view host = before;
  const bool has_at = before.find('@') != std::string_view::npos;
  if (has_at) host = before.substr(before.rfind('@') + 1);
  if (host.empty() || after.empty()) return std::nullopt;
  // A single letter before the colon is taken as a drive, so "C:/work" is no remote, but
  // "git@c:repo" is, because the user part marks a host.
  const bool letter = host.size() == 1 &&
                      ((host[0] >= 'A' && host[0] <= 'Z') || (host[0] >= 'a' && host[0] <= 'z'));
  if (letter && !has_at) return std::nullopt;
  return GitRemote{ascii_lower(host), normalize_path(after)};
}

bool is_vorn_remote_address(std::string_view address) {
  std::string_view t = facilities::text::trim_white_space(address);
  for (std::string_view scheme : kVornSchemes) {
    if (starts_with_ci(t, scheme)) return true;
  }
  return false;
}

// An empty result means no conflict, also when either address is absent. The trimmed texts are
// compared first so that equal addresses match even if they can't be parsed.
std::optional<std::string> remote_mismatch_message(const std::optional<std::string>& requested,
                                                   const std::optional<std::string>& configured) {
  if (!requested || !configured) return std::nullopt;
  if (facilities::text::trim_white_space(*requested) ==
      facilities::text::trim_white_space(*configured))
    return std::nullopt;
  auto a = parse_remote_url(*requested);
  auto b = parse_remote_url(*configured);
  if (a && b && *a == *b) return std::nullopt;
  // A Vorn working copy's configuration keeps the server only (scheme, host and port): such an
  // address says nothing about the repository, so the server alone is compared. A requested
  // address that names no repository is the address of none.
  const auto* va = a ? std::get_if<VornRemote>(&*a) : nullptr;
  const auto* vb = b ? std::get_if<VornRemote>(&*b) : nullptr;
  if (va && vb && !va->path.empty() && vb->path.empty() && va->host == vb->host &&
      va->port == vb->port)
    return std::nullopt;
  return "URL " + *requested + " does not match the folder's configured remote " + *configured;
}

}  // namespace qm2::core
