#include "facilities/text/url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "facilities/text/hex.hpp"
#include "testing/temp_dir.hpp"

namespace text = facilities::text;

namespace {

// Inputs run through both our parser and Node's `new URL()`.
const std::vector<std::string> kOracleInputs = {
    "http://example.com",
    "HTTP://EXAMPLE.COM:80/a/../b/./c",
    "https://host1",
    "https://host1:443/",
    "https://host1:8443/x?y#z",
    "http://10.0.0.5:9000/x?y",
    "http://0x7f.1/",
    "http://0300.0250.0.1/",
    "http://127.1",
    "http://4294967295/",
    "http://4294967296/",
    "http://1.2.3.4.5/",
    "http://1.2.3.256/",
    "http://999999999999999999999/",
    "http://foo.0x/",
    "http://[::1]:41337/",
    "http://[2001:DB8:0:0:0:0:0:1]/",
    "http://[::ffff:192.168.0.1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[::]/",
    "http://[::1",
    "http://[1::2::3]/",
    "http://[::1.2.3]/",
    "http://user:pa ss@host/",
    "http://user@host:1/",
    "http://@host/",
    "http://:pw@host/",
    "http://user@/",
    "http://host:65535/",
    "http://host:65536/",
    "http://host:12a/",
    "http://host:/",
    "http:\\\\host\\a\\b",
    "http:host/x",
    "http:///host/x",
    "https://B\xC3\xBC"
    "cher.example/",
    "https://xn--bcher-kva.example/",
    "https://\xE2\x84\xAA.com/",
    "https://ex%41mple.com/",
    "https://exa%mple.com/",
    "https://a b/",
    "https://a<b/",
    "https://xn--/",
    "https:// ",
    "http://h/%2e%2E/x/.%2e/y",
    "http://h/a b/\"q\"?a b'c#f g`",
    "  http://h/\t\na  ",
    "vorn://Host1",
    "vorns://host1",
    "grpc://10.0.0.5:9000/x?y",
    "VORN://Host1:41337/path",
    "vorn://user:secret@host:7/",
    "vorn://[::1]:5/",
    "vorn://h:99999/",
    "vorn://",
    "vorn:",
    "vorn:opaque path?q#f",
    "vorn:/a/../b",
    "vorn://h/a/./../b",
    "vorn://a%20b/",
    "vorn://a b/",
    "mailto:someone@example.com",
    "ftp://h:21/",
    "ws://h:80/",
    "wss://h:443/",
    "file:///tmp/x",
    "file://localhost/etc",
    "file://server/share",
    "1http://h",
    "://h",
    "",
    "no-scheme",
    "javascript:alert(1)",
    "non-spec:/.//p",
    "file:///C:/x/../y",
    "file://localhost/C|/x",
    "http://EXAMPLE.COM./a",
    "https://\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95/",
    "https://fa\xC3\x9F.de/",
    "https://a.b--c.example/",
    "http://[0:0:0:0:0:ffff:7f00:1]/",
    "http://0x100000000/",
    "http://1.0x/",
    "http://a:b@c:d@host/",
    "vorn://h:0/",
    "vorn://h:007/",
    "grpcs://h/?q=a b#f",
};

struct OracleResult {
  bool ok = false;
  std::string href, hostname, port;
};

std::string hex_of(std::string_view s) {
  return text::hex_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

std::string unhex(std::string_view s) {
  auto bytes = text::hex_decode(s);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("?");
}

// Runs every input through node once; nothing when node is missing.
std::optional<std::vector<OracleResult>> run_node(const std::vector<std::string>& inputs) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return std::nullopt;
  testing_support::TempDir dir;
  auto script = dir.path() / "oracle.js";
  {
    std::ofstream out(script);
    out << "const lines = require('fs').readFileSync(process.argv[2], 'utf8').split('\\n');\n"
           "const hex = s => Buffer.from(s, 'utf8').toString('hex');\n"
           "for (const l of lines) { if (l === 'END') break;\n"
           "  const input = Buffer.from(l.slice(1), 'hex').toString('utf8');\n"
           "  try { const u = new URL(input);\n"
           "    console.log(['OK', hex(u.href), hex(u.hostname), hex(u.port)].join(' '));\n"
           "  } catch (e) { console.log('ERR'); } }\n";
  }
  auto data = dir.path() / "inputs.txt";
  {
    std::ofstream out(data);
    for (const auto& in : inputs) out << "x" << hex_of(in) << "\n";
    out << "END\n";
  }
  std::string cmd = "node " + script.string() + " " + data.string();
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::vector<OracleResult> results;
  char line[65536];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    OracleResult r;
    if (l.rfind("OK", 0) == 0) {
      r.ok = true;
      std::vector<std::string> f;
      std::size_t start = 3;
      for (int i = 0; i < 3; ++i) {
        auto sp = l.find(' ', start);
        f.push_back(l.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
        start = sp == std::string::npos ? l.size() : sp + 1;
      }
      r.href = unhex(f[0]);
      r.hostname = unhex(f[1]);
      r.port = unhex(f[2]);
    }
    results.push_back(r);
  }
  pclose(pipe);
  return results;
}

}  // namespace

TEST(UrlOracle, AgreesWithNodeOnEveryInput) {
  auto oracle = run_node(kOracleInputs);
  if (!oracle) GTEST_SKIP() << "node is not installed";
  ASSERT_EQ(oracle->size(), kOracleInputs.size());
  for (std::size_t i = 0; i < kOracleInputs.size(); ++i) {
    const auto& want = (*oracle)[i];
    auto got = text::Url::parse(kOracleInputs[i]);
    SCOPED_TRACE("input: [" + kOracleInputs[i] + "]");
    ASSERT_EQ(got.has_value(), want.ok) << (got ? got->href() : got.error().message);
    if (!want.ok) continue;
    EXPECT_EQ(got->href(), want.href);
    // Node shows an IPv6 hostname with its brackets, as we do.
    EXPECT_EQ(got->host().value_or(""), want.hostname);
    EXPECT_EQ(got->port() ? std::to_string(*got->port()) : std::string(), want.port);
  }
}

TEST(Url, PartsOfAnAuthorityUrl) {
  auto url = text::Url::parse("VORN://us%65r:p@ss@[::1]:7/a/b?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "vorn");
  EXPECT_EQ(url->username(), "us%65r");
  EXPECT_EQ(url->password(), "p%40ss");
  EXPECT_EQ(url->host(), "[::1]");
  EXPECT_EQ(url->port(), 7);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "q");
  EXPECT_EQ(url->fragment(), "f");
  EXPECT_FALSE(url->is_special());
}

TEST(Url, ErrorsNameTheProblem) {
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {"http://h:99999/", "invalid port number"},  {"http://[1::2::3]/", "invalid IPv6 address"},
      {"relative/path", "missing scheme"},         {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://a b/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto url = text::Url::parse(c.input);
    ASSERT_FALSE(url) << c.input;
    EXPECT_EQ(url.error().kind, text::TextErrorKind::InvalidFormat);
    EXPECT_EQ(url.error().message, c.message) << c.input;
  }
}

TEST(MaskUrlUserinfo, HidesUserAndPasswordOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"vorn://user:secret@host:7/p?q", "vorn://***@host:7/p?q"},
      {"vorns://token@host", "vorns://***@host"},
      {"vorn://host/a@b", "vorn://host/a@b"},
      {"grpc://h", "grpc://h"},
      {"vorn://us:er@h:99999/", "vorn://***@h:99999/"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::mask_url_userinfo(c.in), c.out) << c.in;
}
