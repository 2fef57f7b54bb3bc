// The desktop's sign-in with every part real: the library's interactive login in this process
// against a loopback TLS login service, the environment service that advertises it, and a
// token store of the test's own from which the held identity is read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "desktop/vorn_auth.hpp"
#include "facilities/runtime/clock.hpp"
#include "testing/jwt_text.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/temp_dir.hpp"
#include "vask_hvc/hvc_auth_api.pb.h"
#include "vorn-credential/encryption_key.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-revision/auth/login.hpp"
#include "vorn-transport/auth/auth_client.hpp"
#include "vorn-transport/environment_client.hpp"
#include "vorn/environment/v1/environment.pb.h"

namespace desktop {
namespace {

using qm2::operations::LoginOfferMode;
using testing_support::TempDir;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;

const std::string kAuth = "/vask_hvc.HvcAuthApi/";

class VornRealLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_dir_ = new TempDir("login-certs");
    certs_ = new vorn::testing::TestCertificates(
        vorn::testing::make_test_certificates(certs_dir_->path().string(), "localhost"));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete certs_dir_;
  }
  void SetUp() override {
    ::unsetenv("VORN_USE_SERVICE");
    ::setenv("VORN_AUTH_PATH", (dir_.path() / "store").c_str(), 1);
    ::setenv("VORN_AUTH_STORE", "fallback", 1);
    vorn::credential::reset_credential_state_for_tests();
    vorn::transport::auth::set_auth_tls_roots(testing_support::read_text(certs_->ca_path));
    login_ = std::make_unique<ScriptedServer>(certs_->server);
    auth_url_ = "https://localhost:" + std::to_string(login_->port());
    vorn::environment::v1::EnvironmentGetResponse env;
    env.mutable_environment()->mutable_endpoint()->set_auth_url(auth_url_);
    environment_.set_default(std::string(vorn::transport::kEnvironmentGetMethod),
                             Reply::ok(env.SerializeAsString()));
    remote_ = environment_.address("grpc");
    // The login's polls wait on this clock: no real five-second waits.
    vorn::revision::auth::login_seams().clock = &clock_;
    vorn::revision::auth::login_seams().launcher_wait = std::nullopt;
  }
  void TearDown() override {
    vorn::revision::auth::login_seams() = {};
    login_.reset();
    vorn::transport::auth::set_auth_tls_roots("");
    ::unsetenv("VORN_AUTH_PATH");
    ::unsetenv("VORN_AUTH_STORE");
    vorn::credential::reset_credential_state_for_tests();
  }

  // One login session that the user completes as `user` at the first poll.
  void script_login(const std::string& user) {
    vask_hvc::StartAuthSessionResponse start;
    start.set_session_code("CODE");
    start.set_login_url("https://login.example.com/s?c=1");
    login_->script(kAuth + "StartAuthSession", Reply::ok(start.SerializeAsString()));
    vask_hvc::GetAuthSessionResponse done;
    // An unsigned token (signatures are not checked) for the remote's domain, valid to 2100.
    done.mutable_user_token()->set_user_token(testing_support::unsigned_jwt(
        R"({"iss":"127.0.0.1","sub":")" + user +
        R"(","name":"Ann Lee","exp":4102444800,"aud":["127.0.0.1"]})"));
    done.mutable_user_token()->set_user_id(user);
    login_->script(kAuth + "GetAuthSession", Reply::ok(done.SerializeAsString()));
  }
  std::size_t sessions() const { return login_->calls(kAuth + "StartAuthSession").size(); }

  VornAuthSeams seams() {
    VornAuthSeams s;
    s.opener = [this](const std::string& url) -> std::expected<void, std::string> {
      opened_.push_back(url);
      return {};
    };
    return s;
  }

  static inline TempDir* certs_dir_ = nullptr;
  static inline vorn::testing::TestCertificates* certs_ = nullptr;
  TempDir dir_{"vorn-login"};
  ScriptedServer environment_;
  std::unique_ptr<ScriptedServer> login_;
  std::string auth_url_, remote_;
  facilities::runtime::ManualClock clock_;
  std::vector<std::string> opened_;
};

TEST_F(VornRealLogin, ALoginMakesTheIdentityThatTheCheckAndTheOffersThenFind) {
  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  auto state = std::make_shared<VornAuthState>(nullptr, seams());
  // Nothing held yet: the check cannot mint, the offer runs the login.
  EXPECT_EQ(ensure_fresh(remote_, *state, false).error(), kNoTokenSourceText);
  script_login("u-1");
  auto offered = offer_vorn_login(remote_, app, state.get(), LoginOfferMode::IfNoIdentity);
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_TRUE(*offered);
  EXPECT_EQ(sessions(), 1u);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://login.example.com/s?c=1"});
  auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "vorn-login-url");
  EXPECT_EQ(events[0].payload, R"({"url":"https://login.example.com/s?c=1"})");
  EXPECT_EQ(events[1].name, "vorn-login-done");
  EXPECT_EQ(events[1].payload, "{}");

  // The store now holds u-1 for the remote, also for a record made afresh.
  EXPECT_TRUE(ensure_fresh(remote_, *state, false));
  EXPECT_EQ(ensure_fresh(remote_, *state, true).error(), kNoTokenSourceText);
  VornAuthState fresh(nullptr, seams());
  EXPECT_TRUE(ensure_fresh(remote_, fresh, false));
  EXPECT_EQ(offer_vorn_login(remote_, app, state.get(), LoginOfferMode::IfNoIdentity), false);
  EXPECT_EQ(sessions(), 1u);

  // A server refusing u-1: one login for it, then the refusal is reported without a page.
  script_login("u-1");
  EXPECT_EQ(offer_vorn_login(remote_, app, state.get(), LoginOfferMode::OncePerIdentity), true);
  EXPECT_EQ(state->login_memo("127.0.0.1"), "u-1");
  EXPECT_EQ(offer_vorn_login(remote_, app, state.get(), LoginOfferMode::OncePerIdentity), false);
  EXPECT_EQ(sessions(), 2u);
  std::size_t done = 0;
  for (const auto& e : app->events()) done += e.name == "vorn-login-done";
  EXPECT_EQ(done, 2u);
}

TEST_F(VornRealLogin, ASessionThatEndsWithoutAUserAsksForAFreshPage) {
  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  VornAuthState state(nullptr, seams());
  vask_hvc::StartAuthSessionResponse start;
  start.set_session_code("CODE");
  start.set_login_url("https://login.example.com/s?c=2");
  login_->script(kAuth + "StartAuthSession", Reply::ok(start.SerializeAsString()));
  // Every poll answers "not yet" until the login gives up.
  login_->set_default(kAuth + "GetAuthSession", Reply::ok(""));
  auto offered = offer_vorn_login(remote_, app, &state, LoginOfferMode::AlwaysOffer);
  // The library ends the call with a negative status and no error event.
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error(), kNoLoginText);
  const auto events = app->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().name, "vorn-login-url");
  EXPECT_EQ(events.back().name, "vorn-login-done");
  EXPECT_FALSE(ensure_fresh(remote_, state, false));
}

}  // namespace
}  // namespace desktop
