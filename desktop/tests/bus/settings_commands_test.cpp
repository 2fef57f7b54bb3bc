/*
 * Drives the settings commands by name through a `FrontEnd` and compares each JSON answer with the
 * ini file left on disk, byte for byte where the layout matters. Application, user and project
 * settings share the same pattern: call a set command, read the file, call the get command, then
 * look at the log records and the live state the save should have changed. Most tests build their
 * own `FrontEnd`, so files and state do not carry over between them. The kill test instead runs
 * this same binary again as a child process and judges only the file it leaves behind. The open
 * tests depend on a recording script being installed as the default application before the command
 * runs.
 */
#include "desktop/settings_commands.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <facilities/text/uuid.hpp>
#include <qm2-telemetry/telemetry.hpp>
#include <testing/scoped_env.hpp>

#include "front_end.hpp"

// POSIX leaves it to the program to declare this variable. The kill test copies it to build the
// environment of its child.
extern char** environ;

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The id under which tests insert a row into the projects table.
const std::string kId = "44444444-4444-4444-8444-444444444444";
// Has no row of its own in the projects table. It stands for an unknown project, and doubles as
// the server and workspace id of the linked one.
const std::string kOther = "55555555-5555-4555-8555-555555555555";

// Compared with the dumped text, so it pins the order of the keys as well as the nulls. A
// reordered field fails the test even when its value is right.
const char* const kAllNullApp =
    R"({"auto_clear_cache":null,"performance_optimizations":null,"enable_single_click_navigation":null,"show_changed_files_page":null,"show_hidden_files":null,"crash_reports":null,"questionnaire_shown":null,"telemetry":null,"install_id":null,"last_run_version":null,"vorn_user_name":null,"vorn_server_merge_on_push":null,"vorn_sync_after_submit":null})";
// Expected from both the user and the project command, which answer with the same four keys.
const char* const kAllNullProject =
    R"({"pull_merge_operation":null,"fsmonitor":null,"default_branch":null,"vorn_default_branch":null})";

// Returns the exact bytes, with no newline translation. A missing file gives an empty string
// rather than an error, so tests that care about absence ask `fs::exists` instead.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ApplicationSettings, HandWrittenFileReadsAsTheRecord) {
  FrontEnd fe;
  EXPECT_EQ(fe.call("get_application_settings").value.dump(), kAllNullApp);
  EXPECT_TRUE(fs::is_empty(fe.data.path() / "db") ||
              !fs::exists(fe.data.path() / "application.ini"));
  // Section names, key names and the boolean and enum values are matched without regard to case:
  // `[GIT]` with `Performance_Optimizations = TRUE` reads as true. `yes` is not an accepted
  // boolean, so telemetry becomes null instead of failing the whole read.
  fe.data.write("application.ini",
                "telemetry = false\n"
                "[GIT]\n"
                "Performance_Optimizations = TRUE\n"
                "auto_clear_cache = Older_Than_One_Week\n"
                "[app]\n"
                "telemetry = yes\n"
                "install_id =\n"
                "[git]\n"
                "enable_single_click_navigation = true\n");
  auto out = fe.call("get_application_settings").value;
  EXPECT_EQ(out["performance_optimizations"], true);
  // The answer carries the canonical lower-case spelling, not the one in the file.
  EXPECT_EQ(out["auto_clear_cache"], "older_than_one_week");
  EXPECT_TRUE(out["telemetry"].is_null());
  // An empty text value here stays an empty string, distinct from the null of an absent key. The
  // user and project branch settings below read an empty value as null.
  EXPECT_EQ(out["install_id"], "");
  // Keys before the first header and a second section of the same name are not read.
  EXPECT_TRUE(out["enable_single_click_navigation"].is_null());
}

TEST(ApplicationSettings, SavesOnlyTheRecordsKeysAndAppliesTheSwitches) {
  FrontEnd fe;
  auto client = std::make_shared<Telemetry>(
      qm2::telemetry::telemetry_new({"phc_" + std::string(44, 'k'), "http://127.0.0.1:9", "1.0.0",
                                     "stable", "linux", "a", 3'600'000, false},
                                    {nullptr, [] {
                                       facilities::runtime::CancellationToken t;
                                       t.cancel();
                                       return t;
                                     }()}));
  *fe.telemetry = *client;
  // The client starts switched off, so finding it on after the next save shows that the command
  // applied the setting, with null counting as on.
  EXPECT_FALSE(qm2::telemetry::telemetry_enabled(*fe.telemetry));

  // All null while no file exists: nothing is created.
  EXPECT_TRUE(fe.call("set_application_settings", {{"settings", json::object()}}).ok);
  // Even though no file is written, the save still succeeds and applies the switches.
  EXPECT_FALSE(fs::exists(fe.data.path() / "application.ini"));
  EXPECT_TRUE(qm2::telemetry::telemetry_enabled(*fe.telemetry));

  // Every value into a missing file: sections in order, blank lines between them.
  json all{{"auto_clear_cache", "never"},
           {"performance_optimizations", false},
           {"enable_single_click_navigation", true},
           {"show_changed_files_page", true},
           {"show_hidden_files", false},
           {"crash_reports", false},
           {"questionnaire_shown", true},
           {"telemetry", false},
           {"install_id", "iid"},
           {"last_run_version", "0.9.0"},
           {"vorn_user_name", "me"},
           {"vorn_server_merge_on_push", false},
           {"vorn_sync_after_submit", true}};
  // Taken before the call so that `command_log` reports only the records made from here on, not
  // those of earlier calls.
  const auto mark = next_record_id();
  ASSERT_TRUE(fe.call("set_application_settings", {{"settings", all}}).ok);
  EXPECT_EQ(command_log(mark, "set_application_settings"),
            (std::vector<std::string>{"start", "end:ok"}));
  // The file's order is not the record's order: `questionnaire_shown` comes before telemetry in
  // the record but goes to `[onboarding]`, after `[app]`. The `vorn_` prefix is dropped in the
  // file because the section name already carries it.
  EXPECT_EQ(read(fe.data.path() / "application.ini"),
            "[git]\nauto_clear_cache = never\nperformance_optimizations = false\n"
            "enable_single_click_navigation = true\n\n"
            "[ui]\nshow_changed_files_page = true\nshow_hidden_files = false\n\n"
            "[app]\ncrash_reports = false\ntelemetry = false\ninstall_id = iid\n"
            "last_run_version = 0.9.0\n\n"
            "[onboarding]\nquestionnaire_shown = true\n\n"
            "[vorn]\nuser_name = me\nserver_merge_on_push = false\nsync_after_submit = true\n");
  EXPECT_FALSE(fe.state->performance_optimizations->load());
  EXPECT_FALSE(qm2::telemetry::telemetry_enabled(*fe.telemetry));
  // Parsing the dump back into plain json takes key order out of the comparison; only names and
  // values have to agree.
  EXPECT_EQ(json::parse(fe.call("get_application_settings").value.dump()), all);

  // Only telemetry (an unaccepted file value read back as null): the rest is removed, the
  // headers and a foreign line stay.
  { std::ofstream(fe.data.path() / "application.ini", std::ios::app) << "[app]\nmine = 1\n"; }
  // A save replaces the whole record: a key left out of the arguments counts as null and its line
  // is removed. The appended second `[app]` section lies outside what the command manages, so
  // `mine = 1` survives.
  ASSERT_TRUE(fe.call("set_application_settings", {{"settings", {{"telemetry", nullptr}}}}).ok);
  EXPECT_EQ(read(fe.data.path() / "application.ini"),
            "[git]\n\n[ui]\n\n[app]\n\n[onboarding]\n\n[vorn]\n[app]\nmine = 1\n");
  // The earlier save had turned both switches off. With their keys gone from the file they return
  // to on, so null has to be applied as a value rather than skipped.
  EXPECT_TRUE(fe.state->performance_optimizations->load());
  EXPECT_TRUE(qm2::telemetry::telemetry_enabled(*fe.telemetry));
}

TEST(ApplicationSettings, RefusedArgumentsAndAFailedSave) {
  FrontEnd fe;
  const auto mark = next_record_id();
  // The command accepts only the exact variant names, although the same spelling in a hand-written
  // file is read without regard to case.
  auto bad = fe.call("set_application_settings",
                     {{"settings", {{"auto_clear_cache", "Older_Than_One_Week"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value,
            "invalid args `settings` for command `set_application_settings`: unknown variant "
            "`Older_Than_One_Week`, expected one of `always`, `older_than_one_week`, `never`");
  auto wrong = fe.call("set_application_settings", {{"settings", {{"telemetry", "yes"}}}});
  EXPECT_EQ(wrong.value,
            "invalid args `settings` for command `set_application_settings`: invalid type: "
            "string \"yes\", expected a boolean");
  // Arguments are decoded before the command's start record is made, so a refused call leaves no
  // trace in the log.
  EXPECT_TRUE(command_log(mark, "set_application_settings").empty());

  // A file where the data folder should be: the save fails and nothing is applied.
  fe.data.write("not-a-folder", "x");
  // A path below a regular file cannot be created, which makes the save fail without relying on
  // permissions.
  fe.state->data_dir = fe.data.path() / "not-a-folder";
  // Set to true first, so that the requested false would show if it were applied before the save
  // had succeeded.
  fe.state->performance_optimizations->store(true);
  auto failed =
      fe.call("set_application_settings", {{"settings", {{"performance_optimizations", false}}}});
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(fe.state->performance_optimizations->load());
  // The mark dates from the top of the test, so these two records also confirm that neither
  // refused call added any.
  EXPECT_EQ(command_log(mark, "set_application_settings"),
            (std::vector<std::string>{"start", "end:fail"}));
}

// A Vorn environment that records the identities it is given.
struct RecordingEnvironment final : qm2::operations::VornEnvironment {
  std::optional<std::string> current_qm_user() const override { return std::nullopt; }
  std::string read_identity_email() const override { return user_name; }
  // Keeps only the latest values. The counter rises on each call, which lets a test tell an
  // environment that was not reached from one that was given empty values.
  void set_vorn_environment_identity(const std::string& name, const std::optional<std::string>& a,
                                     bool share) override {
    user_name = name;
    account = a;
    shared = share;
    ++stores;
  }
  std::string user_name;
  std::optional<std::string> account;
  bool shared = false;
  int stores = 0;
};

TEST(ApplicationSettings, IdentityReachesEveryOpenVornProject) {
  FrontEnd fe;
  // The server project id and workspace id are what make this project linked. The second open
  // project gets no row at all, so it has nothing to share its identity with.
  ASSERT_TRUE(fe.state->projects_db->execute_without_params(
      "INSERT INTO projects (id, name, path, created_at, vcs_type, server_project_id, "
      "workspace_id) VALUES ('" +
      kId + "', 'linked', '', '2024-01-01T00:00:00Z', 'vorn', '" + kOther + "', '" + kOther +
      "')"));
  std::shared_ptr<RecordingEnvironment> envs[2] = {std::make_shared<RecordingEnvironment>(),
                                                   std::make_shared<RecordingEnvironment>()};
  const std::string ids[2] = {kId, kOther};
  for (int i = 0; i < 2; ++i) {
    auto service = std::make_shared<ProjectService>();
    service->kind = ProjectKind::Vorn;
    service->vorn_environment = envs[i];
    fe.state->open_projects.write()->emplace(*facilities::text::parse_uuid(ids[i]), service);
  }
  // Its kind is left at the default although it does have an environment. If the command chose
  // projects by the presence of an environment instead of by kind, `stores` would not stay at 0.
  auto git = std::make_shared<ProjectService>();
  auto git_env = std::make_shared<RecordingEnvironment>();
  git->vorn_environment = git_env;
  fe.state->open_projects.write()->emplace(
      *facilities::text::parse_uuid("66666666-6666-4666-8666-666666666666"), git);
  // The shell's Vorn sign-in cache names the account.
  fe.vorn_auth->set_cached_token(CachedVornToken{"  me@example.com ", 0});
  // Both the configured name and the cached account carry surrounding spaces, and both must arrive
  // trimmed.
  ASSERT_TRUE(
      fe.call("set_application_settings", {{"settings", {{"vorn_user_name", " Ada "}}}}).ok);
  // The account goes to every project; only the linked one shares it as its identity.
  EXPECT_EQ(envs[0]->user_name, "Ada");
  EXPECT_EQ(envs[0]->account, "me@example.com");
  EXPECT_TRUE(envs[0]->shared);
  EXPECT_EQ(envs[1]->user_name, "Ada");
  EXPECT_EQ(envs[1]->account, "me@example.com");
  EXPECT_FALSE(envs[1]->shared);
  EXPECT_EQ(git_env->stores, 0);

  // A blank configured name and no user variables: "qm2".
  testing_support::ScopedEnv no_user("USER", nullptr), no_username("USERNAME", nullptr);
  ASSERT_TRUE(fe.call("set_application_settings", {{"settings", {{"vorn_user_name", "  "}}}}).ok);
  EXPECT_EQ(envs[1]->user_name, "qm2");
}

TEST(VornUserName, ConfiguredThenTheEnvironment) {
  FrontEnd fe;
  // The members follow the order of lookup: the configured name first, then USERNAME, then USER.
  struct Case {
    std::optional<std::string> configured, username, user;
    std::string expected;
  };
  // A source that is set but blank ends the search instead of passing it on: a USERNAME of two
  // spaces with USER `bob` gives `qm2`, not `bob`. Only an absent USERNAME lets USER through.
  const std::vector<Case> cases{
      {" Ada ", "x", "y", "Ada"},
      {"  ", std::nullopt, std::nullopt, "qm2"},
      {std::nullopt, "  ", "bob", "qm2"},
      {std::nullopt, std::nullopt, " bob ", "bob"},
      {std::nullopt, " win ", "bob", "win"},
      {std::nullopt, std::nullopt, std::nullopt, "qm2"},
  };
  for (const auto& c : cases) {
    // The previous case may have left a configured name behind, which would win over the variables
    // under test.
    fs::remove(fe.data.path() / "application.ini");
    if (c.configured)
      fe.data.write("application.ini", "[vorn]\nuser_name = " + *c.configured + "\n");
    // A null pointer unsets the variable, which is a different case from setting it to blanks.
    // Both guards end with the iteration, so the next case starts from the original environment.
    testing_support::ScopedEnv username("USERNAME", c.username ? c.username->c_str() : nullptr);
    testing_support::ScopedEnv user("USER", c.user ? c.user->c_str() : nullptr);
    EXPECT_EQ(fe.call("get_vorn_user_name").value, c.expected) << c.expected;
  }
}

TEST(UserSettings, EdgesOfTheFile) {
  FrontEnd fe;
  EXPECT_EQ(fe.call("get_user_settings").value.dump(), kAllNullProject);
  EXPECT_TRUE(fe.call("set_user_settings", {{"settings", json::object()}}).ok);
  // Saving an empty record must not create the file.
  EXPECT_FALSE(fs::exists(fe.data.path() / "user.ini"));
  const auto mark = next_record_id();
  ASSERT_TRUE(fe.call("set_user_settings", {{"settings", {{"pull_merge_operation", "merge"}}}}).ok);
  EXPECT_EQ(read(fe.data.path() / "user.ini"), "[git]\npull_merge_operation = merge\n");
  EXPECT_EQ(command_log(mark, "set_user_settings"), (std::vector<std::string>{"start", "end:ok"}));
  // `default_branch` under `[vorn]` maps to `vorn_default_branch`, separate from the key of the
  // same name under `[git]`. With only spaces after the equals sign it reads as null.
  fe.data.write("user.ini", "[git]\npull_merge_operation = Rebase\n[vorn]\ndefault_branch =   \n");
  auto out = fe.call("get_user_settings").value;
  EXPECT_EQ(out["pull_merge_operation"], "rebase");
  EXPECT_TRUE(out["vorn_default_branch"].is_null());
  // An unknown variant in the file reads as null, while the command below refuses a variant that
  // differs only in case.
  fe.data.write("user.ini", "[git]\npull_merge_operation = ff\n");
  EXPECT_TRUE(fe.call("get_user_settings").value["pull_merge_operation"].is_null());
  EXPECT_FALSE(
      fe.call("set_user_settings", {{"settings", {{"pull_merge_operation", "Merge"}}}}).ok);
}

// A text value that is not UTF-8 is refused before the file is touched: written, it would make
// every later read of the file empty and every later update fail.
TEST(UserSettings, AValueThatIsNotUtf8IsRefusedAndTheFileKeepsWhatItHeld) {
  // Holds the two command names, the file they share and a free-text key, so that one body covers
  // both files.
  struct Case {
    std::string set, get, file, key;
  };
  const std::vector<Case> cases = {
      {"set_application_settings", "get_application_settings", "application.ini", "vorn_user_name"},
      {"set_user_settings", "get_user_settings", "user.ini", "vorn_default_branch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    FrontEnd fe;
    ASSERT_TRUE(fe.call(c.set, {{"settings", {{c.key, "main"}}}}).ok);
    const std::string before = read(fe.data.path() / c.file);
    // The hex escape stops at `i`, which is not a hex digit, so the value is `ma`, the byte 0xFF,
    // then `in`. That byte cannot occur in valid UTF-8.
    auto refused = fe.call(c.set, {{"settings", {{c.key, "ma\xffin"}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "a settings section, key or value must be valid UTF-8");
    EXPECT_EQ(read(fe.data.path() / c.file), before);
    EXPECT_EQ(fe.call(c.get).value[c.key], "main");
    // A further save has to work, which shows that the refusal left the file readable and still
    // open to updates.
    ASSERT_TRUE(fe.call(c.set, {{"settings", {{c.key, "trunk"}}}}).ok);
    EXPECT_EQ(fe.call(c.get).value[c.key], "trunk");
  }
}

// A registered project whose folder the test makes.
fs::path project(FrontEnd& fe) {
  // Placed below the data folder so that tests can write into the project with `fe.data.write` and
  // a path relative to that folder.
  const fs::path folder = fe.data.path() / "work" / "p";
  fs::create_directories(folder);
  // An ASSERT macro returns without a value and so cannot be used in a function that returns a
  // path.
  EXPECT_TRUE(fe.state->projects_db->execute_without_params(
      "INSERT INTO projects (id, name, path, created_at, vcs_type) VALUES ('" + kId + "', 'p', '" +
      folder.string() + "', '2024-01-01T00:00:00Z', 'git')"));
  return folder;
}

TEST(ProjectSettings, EditsKeepTheUsersLines) {
  FrontEnd fe;
  const fs::path folder = project(fe);
  const fs::path ini = folder / ".qm" / "project.ini";
  EXPECT_EQ(fe.call("get_project_settings", {{"projectId", kId}}).value.dump(), kAllNullProject);
  EXPECT_TRUE(
      fe.call("set_project_settings", {{"projectId", kId}, {"settings", json::object()}}).ok);
  // The folder is created only when there is something to store, so an empty save leaves the
  // user's repository as it was.
  EXPECT_FALSE(fs::exists(folder / ".qm"));
  ASSERT_TRUE(fe.call("set_project_settings",
                      {{"projectId", kId}, {"settings", {{"pull_merge_operation", "merge"}}}})
                  .ok);
  EXPECT_EQ(read(ini), "[git]\npull_merge_operation = merge\n");

  fe.data.write(fs::relative(ini, fe.data.path()), kProjectIniTemplate);
  // Pins the template's length in bytes, so a change to its text has to be made here as well.
  EXPECT_EQ(read(ini).size(), 168u);
  auto tpl = fe.call("get_project_settings", {{"projectId", kId}}).value;
  EXPECT_EQ(tpl["pull_merge_operation"], "rebase_if_possible");
  EXPECT_EQ(tpl["fsmonitor"], true);
  // `pull_merge_operation` is left out of the arguments, so its template line goes. On the
  // `fsmonitor` line only the value changes, and the trailing comment stays.
  ASSERT_TRUE(
      fe.call("set_project_settings", {{"projectId", kId}, {"settings", {{"fsmonitor", false}}}})
          .ok);
  EXPECT_EQ(read(ini),
            "[git]\nfsmonitor = false ; true | false \xE2\x80\x94 git builtin fsmonitor daemon for "
            "this project\n");
  ASSERT_TRUE(fe.call("set_project_settings",
                      {{"projectId", kId},
                       {"settings", {{"fsmonitor", false}, {"vorn_default_branch", "main"}}}})
                  .ok);
  // `project\n` is 8 characters long and ends the `fsmonitor` line, so the slice starts right
  // after it. What remains is the new section, set off by one blank line.
  EXPECT_EQ(read(ini).substr(read(ini).find("project\n") + 8), "\n[vorn]\ndefault_branch = main\n");
  fe.data.write(fs::relative(ini, fe.data.path()),
                "; mine\n[GIT]\nFSMonitor = TRUE\ndefault_branch =\n[other]\nk = v\n");
  auto read_back = fe.call("get_project_settings", {{"projectId", kId}}).value;
  EXPECT_EQ(read_back["fsmonitor"], true);
  EXPECT_TRUE(read_back["default_branch"].is_null());
  ASSERT_TRUE(
      fe.call("set_project_settings", {{"projectId", kId}, {"settings", {{"fsmonitor", true}}}})
          .ok);
  // Only the value is rewritten, from `TRUE` to `true`; the user's spelling of the header and key
  // stays. The empty `default_branch` line is dropped because its setting is null, and the comment
  // and the foreign section are untouched.
  EXPECT_EQ(read(ini), "; mine\n[GIT]\nFSMonitor = true\n[other]\nk = v\n");

  // Not UTF-8: reads as nothing, and a save fails without touching it.
  fe.data.write(fs::relative(ini, fe.data.path()), "[git]\nfsmonitor = true\n\xff\n");
  EXPECT_EQ(fe.call("get_project_settings", {{"projectId", kId}}).value.dump(), kAllNullProject);
  EXPECT_FALSE(
      fe.call("set_project_settings", {{"projectId", kId}, {"settings", {{"fsmonitor", false}}}})
          .ok);
  EXPECT_EQ(read(ini), "[git]\nfsmonitor = true\n\xff\n");
}

// Run as a child by the next test: saves two records in turn into the file it is given until
// it is killed.
TEST(ProjectSettings, SaveLoopOfAChild) {
  // The variable is the switch: in an ordinary run it is unset and the test skips, since the loop
  // below has no end of its own.
  const char* target = std::getenv("QM_SETTINGS_SAVE_LOOP");
  if (!target) GTEST_SKIP() << "only run as the child of KilledSavesLeaveTheOldOrTheNewFile";
  qm2::settings::ProjectSettings a, b;
  // The two values differ in both letter and length, so a truncated or mixed file cannot equal
  // either expected text.
  a.default_branch = std::string(3000, 'a');
  b.default_branch = std::string(5000, 'b');
  // Even rounds write the first record and odd ones the second. Results are discarded because the
  // parent judges only the file.
  for (std::uint64_t i = 0;; ++i)
    (void)qm2::settings::project_settings_to_ini(i % 2 ? b : a, target);
}

TEST(ProjectSettings, KilledSavesLeaveTheOldOrTheNewFile) {
  testing_support::TempDir dir;
  const fs::path ini = dir.path() / ".qm" / "project.ini";
  // Must match what the child's two records produce, including the lengths of 3000 and 5000.
  const std::string texts[2] = {"[git]\ndefault_branch = " + std::string(3000, 'a') + "\n",
                                "[git]\ndefault_branch = " + std::string(5000, 'b') + "\n"};
  for (int round = 0; round < 3; ++round) {
    const std::string env = "QM_SETTINGS_SAVE_LOOP=" + ini.string();
    const std::string filter = "--gtest_filter=ProjectSettings.SaveLoopOfAChild";
    // Starts this same test binary again, with the filter narrowing it to the save loop.
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                    nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    // The vector holds plain pointers into `env` and the current environment, so those strings
    // must outlive the spawn call.
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    // Let it save a while, then end it at an arbitrary point.
    for (int i = 0; i < 2000 && !fs::exists(ini); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Delays of 20, 27 and 34 ms vary where in a save the kill lands. From the second round on the
    // file already exists, so the wait above ends at once and this delay alone gives the child
    // time to run.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    ::kill(pid, SIGKILL);
    // Waiting reaps the child and makes sure it has ended before the file is read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = read(ini);
    // An empty read fails too, so a first round in which the child saved nothing does not pass
    // unnoticed.
    EXPECT_TRUE(now == texts[0] || now == texts[1]) << "round " << round << ": " << now.size();
  }
}

TEST(ProjectSettings, UnknownProjectFailsWithRecords) {
  FrontEnd fe;
  const auto mark = next_record_id();
  for (const char* cmd :
       {"get_project_settings", "set_project_settings", "open_project_config_file"}) {
    json args{{"projectId", kOther}};
    // Without this argument the call could be refused for its arguments before the project is
    // looked up.
    if (std::string(cmd) == "set_project_settings") args["settings"] = json::object();
    auto out = fe.call(cmd, args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, "project " + kOther + " not found");
  }
  // The get command leaves no records even when it fails, unlike the two commands checked next.
  EXPECT_TRUE(command_log(mark, "get_project_settings").empty());
  for (const char* cmd : {"set_project_settings", "open_project_config_file"})
    EXPECT_EQ(command_log(mark, cmd), (std::vector<std::string>{"start", "end:fail"}));
}

TEST(ProjectSettings, LinksARepositoryCarriesAreNeitherFollowedNorReplaced) {
  FrontEnd fe;
  const fs::path folder = project(fe);
  testing_support::TempDir outside;
  outside.write("project.ini", "[git]\nfsmonitor = true\nsecret = s\n");
  // A linked ".qm" folder.
  fs::create_directory_symlink(outside.path(), folder / ".qm");
  // The linked file says `fsmonitor = true`, so a null here shows that the link was not followed.
  EXPECT_EQ(fe.call("get_project_settings", {{"projectId", kId}}).value.dump(), kAllNullProject);
  auto refused =
      fe.call("set_project_settings", {{"projectId", kId}, {"settings", {{"fsmonitor", false}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(fe.call("open_project_config_file", {{"projectId", kId}}).ok);
  // Unchanged text shows that neither the save nor the open wrote through the link. Removing `.qm`
  // next deletes only the link, not the folder it points to.
  EXPECT_EQ(outside.read("project.ini"), "[git]\nfsmonitor = true\nsecret = s\n");
  // A linked "project.ini" in a real ".qm".
  fs::remove(folder / ".qm");
  fs::create_directory(folder / ".qm");
  fs::create_symlink(outside.path() / "project.ini", folder / ".qm" / "project.ini");
  EXPECT_EQ(fe.call("get_project_settings", {{"projectId", kId}}).value.dump(), kAllNullProject);
  EXPECT_FALSE(
      fe.call("set_project_settings", {{"projectId", kId}, {"settings", {{"fsmonitor", false}}}})
          .ok);
  EXPECT_FALSE(fe.call("open_project_config_file", {{"projectId", kId}}).ok);
  // A save that renames a new file into place would leave the outside file alone but turn this
  // link into a regular file, so both have to be checked.
  EXPECT_TRUE(fs::is_symlink(folder / ".qm" / "project.ini"));
  EXPECT_EQ(outside.read("project.ini"), "[git]\nfsmonitor = true\nsecret = s\n");
}

// The desktop's default application for text files, as a private mimeapps.list names it: a
// script that records the paths it was started with.
fs::path install_recording_editor() {
  // Both variables must be set by whoever runs the tests, because a path cannot be built from the
  // null pointer that `getenv` returns otherwise.
  const fs::path data = std::getenv("XDG_DATA_HOME");
  const fs::path config = std::getenv("XDG_CONFIG_HOME");
  const fs::path log = data / "opened.log";
  // Lines left from an earlier run would satisfy the line counts that the test waits for.
  fs::remove(log);
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  const fs::path script = data / "record-open";
  { std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n"; }
  // The script is started directly through the `Exec` line, so it needs the execute permission.
  fs::permissions(script, fs::perms::owner_all);
  {
    // `%f` is replaced by the path of the opened file, which the script receives as its first
    // argument. The stream is a temporary, so the file is closed and complete at the end of the
    // statement.
    std::ofstream(data / "applications" / "qm-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
        << " %f\nMimeType=text/plain;\n";
  }
  {
    // The type can depend on the content: an empty file may count as `application/x-zerosize`
    // instead of plain text. Without that entry the second open in the test below might not reach
    // the recorder.
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\ntext/plain=qm-recorder.desktop\n"
           "application/octet-stream=qm-recorder.desktop\n"
           "application/x-zerosize=qm-recorder.desktop\n";
  }
  return log;
}

// Polls for up to about 20 seconds, 2000 tries of 10 ms. Counting newlines means that a
// half-written last line does not count as arrived.
std::string wait_for_file(const fs::path& p, std::size_t lines) {
  for (int i = 0; i < 2000; ++i) {
    std::string text = read(p);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On a timeout this returns whatever is there, so the caller's comparison fails and shows the
  // text.
  return read(p);
}

TEST(ProjectSettings, OpenWritesTheTemplateOnceAndOpensWithTheDefaultApplication) {
  const fs::path log = install_recording_editor();
  FrontEnd fe;
  const fs::path folder = project(fe);
  const fs::path ini = folder / ".qm" / "project.ini";
  const auto mark = next_record_id();
  auto out = fe.call("open_project_config_file", {{"projectId", kId}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(read(ini), kProjectIniTemplate);
  // The application runs as a separate process and may write its line after the command has
  // returned, hence the wait.
  EXPECT_EQ(wait_for_file(log, 1), ini.string() + "\n");
  EXPECT_EQ(command_log(mark, "open_project_config_file"),
            (std::vector<std::string>{"start", "end:ok"}));
  // An existing file, even empty, is opened as it is.
  fe.data.write(fs::relative(ini, fe.data.path()), "");
  ASSERT_TRUE(fe.call("open_project_config_file", {{"projectId", kId}}).ok);
  // The script appends, so the log now holds the line of the first open followed by that of the
  // second.
  EXPECT_EQ(wait_for_file(log, 2), ini.string() + "\n" + ini.string() + "\n");
  // Only a missing file gets the template; an empty one is left as the user's own.
  EXPECT_EQ(read(ini), "");
}

}  // namespace
}  // namespace desktop::test
