/*
 * Exercises the operations library against real things where it can: git repositories in temporary
 * folders, child processes copied from /bin/sleep, and a local HTTP server that collects telemetry
 * batches. The sign-in hooks run against three fakes instead, which record their arguments and
 * answer from public fields that a test may change between calls. The tests share no state, since
 * each builds its own folders, fakes or server. They need a shell with git on its path, and /proc
 * for the process test.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "qm2-operations/app_commands.hpp"
#include "qm2-operations/conversion_cancel.hpp"
#include "qm2-operations/folder_probe.hpp"
#include "qm2-operations/sign_in_hooks.hpp"
#include "testing/temp_dir.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that children
// inherit the test's environment.
extern char** environ;

namespace {

using namespace qm2::operations;
namespace fs = std::filesystem;
using facilities::text::uuid_v4;
using testing_support::TempDir;

// Runs git through the shell, so cwd must hold no single quote and args is split by the shell as
// written. A failed ASSERT leaves only this helper; the calling test goes on. Output is discarded,
// so the failure message carries the command.
void git(const fs::path& cwd, const std::string& args) {
  std::string cmd = "git -C '" + cwd.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Registering an id again replaces its entry: the registry stays at one, and a cancel reaches only
// the newest guard.
TEST(ConversionCancel, RegisterCancelReplaceRelease) {
  auto reg = std::make_shared<ConversionCancelRegistry>();
  const auto id = uuid_v4();
  reg->cancel(id);  // never registered: nothing happens
  {
    ConversionCancelGuard first = register_conversion(reg, id);
    ConversionCancelGuard second = register_conversion(reg, id);
    EXPECT_EQ(reg->size(), 1u);
    reg->cancel(id);
    EXPECT_FALSE(first.cancelled());
    EXPECT_TRUE(second.cancelled());
    {
      // A guard under another id adds its own entry, and the end of this scope takes away that
      // entry alone.
      ConversionCancelGuard other = register_conversion(reg, uuid_v4());
      EXPECT_EQ(reg->size(), 2u);
    }
    EXPECT_EQ(reg->size(), 1u);
  }
  // Guards go in reverse order, so second releases the entry first, and the release of first then
  // has to cope with an id that is no longer there.
  EXPECT_EQ(reg->size(), 0u);
  reg->cancel(id);
}

// Probes folders in each state: a repository with and without a remote, a linked worktree, a
// missing folder and an empty one.
TEST(FolderProbe, RealRepositories) {
  TempDir dir;
  auto ctx = std::make_shared<const qm2::git::GitContext>();
  fs::create_directories(dir / "with");
  git(dir / "with", "init -q");
  // This only writes the repository's configuration, so the host is never contacted.
  git(dir / "with", "remote add origin https://githost/team/game.git");
  FolderProbe with = probe_folder(dir / "with", ctx);
  EXPECT_EQ(with.vcs, qm2::vcs::VcsKind::Git);
  EXPECT_EQ(with.remote_url, "https://githost/team/game.git");
  EXPECT_FALSE(with.empty);
  // The remote is read with the help of the git context; without one it is none, even though the
  // folder has a remote.
  EXPECT_EQ(probe_folder(dir / "with", nullptr).remote_url, std::nullopt);

  fs::create_directories(dir / "without");
  git(dir / "without", "init -q");
  FolderProbe without = probe_folder(dir / "without", ctx);
  EXPECT_EQ(without.vcs, qm2::vcs::VcsKind::Git);
  EXPECT_EQ(without.remote_url, std::nullopt);

  // A linked worktree: ".git" is a file, so the folder is not recognised.
  git(dir / "with", "-c user.name=t -c user.email=t@e commit -q --allow-empty -m init");
  // A worktree needs a commit to check out, hence the empty one above, whose identity is given
  // inline so that the machine's git settings do not matter. The path is relative to "with", so
  // the worktree lands beside it as "linked".
  git(dir / "with", "worktree add -q ../linked");
  FolderProbe linked = probe_folder(dir / "linked", ctx);
  EXPECT_EQ(linked.vcs, std::nullopt);
  EXPECT_FALSE(linked.empty);

  // A folder that does not exist counts as empty, just like one that exists without entries.
  FolderProbe missing = probe_folder(dir / "missing", ctx);
  EXPECT_EQ(missing.vcs, std::nullopt);
  EXPECT_TRUE(missing.empty);
  fs::create_directories(dir / "empty");
  EXPECT_TRUE(probe_folder(dir / "empty", ctx).empty);
}

TEST(FolderProbe, VornConfigurationWinsOverGit) {
  TempDir dir;
  auto ctx = std::make_shared<const qm2::git::GitContext>();
  fs::create_directories(dir / "both");
  git(dir / "both", "init -q");
  git(dir / "both", "remote add origin https://githost/x.git");
  // The key stands on the second line and is indented, so the read has to skip other keys and
  // leading blanks.
  dir.write("both/.vorn/config.toml", "name = \"x\"\n  remote_url = \"vorns://vornhost/depot\"\n");
  FolderProbe both = probe_folder(dir / "both", ctx);
  EXPECT_EQ(both.vcs, qm2::vcs::VcsKind::Vorn);
  EXPECT_EQ(both.remote_url, "vorns://vornhost/depot");

  // The first line whose whole key is remote_url decides. Quotes are optional and a colon is no
  // separator. Longer keys such as remote_url_backup are passed over. An empty value gives none
  // and ends the search, so "late" is not reached.
  struct Case {
    const char* config;
    std::optional<std::string> url;
  } cases[] = {
      {"remote_url = \"\"\n", std::nullopt},
      {"remote_url: \"x\"\n", std::nullopt},
      {"remote_url=plain\n", "plain"},
      {"remote_url_backup = \"vorn://old/r\"\nremote_url = \"vorn://new/r\"\n", "vorn://new/r"},
      {"remote_urls = a\n", std::nullopt},
      {"remote_url = \"\"\nremote_url = \"late\"\n", std::nullopt},
      {"other = 1\n", std::nullopt}};
  for (const Case& c : cases) {
    TempDir d;
    d.write(".vorn/config.toml", c.config);
    EXPECT_EQ(read_vorn_remote_url(d.path()), c.url) << c.config;
  }
  TempDir hvc;
  hvc.write(".hvc/config.toml", "remote_url = \"vorn://h/r\"\n");
  // With both folders the library uses ".hvc", and so does the read.
  hvc.write(".vorn/config.toml", "remote_url = \"vorn://other/r\"\n");
  EXPECT_EQ(read_vorn_remote_url(hvc.path()), "vorn://h/r");
}

// argv points into e and args, which therefore have to stay unchanged until posix_spawn returns.
// The caller must reap the child with waitpid.
pid_t spawn(const fs::path& exe, std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string e = exe.string();
  argv.push_back(e.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, e.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

TEST(StopBundledGit, EndsOnlyProcessesBelowTheBundledFolder) {
  TempDir dir;
  // The apostrophe and the blank check that the path is taken literally, with no shell quoting in
  // the way.
  const fs::path resources = dir / "it's resources";
  fs::create_directories(resources / "git" / "bin");
  // "git-other" begins with the same letters as "git", so comparing paths as plain text prefixes
  // would wrongly stop its process too.
  fs::create_directories(resources / "git-other");
  // A copy, not a link: /proc shows the resolved executable, which for a link would lie outside
  // the folder.
  fs::copy_file("/bin/sleep", resources / "git" / "bin" / "sleep");
  fs::copy_file("/bin/sleep", resources / "git-other" / "sleep");
  const pid_t inside = spawn(resources / "git" / "bin" / "sleep", {"1000"});
  const pid_t outside = spawn(resources / "git-other" / "sleep", {"1000"});
  // Wait until the kernel reports the new image for the child.
  while (fs::read_symlink("/proc/" + std::to_string(inside) + "/exe").filename() != "sleep")
    std::this_thread::yield();
  while (fs::read_symlink("/proc/" + std::to_string(outside) + "/exe").filename() != "sleep")
    std::this_thread::yield();

  std::vector<int> stopped = stop_bundled_git(resources);
  EXPECT_EQ(stopped, std::vector<int>{inside});
  int status = 0;
  // Reaps the child and waits for its end. WIFSIGNALED then shows that a signal ended it, not its
  // own exit.
  ASSERT_EQ(waitpid(inside, &status, 0), inside);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(waitpid(outside, &status, WNOHANG), 0);  // still running
  // Without this the second sleep would outlive the test for up to 1000 seconds.
  kill(outside, SIGKILL);
  waitpid(outside, &status, 0);

  // With no resources folder, or one that does not exist, there is nothing to stop and the list is
  // empty.
  EXPECT_TRUE(stop_bundled_git(std::nullopt).empty());
  EXPECT_TRUE(stop_bundled_git(dir / "nothing-here").empty());
}

// Records each refresh before it decides on failure, so failed calls can be checked too. The
// account name does not depend on fail, which lets a case combine a known name with a failed
// refresh.
class FakeSignIn final : public VornSignInState {
 public:
  std::expected<bool, std::string> ensure_fresh(std::string_view remote, bool no_mint) override {
    calls.emplace_back(std::string(remote), no_mint);
    if (fail)
      return std::unexpected(
          std::string("this build has no Quillmarrow account to mint a Vorn token from"));
    return false;
  }
  std::optional<std::string> cached_vorn_account_name() const override { return account; }
  std::vector<std::pair<std::string, bool>> calls;
  bool fail = false;
  std::optional<std::string> account;
};

class FakeEnvironment final : public VornEnvironment {
 public:
  std::optional<std::string> current_qm_user() const override { return user; }
  std::string read_identity_email() const override { return "me@host"; }
  void set_vorn_environment_identity(const std::string& email,
                                     const std::optional<std::string>& name,
                                     bool in_identity) override {
    // Joins the arguments into one text, for example "me@host|Ada|1". The user field is left
    // alone, so current_qm_user does not change after a set.
    sets.push_back(email + "|" + name.value_or("") + "|" + (in_identity ? "1" : "0"));
  }
  std::optional<std::string> user;
  std::vector<std::string> sets;
};

// Keeps the mode of each offer and ignores the remote. The result is read at call time, so a test
// can change it after the hook was made.
class FakeLogin final : public VornLoginOffer {
 public:
  std::expected<bool, std::string> offer_vorn_login(std::string_view,
                                                    LoginOfferMode mode) override {
    modes.push_back(mode);
    return result;
  }
  std::expected<bool, std::string> result = true;
  std::vector<LoginOfferMode> modes;
};

TEST(SignInHooks, CreationHooks) {
  auto state = std::make_shared<FakeSignIn>();
  auto shell = std::make_shared<FakeLogin>();
  // The check asks whether the hook returned a value, not whether that value is true: the fake
  // answers false here and the hook still succeeds.
  EXPECT_TRUE(creation_token_hook(state)("vorns://h/r"));
  EXPECT_EQ(state->calls.back(), (std::pair<std::string, bool>{"vorns://h/r", true}));
  state->fail = true;
  EXPECT_EQ(creation_token_hook(state)("vorns://h/r").error(),
            "this build has no Quillmarrow account to mint a Vorn token from");
  // An offer that ends in false is no error for creation; only an unexpected result is, and its
  // text comes through unchanged.
  shell->result = false;
  EXPECT_TRUE(creation_login_hook(shell)("vorns://h/r"));
  EXPECT_EQ(shell->modes.back(), LoginOfferMode::OncePerIdentity);
  shell->result = std::unexpected(std::string("Signing in was not completed."));
  EXPECT_EQ(creation_login_hook(shell)("x").error(), "Signing in was not completed.");
}

TEST(SignInHooks, OpenTokenHookSetsTheIdentityOnlyOnce) {
  // The name is trimmed, so "  Ada  " is set as "Ada" and blanks alone set nothing. A user already
  // present, a missing account name or a failed refresh also leave the identity untouched.
  struct Case {
    std::optional<std::string> account, user;
    bool fail;
    std::vector<std::string> sets;
  } cases[] = {
      {"  Ada  ", std::nullopt, false, {"me@host|Ada|1"}},
      {"   ", std::nullopt, false, {}},
      {"Ada", "already", false, {}},
      {std::nullopt, std::nullopt, false, {}},
      {"Ada", std::nullopt, true, {}},
  };
  for (const Case& c : cases) {
    auto state = std::make_shared<FakeSignIn>();
    state->account = c.account;
    state->fail = c.fail;
    auto env = std::make_shared<FakeEnvironment>();
    env->user = c.user;
    OpenHook hook = open_token_hook("vorns://h/r", state, env, true);
    EXPECT_EQ(hook(true).has_value(), !c.fail);
    EXPECT_EQ(state->calls.back().second, true);  // a retry never mints
    EXPECT_EQ(env->sets, c.sets);
  }
}

// Only a true result leaves a notice; a false one and an error leave none.
TEST(SignInHooks, OpenLoginHookNotifiesAfterACompletedSignIn) {
  auto shell = std::make_shared<FakeLogin>();
  auto notifier = std::make_shared<SignInNotifier>();
  LoginHook hook = open_login_hook(shell, "vorns://h/r", notifier);
  shell->result = false;
  EXPECT_EQ(hook(LoginOfferMode::IfNoIdentity), false);
  EXPECT_FALSE(notifier->try_take());
  shell->result = std::unexpected(std::string("no"));
  // This tests for an error, unlike the false value compared above.
  EXPECT_FALSE(hook(LoginOfferMode::OncePerIdentity));
  EXPECT_FALSE(notifier->try_take());
  shell->result = true;
  EXPECT_EQ(hook(LoginOfferMode::OncePerIdentity), true);
  EXPECT_EQ(shell->modes, (std::vector<LoginOfferMode>{LoginOfferMode::IfNoIdentity,
                                                       LoginOfferMode::OncePerIdentity,
                                                       LoginOfferMode::OncePerIdentity}));
  EXPECT_TRUE(notifier->try_take());
  EXPECT_FALSE(notifier->try_take());  // two notices before a waiter add nothing
  notifier->notify_one();
  notifier->notify_one();
  // Returns at once because a notice is already stored. No other thread would wake it, so a lost
  // notice would hang the test here.
  notifier->wait();
  EXPECT_FALSE(notifier->try_take());
}

TEST(AuthChanged, AliasOnceIdentifyEveryTime) {
  httplib::Server server;
  std::mutex mu;
  std::vector<std::string> bodies;
  // The handler runs on the server's threads, so bodies is filled under the lock. It is read only
  // after the server has stopped and its thread was joined.
  server.Post("/batch/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    bodies.push_back(req.body);
    res.status = 200;
  });
  // Binding before the thread starts makes the port known for the configuration below.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  qm2::telemetry::TelemetryConfig cfg;
  cfg.api_key = "phc_key";
  cfg.host = "http://127.0.0.1:" + std::to_string(port);
  cfg.distinct_id = "anon";
  facilities::runtime::CancellationToken stopped;
  stopped.cancel();
  auto t = qm2::telemetry::telemetry_new(cfg, {nullptr, stopped});
  AuthChangedListener listener("anon", t);
  // Covers text that is no JSON, a missing or non-boolean signedIn, a duplicate key, an account
  // without sub or null, and a signed-out state. None may queue an event or use up the alias.
  for (const char* bad :
       {"not json", R"({"account":{"sub":"a"}})", R"({"signedIn":"yes"})",
        R"({"signedIn":true,"signedIn":true,"account":{"sub":"a"}})",
        R"({"signedIn":true,"account":{"name":"n"}})", R"({"signedIn":true,"account":null})",
        R"({"signedIn":false,"account":{"sub":"a"}})"}) {
    listener.on_auth_changed(bad);
  }
  EXPECT_FALSE(listener.alias_sent());
  EXPECT_EQ(qm2::telemetry::telemetry_queued(t), 0u);
  // The unknown member "extra" is tolerated. This first sign-in queues an alias and an identify,
  // the next one only an identify: three events.
  listener.on_auth_changed(
      R"({"signedIn":true,"account":{"sub":"acct-1","email":"a@b"},"extra":1})");
  listener.on_auth_changed(R"({"signedIn":true,"account":{"sub":"acct-1"}})");
  EXPECT_TRUE(listener.alias_sent());
  qm2::telemetry::telemetry_flush(t);
  // listen_after_bind returns only once the server stops, so the stop has to come before the join.
  server.stop();
  th.join();
  ASSERT_EQ(bodies.size(), 1u);
  auto batch = nlohmann::json::parse(bodies[0])["batch"];
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0]["event"], "$create_alias");
  EXPECT_EQ(batch[0]["$distinct_id"], "anon");
  EXPECT_EQ(batch[1]["event"], "$identify");
  // Only details that are present are sent; without an email or a name the set is an empty object,
  // not null.
  EXPECT_EQ(batch[1]["properties"]["$set"], (nlohmann::json{{"email", "a@b"}}));
  EXPECT_EQ(batch[2]["event"], "$identify");
  EXPECT_EQ(batch[2]["properties"]["$set"], nlohmann::json::object());

  // The array forms: every member, in order.
  AuthChangedListener arrays("anon", t);
  // The new listener has its own alias flag, so its two valid sign-ins add 1 + 2 = 3 events to
  // this count.
  const auto before = qm2::telemetry::telemetry_queued(t);
  for (const char* short_form : {"[true]", R"([true,["a",null]])", R"([true,{"sub":"a"},1])"})
    arrays.on_auth_changed(short_form);
  EXPECT_EQ(qm2::telemetry::telemetry_queued(t), before);
  // An account in array form needs all three members, with null for an absent one. The outer array
  // also takes the account as an object.
  arrays.on_auth_changed(R"([true,["acct-2",null,"e@x"]])");
  arrays.on_auth_changed(R"([true,{"sub":"acct-2"}])");
  EXPECT_EQ(qm2::telemetry::telemetry_queued(t), before + 3);
  qm2::telemetry::telemetry_flush(t);  // nobody listens now: the queue is emptied all the same

  // With analytics off the first sign-in still uses up the alias.
  qm2::telemetry::telemetry_set_enabled(t, false);
  AuthChangedListener off("anon", t);
  off.on_auth_changed(R"({"signedIn":true,"account":{"sub":"x"}})");
  EXPECT_TRUE(off.alias_sent());
  EXPECT_EQ(qm2::telemetry::telemetry_queued(t), 0u);
}

}  // namespace
