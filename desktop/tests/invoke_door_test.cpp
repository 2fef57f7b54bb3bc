// Bad input at the command door: a real window under the test's X server, its page calling the
// commands through the bridge, the shell's message handling and the invoke handler installed
// as the program installs it. Every call gets its answer, and none takes the process down.

#include <gtest/gtest.h>

#include <condition_variable>

#include <facilities/runtime/spawn.hpp>
#include <facilities/webview/app.hpp>
#include <qm2-core/projects.hpp>
#include <testing/xvfb.hpp>

#include "desktop/lifecycle_commands.hpp"
#include "opened_project.hpp"
#include "provider_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace fw = facilities::webview;

// The page waits for its cases, calls each and reports every answer as {ok} or {err}. A case
// with "raw" posts that text as the call's arguments unchanged (the page's own JSON writer
// cannot write 60,000 levels), under the id the next call takes; that call's own answer comes
// second, so the promise settles with the answer to the raw text, or with "second" when the
// raw text got none.
constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>door</title></head><body><script>
(async () => {
  const q = window.__QM__;
  const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };
  const raw = (cmd, text) => {
    const id = new q.Channel(() => {}).id + 1;
    window.webkit.messageHandlers.qm.postMessage(
      '{"kind":"invoke","id":' + id + ',"cmd":"' + cmd + '","args":' + text + "}");
    return settle(q.invoke("list_operations", "second"));
  };
  const cases = await new Promise((resolve) => {
    q.listen("door:cases", (e) => resolve(e.payload));
    q.emit("door:ready", null);
  });
  const report = {};
  for (const c of cases) {
    if (c.raw !== undefined) report[c.name] = await raw(c.cmd, c.raw);
    else if (c.surrogate) report[c.name] = await settle(q.invoke(c.cmd, { path: "a\ud800b" }));
    else report[c.name] = await settle(q.invoke(c.cmd, c.args));
  }
  q.emit("door:report", report);
})();
</script></body></html>)html";

const fw::Asset kAssets[] = {
    {"index.html", "text/html",
     std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(kPage.data()),
                                    kPage.size())}};

std::string nested(char open, char close, std::size_t depth, std::string_view inner) {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

TEST(InvokeDoor, BadInputGetsAnAnswerAndChangesNothing) {
  // The size the program tests of this test program need: the process has one server, and
  // whichever test asks first sizes it.
  auto display = testing_support::process_display(2560, 1440);
  if (!display) GTEST_SKIP() << "no X server could be started: " << display.error();

  qm2::git::test::ProviderRepo repo;
  repo.commit_file("a.txt", "a\n", "first");
  const std::string head = repo.rev("HEAD");
  OpenedProject o;
  o.state->projects_db = *qm2::core::open_project_store(o.data.path());
  o.open(repo.handles, false);
  testing_support::TempDir work{"work"};
  // A Vorn folder whose id is a folder, registered as a Vorn project.
  fs::create_directories(work / "vorn-folder" / ".vorn" / "id");
  const auto vorn_row = *o.state->projects_db->insert_project(
      "v", (work / "elsewhere").string(), std::nullopt, qm2::core::VcsType::Vorn);
  work.write("outside/victim.txt", "secret");
  fs::create_directories(work / "root");
  const std::string unknown = "0f1e2d3c-4b5a-4697-8877-665544332211";
  const std::vector<std::string> repeated(100000, head);

  const std::string too_deep = "unreadable message: arguments nested deeper than 127 levels";
  struct Case {
    std::string name;
    json call;      // what the page sends
    json expected;  // the whole answer; null: checked below
  };
  const std::string nul_dir = work.path().string() + std::string("\0x", 2);
  const std::string nul_project = (work / "root" / "nul").string() + std::string("\0tail", 5);
  std::vector<Case> cases = {
      {"settings 10,000 deep",
       {{"cmd", "set_application_settings"},
        {"raw", "{\"settings\":" + nested('[', ']', 10000, "") + "}"}},
       {{"err", too_deep}}},
      {"track_event 60,000 deep",
       {{"cmd", "track_event"},
        {"raw", "{\"event\":\"e\",\"properties\":" + nested('[', ']', 60000, "") + "}"}},
       {{"err", too_deep}}},
      {"take_side 128 deep",
       {{"cmd", "take_side"}, {"raw", nested('[', ']', 128, "")}},
       {{"err", too_deep}}},
      {"lone surrogate", {{"cmd", "detect_local_repo"}, {"surrogate", true}}, nullptr},
      {"relink with a folder as id",
       {{"cmd", "relink_project_folder"},
        {"args",
         {{"projectId", facilities::text::uuid_to_string(vorn_row)},
          {"path", (work / "vorn-folder").string()}}}},
       {{"err", desktop::kUnreadableVornIdText}}},
      {"detect with NUL",
       {{"cmd", "detect_local_repo"}, {"args", {{"path", nul_dir}}}},
       {{"err", "invalid path: " + nul_dir}}},
      {"create with NUL",
       {{"cmd", "create_project"}, {"args", {{"name", "n"}, {"path", nul_project}}}},
       {{"err", "invalid path: " + nul_project}}},
      {"clone with NUL",
       {{"cmd", "vorn_clone_repo"},
        {"args", {{"url", "vorn://127.0.0.1:1/depot"}, {"dest", nul_project}}}},
       {{"err", "invalid path: " + nul_project}}},
      {"clone preflight relative",
       {{"cmd", "preflight_vorn_clone"},
        {"args", {{"url", "vorn://127.0.0.1:1/depot"}, {"path", "relative/place"}}}},
       {{"err", "invalid path: relative/place"}}},
      {"create relative",
       {{"cmd", "create_project"}, {"args", {{"name", "n"}, {"path", "relative/place"}}}},
       {{"err", "invalid path: relative/place"}}},
      {"path_exists absolute",
       {{"cmd", "path_exists"}, {"args", project_args({{"path", "/etc/shadow"}})}},
       {{"err", "invalid path: /etc/shadow"}}},
      {"path_exists outside",
       {{"cmd", "path_exists"}, {"args", project_args({{"path", "../../outside/victim.txt"}})}},
       {{"err", "invalid path: ../../outside/victim.txt"}}},
      {"path_exists inside",
       {{"cmd", "path_exists"}, {"args", project_args({{"path", "a.txt"}})}},
       {{"ok", true}}},
      {"rename unknown project",
       {{"cmd", "set_project_name"}, {"args", {{"projectId", unknown}, {"name", "x"}}}},
       {{"err", "project " + unknown + " not found"}}},
      {"remote of unknown project",
       {{"cmd", "set_project_remote_url"}, {"args", {{"projectId", unknown}, {"remoteUrl", "x"}}}},
       {{"err", "project " + unknown + " not found"}}},
      {"preview of unknown project",
       {{"cmd", "preview_op_start"}, {"args", {{"projectId", unknown}, {"title", "t"}}}},
       {{"err", "project " + unknown + " is not open"}}},
      {"resolve a file name",
       {{"cmd", "resolve_ref"}, {"args", project_args({{"rev", "a.txt"}})}},
       {{"err", "revision not found: a.txt"}}},
      {"files of one id 100,000 times",
       {{"cmd", "get_multi_commit_files"}, {"args", project_args({{"commitIds", repeated}})}},
       nullptr},
      {"tree of one id 100,000 times",
       {{"cmd", "get_multi_commit_file_tree"},
        {"args", project_args({{"commitIds", repeated}, {"folderPath", ""}})}},
       nullptr},
      {"undo one id 100,000 times",
       {{"cmd", "undo_commits"}, {"args", project_args({{"commitIds", repeated}})}},
       {{"ok", false}}},
      {"unknown prompt response",
       {{"cmd", "respond_to_prompt"}, {"args", project_args({{"id", 1}, {"response", "maybe"}})}},
       {{"err", "unknown prompt response: maybe"}}},
      {"stash files without names",
       {{"cmd", "checkout_stash_files"},
        {"args", project_args({{"index", 0}, {"paths", json::array()}})}},
       {{"ok", nullptr}}},
  };
  json payload = json::array();
  for (const auto& c : cases) {
    json call = c.call;
    call["name"] = c.name;
    payload.push_back(call);
  }

  fw::AppConfig config;
  config.identifier = "test.door";
  config.assets = kAssets;
  config.config_dir = work / "config";
  config.windows.push_back({.label = "main", .title = "door", .width = 600, .height = 400});
  auto created = fw::App::create(std::move(config));
  ASSERT_TRUE(created) << created.error();
  fw::App& app = **created;
  fw::ManagedValues managed;
  managed.manage(o.state);
  managed.manage(o.telemetry);
  managed.manage(std::make_shared<VornAuthState>(nullptr));
  // As the program installs it.
  DispatchContext dispatch{
      &managed, &app,
      [](std::function<void()> task) {
        facilities::runtime::spawn(facilities::runtime::default_pool(), std::move(task)).detach();
      },
      nullptr, nullptr};
  app.set_invoke_handler(
      [dispatch](fw::InvokeRequest& r) { return run_invoke_handler(dispatch, r); });
  json report;
  app.listen("door:ready",
             [&](const json&, const std::string&) { app.emit("door:cases", payload); });
  app.listen("door:report", [&](const json& r, const std::string&) {
    report = r;
    app.get_window("main")->close();
  });
  // A stuck call must fail the test rather than hang it: a guard, not a measurement.
  std::mutex guard_mu;
  std::condition_variable guard_cv;
  bool ran = false;
  std::thread guard([&] {
    std::unique_lock lock(guard_mu);
    if (guard_cv.wait_for(lock, std::chrono::seconds(120), [&] { return ran; })) return;
    ADD_FAILURE() << "the page did not report in time";
    app.post([&app] { app.request_exit(3); });
  });
  EXPECT_EQ(app.run([](fw::App&, fw::RunEvent&) {}), 0);
  {
    std::lock_guard lock(guard_mu);
    ran = true;
  }
  guard_cv.notify_all();
  guard.join();

  ASSERT_TRUE(report.is_object()) << report;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(report.contains(c.name));
    const json& got = report[c.name];
    if (!c.expected.is_null()) {
      EXPECT_EQ(got, c.expected);
      continue;
    }
    if (c.name == "lone surrogate") {
      ASSERT_TRUE(got.contains("err")) << got;
      EXPECT_TRUE(got["err"].get<std::string>().starts_with("unreadable message: parse error"))
          << got;
    } else if (c.name == "files of one id 100,000 times") {
      ASSERT_TRUE(got.contains("ok")) << got;
      EXPECT_EQ(got["ok"]["total_count"], 1);
    } else if (c.name == "tree of one id 100,000 times") {
      ASSERT_TRUE(got.contains("ok")) << got;
      EXPECT_EQ(got["ok"]["files"].size(), 1u);
    }
  }
  // Nothing was made where a path was cut, and the stash checkout left HEAD on its branch.
  EXPECT_FALSE(fs::exists(work / "root" / "nul"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
  EXPECT_EQ(qm2::git::test::trimmed(
                qm2::git::test::git(repo.path(), {"rev-parse", "--abbrev-ref", "HEAD"})),
            "main");
  EXPECT_EQ(o.state->projects_db->list_all_projects()->size(), 1u);
}

}  // namespace
