// The explanation of a bare server failure: a working copy's own "config.toml", the real token
// store of the test's own, and the stateful loopback remote's environment (or no server).
#include "qm2-vorn-service/explain.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qm2-vcs/vorn_failure.hpp"
#include "testing/jwt_text.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-credential/encryption_key.hpp"
#include "vorn-credential/token_store.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn/library_start.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
using vcs::VcsErrorKind;

VcsErrorKind bare_failure(std::int32_t code, std::string message) {
  return VcsErrorKind{VcsErrorKind::CommandFailed{
      code, message, std::make_shared<const vcs::VornErrorClass>(code, message)}};
}

std::string explanation(const VcsErrorKind& e) {
  const auto* f = std::get_if<VcsErrorKind::CommandFailed>(&e.value);
  return f && f->classification ? f->classification->user_message() : "<none>";
}

struct Explain : ::testing::Test {
  testing_support::TempDir dir{"explain"};
  testing_support::ScopedEnv store{"VORN_AUTH_PATH", (dir.path() / "auth").c_str()};
  fs::path root = dir.path() / "work";
  // The credential library keeps the token map it read for the rest of the process: each test
  // reads the store of its own folder afresh and leaves nothing of it behind.
  void SetUp() override {
    vorn::start_library();
    vorn::credential::reset_credential_state_for_tests();
    fs::create_directories(root / ".vorn");
  }
  void TearDown() override { vorn::credential::reset_credential_state_for_tests(); }
  void remote(const std::string& url) {
    std::ofstream(root / ".vorn" / "config.toml", std::ios::trunc)
        << "id = \"x\"\nremote_url = \"" << url << "\"\n";
  }
  void sign_in(const std::string& remote_key, std::uint64_t exp_seconds) {
    const std::string token =
        testing_support::unsigned_jwt(R"({"iss":"127.0.0.1","sub":"ann","name":"Ann Lee","exp":)" +
                                      std::to_string(exp_seconds) + R"(,"aud":["127.0.0.1"]})");
    ASSERT_TRUE(vorn::credential::store_token({"127.0.0.1"}, remote_key, "ann", token));
  }
};

constexpr std::uint64_t kFuture = 4'000'000'000;

TEST_F(Explain, OnlyABareFailureWithARemoteIsExplained) {
  const auto fallback = bare_failure(-1, "vorn op failed (status -1)");
  // No remote address: unchanged.
  EXPECT_EQ(vcs::vcs_error_debug(explain_error(fallback, root)), vcs::vcs_error_debug(fallback));
  remote("grpc://alice:s3cret@127.0.0.1:1/team/project");
  for (const VcsErrorKind& kept :
       {bare_failure(12, "vorn op failed (status 12)"), bare_failure(-1, "connection reset"),
        VcsErrorKind{VcsErrorKind::Internal{"vorn op failed (status -1)"}},
        VcsErrorKind{VcsErrorKind::CommandFailed{-1, "vorn op failed (status -1)", nullptr}}})
    EXPECT_EQ(vcs::vcs_error_debug(explain_error(kept, root)), vcs::vcs_error_debug(kept));

  // Nothing listens: the server could not be asked, nobody is signed in. The host alone, never
  // the user information or the port.
  const auto explained = explain_error(fallback, root);
  EXPECT_EQ(explanation(explained), "Not signed in to Vorn at 127.0.0.1. Sign in and try again.");
  EXPECT_EQ(vcs::display_vcs_error(explained), vcs::display_vcs_error(fallback));
  EXPECT_EQ(vcs::vcs_error_debug(explained).find("s3cret"), std::string::npos);
}

TEST_F(Explain, TheServersSignInAndTheStoredIdentitiesDecide) {
  vorn::testing::LoopbackRemote server;
  remote(server.address() + "/team/project");
  const auto fallback = bare_failure(-1, "vorn op failed (status -1)");
  const std::string unreachable = "Could not reach the Vorn server at 127.0.0.1.";
  const std::string signed_out = "Not signed in to Vorn at 127.0.0.1. Sign in and try again.";

  // No sign-in asked for by the server: the server is the trouble.
  EXPECT_EQ(explanation(explain_error(fallback, root)), unreachable);

  server.set_auth_url("https://127.0.0.1:9/auth");
  EXPECT_EQ(explanation(explain_error(fallback, root)), signed_out);
  // A sign-in bound to one resource, or expired, does not count.
  sign_in("https://127.0.0.1:9/x/hvc-one/hvc-two", kFuture);
  EXPECT_EQ(explanation(explain_error(fallback, root)), signed_out);
  sign_in("https://127.0.0.1:9/old", 1'000'000'000);
  EXPECT_EQ(explanation(explain_error(fallback, root)), signed_out);
  sign_in("https://127.0.0.1:9", kFuture);
  EXPECT_EQ(explanation(explain_error(fallback, root)), unreachable);
}

// The server is the one the library reads from the working copy's configuration, however the
// file writes its value: a literal string and a comment after it name the same server.
TEST_F(Explain, TheServerIsReadAsTheLibraryReadsTheConfiguration) {
  vorn::testing::LoopbackRemote server;
  server.set_auth_url("https://127.0.0.1:9/auth");
  sign_in("https://127.0.0.1:9", kFuture);
  const auto fallback = bare_failure(-1, "vorn op failed (status -1)");
  for (const std::string& line :
       {"remote_url = '" + server.address() + "/team/project'\n",
        "remote_url = \"" + server.address() + "/team/project\" # the team's server\n"}) {
    std::ofstream(root / ".vorn" / "config.toml", std::ios::trunc) << "id = \"x\"\n" << line;
    EXPECT_EQ(explanation(explain_error(fallback, root)),
              "Could not reach the Vorn server at 127.0.0.1.")
        << line;
  }
}

}  // namespace
}  // namespace qm2::vorn_service
