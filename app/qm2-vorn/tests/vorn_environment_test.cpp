#include "qm2-vorn/environment/vorn_environment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/scoped_env.hpp"

namespace qm2::vorn_backend {
namespace {

TEST(VornEnvironment, StartsEmptyWithTheClientName) {
  auto env = new_vorn_environment();
  EXPECT_EQ(env->client_name(), "qm2");
  EXPECT_EQ(env->read_vorn_user_name(), "qm2");
  EXPECT_EQ(env->read_identity_email(), "qm2");
  EXPECT_EQ(env->read_identity_name(), "");
  EXPECT_EQ(env->current_qm_user(), std::nullopt);
}

TEST(VornEnvironment, TheAccountIsSharedOnlyWhenAsked) {
  struct Row {
    const char* name;
    VornUser user;
    bool share;
    std::string identity_name;
    std::optional<std::string> qm_user;
  };
  const Row rows[] = {
      {"shared account", {"ann", "ann@studio"}, true, "ann@studio", "ann@studio"},
      {"not shared: empty identity, qm_user still set",
       {"ann", "ann@studio"},
       false,
       "",
       "ann@studio"},
      {"no account, shared", {"ann", std::nullopt}, true, "", std::nullopt},
      {"no account, not shared", {"ann", std::nullopt}, false, "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto env = new_vorn_environment();
    env->set_identity({"old", "old@x"}, true);
    env->set_identity(row.user, row.share);
    EXPECT_EQ(env->read_identity_email(), row.user.user_name);
    EXPECT_EQ(env->read_identity_name(), row.identity_name);
    EXPECT_EQ(env->current_qm_user(), row.qm_user);
  }
}

TEST(VornEnvironment, TheOpenHookInterfaceWritesTheSameFields) {
  auto env = new_vorn_environment();
  operations::VornEnvironment& hooks = *env;
  hooks.set_vorn_environment_identity("bob", std::string("bob@studio"), false);
  EXPECT_EQ(env->read_identity_email(), "bob");
  EXPECT_EQ(env->read_identity_name(), "");
  EXPECT_EQ(hooks.current_qm_user(), "bob@studio");
}

TEST(VornUserName, AccountSettingThenTheSystemName) {
  struct Row {
    const char* name;
    std::optional<std::string> account, configured;
    const char *username, *user;  // null: unset
    std::string user_name;
    std::optional<std::string> expected_account;
  };
  const Row rows[] = {
      {"USERNAME trimmed", std::nullopt, std::nullopt, "  ann \t", "bob", "ann", std::nullopt},
      {"a blank setting is ignored", std::nullopt, std::string(" \u3000 "), "ann", nullptr, "ann",
       std::nullopt},
      {"the setting trimmed wins", std::nullopt, std::string(" Ada\n"), "ann", "bob", "Ada",
       std::nullopt},
      {"nothing at all", std::nullopt, std::nullopt, nullptr, nullptr, "qm2", std::nullopt},
      {"a blank USERNAME does not fall through", std::nullopt, std::nullopt, "", "bob", "qm2",
       std::nullopt},
      {"USER only, as on Linux", std::nullopt, std::nullopt, nullptr, " bob ", "bob", std::nullopt},
      {"USERNAME not UTF-8: USER", std::nullopt, std::nullopt, "\xff\xfe", "bob", "bob",
       std::nullopt},
      {"a white-space account is none", std::string(" \u2003\t"), std::nullopt, nullptr, "bob",
       "bob", std::nullopt},
      {"the account trimmed", std::string(" me@studio "), std::nullopt, nullptr, "bob", "bob",
       "me@studio"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::ScopedEnv username("USERNAME", row.username);
    testing_support::ScopedEnv user("USER", row.user);
    const VornUser chosen = effective_vorn_user_name(row.account, row.configured);
    EXPECT_EQ(chosen.user_name, row.user_name);
    EXPECT_EQ(chosen.account, row.expected_account);
  }
}

TEST(VornEnvironment, ReadersSeeWholeValuesWhileWritersReplaceThem) {
  auto env = new_vorn_environment();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i)
      env->set_identity({i % 2 ? "aaaa" : "bbbbbbbb", i % 2 ? "x" : "yy"}, true);
  });
  for (int i = 0; i < 20000; ++i) {
    const auto name = env->read_identity_email();
    EXPECT_TRUE(name == "qm2" || name == "aaaa" || name == "bbbbbbbb");
    const auto account = env->read_identity_name();
    EXPECT_TRUE(account.empty() || account == "x" || account == "yy");
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace qm2::vorn_backend
