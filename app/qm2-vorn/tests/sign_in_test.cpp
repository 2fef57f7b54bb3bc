#include "qm2-vorn/auth/sign_in.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/log_capture.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qm2::vorn_backend {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(RemoteHost, TheParsersHostWithoutUserPortOrPath) {
  const std::pair<const char*, const char*> rows[] = {
      {"vorns://vorn.example.com:8443/repo", "vorn.example.com"},
      {"grpcs://user:secret@example.com/x", "example.com"},
      {"example.com:443/path/to/repo", "example.com"},
      {"vorn://[::1]:50051/repo", "[::1]"},
      {"https://Example.com/", "example.com"},
      {"vorn://", ""},
      {"", ""},
  };
  for (const auto& [url, host] : rows) EXPECT_EQ(remote_host(url), host) << url;
}

TEST(FindIdentityForHost, DomainExpiryAndResource) {
  const std::uint64_t now = 1'000'000;
  auto id = [](std::string user, std::vector<std::string> domains, std::string resource = "",
               std::int64_t expires = 0) {
    return vcs::VornIdentityRecord{std::move(user), std::move(domains), std::move(resource),
                                   expires};
  };
  struct Row {
    const char* name;
    std::vector<vcs::VornIdentityRecord> ids;
    const char* host;
    std::optional<std::string> user;
  };
  const Row rows[] = {
      {"last two labels", {id("a", {"example.com"})}, "vorn.example.com", "a"},
      {"whole host", {id("a", {"vorn.example.com"})}, "vorn.example.com", "a"},
      {"suffix without a dot boundary",
       {id("a", {"example.com"})},
       "evilexample.com",
       std::nullopt},
      {"domain the host does not end with",
       {id("a", {"other.org"})},
       "vorn.example.com",
       std::nullopt},
      {"first of two wins",
       {id("a", {"example.com"}), id("b", {"example.com"})},
       "x.example.com",
       "a"},
      {"resource set is never chosen",
       {id("a", {"example.com"}, "hvc-art"), id("b", {"example.com"})},
       "x.example.com",
       "b"},
      {"expires at now is expired",
       {id("a", {"example.com"}, "", 1'000'000)},
       "example.com",
       std::nullopt},
      {"expires later", {id("a", {"example.com"}, "", 1'000'001)}, "example.com", "a"},
      {"no expiry", {id("a", {"example.com"}, "", 0)}, "example.com", "a"},
      {"empty list", {}, "example.com", std::nullopt},
      {"empty host", {id("a", {""})}, "", std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(find_identity_for_host(row.ids, row.host, now), row.user) << row.name;
}

TEST(FindTokenForHost, ADisabledOrExpiredTokenIsPassedOverAndDomainsMatchAtADot) {
  const std::uint64_t now = 5'000;
  struct Row {
    const char* name;
    std::vector<TokenCandidate> candidates;
    std::string host;
    std::optional<std::string> token;
  };
  const std::vector<std::string> d = {"", "example.com"};
  const Row rows[] = {
      {"the domain itself", {{"t", false, 0, d}}, "example.com", "t"},
      {"below a dot", {{"t", false, 0, d}}, "a.b.example.com", "t"},
      {"no dot before it", {{"t", false, 0, d}}, "badexample.com", std::nullopt},
      {"disabled, then the next", {{"t", true, 0, d}, {"u", false, 0, d}}, "example.com", "u"},
      {"disabled alone", {{"t", true, 0, d}}, "example.com", std::nullopt},
      {"expires now", {{"t", false, now, d}}, "example.com", std::nullopt},
      {"expires later", {{"t", false, now + 1, d}}, "example.com", "t"},
      {"an empty domain serves nothing", {{"t", false, 0, {""}}}, "example.com", std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(find_token_for_host(row.candidates, row.host, now), row.token) << row.name;
}

TEST(FindIdentityForHost, DomainsComeFromTheListingsEvents) {
  const EventList events{
      {"authIdentity",
       R"({"authUrl":"https://auth.example.com","resource":"","userId":"u1","authorizedDomains":"example.com, example.org","expires":0,"token":""})",
       nullptr},
      {"complete", R"({"status":0})", nullptr}};
  const auto ids = identities_from_events(events);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(find_identity_for_host(ids, remote_host("vorns://vorn.example.org/r"), 1), "u1");
}

TEST(LookupRemoteIdentity, AFailedListingGivesNone) {
  TempDir runtime("run");
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  ScopedEnv use("VORN_USE_SERVICE", "1");
  EXPECT_FALSE(has_remote_identity("vorns://vorn.example.com/repo"));
}

TEST(LookupRemoteIdentity, AnEmptyStoreGivesNone) {
  TempDir auth("auth");
  ScopedEnv path("VORN_AUTH_PATH", auth.path().c_str());
  EXPECT_EQ(lookup_remote_identity("vorns://vorn.example.com/repo"), std::nullopt);
}

// An "xdg-open" on PATH that records its arguments, one line a call.
class RecordingOpener {
 public:
  RecordingOpener() {
    const auto script = dir_.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '"
                          << (dir_.path() / "calls").string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::vector<std::string> calls() const {
    std::ifstream in(dir_.path() / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"opener"};
};

TEST(LoginEventHandler, EachWebAddressIsShownAndOpenedAndEveryEventKept) {
  testing_support::install_log_capture();
  RecordingOpener opener;
  const std::string path = opener.dir().string() + ":" + std::getenv("PATH");
  ScopedEnv env_path("PATH", path.c_str());
  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  auto buffer = std::make_shared<EventBuffer>();
  auto handler = login_event_handler(app, buffer);
  (void)testing_support::take_captured_events();
  handler({"progress", R"({"unused":0})", nullptr});
  handler({"authUrl", R"({"url":"https://auth.example.com/login?x=1"})", nullptr});
  handler({"authUrl", R"({"url":"https://auth.example.com/again"})", nullptr});
  handler({"authUrl", R"({"url":"file:///etc/passwd"})", nullptr});
  handler({"authUrl", R"({"url":"-e evil"})", nullptr});
  handler({"authUserInfo", R"({"id":"u","name":"n"})", nullptr});

  const auto emitted = app->events();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].name, "vorn-login-url");
  EXPECT_EQ(emitted[0].payload, R"({"url":"https://auth.example.com/login?x=1"})");
  EXPECT_EQ(emitted[1].payload, R"({"url":"https://auth.example.com/again"})");
  EXPECT_EQ(opener.calls(), (std::vector<std::string>{"1|https://auth.example.com/login?x=1",
                                                      "1|https://auth.example.com/again"}));
  int warnings = 0;
  for (const auto& e : testing_support::take_captured_events()) {
    if (e.target == "app" && e.level == logging::Level::Warn) {
      EXPECT_EQ(e.text("message"),
                "opening the Vorn login page failed: not an absolute http(s) URL");
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2);
  const auto kept = buffer->take();
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(kept.front().name, "progress");
  EXPECT_EQ(kept.back().name, "authUserInfo");
}

TEST(LoginEventHandler, AFailedOpeningIsAWarningAndAFailedEmissionIsDropped) {
  testing_support::install_log_capture();
  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  app->fail_emissions = true;
  auto buffer = std::make_shared<EventBuffer>();
  auto handler = login_event_handler(app, buffer, [](const std::string&) {
    return std::expected<void, std::string>(std::unexpect, "no browser");
  });
  (void)testing_support::take_captured_events();
  handler({"authUrl", R"({"url":"http://localhost:8080/login"})", nullptr});
  bool warned = false;
  for (const auto& e : testing_support::take_captured_events())
    warned |= e.text("message") == "opening the Vorn login page failed: no browser";
  EXPECT_TRUE(warned);
  EXPECT_EQ(buffer->take().size(), 1u);
}

}  // namespace
}  // namespace qm2::vorn_backend
