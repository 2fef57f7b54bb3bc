/*
 * Parses absolute URLs into a normalized form and masks user names and passwords in URL text. The
 * parser cleans the input, reads the scheme, cuts off fragment and query, then takes one of
 * several branches: file URLs, URLs with an authority, plain paths or opaque paths. Hosts of
 * special schemes go through percent-decoding, mapping to ASCII and the IPv4 test. Each branch
 * fills the Url's fields, and serialize, run last, builds href_ from them, so it must run again
 * after a field changes.
 */
#include "facilities/text/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstring>

namespace facilities::text {

namespace {

std::unexpected<TextError> fail(std::size_t pos, const char* message) {
  return std::unexpected(TextError{TextErrorKind::InvalidFormat, pos, message});
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Percent-encode sets of the standard, as predicates over one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The sets build on one another, and none contains '%', so escapes already in the text pass
// through without being encoded twice.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= ']') || c == '|';
}

// Works on single bytes, so a UTF-8 character becomes one escape per byte: é is C3 A9 and turns
// into %C3%A9.
template <class Set>
void percent_encode(std::string& out, char c, Set in_set) {
  auto u = static_cast<unsigned char>(c);
  if (in_set(u)) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[u >> 4];
    out += digits[u & 15];
  } else {
    out += c;
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An incomplete or malformed escape is copied as it stands: "%4" and "%zz" stay unchanged,
    // while "%41" becomes A.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

constexpr std::array<std::string_view, 6> kSpecial = {"ftp", "file", "http", "https", "ws", "wss"};

bool special_scheme(std::string_view s) {
  for (auto k : kSpecial)
    if (k == s) return true;
  return false;
}

bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
// A domain refuses '%' as well, so an escape that survives one decoding is an error: "%2541"
// decodes to "%41" and fails.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The IPv4 number parser: decimal, 0x-hex or 0-octal. nullopt on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Only a prefix was given, as in "0x", which counts as zero.
  if (s.empty()) return 0;
  // The cap below is above 2^32, the largest limit parse_ipv4 applies, and small enough that times
  // 16 still fits in 64 bits.
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: anything this big fails later
  }
  return v;
}

// Returns at least one part, so callers may use back(): an empty text gives one empty part, and
// "a." gives "a" and an empty one.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Tells from the last label whether a host must be an IPv4 address; one trailing dot is ignored,
// so "1.2.3.4." counts as well.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    // All-digit labels count even when the number parser refuses them: "09" is not valid octal,
    // yet "a.09" must reach parse_ipv4 and fail there instead of passing as a domain.
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, TextError> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(0, "invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return fail(0, "invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(0, "invalid IPv4 address");
  // The last number fills all bytes the earlier ones leave: four parts give a limit of 256, one
  // part 2^32. "127.1" has the limit 2^24 and becomes 1 + (127 << 24), printed as 127.0.0.1.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(0, "invalid IPv4 address");
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((v >> (8 * i)) & 255);
    if (i) out += '.';
  }
  return out;
}

// Parses the text between the brackets into eight 16-bit pieces, then prints them in compressed
// form with the brackets put back. `compress` holds the index of the first piece after "::", or -1
// if none was seen.
std::expected<std::string, TextError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto bad = [] { return fail(0, "invalid IPv6 address"); };
  // Reads past the end yield a zero byte, which matches no separator or digit, so the lookahead
  // below needs no bounds check.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && p < in.size() && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // The digits were read as hex, so the position goes back and they are read again as decimal.
      // The dotted address takes two pieces, hence at most six before it.
      p -= length;
      if (piece > 6) return bad();
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return bad();
        }
        if (!is_digit(at(p))) return bad();
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return bad();
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return bad();
          ++p;
        }
        // Two decimal numbers share a piece: 1.2 gives 1 * 0x100 + 2 = 0x0102, and the index moves
        // on after the second and the fourth.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return bad();
    } else if (p < in.size()) {
      return bad();
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Pieces after the gap move to the end, last one first. For "1::2" compress is 2 and piece is
    // 3, so one swap exchanges a[7] and a[2] and the zeros stay in between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // Serialize: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Starting from a length of 1 leaves a lone zero piece written out, and the strict comparison
    // keeps the first of equal runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // An earlier piece has already written one colon, so only a run at the start writes both: 1
      // followed by zeros gives "1:" and then ":".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::expected<std::string, TextError> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status);
  if (idna == nullptr) return fail(0, "international domain names are unavailable");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // After an overflow ICU returns the length it needs, so the second call gets a buffer that
    // fits; status and info are reset because the first call has written to them.
    out.assign(n + 1, '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  // Hyphen placement and DNS lengths are not checked by URL parsing (CheckHyphens and
  // VerifyDnsLength are false).
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0)
    return fail(0, "invalid international domain name");
  out.resize(n);
  if (out.empty()) return fail(0, "empty host");
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A host in brackets is an IPv6 address under any scheme. Without `special` the rest is only
// checked and escaped; with it the text is decoded, mapped to ASCII and tested for IPv4.
std::expected<std::string, TextError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail(0, "invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    std::string out;
    for (char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return fail(0, "invalid host character");
      percent_encode(out, c, in_c0_control_set);
    }
    return out;
  }
  // Decoding comes first so that escaped letters and dots are mapped like plain ones: "ex%41mple"
  // becomes "exAmple" and then "example".
  std::string domain = percent_decode(input);
  std::string ascii;
  bool plain = is_ascii(domain);
  if (plain) {
    // Pure ASCII without punycode labels maps by lower-casing alone; the rest goes to ICU.
    bool needs_idna =
        domain.find("xn--") != std::string::npos || domain.find("XN--") != std::string::npos ||
        domain.find("Xn--") != std::string::npos || domain.find("xN--") != std::string::npos;
    if (needs_idna) {
      auto mapped = domain_to_ascii(domain);
      if (!mapped) return std::unexpected(mapped.error());
      ascii = std::move(*mapped);
    } else {
      for (char c : domain) ascii += lower(c);
    }
  } else {
    auto mapped = domain_to_ascii(domain);
    if (!mapped) return std::unexpected(mapped.error());
    ascii = std::move(*mapped);
  }
  if (ascii.empty()) return fail(0, "empty host");
  for (char c : ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return fail(0, "invalid domain character");
  // A host that ends in a number never falls back to a domain: "foo.1" is an error because
  // parse_ipv4 rejects "foo".
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 && (s[0] == '.' || s[0] == '%')) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".%2e";
  }
  if (s.size() == 4) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == "%2e.";
  }
  if (s.size() == 6) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == "%2e%2e";
  }
  return false;
}

// Accepts "C:" and, unless normalized_only is set, also "C|", the form parse_path rewrites to
// "C:".
bool windows_drive_letter(std::string_view s, bool normalized_only) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

}  // namespace

// Writes straight into the Url's fields; after a failure the half-filled object is dropped and the
// error alone is returned.
class UrlParser {
 public:
  static std::expected<Url, TextError> run(std::string_view raw);
};

std::expected<Url, TextError> UrlParser::run(std::string_view raw) {
  // Strip leading and trailing C0 controls and spaces; drop tabs and newlines.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  in.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];

  Url url;
  std::size_t p = 0;
  // Scheme.
  if (in.empty() || !is_alpha(in[0])) return fail(0, "missing scheme");
  while (p < in.size() &&
         (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.'))
    url.scheme_ += lower(in[p++]);
  if (p >= in.size() || in[p] != ':') return fail(0, "missing scheme");
  ++p;
  // Taken after lower-casing, so "HTTP" counts as special; the flag turns on backslash separators,
  // the stricter host rules and the wider query escapes.
  const bool special = special_scheme(url.scheme_);
  const bool file = url.scheme_ == "file";
  std::string_view rest(in);
  rest.remove_prefix(p);

  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };

  auto parse_path = [&](std::string_view s, std::vector<std::string>& path) {
    // `s` is the path text up to '?' or '#', with its leading separator (if any).
    std::size_t i = 0;
    if (!s.empty() && is_sep(s[0])) i = 1;
    std::string buffer;
    // The loop runs one step past the last character so the final segment is handled like the
    // others: "/a/../b" pushes a, pops it and pushes b.
    for (;; ++i) {
      bool end = i >= s.size();
      if (end || is_sep(s[i])) {
        bool last = end;
        if (double_dot(buffer)) {
          // The drive letter of a file URL is never popped, so going up from "C:" stays there.
          if (!path.empty() && !(file && path.size() == 1 && windows_drive_letter(path[0], true)))
            path.pop_back();
          // A closing ".." or "." names a directory, so an empty segment is added to keep the
          // final slash: "/a/.." gives "/".
          if (last) path.emplace_back();
        } else if (single_dot(buffer)) {
          if (last) path.emplace_back();
        } else {
          if (file && path.empty() && windows_drive_letter(buffer, false)) buffer[1] = ':';
          path.push_back(buffer);
        }
        buffer.clear();
        if (end) break;
      } else {
        percent_encode(buffer, s[i], in_path_set);
      }
    }
  };

  auto split_tail = [&](std::string_view s, std::string_view& before) {
    // Takes query and fragment off `s`; `before` receives what precedes them.
    auto hash = s.find('#');
    // The fragment goes first because it may contain '?': "a?b#c?d" has the query "b" and the
    // fragment "c?d".
    std::string_view no_frag = s;
    if (hash != std::string_view::npos) {
      std::string frag;
      for (char c : s.substr(hash + 1)) percent_encode(frag, c, in_fragment_set);
      url.fragment_ = std::move(frag);
      no_frag = s.substr(0, hash);
    }
    auto q = no_frag.find('?');
    if (q != std::string_view::npos) {
      std::string query;
      for (char c : no_frag.substr(q + 1))
        percent_encode(query, c, special ? in_special_query_set : in_query_set);
      url.query_ = std::move(query);
      no_frag = no_frag.substr(0, q);
    }
    before = no_frag;
  };

  std::string_view before;
  // File URLs get no user name, password or port: the whole text between the two slashes and the
  // next separator is the host.
  if (file) {
    split_tail(rest, before);
    std::string_view path_part = before;
    if (before.size() >= 2 && is_sep(before[0]) && is_sep(before[1])) {
      std::string_view after = before.substr(2);
      std::size_t end = 0;
      while (end < after.size() && !is_sep(after[end])) ++end;
      std::string_view host_text = after.substr(0, end);
      if (windows_drive_letter(host_text, false)) {
        url.host_ = "";
        path_part = after;
      } else {
        if (host_text.empty()) {
          url.host_ = "";
        } else {
          auto host = parse_host(host_text, true);
          if (!host) return std::unexpected(host.error());
          url.host_ = *host == "localhost" ? "" : *host;
        }
        path_part = after.substr(end);
      }
    } else {
      url.host_ = "";
    }
    parse_path(path_part, url.path_);
    if (url.path_.empty()) url.path_.emplace_back();
    url.serialize();
    return url;
  }

  split_tail(rest, before);
  bool authority = false;
  if (special) {
    // Special URLs ignore any number of slashes (and backslashes) before the authority.
    std::size_t i = 0;
    while (i < before.size() && is_sep(before[i])) ++i;
    before.remove_prefix(i);
    authority = true;
  } else if (before.size() >= 2 && before[0] == '/' && before[1] == '/') {
    before.remove_prefix(2);
    authority = true;
  }

  if (authority) {
    std::size_t end = 0;
    while (end < before.size() && !is_sep(before[end])) ++end;
    std::string_view auth = before.substr(0, end);
    std::string_view path_part = before.substr(end);
    // The last '@' ends the credentials and the first ':' splits them, so "a@b:c:d@h" has the user
    // a%40b and the password c%3Ad.
    auto at = auth.rfind('@');
    std::string_view hostport = auth;
    if (at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      hostport = auth.substr(at + 1);
      auto colon = info.find(':');
      for (char c : info.substr(0, colon)) percent_encode(url.username_, c, in_userinfo_set);
      if (colon != std::string_view::npos)
        for (char c : info.substr(colon + 1)) percent_encode(url.password_, c, in_userinfo_set);
      if (hostport.empty()) return fail(at, "missing host");
    }
    // The port starts at the first ':' outside brackets.
    std::size_t colon = std::string_view::npos;
    bool bracket = false;
    for (std::size_t i = 0; i < hostport.size(); ++i) {
      if (hostport[i] == '[') bracket = true;
      if (hostport[i] == ']') bracket = false;
      if (hostport[i] == ':' && !bracket) {
        colon = i;
        break;
      }
    }
    std::string_view host_text = hostport.substr(0, colon);
    if (host_text.empty()) {
      if (special) return fail(0, "missing host");
      if (colon != std::string_view::npos || !url.username_.empty() || !url.password_.empty())
        return fail(0, "missing host");
      url.host_ = "";
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return std::unexpected(host.error());
      url.host_ = std::move(*host);
    }
    if (colon != std::string_view::npos) {
      std::string_view port_text = hostport.substr(colon + 1);
      std::uint32_t v = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return fail(colon + 1, "invalid port number");
        v = v * 10 + (c - '0');
        if (v > 65535) return fail(colon + 1, "invalid port number");
      }
      if (!port_text.empty() && Url::default_port(url.scheme_) != v)
        url.port_ = static_cast<std::uint16_t>(v);
    }
    // A non-special URL with nothing after its authority has an empty path.
    if (special || !path_part.empty()) parse_path(path_part, url.path_);
    if (special && url.path_.empty()) url.path_.emplace_back();
  } else if (!before.empty() && before[0] == '/') {
    parse_path(before, url.path_);
  } else if (before.empty() && !special) {
    url.opaque_path_ = true;
    url.path_.emplace_back();
  } else {
    // Without a leading slash, as in "mailto:x", the text is one unit: dots and slashes in it are
    // not interpreted and only the smallest set is escaped.
    url.opaque_path_ = true;
    std::string opaque;
    for (char c : before) percent_encode(opaque, c, in_c0_control_set);
    // Trailing spaces of an opaque path followed by nothing are stripped already; before a
    // query or fragment they stay.
    url.path_.push_back(std::move(opaque));
  }
  url.serialize();
  return url;
}

std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::expected<Url, TextError> Url::parse(std::string_view input) { return UrlParser::run(input); }

bool Url::is_special() const { return special_scheme(scheme_); }

std::string Url::path() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& seg : path_) {
    out += '/';
    out += seg;
  }
  return out;
}

void Url::serialize() {
  href_ = scheme_ + ":";
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += '@';
    }
    href_ += *host_;
    if (port_) href_ += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without a host, a path starting with an empty segment would read back as an authority: an
    // empty segment and "x" would give "//x", so "/.//x" is written, which parses to the same
    // segments.
    href_ += "/.";
  }
  href_ += path();
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

std::string mask_url_userinfo(std::string_view text) {
  if (auto url = Url::parse(text); url) {
    if (url->username().empty() && url->password().empty()) return std::string(text);
    std::string out = url->scheme() + "://***@" + url->host().value_or("");
    if (url->port()) out += ":" + std::to_string(*url->port());
    out += url->path();
    if (url->query()) out += "?" + *url->query();
    if (url->fragment()) out += "#" + *url->fragment();
    return out;
  }
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  std::size_t start = scheme_end + 3;
  std::size_t slash = text.find('/', start);
  std::string_view authority =
      text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(start + at));
}

}  // namespace facilities::text
