#define PCRE2_CODE_UNIT_WIDTH 8
#include "qm2-logging/scrub.hpp"

#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "facilities/text/utf8_lossy.hpp"
#include "scrub_rules.hpp"

namespace qm2::logging {
namespace {

struct Rule {
  const char* pattern;
  const char* replacement;
};

// Applied in this order. The first six are the long-standing table; the rest catch what
// those miss and are written so that none of them changes an output of the first six.
constexpr std::array<Rule, 11> kRules{{
    {R"((?i)\b(https?|git|ssh)://[^/\s:@]+:[^/\s@]+@)", "$1://[REDACTED]@"},
    {R"((?i)\b(Authorization|Proxy-Authorization)\s*[:=][^\r\n]+)", "$1: [REDACTED]"},
    {R"((?i)\b(X-Access-Token|X-Api-Key|X-Auth-Token)\s*[:=][^\r\n]+)", "$1: [REDACTED]"},
    {R"((?i)\b(Bearer|Basic)\s+[A-Za-z0-9+/=_.\-]+)", "$1 [REDACTED]"},
    {R"((?i)([?&](?:token|access_token|auth|api_key|password|secret))=[^&\s]+)", "$1=[REDACTED]"},
    {R"((?i)\b(GITHUB_TOKEN|GITLAB_TOKEN|GIT_ASKPASS_PASSWORD|GIT_PASSWORD)\s*[:=]\s*\S+)",
     "$1=[REDACTED]"},
    // Credentials in the addresses of the Vorn and gRPC schemes.
    {R"((?i)\b(vorns?|hvcs?|grpcs?)://[^/\s:@]+:[^/\s@]+@)", "$1://[REDACTED]@"},
    // A token alone as the user name ("https://TOKEN@host"). Ordinary short user names
    // ("git@", "alice@") stay readable: only token-like runs of 20 or more characters count.
    {R"((?i)\b(https?|git|ssh|vorns?|hvcs?|grpcs?)://[A-Za-z0-9_~+%.\-]{20,}@)",
     "$1://[REDACTED]@"},
    {R"((?i)([?&](?:client_secret|refresh_token|id_token))=[^&\s]+)", "$1=[REDACTED]"},
    {R"((?i)\b(Set-Cookie|Cookie|Private-Token)\s*[:=][^\r\n]+)", "$1: [REDACTED]"},
    {R"x((?i)("(?:authorization|proxy-authorization)"\s*:\s*)"(?:[^"\\]|\\.)*")x",
     "$1\"[REDACTED]\""},
}};
constexpr std::size_t kBaseRuleCount = 6;

struct Compiled {
  std::array<pcre2_code*, kRules.size()> codes{};
};

pcre2_code* compile(const std::string& pattern) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &off, nullptr);
  if (code == nullptr) {
    std::fprintf(stderr, "redaction pattern does not compile (error %d at %zu): %s\n", err,
                 static_cast<std::size_t>(off), pattern.c_str());
    std::abort();
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

const Compiled& compiled() {
  static const Compiled c = [] {
    Compiled out;
    for (std::size_t i = 0; i < kRules.size(); ++i) out.codes[i] = compile(kRules[i].pattern);
    return out;
  }();
  return c;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
      pcre2_match_data_create(8, nullptr));
  return md.get();
}

// What a rule needs to be present before its pattern is worth running. Every pattern holds a
// literal that must occur (ASCII case aside); texts with any non-ASCII byte always run every
// pattern, since caseless Unicode matching lets other characters stand for ASCII letters.
class TextFacts {
 public:
  explicit TextFacts(std::string_view text) : lower_(text.size(), '\0') {
    for (std::size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) non_ascii_ = true;
      lower_[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    }
  }
  bool non_ascii() const { return non_ascii_; }
  bool may_match(std::size_t rule) const {
    if (non_ascii_) return true;
    switch (rule) {
      case 0:
      case 6:
      case 7:
        return has("://");
      case 1:
      case 10:
        return has("authorization");
      case 2:
        return has("x-access-token") || has("x-api-key") || has("x-auth-token");
      case 3:
        return has("bearer") || has("basic");
      case 4:
      case 8:
        return has("=") && (has("?") || has("&"));
      case 5:
        return has("github_token") || has("gitlab_token") || has("git_askpass_password") ||
               has("git_password");
      case 9:
        return has("cookie") || has("private-token");
    }
    return true;
  }

 private:
  bool has(std::string_view needle) const { return lower_.find(needle) != std::string::npos; }
  std::string lower_;
  bool non_ascii_ = false;
};

// Replaces every match of one rule in `text`; leaves `text` alone when nothing matches.
// Returns whether it changed anything.
bool apply(pcre2_code* code, const char* replacement, std::string& text) {
  pcre2_match_data* md = thread_match_data();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  if (pcre2_match(code, subject, text.size(), 0, PCRE2_NO_UTF_CHECK, md, nullptr) < 0) return false;
  std::string out(text.size() + 64, '\0');
  for (;;) {
    PCRE2_SIZE out_len = out.size();
    int rc = pcre2_substitute(
        code, subject, text.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK, md,
        nullptr, reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED,
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.resize(out_len);
      continue;
    }
    if (rc < 0) return false;  // cannot happen with constant patterns; keep the text as it was
    out.resize(out_len);
    text = std::move(out);
    return true;
  }
}

std::string run_rules(std::string_view input, std::size_t count) {
  std::string text = facilities::text::is_valid_utf8(input) ? std::string(input)
                                                            : facilities::text::utf8_lossy(input);
  if (text.empty()) return text;
  const Compiled& c = compiled();
  TextFacts facts(text);
  for (std::size_t i = 0; i < count; ++i) {
    if (!facts.may_match(i)) continue;
    if (apply(c.codes[i], kRules[i].replacement, text)) facts = TextFacts(text);
  }
  return text;
}

}  // namespace

std::string scrub(std::string_view text) { return run_rules(text, kRules.size()); }

namespace detail {
std::string scrub_base_rules(std::string_view text) { return run_rules(text, kBaseRuleCount); }
}  // namespace detail

}  // namespace qm2::logging
