#include "desktop/lifecycle_commands.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <facilities/process/child.hpp>
#include <facilities/text/uuid.hpp>
#include <qm2-git/provider.hpp>
#include <qm2-telemetry/telemetry.hpp>
#include <qm2-vorn/backend/op_frame.hpp>
#include <qm2-vorn/ops/branch_info.hpp>
#include <vorn-notification/client.hpp>
#include <vorn-notification/wire.hpp>
#include <vorn-revision/repository_open.hpp>
#include <vorn/call_delegation.hpp>
#include <vorn/library_start.hpp>

#include "desktop/git_service_access.hpp"
#include "desktop/history_commands.hpp"
#include "desktop/vorn_service_access.hpp"
#include "front_end.hpp"
#include "lifecycle_fixture.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_bus_project.hpp"
#include "vorn_repo.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace qm2::project_service::test;
using namespace std::chrono_literals;

const std::string kId = "44444444-4444-4444-8444-444444444444";

// The names and payloads of the events since `from`.
std::vector<std::pair<std::string, json>> events_since(FrontEnd& fe, std::size_t from) {
  std::vector<std::pair<std::string, json>> out;
  const auto all = fe.events->events();
  for (std::size_t i = from; i < all.size(); ++i)
    out.emplace_back(all[i].name, all[i].payload.empty() ? json() : json::parse(all[i].payload));
  return out;
}

bool logged(std::uint64_t mark, const std::string& message) {
  for (const auto& r : records_since(mark, "app"))
    if (r.message == message) return true;
  return false;
}

TEST(CreateProjectCommand, RegistersAVornFolderAsAnOperationAndAnswersItsRow) {
  FrontEnd fe;
  *fe.telemetry = *queued_analytics();
  const fs::path folder = fe.data.path() / "work" / "v";
  write_file(folder / ".vorn" / "config.toml", "remote_url = \"vorn://127.0.0.1:1/depot\"\n");
  write_file(folder / ".vorn" / "id", std::string(16, '\x4d'));
  const auto mark = next_record_id();
  const auto queued = qm2::telemetry::telemetry_queued(*fe.telemetry);
  auto out = fe.call("create_project", {{"name", "Forest"},
                                        {"path", folder.string()},
                                        {"remoteUrl", "  VORNS://127.0.0.1:1/other"},
                                        {"vcs", nullptr}});
  // A remote that differs from the folder's: refused, logged nowhere, no usage event.
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.value,
            "URL   VORNS://127.0.0.1:1/other does not match the folder's configured remote "
            "vorn://127.0.0.1:1/depot");
  // The Vorn URL (capitals, blanks) made the sign-in refresh run; its failure only warns.
  EXPECT_TRUE(logged(mark,
                     "vorn ensure_fresh before create failed (continuing): this build has "
                     "no Quillmarrow account to mint a Vorn token from"));
  EXPECT_FALSE(logged(mark, "created project"));
  auto failed = events_since(fe, 0);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].first, "op:started");
  EXPECT_EQ(failed[0].second["title"], "Creating project");
  EXPECT_EQ(failed[0].second["kind"], "clone");
  EXPECT_EQ(failed[0].second["projectId"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(failed[0].second["cancelable"], true);
  EXPECT_EQ(failed[1].first, "op:failed");
  EXPECT_EQ(qm2::telemetry::telemetry_queued(*fe.telemetry), queued);

  out = fe.call("create_project", {{"name", "Forest"},
                                   {"path", folder.string()},
                                   {"remoteUrl", "vorn://127.0.0.1:1/depot"},
                                   {"vcs", {{"vorn", nullptr}}}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "remote_url", "created_at",
                                            "vcs_type", "server_project_id", "workspace_id"}));
  EXPECT_EQ(out.value["remote_url"], "vorn://127.0.0.1:1/depot");
  EXPECT_EQ(out.value["vcs_type"], "vorn");
  EXPECT_EQ(out.value["server_project_id"], nullptr);
  EXPECT_TRUE(out.value["created_at"].get<std::string>().ends_with("Z"));
  auto started = events_since(fe, 2);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].second["title"], "Creating project");
  EXPECT_EQ(started[0].second["cancelable"], false);  // vcs vorn
  EXPECT_EQ(started[1].first, "op:finished");
  EXPECT_TRUE(logged(mark, "created project"));
  EXPECT_EQ(qm2::telemetry::telemetry_queued(*fe.telemetry), queued + 1);

  // The row as another process reads it: the same instant with a numeric offset.
  std::string stored;
  FILE* p = popen(("sqlite3 '" + (fe.data.path() / "db" / "projects.db").string() +
                   "' \"SELECT created_at FROM projects\"")
                      .c_str(),
                  "r");
  char buf[128];
  while (p && fgets(buf, sizeof buf, p)) stored += buf;
  if (p) pclose(p);
  EXPECT_NE(stored.find("+00:00"), std::string::npos) << stored;
}

TEST(CreateProjectCommand, KindsWithoutARemote) {
  vorn::start_library();
  FrontEnd fe;
  const fs::path work = fe.data.path() / "work";
  // No Git run context in the program: Git init is refused after the folder is made.
  auto git = fe.call("create_project",
                     {{"name", "g"}, {"path", (work / "g").string()}, {"vcs", {{"git", nullptr}}}});
  EXPECT_EQ(git.value, "this build of Quillmarrow has no Git support");
  EXPECT_TRUE(fs::is_directory(work / "g"));
  // No kind given (the page's open flow on an empty folder): a Vorn project.
  auto absent = fe.call("create_project", {{"name", "a"}, {"path", (work / "a").string()}});
  ASSERT_TRUE(absent.ok) << absent.value.dump();
  EXPECT_EQ(absent.value["vcs_type"], "vorn");
  EXPECT_TRUE(fs::is_directory(work / "a" / ".vorn"));
  auto bad = fe.call("create_project",
                     {{"name", "b"}, {"path", (work / "b").string()}, {"vcs", {{"git", 1}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value,
            "invalid args `vcs` for command `create_project`: invalid type: integer `1`, "
            "expected unit");
  EXPECT_FALSE(fs::exists(work / "b"));
  make_git_repo(work / "repo");
  EXPECT_EQ(fe.call("create_project", {{"name", "r"}, {"path", (work / "repo").string()}}).value,
            "This folder is a Git repository. This version of Quillmarrow works with Vorn "
            "repositories only.");
  EXPECT_EQ(fe.call("create_project",
                    {{"name", "p"}, {"path", (work / "repo").string()}, {"provisionVorn", true}})
                .value,
            "Sign in to Quillmarrow to create a Vorn project on the server.");

  auto vorn =
      fe.call("create_project", {{"name", "v"}, {"path", (work / "v").string()}, {"vcs", "vorn"}});
  ASSERT_TRUE(vorn.ok) << vorn.value.dump();
  EXPECT_EQ(vorn.value["vcs_type"], "vorn");
  EXPECT_EQ(vorn.value["remote_url"], nullptr);
  EXPECT_TRUE(fs::is_directory(work / "v" / ".vorn"));
  auto listed = fe.call("list_projects");
  ASSERT_EQ(listed.value.size(), 2u);
}

// A Vorn project created here has no server: a push says so, and reaches for none.
TEST(CreateProjectCommand, ALocalVornProjectHasNoServerToPushTo) {
  vorn::start_library();
  FrontEnd fe;
  fe.state->start_vorn_project = start_vorn_project;
  const fs::path folder = fe.data.path() / "work" / "local";
  auto created =
      fe.call("create_project", {{"name", "Local"}, {"path", folder.string()}, {"vcs", "vorn"}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value["id"];
  ASSERT_TRUE(fe.call("open_project", {{"projectId", id}}).ok);
  const auto pushed = fe.call("push", {{"projectId", id}});
  ASSERT_FALSE(pushed.ok);
  ASSERT_TRUE(pushed.value.is_string()) << pushed.value.dump();
  const std::string text = pushed.value.get<std::string>();
  EXPECT_NE(text.find("No remote configured"), std::string::npos) << text;
  EXPECT_EQ(text.find("Disconnected"), std::string::npos) << text;
}

TEST(CreateProjectCommand, ACloneThatFailsLeavesNothingAndSendsNoUsageEvent) {
  vorn::start_library();
  FrontEnd fe;
  *fe.telemetry = *queued_analytics();
  const auto queued = qm2::telemetry::telemetry_queued(*fe.telemetry);
  const fs::path folder = fe.data.path() / "work" / "c";
  // Nobody listens on port 1: the clone fails after the "Cloning" operation started.
  auto out = fe.call(
      "create_project",
      {{"name", "c"}, {"path", folder.string()}, {"remoteUrl", "vorn://127.0.0.1:1/depot"}});
  ASSERT_FALSE(out.ok);
  auto events = events_since(fe, 0);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().second["title"], "Cloning");
  EXPECT_EQ(events.back().first, "op:failed");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(qm2::telemetry::telemetry_queued(*fe.telemetry), queued);
  EXPECT_EQ(fe.call("list_projects").value.size(), 0u);
}

// The child of the kill rounds: create_project as the page calls it, cloning
// QM_CREATE_CHILD_URL into QM_CREATE_CHILD_PATH with the data folder QM_CREATE_CHILD_DATA.
constexpr const char* kCreateChildPath = "QM_CREATE_CHILD_PATH";

TEST(CreateProjectChild, Clones) {
  const char* path = std::getenv(kCreateChildPath);
  if (!path) GTEST_SKIP() << "runs as a child";
  vorn::start_library();
  FrontEnd fe;
  fe.state->data_dir = std::getenv("QM_CREATE_CHILD_DATA");
  fe.state->projects_db = *qm2::core::open_project_store(fe.state->data_dir);
  auto out = fe.call(
      "create_project",
      {{"name", "Copy"}, {"path", path}, {"remoteUrl", std::getenv("QM_CREATE_CHILD_URL")}});
  ASSERT_TRUE(out.ok) << out.value.dump();
}

// That child started on `folder`, its output dropped.
std::expected<facilities::process::Child, facilities::process::SpawnError> spawn_create_child(
    const fs::path& folder, const fs::path& data, const std::string& url) {
  facilities::process::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=CreateProjectChild.Clones");
  cmd.set_env(kCreateChildPath, folder.string());
  cmd.set_env("QM_CREATE_CHILD_DATA", data.string());
  cmd.set_env("QM_CREATE_CHILD_URL", url);
  cmd.stdout_mode = facilities::process::Stdio::Null;
  cmd.stderr_mode = facilities::process::Stdio::Null;
  return facilities::process::spawn(cmd);
}

// A program killed -9 at a random point of a create_project clone into a folder that holds the
// user's file, the user adding another afterwards: the next create_project clones it whole,
// keeps both files, and a new process's status of the copy lists nothing but them.
TEST(CreateProjectCommand, KilledMidCloneTheNextCreateCompletesItAndKeepsTheUsersFiles) {
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/project";
  qm2::vorn_backend::test::VornRepo source(url, "5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f", true);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 60; ++i)
    files["art/set" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".bin"] =
        std::string(20'000 + 977 * i, static_cast<char>('a' + i % 26));
  files["readme.txt"] = "read me\n";
  for (const auto& [path, content] : files) source.write(path, content);
  source.stage({"readme.txt", "art"});
  source.commit("first");
  source.push();

  FrontEnd fe;
  const fs::path work = fe.data.path() / "work";
  auto spawn_child = [&](const fs::path& folder) {
    return spawn_create_child(folder, fe.data.path(), url);
  };
  // One whole clone first: the time the kill delays are drawn from.
  const auto started = std::chrono::steady_clock::now();
  {
    auto whole = spawn_child(work / "whole");
    ASSERT_TRUE(whole) << whole.error().message;
    auto status = whole->wait();
    ASSERT_TRUE(status && status->success());
  }
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> delay(0, span.count());
  for (int round = 0; round < 10; ++round) {
    const auto wait = std::chrono::microseconds(delay(random));
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " +
                 std::to_string(wait.count()) + " us");
    const fs::path folder = work / ("copy" + std::to_string(round));
    write_file(folder / "notes.txt", "my notes\n");
    auto child = spawn_child(folder);
    ASSERT_TRUE(child) << child.error().message;
    std::this_thread::sleep_for(wait);
    ::kill(child->pid(), SIGKILL);
    (void)child->wait();
    write_file(folder / "later.txt", "added after\n");

    auto out = fe.call("create_project",
                       {{"name", "Copy"}, {"path", folder.string()}, {"remoteUrl", url}});
    ASSERT_TRUE(out.ok) << out.value.dump();
    EXPECT_EQ(read_file(folder / "notes.txt"), "my notes\n");
    EXPECT_EQ(read_file(folder / "later.txt"), "added after\n");
    for (const auto& [path, content] : files) {
      ASSERT_EQ(read_file(folder / path), content) << path;
    }
    EXPECT_FALSE(fs::exists(folder / ".vorn" / vorn::revision::kCloneIncompleteMarker));
    // A new process opens the copy: the user's two files are its only changes.
    const std::string changes = vorn_changes_in_new_process(folder);
    EXPECT_NE(changes.find("notes.txt state="), std::string::npos) << changes;
    EXPECT_NE(changes.find("later.txt state="), std::string::npos) << changes;
    EXPECT_EQ(std::count(changes.begin(), changes.end(), '\n'), 2) << changes;
  }
}

// A program killed -9 while its clone waits on the server, part of the tree written, the
// folder then registered as a project: the open answers that the clone did not complete, before
// any service starts, and no project is left open whose every load would fail.
TEST(OpenProject, AFolderOfAKilledCloneIsRefusedByTheOpen) {
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/project";
  qm2::vorn_backend::test::VornRepo source(url, "5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d", true);
  for (int i = 0; i < 20; ++i)
    source.write("art/f" + std::to_string(i) + ".bin",
                 std::string(30'000 + 101 * i, static_cast<char>('a' + i)));
  source.stage({"art"});
  source.commit("first");
  source.push();

  FrontEnd fe;
  fe.state->start_vorn_project = start_vorn_project;
  const fs::path folder = fe.data.path() / "work" / "copy";
  // After three answers the server holds every Get until the clone's program is gone.
  std::atomic<bool> gone{false};
  std::atomic<std::size_t> held{0};
  remote.set_on_get([&](std::size_t gets) {
    if (gets < 3) return;
    ++held;
    for (int i = 0; i < 6000 && !gone.load(); ++i) std::this_thread::sleep_for(10ms);
  });
  auto child = spawn_create_child(folder, fe.data.path(), url);
  ASSERT_TRUE(child) << child.error().message;
  for (int i = 0; i < 6000 && held.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
  gone = true;
  ASSERT_GT(held.load(), 0u) << "the clone never read its files";
  ASSERT_TRUE(fs::exists(folder / ".vorn" / vorn::revision::kCloneIncompleteMarker));

  auto done = fe.state->projects_db->execute_without_params(
      "INSERT INTO projects (id, name, path, remote_url, created_at, vcs_type) VALUES ('" + kId +
      "', 'Copy', '" + folder.string() + "', '" + url + "', '2024-03-01T10:00:00Z', 'vorn')");
  ASSERT_TRUE(done) << done.error().display();
  const auto opened = fe.call("open_project", {{"projectId", kId}});
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.value, "clone did not complete; clone again");
  EXPECT_TRUE(fe.state->open_projects.read()->empty());
  EXPECT_TRUE(fe.state->project_tasks.read()->empty());
}

TEST(DetectLocalRepo, AnswersKindRemoteAndEmptinessWithoutAGitRemote) {
  FrontEnd fe;
  const fs::path work = fe.data.path() / "work";
  const fs::path git = work / "git";
  make_git_repo(git);
  run_git(git, {"remote", "add", "origin", "https://githost/team/game.git"});
  // Without a Git run context the remote of a Git folder is not looked up.
  EXPECT_EQ(fe.call("detect_local_repo", {{"path", git.string()}}).value.dump(),
            R"({"vcs_type":"git","remote_url":null,"empty":false})");

  const fs::path both = work / "both";
  make_git_repo(both);
  write_file(both / ".vorn" / "config.toml", "name = \"x\"\n remote_url = \"vorns://h/depot\"\n");
  EXPECT_EQ(fe.call("detect_local_repo", {{"path", both.string()}}).value.dump(),
            R"({"vcs_type":"vorn","remote_url":"vorns://h/depot","empty":false})");

  fs::create_directories(work / "empty");
  EXPECT_EQ(fe.call("detect_local_repo", {{"path", (work / "empty").string()}}).value.dump(),
            R"({"vcs_type":null,"remote_url":null,"empty":true})");
  EXPECT_EQ(fe.call("detect_local_repo", {{"path", (work / "missing").string()}}).value.dump(),
            R"({"vcs_type":null,"remote_url":null,"empty":true})");
  // A file named ".git" is no repository; the folder is not empty.
  write_file(work / "file" / ".git", "gitdir: elsewhere\n");
  EXPECT_EQ(fe.call("detect_local_repo", {{"path", (work / "file").string()}}).value.dump(),
            R"({"vcs_type":null,"remote_url":null,"empty":false})");
}

struct Relink {
  FrontEnd fe;
  fs::path work = fe.data.path() / "work";
  void insert(const char* kind, const char* remote) {
    auto done = fe.state->projects_db->execute_without_params(
        "INSERT INTO projects (id, name, path, remote_url, created_at, vcs_type) VALUES ('" + kId +
        "', 'Forest', '/old', " + remote + ", '2024-03-01T10:00:00Z', " + kind + ")");
    ASSERT_TRUE(done) << done.error().display();
  }
  fs::path vorn_folder(const std::string& name, std::optional<std::string> id_bytes,
                       const char* state = ".vorn") {
    fs::path p = work / name;
    fs::create_directories(p / state);
    if (id_bytes) write_file(p / state / "id", *id_bytes);
    return p;
  }
  Outcome relink(const fs::path& p) {
    return fe.call("relink_project_folder", {{"projectId", kId}, {"path", p.string()}});
  }
  qm2::core::ProjectRecord row() {
    return **fe.state->projects_db->get_project_by_id(*facilities::text::parse_uuid(kId));
  }
};

TEST(RelinkProjectFolder, VornRemotesCompareTheirLastSegmentWithTheFolderId) {
  const std::string ab12cd("\xAB\x12\xCD", 3);
  const char* wrong = "This is not the right Vorn repository";
  struct Case {
    const char* remote;
    std::optional<std::string> id;
    const char* refusal;  // none: accepted
    bool id_is_folder = false;
  } cases[] = {
      {"'vorn://host/ab12cd'", ab12cd, nullptr},
      {"'vorn://host/ab12ce'", ab12cd, wrong},
      {"'  vorns://host/org/AB12CD/  '", ab12cd, nullptr},
      {"'vorn://host/org/ab12ce/'", ab12cd, wrong},
      {"'VORNS://host/repo'", ab12cd, nullptr},  // upper-case scheme: no comparison
      {"'vorn://host'", ab12cd, nullptr},
      {"'vorn://host/'", ab12cd, nullptr},
      {"NULL", ab12cd, nullptr},
      // No identity the library could open the repository by, with a remote or without one.
      {"'vorn://host/ab12ce'", std::nullopt, kUnreadableVornIdText},   // no id file
      {"'vorn://host/ab12ce'", std::string(), kUnreadableVornIdText},  // an empty one
      {"NULL", std::nullopt, kUnreadableVornIdText},
      {"NULL", std::string(), kUnreadableVornIdText},
      {"NULL", std::nullopt, kUnreadableVornIdText, true},  // a folder where the file belongs
      {"'vorn://host/ab12cd'", std::nullopt, kUnreadableVornIdText, true},
  };
  for (const Case& c : cases) {
    Relink r;
    r.insert("'vorn'", c.remote);
    const fs::path folder = r.vorn_folder("v", c.id);
    if (c.id_is_folder) write_file(folder / ".vorn" / "id" / "x", ab12cd);
    auto out = r.relink(folder);
    EXPECT_EQ(out.ok, c.refusal == nullptr) << c.remote << ": " << out.value.dump();
    if (!c.refusal) {
      EXPECT_EQ(r.row().path, folder.string());
      EXPECT_EQ(r.row().vcs_type, qm2::core::VcsType::Vorn);
    } else {
      EXPECT_EQ(out.value, c.refusal) << c.remote;
      EXPECT_EQ(r.row().path, "/old");
    }
  }
  // The id is read where the library keeps its repository: ".hvc" before ".vorn".
  Relink r;
  r.insert("'vorn'", "'vorn://host/ab12cd'");
  const fs::path hvc = r.vorn_folder("h", ab12cd, ".hvc");
  write_file(hvc / ".vorn" / "id", std::string("\x01", 1));
  EXPECT_TRUE(r.relink(hvc).ok);
}

TEST(RelinkProjectFolder, KindChecksAndStoredValues) {
  {
    // Unknown kind, Git folder: accepted, kind stored, path exactly as given.
    Relink r;
    r.insert("NULL", "'https://githost/x.git'");
    make_git_repo(r.work / "g");
    const std::string given = (r.work / "g").string() + "/";
    auto out = r.fe.call("relink_project_folder", {{"projectId", kId}, {"path", given}});
    ASSERT_TRUE(out.ok) << out.value.dump();
    EXPECT_EQ(out.value, nullptr);
    EXPECT_EQ(r.row().path, given);
    EXPECT_EQ(r.row().vcs_type, qm2::core::VcsType::Git);
  }
  struct Case {
    const char* kind;
    const char* folder;  // "git", "vorn", "empty"
    const char* text;
  } refusals[] = {
      {"'git'", "vorn", "This folder is not a Git repository"},
      {"'git'", "empty", "This folder is not a Git repository"},
      {"'vorn'", "git", "This folder is not a Vorn repository"},
      {"NULL", "empty", "This folder is not a Git or Vorn repository"},
      {"'other'", "missing", "This folder is not a Git or Vorn repository"},
  };
  for (const Case& c : refusals) {
    Relink r;
    r.insert(c.kind, "NULL");
    fs::path folder = r.work / c.folder;
    if (std::string(c.folder) == "git") make_git_repo(folder);
    if (std::string(c.folder) == "vorn") r.vorn_folder("vorn", std::nullopt);
    if (std::string(c.folder) == "empty") fs::create_directories(folder);
    auto out = r.relink(folder);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, c.text) << c.kind << " " << c.folder;
    EXPECT_EQ(r.row().path, "/old");
  }
  Relink r;
  auto out = r.relink(r.work);
  EXPECT_EQ(out.value, "project " + kId + " not found");
}

// An open Git project over a real repository with one commit of a.txt and b.txt.
struct DragProject {
  FrontEnd fe;
  fs::path root = fe.data.path() / "work" / "drag";
  std::string first;
  DragProject() {
    make_git_repo(root);
    write_file(root / "a.txt", "a\n");
    write_file(root / "b.txt", "b\n");
    run_git(root, {"add", "."});
    run_git(root, {"commit", "-q", "-m", "one"});
    first = trimmed_git(root, {"rev-parse", "HEAD"});
    auto handles = qm2::git::GitRepoHandles{std::make_shared<const qm2::git::GitContext>(),
                                            qm2::git::GitRunLock(), root};
    const auto id = *facilities::text::parse_uuid(kId);
    auto project = open_git_project(handles, id, fe.data.path() / "snap", fe.events);
    fe.state->open_projects.write()->insert_or_assign(id, project);
  }
  Outcome drag(json paths, std::optional<std::string> commit = std::nullopt) {
    json args{{"projectId", kId}, {"paths", std::move(paths)}};
    if (commit) args["commitId"] = *commit;
    return fe.call("resolve_drag_paths", args);
  }
};

TEST(ResolveDragPaths, HandsOutOnlyFilesInsideTheProjectInInputOrder) {
  DragProject d;
  const std::string a = (d.root / "a.txt").string();
  const std::string b = (d.root / "b.txt").string();
  EXPECT_EQ(d.drag({"b.txt", "a.txt", "b.txt"}).value,
            (ordered_json{{"status", "ok"}, {"absolute_paths", {b, a, b}}}));
  EXPECT_EQ(d.drag(json::array()).value.dump(), R"({"status":"ok","absolute_paths":[]})");
  const std::string not_on_disk = R"({"status":"forbidden","reason":"not_on_disk"})";
  EXPECT_EQ(d.drag({"a.txt", "gone.txt"}).value.dump(), not_on_disk);
  // Nothing outside the folder is looked at, even when it exists.
  write_file(d.fe.data.path() / "work" / "outside.txt", "secret\n");
  for (const char* escape : {"../outside.txt", "sub/../../outside.txt", "..", "/etc/hostname"})
    EXPECT_EQ(d.drag({"a.txt", escape}).value.dump(), not_on_disk) << escape;
  // "\" is a name character here, and a name may start with two dots.
  write_file(d.root / "..x\\y", "odd\n");
  EXPECT_EQ(d.drag({"..x\\y"}).value["absolute_paths"][0], (d.root / "..x\\y").string());

  auto unknown =
      d.fe.call("resolve_drag_paths",
                {{"projectId", "55555555-5555-4555-8555-555555555555"}, {"paths", json::array()}});
  EXPECT_EQ(unknown.value, "project 55555555-5555-4555-8555-555555555555 is not open");
}

TEST(ResolveDragPaths, ARevisionRefusesFilesChangedSinceIt) {
  DragProject d;
  write_file(d.root / "untracked.txt", "u\n");
  EXPECT_EQ(d.drag({"a.txt", "untracked.txt"}, d.first).value["status"], "ok");
  write_file(d.root / "b.txt", "changed\n");
  EXPECT_EQ(d.drag({"a.txt", "b.txt"}, d.first).value.dump(),
            R"({"status":"forbidden","reason":"outdated_version"})");
  // Existence is checked first, for every entry.
  EXPECT_EQ(d.drag({"b.txt", "gone"}, d.first).value["reason"], "not_on_disk");
  auto bad = d.drag({"a.txt"}, std::string("0123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("command failed"), std::string::npos)
      << bad.value.dump();
  // A revision that reads as an option never reaches git as one.
  auto option = d.drag({"a.txt"}, std::string("--output=" + (d.root / "x").string()));
  EXPECT_FALSE(option.ok);
  EXPECT_FALSE(fs::exists(d.root / "x"));

  // A Vorn project has no revision check, but a missing file is still only "not on disk".
  auto vorn = std::make_shared<ProjectService>();
  vorn->kind = ProjectKind::Vorn;
  vorn->root = d.root;
  d.fe.state->open_projects.write()->insert_or_assign(*facilities::text::parse_uuid(kId), vorn);
  EXPECT_EQ(d.drag({"a.txt"}, d.first).value, "operation not yet supported on Vorn projects");
  EXPECT_EQ(d.drag({"gone"}, d.first).value["reason"], "not_on_disk");
  EXPECT_EQ(d.drag({"a.txt"}).value["status"], "ok");
}

struct Opening {
  FrontEnd fe;
  fs::path work = fe.data.path() / "work";
  std::atomic<int> starts{0}, loads{0}, wirings{0};
  std::mutex gate;  // held by a test to keep a start waiting
  Opening() {
    fe.state->start_vorn_project =
        [this](const VornOpenRequest& r) -> std::expected<OpenedVornProject, std::string> {
      ++starts;
      { std::lock_guard wait(gate); }
      auto service = std::make_shared<ProjectService>();
      service->kind = ProjectKind::Vorn;
      service->root = r.project.path;
      OpenedVornProject out;
      out.service = service;
      out.background_load = [this] { ++loads; };
      out.wire_server_connection = [this] {
        ++wirings;
        return ProjectTask{};
      };
      return out;
    };
  }
  void insert(const std::string& kind, const fs::path& folder, const char* remote = "NULL") {
    auto done = fe.state->projects_db->execute_without_params(
        "INSERT INTO projects (id, name, path, remote_url, created_at, vcs_type) VALUES ('" + kId +
        "', 'Forest', '" + folder.string() + "', " + remote + ", '2024-03-01T10:00:00Z', " + kind +
        ")");
    ASSERT_TRUE(done) << done.error().display();
  }
  Outcome open() { return fe.call("open_project", {{"projectId", kId}}); }
  // A Vorn working copy's state folder with the repository's identity.
  void vorn_folder(const std::string& name) {
    write_file(work / name / ".vorn" / "id", std::string(16, '\x4d'));
  }
  std::optional<qm2::core::VcsType> stored_kind() {
    return (*fe.state->projects_db->get_project_by_id(*facilities::text::parse_uuid(kId)))
        ->vcs_type;
  }
};

TEST(OpenProject, RowFolderAndKindChecksComeFirst) {
  Opening o;
  EXPECT_EQ(o.open().value, "project " + kId + " not found");
  o.insert("'vorn'", o.work / "gone");
  EXPECT_EQ(o.open().value, "project folder is not available for Forest");
  fs::create_directories(o.work / "gone");  // a folder without a repository
  EXPECT_EQ(o.open().value, "project folder is not available for Forest");
  EXPECT_EQ(o.starts.load(), 0);
}

// A Vorn folder whose identity is missing, empty or a folder where the file belongs: the
// library opens no repository there, so neither create_project nor open_project takes it (each
// answered ok before, and the project then showed no branch and no files).
TEST(OpenProject, AVornFolderWithoutAReadableIdentityIsNeitherCreatedNorOpened) {
  for (const char* id : {"missing", "empty", "folder"}) {
    SCOPED_TRACE(id);
    Opening o;
    const fs::path folder = o.work / "v";
    fs::create_directories(folder / ".vorn");
    if (std::string_view(id) == "empty") write_file(folder / ".vorn" / "id", "");
    if (std::string_view(id) == "folder") write_file(folder / ".vorn" / "id" / "x", "4d4d");
    auto created = o.fe.call("create_project", {{"name", "Forest"}, {"path", folder.string()}});
    EXPECT_FALSE(created.ok);
    EXPECT_EQ(created.value, std::string(kUnreadableVornIdText));
    EXPECT_TRUE(o.fe.state->projects_db->list_all_projects()->empty());
    o.insert("'vorn'", folder);
    auto opened = o.open();
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.value, std::string(kUnreadableVornIdText));
    EXPECT_EQ(o.starts.load(), 0);
    EXPECT_TRUE(o.fe.state->open_projects.read()->empty());
  }
}

TEST(OpenProject, AnUnknownKindIsDetectedAndStoredAndGitIsRefused) {
  Opening o;
  make_git_repo(o.work / "g");
  o.insert("NULL", o.work / "g");
  EXPECT_EQ(o.open().value, kGitGateText);
  EXPECT_EQ(o.stored_kind(), qm2::core::VcsType::Git);
  EXPECT_EQ(o.open().value, kGitGateText);

  Opening h;
  fs::create_directories(h.work / "h" / ".hvc");
  h.insert("NULL", h.work / "h");
  h.fe.state->start_vorn_project = nullptr;
  EXPECT_EQ(h.open().value, kNoVornStarterText);
  EXPECT_EQ(h.stored_kind(), qm2::core::VcsType::Vorn);
}

TEST(OpenProject, ConcurrentOpeningsStartOneServiceAndOneLoop) {
  Opening o;
  *o.fe.telemetry = *queued_analytics();
  const auto queued = qm2::telemetry::telemetry_queued(*o.fe.telemetry);
  o.vorn_folder("v");
  o.insert("'vorn'", o.work / "v", "'vorn://127.0.0.1:1/depot'");
  const auto mark = next_record_id();
  std::vector<std::thread> openers;
  std::vector<Outcome> outcomes(4);
  {
    std::lock_guard hold(o.gate);
    for (int i = 0; i < 4; ++i) openers.emplace_back([&, i] { outcomes[i] = o.open(); });
    for (int i = 0; i < 200 && o.starts == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  for (auto& t : openers) t.join();
  for (const auto& out : outcomes) EXPECT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(o.starts.load(), 1);
  EXPECT_EQ(o.loads.load(), 1);
  EXPECT_EQ(o.wirings.load(), 1);
  int opened = 0;
  for (const auto& r : records_since(mark, "app")) opened += r.message == "opened project";
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(qm2::telemetry::telemetry_queued(*o.fe.telemetry), queued + 1);
  EXPECT_EQ(o.fe.state->project_tasks.read()->size(), 1u);

  // Closed again (the service gone) while its loop still runs: a new service, no second loop.
  o.fe.state->open_projects.write()->clear();
  EXPECT_TRUE(o.open().ok);
  EXPECT_EQ(o.starts.load(), 2);
  EXPECT_EQ(o.loads.load(), 2);
  EXPECT_EQ(o.wirings.load(), 1);
}

TEST(OpenProject, WithoutARemoteNoServerWiringAndAFailedStartRegistersNothing) {
  Opening o;
  o.vorn_folder("v");
  o.insert("'vorn'", o.work / "v");
  EXPECT_TRUE(o.open().ok);
  EXPECT_EQ(o.wirings.load(), 0);
  EXPECT_EQ(o.loads.load(), 1);

  Opening f;
  f.vorn_folder("v");
  f.insert("'vorn'", f.work / "v", "'vorn://h/r'");
  f.fe.state->start_vorn_project =
      [](const VornOpenRequest&) -> std::expected<OpenedVornProject, std::string> {
    return std::unexpected(std::string("dump failed"));
  };
  EXPECT_EQ(f.open().value, "dump failed");
  EXPECT_TRUE(f.fe.state->open_projects.read()->empty());
  EXPECT_TRUE(f.fe.state->project_tasks.read()->empty());
}

TEST(OpenProject, AnOpenGitProjectAnswersAtOnce) {
  DragProject d;  // a real repository opened as a Git project
  auto done = d.fe.state->projects_db->execute_without_params(
      "INSERT INTO projects (id, name, path, created_at, vcs_type) VALUES ('" + kId +
      "', 'Drag', '" + d.root.string() + "', '2024-03-01T10:00:00Z', 'git')");
  ASSERT_TRUE(done);
  const auto mark = next_record_id();
  auto out = d.fe.call("open_project", {{"projectId", kId}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_FALSE(logged(mark, "opened project"));
}

TEST(OpenProject, ARealVornProjectOpensLiveThenFromItsSnapshot) {
  vorn::start_library();
  FrontEnd fe;
  fe.state->start_vorn_project = start_vorn_project;
  const fs::path folder = fe.data.path() / "work" / "real";
  auto created =
      fe.call("create_project", {{"name", "Real"}, {"path", folder.string()}, {"vcs", "vorn"}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value["id"];
  write_file(folder / "level.txt", "level\n");
  auto open = [&] { return fe.call("open_project", {{"projectId", id}}); };
  auto loaded = [&] { return fe.call("is_snapshot_loaded", {{"projectId", id}}).value; };
  auto close = [&] { fe.state->open_projects.write()->clear(); };
  auto first = open();
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(loaded(), false);
  auto project = lookup_project(*fe.state, *facilities::text::parse_uuid(id));
  ASSERT_TRUE(project);
  EXPECT_EQ((*project)->kind, ProjectKind::Vorn);
  // The tree comes with the background load, after the open has answered.
  for (int i = 0; i < 500 && !(*project)->vorn->tree_loaded(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*project)->vorn->tree_loaded());
  ASSERT_NE((*project)->watcher, nullptr);
  // A file saved by another program: the changes are reloaded and announced, and the reload
  // itself signals nothing more.
  auto changes_events = [&] {
    std::size_t n = 0;
    for (const auto& e : fe.events->events()) n += e.name == "vcs://state/changes";
    return n;
  };
  // The opening's background load announces the changes once first.
  for (int i = 0; i < 500 && changes_events() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(changes_events(), 1u);
  write_file(folder / "saved.txt", "new\n");
  for (int i = 0; i < 500 && changes_events() == 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(changes_events(), 2u);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(changes_events(), 2u);
  EXPECT_TRUE((*project)->vorn->cached_changes().has_value());
  auto names = [](const std::vector<TreeNode>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto listed = folder_entries(**project, "");
  ASSERT_TRUE(listed) << listed.error();
  const auto saved_names = names(*listed);
  ASSERT_EQ(saved_names, (std::vector<std::string>{"level.txt", "saved.txt"}));
  ASSERT_TRUE(fe.call("save_project_snapshot", {{"projectId", id}}).ok);
  const fs::path snap = qm2::core::vcs_cache_path(fe.data.path(), *facilities::text::parse_uuid(id),
                                                  qm2::core::VcsType::Vorn);
  ASSERT_TRUE(fs::exists(snap));
  const std::string good = read_file(snap);

  // From here on what the opening itself restores, without the background load that would
  // replace it with live state.
  fe.state->start_vorn_project =
      [](const VornOpenRequest& r) -> std::expected<OpenedVornProject, std::string> {
    auto opened = start_vorn_project(r);
    if (opened) opened->background_load = nullptr;
    return opened;
  };
  close();
  ASSERT_TRUE(open().ok);
  EXPECT_EQ(loaded(), true);
  // What the page lists came back from the file as it was saved.
  auto reopened = lookup_project(*fe.state, *facilities::text::parse_uuid(id));
  ASSERT_TRUE(reopened);
  auto restored = folder_entries(**reopened, "");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(names(*restored), saved_names);

  // Damaged or older snapshots are passed over and the tree is listed live.
  std::string v17 = good;
  v17[0] = 17;
  std::string huge = good.substr(0, 4) + std::string("\x01", 1) + std::string(8, '\xff');
  for (const std::string& bytes : {v17, good.substr(0, good.size() / 2), huge}) {
    close();
    write_file(snap, bytes);
    ASSERT_TRUE(open().ok);
    EXPECT_EQ(loaded(), false);
  }
}

// Without a snapshot the open answers before the tree is listed: a listing that hangs holds up
// no open, and one that fails is reported by the background load, not as a failed open.
TEST(OpenProject, AVornOpenDoesNotWaitForTheTreeAndATreeThatFailsIsNotFatal) {
  vorn::start_library();
  FrontEnd fe;
  fe.state->start_vorn_project = start_vorn_project;
  const fs::path folder = fe.data.path() / "work" / "slow";
  auto created =
      fe.call("create_project", {{"name", "Slow"}, {"path", folder.string()}, {"vcs", "vorn"}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value["id"];
  write_file(folder / "level.txt", "level\n");
  // The first listing waits until released, then fails; the others run as they are.
  const facilities::runtime::CancellationToken release;
  auto dumps = std::make_shared<std::atomic<int>>(0);
  qm2::vorn_backend::ScopedBackendCall held(
      [release, dumps](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                       vorn::CallRequest request,
                       const vorn::CallRunOptions& options) -> std::uint32_t {
        if (std::holds_alternative<vorn::VornRepositoryDumpArgs>(request) &&
            dumps->fetch_add(1) == 0) {
          (void)release.wait_for(std::chrono::seconds(20));
          return 1;
        }
        return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request),
                                   options);
      });
  ::testing::internal::CaptureStderr();
  auto open = std::async(std::launch::async, [&] {
    return fe.call("open_project", {{"projectId", id}});
  });
  const bool answered = open.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the open waited for the tree";
  // The background load's listing begins, held, after the answer.
  for (int i = 0; i < 1000 && dumps->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(dumps->load(), 1);
  release.cancel();
  auto opened = open.get();
  auto changes = [&] {
    for (const auto& e : fe.events->events())
      if (e.name == "vcs://state/changes") return true;
    return false;
  };
  for (int i = 0; i < 1000 && !changes(); ++i) std::this_thread::sleep_for(10ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_TRUE(changes());
  EXPECT_TRUE(err.starts_with("background vorn load_tree failed: ")) << err;
  auto project = lookup_project(*fe.state, *facilities::text::parse_uuid(id));
  ASSERT_TRUE(project);
  EXPECT_FALSE((*project)->vorn->tree_loaded());
}

// A Vorn undo's question goes out through the project's prompt bridge as "vcs://prompt" and the
// answer the page sends back with respond_to_prompt decides it.
TEST(OpenProject, AVornUndoAsksThePageAndItsAnswerDecides) {
  vorn::start_library();
  FrontEnd fe;
  fe.state->start_vorn_project = start_vorn_project;
  qm2::vorn_backend::test::VornRepo repo;
  for (const char* text : {"one", "two"}) {
    repo.write("a.txt", text);
    repo.stage({"a.txt"});
    repo.commit(text);
  }
  const auto head =
      qm2::vorn_backend::branch_info(repo.root(), "", qm2::vorn_backend::fresh_op_context(), false);
  ASSERT_TRUE(head);
  auto done = fe.state->projects_db->execute_without_params(
      "INSERT INTO projects (id, name, path, remote_url, created_at, vcs_type) VALUES ('" + kId +
      "', 'Forest', '" + repo.root().string() + "', NULL, '2024-03-01T10:00:00Z', 'vorn')");
  ASSERT_TRUE(done) << done.error().display();
  auto opened = fe.call("open_project", {{"projectId", kId}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();

  auto questions = [&] {
    std::vector<json> out;
    for (const auto& [name, payload] : events_since(fe, 0))
      if (name == "vcs://prompt") out.push_back(payload);
    return out;
  };
  for (const std::string answer : {"abort", "continue"}) {
    SCOPED_TRACE(answer);
    const std::size_t asked_before = questions().size();
    auto undo = std::async(std::launch::async, [&] {
      return fe.call("undo_commits", {{"projectId", kId}, {"commitIds", {head->revision}}});
    });
    for (int i = 0; i < 2000 && questions().size() == asked_before; ++i)
      std::this_thread::sleep_for(10ms);
    const auto asked = questions();
    ASSERT_EQ(asked.size(), asked_before + 1);
    const json& question = asked.back();
    EXPECT_EQ(question["projectId"], kId);
    // Asked from the window "main", which this shell-less page has not: to every window.
    EXPECT_FALSE(question.contains("origin"));
    EXPECT_EQ(question["prompt"]["type"], "confirm");
    EXPECT_EQ(question["prompt"]["title"], undo_prompt_texts(1, true).first);
    EXPECT_EQ(question["prompt"]["confirmLabel"], "Undo");
    auto answered = fe.call("respond_to_prompt",
                            {{"projectId", kId}, {"id", question["id"]}, {"response", answer}});
    ASSERT_TRUE(answered.ok) << answered.value.dump();
    const auto out = undo.get();
    ASSERT_TRUE(out.ok) << out.value.dump();
    EXPECT_EQ(out.value, answer == "continue");
    EXPECT_EQ(read_file(repo.root() / "a.txt"), answer == "continue" ? "one" : "two");
  }
}

// A project of a server is told each change of its connection: online once it answers, offline
// when it stops, online again when it is back on the same address; the page's read agrees.
// A loopback remote (on `port`, or a free one for 0) whose notification stream stays open while
// it runs, as a live server's does.
std::unique_ptr<vorn::testing::LoopbackRemote> serve_notifications(int port = 0) {
  auto remote = port ? std::make_unique<vorn::testing::LoopbackRemote>(port)
                     : std::make_unique<vorn::testing::LoopbackRemote>();
  vorn::testing::StreamScript script;
  script.on_open = [](std::size_t) { return grpc::Status::OK; };
  script.on_message = [](const std::shared_ptr<vorn::testing::StreamPeer>&, const std::string&) {};
  script.on_half_close = [](const std::shared_ptr<vorn::testing::StreamPeer>&) {};
  remote->server().stream(std::string(vorn::notification::kSubscribeMethod), script);
  return remote;
}

// The "vorn-server-connection" payloads sent so far.
std::vector<std::string> connection_events(FrontEnd& fe) {
  std::vector<std::string> out;
  for (const auto& e : fe.events->events())
    if (e.name == "vorn-server-connection") out.push_back(e.payload);
  return out;
}

TEST(OpenProject, AServerProjectTellsThePageEachChangeOfItsConnection) {
  vorn::start_library();
  auto serve = [](int port) { return serve_notifications(port); };
  auto remote = serve(0);
  const int port = remote->server().port();
  const std::string url = remote->address() + "/team/project";
  qm2::vorn_backend::test::VornRepo repo(url, "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c", true);
  FrontEnd fe;
  fe.state->start_vorn_project = start_vorn_project;
  // Its hex digits hold letters: the page gets them in lower case whatever the call used.
  const std::string id = "5cabcdef-aaaa-4bbb-8ccc-dddddddddddd";
  auto done = fe.state->projects_db->execute_without_params(
      "INSERT INTO projects (id, name, path, remote_url, created_at, vcs_type) VALUES ('" + id +
      "', 'Forest', '" + repo.root().string() + "', '" + url +
      "', '2024-03-01T10:00:00Z', 'vorn')");
  ASSERT_TRUE(done) << done.error().display();
  auto opened = fe.call("open_project", {{"projectId", "5CABCDEF-AAAA-4BBB-8CCC-DDDDDDDDDDDD"}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();

  auto states = [&] { return connection_events(fe); };
  auto payload = [&](const char* state) {
    return std::string(R"({"projectId":")") + id + R"(","state":")" + state + R"("})";
  };
  auto wait_for = [&](std::size_t count) {
    for (int i = 0; i < 6000 && states().size() < count; ++i) std::this_thread::sleep_for(10ms);
    return states().size() >= count;
  };
  auto read_back = [&] { return fe.call("vorn_server_connection", {{"projectId", id}}).value; };
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(states()[0], payload("online"));
  EXPECT_EQ(read_back(), "online");
  // Stopped once the loop listens: the stream's end sends it to probe again.
  const std::string subscribe(vorn::notification::kSubscribeMethod);
  for (int i = 0; i < 2000 && remote->server().streams_opened(subscribe) == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(remote->server().streams_opened(subscribe), 1u);
  remote.reset();
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(states()[1], payload("offline"));
  EXPECT_EQ(read_back(), "offline");
  remote = serve(port);
  ASSERT_TRUE(wait_for(3));
  EXPECT_EQ(states()[2], payload("online"));
  EXPECT_EQ(read_back(), "online");
  // Each change once: a state set again sends nothing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(states().size(), 3u);

  fe.state->project_tasks.write()->clear();
  vorn::notification::reset_subscriptions_for_tests();
}

// A project whose row names no server still works against the one its working copy names (made
// here, then published): its connection is followed from the opening, and for a project opened
// before it had one, from the URL the page sets. The page's read agrees with the events.
TEST(OpenProject, TheConnectionIsFollowedForTheWorkingCopysServerAndAfterARemoteIsSet) {
  vorn::start_library();
  auto remote = serve_notifications();
  const std::string url = remote->address() + "/team/project";
  FrontEnd fe;
  fe.state->start_vorn_project = start_vorn_project;
  auto insert = [&](const std::string& id, const fs::path& folder) {
    auto done = fe.state->projects_db->execute_without_params(
        "INSERT INTO projects (id, name, path, remote_url, created_at, vcs_type) VALUES ('" + id +
        "', 'Forest', '" + folder.string() + "', NULL, '2024-03-01T10:00:00Z', 'vorn')");
    ASSERT_TRUE(done) << done.error().display();
  };
  auto read_back = [&](const std::string& id) {
    return fe.call("vorn_server_connection", {{"projectId", id}}).value;
  };
  auto online = [&](const std::string& id) {
    const std::string wanted = R"({"projectId":")" + id + R"(","state":"online"})";
    for (int i = 0; i < 3000; ++i) {
      const auto sent = connection_events(fe);
      if (std::find(sent.begin(), sent.end(), wanted) != sent.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  // The working copy names the server; the row names none.
  qm2::vorn_backend::test::VornRepo published(url, "5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d", true);
  const std::string first = "5d000000-0000-4000-8000-000000000001";
  insert(first, published.root());
  ASSERT_TRUE(fe.call("open_project", {{"projectId", first}}).ok);
  EXPECT_TRUE(online(first)) << "no event";
  EXPECT_EQ(read_back(first), "online");

  // Opened with no server anywhere; then the copy is published and the page sets its remote.
  qm2::vorn_backend::test::VornRepo local;
  const std::string second = "5d000000-0000-4000-8000-000000000002";
  insert(second, local.root());
  ASSERT_TRUE(fe.call("open_project", {{"projectId", second}}).ok);
  EXPECT_EQ(read_back(second), "unknown");
  EXPECT_FALSE(fe.state->project_tasks.read()->contains(*facilities::text::parse_uuid(second)));
  const fs::path config = local.root() / ".vorn" / "config.toml";
  write_file(config, "remote_url = \"" + remote->address() + "\"\n" + read_file(config));
  ASSERT_TRUE(fe.call("set_project_remote_url", {{"projectId", second}, {"remoteUrl", url}}).ok);
  EXPECT_TRUE(online(second)) << "no event";
  EXPECT_EQ(read_back(second), "online");
  // Set again: still one loop, and no second event.
  ASSERT_TRUE(fe.call("set_project_remote_url", {{"projectId", second}, {"remoteUrl", url}}).ok);
  std::this_thread::sleep_for(300ms);
  const auto sent = connection_events(fe);
  EXPECT_EQ(
      std::count_if(sent.begin(), sent.end(),
                    [&](const std::string& p) { return p.find(second) != std::string::npos; }),
      1);

  fe.state->project_tasks.write()->clear();
  vorn::notification::reset_subscriptions_for_tests();
}

// The access of an open Vorn project over its real service, whose first hand-out of the
// service waits for the test: a remote being set is held there, after its look-up of the open
// project and before its wiring.
class HeldVornAccess final : public VornServiceAccess {
 public:
  explicit HeldVornAccess(std::shared_ptr<qm2::vorn_service::VornProjectService> service)
      : service_(std::move(service)) {}
  std::shared_ptr<qm2::vorn_service::VornProjectService> vorn_service() const override {
    if (!held_.exchange(true)) {
      reached_.set_value();
      release_.wait();
    }
    return service_;
  }
  std::future<void> reached() { return reached_.get_future(); }
  void release() { let_go_.set_value(); }

  std::optional<ChangesRecord> cached_changes() override { return std::nullopt; }
  std::expected<void, std::string> load_changes() override { return {}; }
  bool tree_loaded() override { return false; }
  std::expected<void, std::string> load_tree() override { return {}; }
  bool override_present() override { return false; }
  std::optional<std::vector<TreeNode>> list_loaded_folder(std::string_view, bool) override {
    return std::nullopt;
  }
  std::shared_ptr<const SnapshotItems> snapshot_items() override { return nullptr; }
  bool snapshot_loaded() const override { return false; }
  const PromptBroker* prompts() const override { return nullptr; }

 private:
  std::shared_ptr<qm2::vorn_service::VornProjectService> service_;
  mutable std::atomic<bool> held_{false};
  mutable std::promise<void> reached_;
  std::promise<void> let_go_;
  std::shared_future<void> release_ = let_go_.get_future().share();
};

// A remote set while the project is deleted: the two take turns, so no server task is left
// running for the deleted project, whichever comes first.
TEST(DeleteProject, ARemoteSetMeanwhileLeavesNoServerTaskForTheDeletedProject) {
  vorn::start_library();
  auto remote = serve_notifications();
  const std::string url = remote->address() + "/team/project";
  qm2::vorn_backend::test::VornRepo repo(url, "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e", true);
  FrontEnd fe;
  const std::string id_text = "5e000000-0000-4000-8000-000000000001";
  const auto id = *facilities::text::parse_uuid(id_text);
  ASSERT_TRUE(fe.state->projects_db->execute_without_params(
      "INSERT INTO projects (id, name, path, remote_url, created_at, vcs_type) VALUES ('" +
      id_text + "', 'Held', '" + repo.root().string() +
      "', NULL, '2024-03-01T10:00:00Z', 'vorn')"));
  auto access = std::make_shared<HeldVornAccess>(qm2::vorn_service::open_vorn_service(repo.root()));
  auto project = std::make_shared<ProjectService>();
  project->kind = ProjectKind::Vorn;
  project->vorn = access;
  project->root = repo.root();
  project->project_text = id_text;
  fe.state->open_projects.write()->insert_or_assign(id, project);
  project.reset();

  auto reached = access->reached();
  std::future<Outcome> set = std::async(std::launch::async, [&] {
    return fe.call("set_project_remote_url", {{"projectId", id_text}, {"remoteUrl", url}});
  });
  reached.wait();
  std::future<Outcome> deleted = std::async(std::launch::async, [&] {
    return fe.call("delete_project", {{"projectId", id_text}});
  });
  // Room for a deletion that does not wait its turn to run to its end.
  deleted.wait_for(300ms);
  access->release();
  const Outcome set_out = set.get();
  const Outcome deleted_out = deleted.get();
  EXPECT_TRUE(set_out.ok) << set_out.value.dump();
  EXPECT_TRUE(deleted_out.ok) << deleted_out.value.dump();
  EXPECT_FALSE(fe.state->project_tasks.read()->contains(id)) << "a loop runs for a deleted project";
  EXPECT_FALSE(fe.state->open_projects.read()->contains(id));
  auto row = fe.state->projects_db->get_project_by_id(id);
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);

  stop_project_tasks(*fe.state, std::chrono::seconds(10));
  vorn::notification::reset_subscriptions_for_tests();
}

// Of the metadata folder only "current" and "staged" directly in it count: the store's churn
// below "mutable/" (its journal, its buckets) wakes nothing, nor does a file named like a
// watched one further down or beside it.
TEST(VornProjectWatcher, TheMetadataFolderIsHvcWhenThatExistsAndOnlyItsTwoNamesCount) {
  testing_support::TempDir dir;
  fs::create_directories(dir / ".hvc" / "mutable");
  fs::create_directories(dir / ".vorn");
  std::atomic<int> calls{0};
  auto w = start_vorn_project_watcher(
      dir.path(), [&] { ++calls; }, nullptr);
  ASSERT_TRUE(w) << w.error();
  write_file(dir / ".hvc" / "store.bin", "x");
  write_file(dir / ".hvc" / "mutable" / "current", "rev");
  write_file(dir / ".hvc" / "mutable" / "journal", "j");
  write_file(dir / ".hvc" / "staged.tmp", "s");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(calls.load(), 0);
  write_file(dir / ".hvc" / "STAGED", "rev");
  for (int i = 0; i < 300 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace desktop::test
