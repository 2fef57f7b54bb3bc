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

const Compiled& compiled() {
  static const Compiled c = [] {
    Compiled out;
    for (std::size_t i = 0; i < kRules.size(); ++i) {
      int err = 0;
      PCRE2_SIZE off = 0;
      out.codes[i] =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kRules[i].pattern), PCRE2_ZERO_TERMINATED,
                        PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &off, nullptr);
      if (out.codes[i] == nullptr) {
        std::fprintf(stderr, "redaction pattern %zu does not compile (error %d at %zu)\n", i, err,
                     static_cast<std::size_t>(off));
        std::abort();
      }
      pcre2_jit_compile(out.codes[i], PCRE2_JIT_COMPLETE);
    }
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

// Replaces every match of one rule in `text`; leaves `text` alone when nothing matches.
void apply(pcre2_code* code, const char* replacement, std::string& text) {
  pcre2_match_data* md = thread_match_data();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  if (pcre2_match(code, subject, text.size(), 0, PCRE2_NO_UTF_CHECK, md, nullptr) < 0) return;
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
    if (rc < 0) return;  // cannot happen with constant patterns; keep the text as it was
    out.resize(out_len);
    text = std::move(out);
    return;
  }
}

std::string run_rules(std::string_view input, std::size_t count) {
  std::string text = facilities::text::is_valid_utf8(input) ? std::string(input)
                                                            : facilities::text::utf8_lossy(input);
  if (text.empty()) return text;
  const Compiled& c = compiled();
  for (std::size_t i = 0; i < count; ++i) apply(c.codes[i], kRules[i].replacement, text);
  return text;
}

}  // namespace

std::string scrub(std::string_view text) { return run_rules(text, kRules.size()); }

namespace detail {
std::string scrub_base_rules(std::string_view text) { return run_rules(text, kBaseRuleCount); }
}  // namespace detail

}  // namespace qm2::logging
