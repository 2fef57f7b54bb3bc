// Vorn projects made as a user makes one: create_project of a plain folder, with no server, no
// sign-in and no identity setting, worked through the command table. What each command did is
// read back by a new process, from the repository alone; a second window is another process
// that opens the same project from the same data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <facilities/process/run.hpp>
#include <qm2-vorn/ops/branch_info.hpp>
#include <qm2-vorn/ops/branch_list.hpp>
#include <qm2-vorn/ops/revision_queries.hpp>
#include <vorn/library_start.hpp>

#include "desktop/vorn_service_access.hpp"
#include "front_end.hpp"
#include "lifecycle_fixture.hpp"
#include "vorn_bus_project.hpp"
#include "vorn_service_process.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
namespace vb = qm2::vorn_backend;
using nlohmann::json;
using qm2::project_service::test::read_file;
using qm2::project_service::test::write_file;

constexpr const char* kChildRoot = "QM_LOCAL_PROJECT_ROOT";
constexpr const char* kChildData = "QM_LOCAL_PROJECT_DATA";
constexpr const char* kChildProject = "QM_LOCAL_PROJECT_ID";
constexpr const char* kChildCalls = "QM_LOCAL_PROJECT_CALLS";

std::string error_text(const qm2::vcs::VcsErrorKind& e) { return qm2::vcs::display_vcs_error(e); }

// The child: prints what the repository at kChildRoot holds, one "key value" line each.
TEST(VornLocalProjectChild, PrintsTheRepository) {
  const char* root = std::getenv(kChildRoot);
  if (!root) GTEST_SKIP() << "runs as a child";
  vorn::start_library();
  auto status = vb::branch_info(root, "", vb::fresh_op_context(), true);
  ASSERT_TRUE(status) << error_text(status.error());
  std::printf("branch %s\n", status->branch_name.c_str());
  std::printf("head %s\n", status->revision.c_str());
  std::printf("merging %d\n", status->merge_staged ? 1 : 0);
  for (const auto& f : status->files)
    std::printf("change %s state=%d\n", f.path.c_str(), static_cast<int>(f.state));
  auto info = vb::revision_info(root, "", status->revision, vb::fresh_op_context());
  ASSERT_TRUE(info) << error_text(info.error());
  std::printf("parent %s\n", info->parent.c_str());
  std::printf("merge_parent %s\n", info->merge_parent.c_str());
  auto meta = vb::revision_metadata(root, "", status->revision, vb::fresh_op_context());
  ASSERT_TRUE(meta) << error_text(meta.error());
  std::printf("message %s\n", meta->message.value_or("").c_str());
  std::printf("author %s\n", meta->created_by.value_or("").c_str());
  auto branches = vb::branch_list(root, "", vb::fresh_op_context());
  ASSERT_TRUE(branches) << error_text(branches.error());
  for (const auto& b : *branches) std::printf("listed %s\n", b.name.c_str());
  std::fflush(stdout);
  // Read: ends now. The connect its calls started in the background on a repository with a
  // server may still run, and the end of a process under it is not what this reader checks.
  std::_Exit(0);
}

// The child: another window of the program in a process of its own. It opens the project
// kChildProject of the data folder kChildData as the program does, then makes the calls of
// kChildCalls ([name, arguments] pairs, projectId added) one after another and prints each
// answer as "answer <ok> <value>".
TEST(VornLocalProjectChild, CallsTheCommands) {
  const char* data = std::getenv(kChildData);
  if (!data) GTEST_SKIP() << "runs as a child";
  vorn::start_library();
  FrontEnd fe;
  use_data_folder(fe, data);
  const std::string id = std::getenv(kChildProject);
  auto opened = fe.call("open_project", {{"projectId", id}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  for (const auto& call : json::parse(std::getenv(kChildCalls))) {
    json args = call[1];
    args["projectId"] = id;
    const auto out = fe.call(call[0].get<std::string>(), args);
    std::printf("answer %d %s\n", out.ok ? 1 : 0, out.value.dump().c_str());
  }
  std::fflush(stdout);
}

std::string run_child(const std::string& test,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  facilities::process::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=" + test);
  for (const auto& [name, value] : env) cmd.set_env(name, value);
  // The new process opens the folder itself, whichever road the test's own calls took.
  cmd.unset_env("VORN_USE_SERVICE");
  auto run = facilities::process::run(cmd);
  if (!run) return run.error().message;
  EXPECT_TRUE(run->status.success()) << run->out << run->err;
  return run->out;
}

}  // namespace

Reread reread_in_new_process(const std::filesystem::path& root) {
  Reread r;
  r.out = run_child("VornLocalProjectChild.PrintsTheRepository", {{kChildRoot, root.string()}});
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "branch") r.branch = value;
    if (key == "head") r.head = value;
    if (key == "merging") r.merging = value == "1";
    if (key == "change") r.changes.push_back(value);
    if (key == "parent") r.parent = value;
    if (key == "merge_parent") r.merge_parent = value;
    if (key == "message") r.message = value;
    if (key == "author") r.author = value;
    if (key == "listed") r.listed.push_back(value);
  }
  std::sort(r.listed.begin(), r.listed.end());
  return r;
}

namespace {

// A project created from a plain folder and opened, as the page does both.
struct LocalProject {
  FrontEnd fe;
  fs::path folder;
  std::string id;

  // `ini`: the program's settings file, none when empty.
  explicit LocalProject(const std::string& ini = "") {
    vorn::start_library();
    if (!ini.empty()) write_file(fe.data.path() / "application.ini", ini);
    fe.state->start_vorn_project = start_vorn_project;
    folder = fe.data.path() / "work" / "local";
    fs::create_directories(folder);
    auto created =
        fe.call("create_project", {{"name", "Local"}, {"path", folder.string()}, {"vcs", "vorn"}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    id = created.value.value("id", "");
    auto opened = fe.call("open_project", {{"projectId", id}});
    EXPECT_TRUE(opened.ok) << opened.value.dump();
  }
  Outcome call(const std::string& name, json extra = json::object()) {
    extra["projectId"] = id;
    return fe.call(name, std::move(extra));
  }
  json ok(const std::string& name, json extra = json::object()) {
    const auto out = call(name, std::move(extra));
    EXPECT_TRUE(out.ok) << name << ": " << out.value.dump();
    // A refusal reads as an answer with no fields, so the checks after it report, not throw.
    return out.ok ? json(out.value) : json::object();
  }
  // `name`, every question it asks answered "continue" as the user at the page would.
  Outcome confirmed(const std::string& name, json extra) {
    extra["projectId"] = id;
    std::size_t looked = fe.events->events().size();
    auto running = std::async(std::launch::async, [&] { return fe.call(name, extra); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      const auto all = fe.events->events();
      for (; looked < all.size(); ++looked) {
        if (all[looked].name != "vcs://prompt") continue;
        const json question = json::parse(all[looked].payload);
        fe.call("respond_to_prompt",
                {{"projectId", id}, {"id", question["id"]}, {"response", "continue"}});
      }
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << name << " gave no answer";
        break;
      }
    }
    return running.get();
  }
  void write(const std::string& rel, const std::string& content) {
    write_file(folder / rel, content);
  }
  std::string read(const std::string& rel) const { return read_file(folder / rel); }
  std::string head() const {
    auto status = vb::branch_info(folder, "", vb::fresh_op_context(), false);
    return status ? status->revision : "";
  }
  // One submit of `rel` with `content`, as the page sends it; the new head.
  std::string submit(const std::string& rel, const std::string& content,
                     const std::string& message) {
    write(rel, content);
    ok("vorn_submit", {{"message", message}, {"selection", {{"mode", "paths"}, {"paths", {rel}}}}});
    return head();
  }
  // The same project in another process (another window): the answers of `calls`.
  std::vector<Outcome> in_another_process(const json& calls) {
    const std::string out = run_child(
        "VornLocalProjectChild.CallsTheCommands",
        {{kChildData, fe.data.path().string()}, {kChildProject, id}, {kChildCalls, calls.dump()}});
    std::vector<Outcome> answers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("answer ")) continue;
      answers.push_back(Outcome{line[7] == '1', json::parse(line.substr(9))});
    }
    EXPECT_EQ(answers.size(), calls.size()) << out;
    return answers;
  }
};

// The page's change list once the refresh a watcher runs after a change of the folder ran.
json changed_after_refresh(LocalProject& p) {
  const auto uuid = *facilities::text::parse_uuid(p.id);
  std::shared_ptr<ProjectService> project;
  {
    auto open = p.fe.state->open_projects.read();
    if (auto at = open->find(uuid); at != open->end()) project = at->second;
  }
  EXPECT_TRUE(project && project->vorn);
  if (!project || !project->vorn) return json();
  run_watcher_refresh(uuid, project->vorn->vorn_service(), p.fe.events);
  return p.ok("get_changed_paths");
}

// A folder or file that a status saw, then gone again, one case a row: the status here and in
// a new process and the page's list name only what is on disk now, and a submit of everything
// records only that.
struct SeenThenGone {
  std::string name;
  std::function<void(const fs::path&)> first, second;
  std::vector<std::string> listed;  // get_changed_paths once both edits were seen
};

std::vector<SeenThenGone> seen_then_gone() {
  return {
      {"NewFolderCreatedThenRemoved",
       [](const fs::path& r) {
         write_file(r / "n/a.txt", "a");
         write_file(r / "n/b.txt", "b");
       },
       [](const fs::path& r) { fs::remove_all(r / "n"); },
       {}},
      {"NewFolderRenamed",
       [](const fs::path& r) { write_file(r / "n/a.txt", "a"); },
       [](const fs::path& r) { fs::rename(r / "n", r / "m"); },
       {"m/a.txt"}},
      {"CommittedFolderRenamedAndBack",
       [](const fs::path& r) { fs::rename(r / "dir", r / "dir2"); },
       [](const fs::path& r) { fs::rename(r / "dir2", r / "dir"); },
       {}},
      {"NewFileInCommittedFolderRemoved",
       [](const fs::path& r) { write_file(r / "dir/new.txt", "new"); },
       [](const fs::path& r) { fs::remove(r / "dir/new.txt"); },
       {}},
      {"NewNestedFoldersRemoved",
       [](const fs::path& r) {
         write_file(r / "n/x/y/z/f.txt", "f");
         write_file(r / "n/x/g.txt", "g");
         write_file(r / "dir/sub/new/h.txt", "h");
       },
       [](const fs::path& r) {
         fs::remove_all(r / "n");
         fs::remove_all(r / "dir/sub/new");
       },
       {}},
      {"CommittedFileToFolderAndBack",
       [](const fs::path& r) {
         fs::remove(r / "k.txt");
         write_file(r / "k.txt/inner.txt", "inner");
       },
       [](const fs::path& r) {
         fs::remove_all(r / "k.txt");
         write_file(r / "k.txt", "k\n");
       },
       {}},
      {"NewFolderReplacedByAFile",
       [](const fs::path& r) { write_file(r / "n/a.txt", "a"); },
       [](const fs::path& r) {
         fs::remove_all(r / "n");
         write_file(r / "n", "now a file");
       },
       {"n"}},
  };
}

TEST(VornLocalProject, APathAStatusSawThatIsGoneAgainIsNotListedNorSubmitted) {
  for (const SeenThenGone& c : seen_then_gone()) {
    SCOPED_TRACE(c.name);
    LocalProject p;
    p.write("dir/a.txt", "a\n");
    p.write("dir/sub/b.txt", "b\n");
    p.write("k.txt", "k\n");
    p.write("top.txt", "top\n");
    p.ok("vorn_submit",
         {{"message", "first"}, {"selection", {{"mode", "all"}, {"excluded", json::array()}}}});
    ASSERT_EQ(changed_after_refresh(p), json::array());
    const std::string first = p.head();

    c.first(p.folder);
    EXPECT_NE(changed_after_refresh(p), json::array());
    EXPECT_FALSE(reread_in_new_process(p.folder).changes.empty());
    c.second(p.folder);
    EXPECT_EQ(changed_after_refresh(p), json(c.listed));
    // Every entry the status lists, folders too, is new: nothing is listed as deleted.
    for (int round = 0; round < 2; ++round) {
      const Reread again = reread_in_new_process(p.folder);
      std::vector<std::string> files;
      for (const std::string& change : again.changes) {
        EXPECT_NE(change.find(" state=6"), std::string::npos) << change;
        const std::string path = change.substr(0, change.find(' '));
        if (fs::is_regular_file(p.folder / path)) files.push_back(path);
      }
      EXPECT_EQ(files, c.listed) << again.out;
    }
    EXPECT_EQ(changed_after_refresh(p), json(c.listed));

    // A submit of everything records the listed paths and the edit that lets it write a
    // revision, nothing of what is gone.
    p.write("top.txt", "edited\n");
    ASSERT_EQ(changed_after_refresh(p).size(), c.listed.size() + 1);
    p.ok("vorn_submit",
         {{"message", "second"}, {"selection", {{"mode", "all"}, {"excluded", json::array()}}}});
    const std::string second = p.head();
    ASSERT_NE(second, first);
    const json files = p.ok("get_commit_files", {{"commitId", second}});
    std::vector<std::string> recorded;
    for (const auto& e : files.value("entries", json::array()))
      recorded.push_back(e["path"].get<std::string>() + " " + e["status"].get<std::string>());
    std::vector<std::string> expected{"top.txt modified"};
    for (const std::string& path : c.listed) expected.push_back(path + " added");
    std::sort(recorded.begin(), recorded.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorded, expected) << files.dump();
    EXPECT_EQ(changed_after_refresh(p), json::array());
    EXPECT_EQ(reread_in_new_process(p.folder).changes, std::vector<std::string>{});
  }
}

// "feature" and main both start from a.txt "base"; feature then writes `on_feature` to
// `feature_file`, main writes `on_main` to `main_file`; left on main.
struct Forked {
  std::string base, feature_head, main_head;
};
Forked fork(LocalProject& p, const std::string& feature_file, const std::string& on_feature,
            const std::string& main_file, const std::string& on_main) {
  Forked f;
  f.base = p.submit("a.txt", "base\n", "base");
  p.ok("create_branch", {{"name", "feature"}, {"checkout", true}});
  f.feature_head = p.submit(feature_file, on_feature, "on feature");
  p.ok("checkout_branch", {{"name", "main"}});
  f.main_head = p.submit(main_file, on_main, "on main");
  return f;
}

// A merge of feature into main that leaves a.txt in conflict.
Forked conflicted(LocalProject& p) {
  Forked f = fork(p, "a.txt", "feature side\n", "a.txt", "main side\n");
  const json merged = p.ok("merge_branch", {{"source", "feature"}, {"strategy", "merge"}});
  EXPECT_EQ(merged["hasConflicts"], true) << merged.dump();
  return f;
}

// The merge revision that concludes feature into main, as a new process reads it.
void expect_merged(const LocalProject& p, const Forked& f) {
  const Reread r = reread_in_new_process(p.folder);
  EXPECT_EQ(r.branch, "main") << r.out;
  EXPECT_FALSE(r.merging) << r.out;
  EXPECT_TRUE(r.changes.empty()) << r.out;
  EXPECT_EQ(r.parent, f.main_head) << r.out;
  EXPECT_EQ(r.merge_parent, f.feature_head) << r.out;
  EXPECT_EQ(r.message, "Merge feature") << r.out;
  EXPECT_FALSE(r.author.empty()) << r.out;
}

// One command family on a project made the user's way: what it runs, then what a new process
// must find.
struct Family {
  std::string name;
  std::function<void(LocalProject&)> run;
};

// A conflicted merge whose a.txt is settled by `resolution`, then continued: a.txt holds
// `settled_text` and the merge revision is written.
Family settled(std::string name, json resolution, std::string settled_text) {
  return {std::move(name), [resolution, settled_text](LocalProject& p) {
            const Forked f = conflicted(p);
            json args = resolution;
            args["path"] = "a.txt";
            p.ok("resolve_conflict", args);
            EXPECT_EQ(p.ok("continue_in_progress")["type"], "Done");
            EXPECT_EQ(p.read("a.txt"), settled_text);
            expect_merged(p, f);
          }};
}

std::vector<Family> families() {
  return {
      {"merge without conflicts",
       [](LocalProject& p) {
         const Forked f = fork(p, "f.txt", "feature\n", "m.txt", "main\n");
         const json merged = p.ok("merge_branch", {{"source", "feature"}, {"strategy", "merge"}});
         EXPECT_EQ(merged["hasConflicts"], false) << merged.dump();
         EXPECT_EQ(p.read("f.txt"), "feature\n");
         expect_merged(p, f);
       }},
      {"merge of a branch ahead of the current one",
       [](LocalProject& p) {
         Forked f;
         f.base = f.main_head = p.submit("a.txt", "base\n", "base");
         p.ok("create_branch", {{"name", "feature"}, {"checkout", true}});
         f.feature_head = p.submit("f.txt", "feature\n", "on feature");
         p.ok("checkout_branch", {{"name", "main"}});
         const json merged = p.ok("merge_branch", {{"source", "feature"}, {"strategy", "merge"}});
         EXPECT_EQ(merged["hasConflicts"], false) << merged.dump();
         EXPECT_EQ(p.read("f.txt"), "feature\n");
         expect_merged(p, f);
       }},
      settled("merge with a conflict, resolved as ours, continued", {{"resolution", "Ours"}},
              "main side\n"),
      settled("merge with a conflict, resolved as theirs, continued", {{"resolution", "Theirs"}},
              "feature side\n"),
      settled("merge with a conflict, resolved by hand, continued",
              {{"resolution", "Resolved"}, {"content", "both\n"}}, "both\n"),
      {"merge with a conflict, aborted",
       [](LocalProject& p) {
         const Forked f = conflicted(p);
         EXPECT_TRUE(p.call("abort_in_progress").ok);
         EXPECT_EQ(p.read("a.txt"), "main side\n");
         const Reread r = reread_in_new_process(p.folder);
         EXPECT_EQ(r.head, f.main_head) << r.out;
         EXPECT_FALSE(r.merging) << r.out;
         EXPECT_TRUE(r.changes.empty()) << r.out;
       }},
      {"undo of the last revision",
       [](LocalProject& p) {
         const std::string first = p.submit("a.txt", "one\n", "one");
         const std::string second = p.submit("a.txt", "two\n", "two");
         const Outcome undo = p.confirmed("undo_commits", {{"commitIds", {second}}});
         ASSERT_TRUE(undo.ok) << undo.value.dump();
         EXPECT_EQ(p.read("a.txt"), "one\n");
         const Reread r = reread_in_new_process(p.folder);
         EXPECT_EQ(r.branch, "main") << r.out;
         EXPECT_FALSE(r.merging) << r.out;
         // The file holds the first revision's text again, whichever revision the copy is on.
         if (r.head == first) {
           EXPECT_TRUE(r.changes.empty()) << r.out;
         } else {
           EXPECT_EQ(r.head, second) << r.out;
           EXPECT_EQ(r.changes, std::vector<std::string>{"a.txt state=1"}) << r.out;
         }
       }},
      {"checkout of a revision",
       [](LocalProject& p) {
         const std::string first = p.submit("a.txt", "one\n", "one");
         p.submit("a.txt", "two\n", "two");
         const Outcome checkout = p.confirmed("checkout_commit", {{"commitId", first}});
         ASSERT_TRUE(checkout.ok) << checkout.value.dump();
         EXPECT_EQ(p.read("a.txt"), "one\n");
         const Reread r = reread_in_new_process(p.folder);
         EXPECT_EQ(r.head, first) << r.out;
         EXPECT_TRUE(r.changes.empty()) << r.out;
       }},
      {"restore at a revision",
       [](LocalProject& p) {
         const std::string first = p.submit("a.txt", "one\n", "one");
         const std::string second = p.submit("a.txt", "two\n", "two");
         p.ok("restore_commit_files", {{"commitId", first},
                                       {"selection", {{"mode", "paths"}, {"paths", {"a.txt"}}}},
                                       {"mode", {{"overwrite", nullptr}}}});
         EXPECT_EQ(p.read("a.txt"), "one\n");
         const Reread r = reread_in_new_process(p.folder);
         EXPECT_EQ(r.head, second) << r.out;
         EXPECT_EQ(r.changes, std::vector<std::string>{"a.txt state=1"}) << r.out;
       }},
      {"branch create",
       [](LocalProject& p) {
         const std::string base = p.submit("a.txt", "one\n", "one");
         p.ok("create_branch", {{"name", "side"}, {"checkout", true}});
         const Reread r = reread_in_new_process(p.folder);
         EXPECT_EQ(r.branch, "side") << r.out;
         EXPECT_EQ(r.head, base) << r.out;
         EXPECT_EQ(r.listed, (std::vector<std::string>{"main", "side"})) << r.out;
       }},
      {"branch create without checkout",
       [](LocalProject& p) {
         const std::string base = p.submit("a.txt", "one\n", "one");
         p.write("a.txt", "edited, not submitted\n");
         p.ok("create_branch", {{"name", "side"}, {"checkout", false}});
         EXPECT_EQ(p.read("a.txt"), "edited, not submitted\n");
         const Reread r = reread_in_new_process(p.folder);
         EXPECT_EQ(r.branch, "main") << r.out;
         EXPECT_EQ(r.head, base) << r.out;
         EXPECT_EQ(r.changes, std::vector<std::string>{"a.txt state=1"}) << r.out;
         EXPECT_EQ(r.listed, (std::vector<std::string>{"main", "side"})) << r.out;
       }},
      {"branch switch",
       [](LocalProject& p) {
         p.submit("a.txt", "one\n", "one");
         p.ok("create_branch", {{"name", "side"}, {"checkout", false}});
         p.ok("checkout_branch", {{"name", "side"}});
         const std::string on_side = p.submit("s.txt", "side\n", "on side");
         p.ok("checkout_branch", {{"name", "main"}});
         EXPECT_FALSE(fs::exists(p.folder / "s.txt"));
         p.ok("checkout_branch", {{"name", "side"}});
         EXPECT_EQ(p.read("s.txt"), "side\n");
         const Reread r = reread_in_new_process(p.folder);
         EXPECT_EQ(r.branch, "side") << r.out;
         EXPECT_EQ(r.head, on_side) << r.out;
         EXPECT_TRUE(r.changes.empty()) << r.out;
       }},
      {"branch archive",
       [](LocalProject& p) {
         p.submit("a.txt", "one\n", "one");
         p.ok("create_branch", {{"name", "old"}, {"checkout", false}});
         const auto archived = p.call(
             "delete_branch",
             {{"name", "old"}, {"deleteLocal", true}, {"deleteRemote", false}, {"force", true}});
         EXPECT_TRUE(archived.ok) << archived.value.dump();
         const Reread r = reread_in_new_process(p.folder);
         EXPECT_EQ(r.branch, "main") << r.out;
         EXPECT_EQ(r.listed, std::vector<std::string>{"main"}) << r.out;
       }},
  };
}

// Each family of commands works on a local project with no sign-in and no identity set, in
// this process and through the service process, and what it did is what a new process finds.
class VornLocalProjectFamily : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(VornLocalProjectFamily, WorksWithoutAnIdentityAndReadsBackInANewProcess) {
  const auto [index, delegated] = GetParam();
  std::optional<vb::test::DelegatedScope> road;
  if (delegated) {
    road.emplace();
    ASSERT_TRUE(road->ready());
  }
  const Family family = families().at(index);
  LocalProject p;
  family.run(p);
}

INSTANTIATE_TEST_SUITE_P(Families, VornLocalProjectFamily,
                         ::testing::Combine(::testing::Range<std::size_t>(0, families().size()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
                           const std::string text = families().at(std::get<0>(info.param)).name;
                           std::string name;
                           bool upper = true;
                           for (const char c : text) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) {
                               upper = true;
                               continue;
                             }
                             name += upper ? static_cast<char>(std::toupper(c)) : c;
                             upper = false;
                           }
                           return name + (std::get<1>(info.param) ? "_Delegated" : "_InProcess");
                         });

// A user name in the program's settings changes nothing of that, and the merge revision names
// the same author as the user's own submits.
TEST(VornLocalProject, AConfiguredUserNameMergesAndNamesOneAuthorInEveryRevision) {
  LocalProject p("[vorn]\nuser_name=ann\n");
  const Forked f = conflicted(p);
  p.ok("resolve_conflict", {{"path", "a.txt"}, {"resolution", "Ours"}});
  EXPECT_EQ(p.ok("continue_in_progress")["type"], "Done");
  expect_merged(p, f);
  for (const std::string& revision : {f.main_head, p.head()}) {
    auto meta = vb::revision_metadata(p.folder, "", revision, vb::fresh_op_context());
    ASSERT_TRUE(meta) << error_text(meta.error());
    EXPECT_EQ(meta->created_by, "ann");
  }
}

// With no merge in progress, continue refuses as abort does and writes no revision, however
// often it is asked; an untracked file changes nothing of that.
TEST(VornLocalProject, ContinueWithNothingInProgressAnswersWhatAbortAnswers) {
  LocalProject p;
  const std::string head = p.submit("a.txt", "one\n", "one");
  p.write("loose.txt", "not tracked\n");
  const auto aborted = p.call("abort_in_progress");
  ASSERT_FALSE(aborted.ok);
  const std::string refusal = aborted.value["message"];
  EXPECT_NE(refusal.find("No merge is in progress"), std::string::npos) << refusal;
  for (int i = 0; i < 2; ++i) {
    const auto continued = p.call("continue_in_progress");
    ASSERT_FALSE(continued.ok) << continued.value.dump();
    EXPECT_EQ(continued.value, refusal);
    const Reread r = reread_in_new_process(p.folder);
    EXPECT_EQ(r.head, head) << r.out;
    EXPECT_EQ(r.changes, std::vector<std::string>{"loose.txt state=6"}) << r.out;
  }
  EXPECT_EQ(p.read("loose.txt"), "not tracked\n");
}

// Window X starts a merge, window Y (another process) aborts it: X's resolve and continue
// answer what the abort left, and X's status is the repository's again.
TEST(VornLocalProject, AMergeAbortedInAnotherWindowIsNotContinued) {
  LocalProject x;
  const Forked f = conflicted(x);
  const auto y =
      x.in_another_process(json::array({json::array({"abort_in_progress", json::object()})}));
  ASSERT_EQ(y.size(), 1u);
  ASSERT_TRUE(y[0].ok) << y[0].value.dump();
  EXPECT_EQ(x.read("a.txt"), "main side\n");

  const auto idle = x.call("abort_in_progress");
  ASSERT_FALSE(idle.ok);
  const std::string refusal = idle.value["message"];
  EXPECT_NE(refusal.find("No merge is in progress"), std::string::npos) << refusal;
  const auto resolved = x.call("resolve_conflict", {{"path", "a.txt"}, {"resolution", "Ours"}});
  EXPECT_FALSE(resolved.ok) << resolved.value.dump();
  const auto continued = x.call("continue_in_progress");
  ASSERT_FALSE(continued.ok) << continued.value.dump();
  EXPECT_EQ(continued.value, refusal);

  const json status = x.ok("working_copy_status");
  EXPECT_EQ(status["in_progress"]["type"], "None") << status.dump();
  EXPECT_EQ(status["is_merging"], false) << status.dump();
  EXPECT_EQ(status["entries"], json::array()) << status.dump();
  const Reread r = reread_in_new_process(x.folder);
  EXPECT_EQ(r.head, f.main_head) << r.out;
  EXPECT_FALSE(r.merging) << r.out;
}

// A merge begun in one process is seen and concluded by another that opens the project
// afresh: its status right after the open shows the branch, the merge, its source and its
// conflict, and the revision it writes is "Merge feature".
TEST(VornLocalProject, AMergeStartedInOneProcessIsContinuedInAnother) {
  LocalProject p;
  const Forked f = conflicted(p);
  const auto answers = p.in_another_process(json::array({
      json::array({"working_copy_status", json::object()}),
      json::array({"resolve_conflict", {{"path", "a.txt"}, {"resolution", "Theirs"}}}),
      json::array({"continue_in_progress", json::object()}),
  }));
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0].ok) << answers[0].value.dump();
  const json& status = answers[0].value;
  EXPECT_EQ(status["branch"], "main") << status.dump();
  EXPECT_EQ(status["is_merging"], true) << status.dump();
  EXPECT_EQ(status["in_progress"]["type"], "Merge") << status.dump();
  EXPECT_EQ(status["in_progress"]["source_branch"], "feature") << status.dump();
  EXPECT_EQ(status["in_progress"]["target_branch"], "main") << status.dump();
  EXPECT_EQ(status["in_progress"]["conflict_paths"], json::array({"a.txt"})) << status.dump();
  EXPECT_TRUE(answers[1].ok) << answers[1].value.dump();
  ASSERT_TRUE(answers[2].ok) << answers[2].value.dump();
  EXPECT_EQ(answers[2].value["type"], "Done");
  EXPECT_EQ(p.read("a.txt"), "feature side\n");
  expect_merged(p, f);
}

// list_branches' heads by name, and the local branches' heads on disk by name (a null head as
// an empty text), with the branch each names as current.
struct Heads {
  std::map<std::string, std::string> heads;
  std::string current;
  friend bool operator==(const Heads&, const Heads&) = default;
};
std::ostream& operator<<(std::ostream& out, const Heads& h) {
  out << "current " << h.current << ";";
  for (const auto& [name, head] : h.heads) out << " " << name << "=" << head;
  return out;
}
Heads listed_heads(LocalProject& p) {
  Heads out;
  for (const auto& b : p.ok("list_branches")) {
    out.heads[b["name"]] = b["head"].is_null() ? "" : b["head"].get<std::string>();
    if (b["is_current"] == true) out.current = b["name"];
  }
  return out;
}
Heads heads_on_disk(const LocalProject& p) {
  Heads out;
  auto listed = vb::branch_list(p.folder, "", vb::fresh_op_context());
  EXPECT_TRUE(listed) << error_text(listed.error());
  if (!listed) return out;
  for (const auto& b : *listed) {
    out.heads[b.name] = b.latest.find_first_not_of('0') == std::string::npos ? "" : b.latest;
    if (b.current) out.current = b.name;
  }
  return out;
}

// Whether "vcs://state/branches" was announced since the `from`th event.
bool branches_announced_since(LocalProject& p, std::size_t from) {
  const auto all = p.fe.events->events();
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i].name == "vcs://state/branches") return true;
  return false;
}

// A command that moves a head, run on a project whose branch list was served once before.
struct HeadMove {
  std::string name;
  std::function<void(LocalProject&)> run;
};

std::vector<HeadMove> head_moves() {
  auto submit = [](std::string rel) {
    return [rel](LocalProject& p) {
      p.write(rel, rel + " " + p.head() + "\n");
      p.ok("vorn_submit", {{"message", rel}, {"selection", {{"mode", "paths"}, {"paths", {rel}}}}});
    };
  };
  return {
      {"first submit", submit("a.txt")},
      {"second submit", submit("b.txt")},
      {"third submit", submit("c.txt")},
      {"commit",
       [](LocalProject& p) {
         p.write("d.txt", "d\n");
         p.ok("commit",
              {{"message", "d"}, {"selection", {{"mode", "paths"}, {"paths", {"d.txt"}}}}});
       }},
      {"create branch",
       [](LocalProject& p) {
         p.ok("create_branch", {{"name", "side"}, {"checkout", true}});
       }},
      {"submit on the new branch", submit("side.txt")},
      {"switch",
       [](LocalProject& p) {
         p.ok("checkout_branch", {{"name", "main"}});
       }},
      {"merge",
       [](LocalProject& p) {
         const json merged = p.ok("merge_branch", {{"source", "side"}, {"strategy", "merge"}});
         EXPECT_EQ(merged["hasConflicts"], false) << merged.dump();
       }},
      {"continue of a merge",
       [](LocalProject& p) {
         conflicted(p);
         p.ok("resolve_conflict", {{"path", "a.txt"}, {"resolution", "Ours"}});
         EXPECT_EQ(p.ok("continue_in_progress")["type"], "Done");
       }},
      {"checkout of an older revision",
       [](LocalProject& p) {
         const json timeline = p.ok("get_timeline_commits");
         ASSERT_GE(timeline.size(), 2u) << timeline.dump();
         const auto done =
             p.confirmed("checkout_commit", {{"commitId", timeline[1]["commit"]["id"]}});
         EXPECT_TRUE(done.ok) << done.value.dump();
       }},
  };
}

// Each command that moves a head, on a project with no server, leaves list_branches naming the
// heads the repository holds (a submit's push finds no server and fails), and announces the
// branches. The commands run one after another on one project, as a user works.
TEST(VornLocalProject, EveryHeadMoveIsListedAndAnnounced) {
  LocalProject p;
  for (const HeadMove& move : head_moves()) {
    SCOPED_TRACE(move.name);
    (void)listed_heads(p);
    const std::size_t from = p.fe.events->events().size();
    move.run(p);
    EXPECT_EQ(listed_heads(p), heads_on_disk(p));
    EXPECT_TRUE(branches_announced_since(p, from));
  }
  EXPECT_EQ(listed_heads(p), heads_on_disk(p));
}

// Another window (another process) moves heads under lists this one served: its continue of a
// merge, then its new branch. This window's branch list and history follow the repository
// without a refresh_branches.
TEST(VornLocalProject, HeadsAnotherWindowMovedAreListedWithoutARefresh) {
  LocalProject x;
  conflicted(x);
  (void)listed_heads(x);
  const json before = x.ok("get_timeline_commits");
  ASSERT_FALSE(before.empty());
  const auto continued = x.in_another_process(json::array({
      json::array({"resolve_conflict", {{"path", "a.txt"}, {"resolution", "Theirs"}}}),
      json::array({"continue_in_progress", json::object()}),
  }));
  ASSERT_EQ(continued.size(), 2u);
  ASSERT_TRUE(continued[1].ok) << continued[1].value.dump();
  const std::string merged = x.head();
  ASSERT_NE(merged, before[0]["commit"]["id"].get<std::string>());
  EXPECT_EQ(listed_heads(x), heads_on_disk(x));
  EXPECT_EQ(listed_heads(x).heads["main"], merged);
  const json after = x.ok("get_timeline_commits");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0]["commit"]["id"], merged) << after.dump();

  const auto branched = x.in_another_process(
      json::array({json::array({"create_branch", {{"name", "side"}, {"checkout", true}}})}));
  ASSERT_EQ(branched.size(), 1u);
  ASSERT_TRUE(branched[0].ok) << branched[0].value.dump();
  const Heads now = listed_heads(x);
  EXPECT_EQ(now, heads_on_disk(x));
  EXPECT_EQ(now.current, "side");
}

}  // namespace
}  // namespace desktop::test
