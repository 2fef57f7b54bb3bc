#include "vorn-revision/repository_url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "facilities/process/run.hpp"

namespace vorn::revision {
namespace {

namespace proc = facilities::process;

struct Case {
  const char* input;
  bool bare;
  const char* remote;  // nullptr: "Invalid URL"
  const char* name;
};

// Node's URL parser applied with the same splitting rules: the oracle for what our parser
// makes of each input that goes through URL parsing.
std::vector<nlohmann::json> node_split(const std::vector<std::string>& inputs) {
  const char* script = R"(
const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const out = inputs.map((t) => {
  try {
    const u = new URL(t);
    const name = u.pathname.replace(/^\/+/, '').replace(/\/+$/, '');
    if (!u.hostname || !name) return null;
    return [u.protocol.slice(0, -1) + '://' + u.hostname + (u.port ? ':' + u.port : ''), name];
  } catch (e) { return null; }
});
process.stdout.write(JSON.stringify(out));
)";
  proc::Command cmd("node");
  cmd.arg("-e").arg(script);
  auto run = proc::run(cmd, nlohmann::json(inputs).dump());
  EXPECT_TRUE(run.has_value());
  if (!run || run->status.code != 0) return {};
  return nlohmann::json::parse(run->out).get<std::vector<nlohmann::json>>();
}

TEST(RepositoryUrl, SplitsAsTheUrlStandardSays) {
  const Case cases[] = {
      {"vorn://host:4000/team/project/", false, "vorn://host:4000", "team/project"},
      {"project", true, "", "project"},
      {"", true, "", ""},
      {"project", false, nullptr, nullptr},  // vorns://project has no path
      {"team/project", true, "vorns://team", "project"},
      {"https://Host.Example:443/a/b", false, "https://host.example", "a/b"},
      {"https://h.example:8443/a", false, "https://h.example:8443", "a"},
      {"vorns://user:pw@h/x/?q=1#f", false, "vorns://h", "x"},
      {"HVC://H.Example/R", false, "hvc://H.Example", "R"},
      {"vorn://[::1]:9/r", false, "vorn://[::1]:9", "r"},
      {"vorn://h/a b", false, "vorn://h", "a%20b"},
      {"vorn://h//a//b//", false, "vorn://h", "a//b"},
      {"vorn://h:99999/r", false, nullptr, nullptr},
      {"vorn:///r", false, nullptr, nullptr},
      {"vorn://h/", false, nullptr, nullptr},
      {"vorn://h", false, nullptr, nullptr},
  };
  std::vector<std::string> parsed_inputs;
  std::vector<const Case*> parsed_cases;
  for (const Case& c : cases) {
    auto got = parse_repository_url(c.input, c.bare);
    if (c.remote) {
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().to_string();
      EXPECT_EQ(got->remote, c.remote) << c.input;
      EXPECT_EQ(got->name, c.name) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input << " gave " << got->remote << " " << got->name;
      EXPECT_NE(got.error().debug_string().find("Invalid URL"), std::string::npos)
          << got.error().debug_string();
    }
    const std::string text = c.input;
    const bool through_url =
        text.find("://") != std::string::npos || !c.bare || text.find('/') != std::string::npos;
    if (through_url) {
      parsed_inputs.push_back(text.find("://") != std::string::npos ? text : "vorns://" + text);
      parsed_cases.push_back(&c);
    }
  }
  const auto oracle = node_split(parsed_inputs);
  ASSERT_EQ(oracle.size(), parsed_inputs.size());
  for (std::size_t i = 0; i < oracle.size(); ++i) {
    const Case& c = *parsed_cases[i];
    if (oracle[i].is_null()) {
      EXPECT_EQ(c.remote, nullptr) << c.input;
    } else {
      ASSERT_NE(c.remote, nullptr) << c.input;
      EXPECT_EQ(oracle[i][0].get<std::string>(), c.remote) << c.input;
      EXPECT_EQ(oracle[i][1].get<std::string>(), c.name) << c.input;
    }
  }
}

TEST(RepositoryUrl, NameRule) {
  const std::pair<std::string, bool> cases[] = {
      {"team/project", true},
      {"a_b.c-d/E9", true},
      {"a//b", false},
      {".hidden", false},
      {"a/.b", false},
      {"a%20b", false},
      {"a b", false},
      {"", false},
      {"a/", false},
      {std::string(1000, 'a'), true},
      {std::string(1001, 'a'), false},
  };
  for (auto& [name, ok] : cases) {
    EXPECT_EQ(is_valid_repository_name(name), ok) << name.substr(0, 40);
  }
}

TEST(RepositoryUrl, UserInfoIsMaskedForLogs) {
  EXPECT_EQ(url_without_user_info("vorns://ann:secret@h.example:4000/a?b#c"),
            "vorns://h.example:4000/a?b#c");
  EXPECT_EQ(url_without_user_info("https://tok@h.example/a"), "https://h.example/a");
  EXPECT_EQ(url_without_user_info("vorn://h/a@b"), "vorn://h/a@b");
  EXPECT_EQ(url_without_user_info("project"), "project");
}

}  // namespace
}  // namespace vorn::revision
