#include "qm2-logging/scrub.hpp"

#include <gtest/gtest.h>

#include "scrub_rules.hpp"

namespace {

using qm2::logging::scrub;
using qm2::logging::detail::scrub_base_rules;

struct Case {
  const char* input;
  const char* expected;
};

// Cases whose outputs the first six rules define.
const Case kBaseCases[] = {
    {"", ""},
    {"nothing secret here", "nothing secret here"},
    {"clone https://alice:s3cret@example.com/repo.git",
     "clone https://[REDACTED]@example.com/repo.git"},
    {"git://bob:pw@host/x", "git://[REDACTED]@host/x"},
    {"ssh://bob:pw@host:22/x", "ssh://[REDACTED]@host:22/x"},
    {"HTTP://u:p@h", "HTTP://[REDACTED]@h"},
    {"https://user@host/repo", "https://user@host/repo"},
    {"Authorization=anything at all\nnext line", "Authorization: [REDACTED]\nnext line"},
    {"authorization: Bearer abc.def", "authorization: [REDACTED]"},
    {"Proxy-Authorization : Basic Zm9vOmJhcg==", "Proxy-Authorization: [REDACTED]"},
    {"X-Api-Key=123\r\nX-Other: 1", "X-Api-Key: [REDACTED]\r\nX-Other: 1"},
    {"x-access-token:abc", "x-access-token: [REDACTED]"},
    {"X-Auth-Token = zz", "X-Auth-Token: [REDACTED]"},
    {"Bearer abc.def-ghi_jkl", "Bearer [REDACTED]"},
    {"BEARER tok", "BEARER [REDACTED]"},
    {"use basic   Zm9vOmJhcg== now", "use basic [REDACTED] now"},
    {"https://h/p?token=abc&page=2", "https://h/p?token=[REDACTED]&page=2"},
    {"x?page=1&access_token=zz", "x?page=1&access_token=[REDACTED]"},
    {"?API_KEY=1 &password=2 &secret=3&auth=4",
     "?API_KEY=[REDACTED] &password=[REDACTED] &secret=[REDACTED]&auth=[REDACTED]"},
    {"GIT_PASSWORD : hunter2 trailing", "GIT_PASSWORD=[REDACTED] trailing"},
    {"github_token=ghp_x", "github_token=[REDACTED]"},
    {"GitLab_Token:abc", "GitLab_Token=[REDACTED]"},
    {"GIT_ASKPASS_PASSWORD= x", "GIT_ASKPASS_PASSWORD=[REDACTED]"},
};

TEST(Scrub, BaseRulesKeepTheirEdgeCases) {
  for (const Case& c : kBaseCases) {
    EXPECT_EQ(scrub_base_rules(c.input), c.expected) << c.input;
    EXPECT_EQ(scrub(c.input), c.expected) << c.input;
  }
}

// Cases only the added rules catch.
const Case kAddedCases[] = {
    {"https://ghp_abcdefghijklmnopqrstuvwxyz0123@github.com/o/r",
     "https://[REDACTED]@github.com/o/r"},
    {"git://glpat-AbCdEfGhIjKlMnOpQrSt@host/x", "git://[REDACTED]@host/x"},
    {"https://git@github.com/o/r", "https://git@github.com/o/r"},
    {"vorn://me:pw@server/repo", "vorn://[REDACTED]@server/repo"},
    {"VORNS://me:pw@server", "VORNS://[REDACTED]@server"},
    {"hvc://a:b@h hvcs://a:b@h", "hvc://[REDACTED]@h hvcs://[REDACTED]@h"},
    {"grpc://a:b@h grpcs://a:b@h", "grpc://[REDACTED]@h grpcs://[REDACTED]@h"},
    {"vorns://0123456789abcdef0123@h", "vorns://[REDACTED]@h"},
    {"/cb?client_secret=x&refresh_token=y&id_token=z&state=1",
     "/cb?client_secret=[REDACTED]&refresh_token=[REDACTED]&id_token=[REDACTED]&state=1"},
    {"Cookie: session=abc; other=1\nnext", "Cookie: [REDACTED]\nnext"},
    {"set-cookie=id=1; HttpOnly", "set-cookie: [REDACTED]"},
    {"Private-Token: glpat-xyz", "Private-Token: [REDACTED]"},
    {R"({"authorization": "token abc\"def", "user": "x"})",
     R"({"authorization": "[REDACTED]", "user": "x"})"},
    {R"({"Authorization":"Bearer abc"})", R"({"Authorization":"[REDACTED]"})"},
};

TEST(Scrub, AddedRulesCatchWhatTheBaseRulesMiss) {
  for (const Case& c : kAddedCases) EXPECT_EQ(scrub(c.input), c.expected) << c.input;
}

TEST(Scrub, AddedRulesLeaveEveryBaseOutputAlone) {
  // Inputs of every shape the base rules handle, including their outputs fed back in.
  std::vector<std::string> inputs;
  for (const Case& c : kBaseCases) {
    inputs.emplace_back(c.input);
    inputs.emplace_back(c.expected);
  }
  inputs.emplace_back("line one\nfatal: Authentication failed for 'https://a:b@h/r'\n");
  inputs.emplace_back("remote: token=abc?token=x");
  inputs.emplace_back("ünïcode https://ü:p@hôst/ Bearer ü");
  for (const std::string& in : inputs) {
    EXPECT_EQ(scrub(in), scrub_base_rules(in)) << in;
  }
}

TEST(Scrub, InvalidUtf8IsMadeValidFirst) {
  std::string in = "bad \xff byte Bearer tok";
  EXPECT_EQ(scrub(in), "bad \xEF\xBF\xBD byte Bearer [REDACTED]");
}

TEST(Scrub, WordBoundaryIsUnicodeAware) {
  // "é" is a word character, so "éBearer" holds no word boundary before "Bearer".
  EXPECT_EQ(scrub("\xC3\xA9"
                  "Bearer tok"),
            "\xC3\xA9"
            "Bearer tok");
  // A no-break space is whitespace for \s.
  EXPECT_EQ(scrub("Bearer\xC2\xA0tok"), "Bearer [REDACTED]");
}

}  // namespace
