#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_decode_check.hpp"
#include "facilities/process/run.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn/file_reset.hpp"
#include "vorn/file_stage.hpp"
#include "vorn/file_write.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/repository_dump.hpp"
#include "vorn/repository_status.hpp"
#include "vorn/revision_commit.hpp"
#include "vorn/revision_queries.hpp"

// A working copy of 2,000 files made and changed by the library's own calls, beside a git
// repository holding the same files and the same edits: every event of every call decodes
// with its record's row, and the file lists the events give are git's.
namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace fp = facilities::process;
namespace rev = vorn::revision;
using json = nlohmann::json;

constexpr int kFolders = 50;
constexpr int kPerFolder = 40;

std::string file_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "d%02d/f%04d.txt", i / kPerFolder, i);
  return name;
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string run_git(const fs::path& tree, std::vector<std::string> args) {
  fp::Command cmd("git");
  cmd.arg("-c").arg("user.name=t").arg("-c").arg("user.email=t@example.com");
  for (auto& a : args) cmd.arg(std::move(a));
  cmd.cwd = tree;
  auto run = fp::run(cmd);
  if (!run || !run->status.success()) return "<git failed> " + (run ? run->err : "");
  return run->out;
}

// `git status --porcelain` as path -> its two letters, each untracked file on its own.
std::map<std::string, std::string> git_status(const fs::path& tree) {
  std::map<std::string, std::string> out;
  std::istringstream lines(
      run_git(tree, {"status", "--porcelain", "--untracked-files=all", "--no-renames"}));
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 3) out[line.substr(3)] = line.substr(0, 2);
  return out;
}

// The same edits in both trees: changed sizes, a change of the same size, deletions, new
// files (one in a new folder) and moves. Times move on so that a rewrite in one clock tick
// still looks touched.
void edit(const fs::path& root) {
  const auto later = [&](const std::string& p) {
    fs::last_write_time(root / p, fs::last_write_time(root / p) + std::chrono::seconds(5));
  };
  for (int i = 0; i < 2000; i += 97) {
    write_file(root / file_name(i), "changed " + std::to_string(i) + " and longer than before");
    later(file_name(i));
  }
  std::string same = read_file(root / file_name(5));
  same[0] = 'X';
  write_file(root / file_name(5), same);
  later(file_name(5));
  for (int i = 11; i < 2000; i += 131) fs::remove(root / file_name(i));
  for (int i = 0; i < 12; ++i)
    write_file(root / ("new/n" + std::to_string(i) + ".txt"), "new " + std::to_string(i));
  write_file(root / "d03/added.txt", "added");
  fs::rename(root / file_name(3), root / "d04/moved.txt");
}

struct FileRepositoryConformance : ::testing::Test {
  void SetUp() override {
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                            "XDG_RUNTIME_DIR", "VORN_GLOBAL_PATH", "QM2_DATA_DIR"}) {
      const fs::path folder = home.path() / var;
      fs::create_directories(folder);
      ::setenv(var, folder.c_str(), 1);
    }
    start_library();
  }

  // Runs `body` as one call on the working copy; its events are kept and each is decoded.
  template <class F>
  CallStatus call(F&& body) {
    seen.clear();
    auto ctx = std::make_shared<rev::ExecutionContext>();
    ctx->globals.repository_path = work.path().string();
    ctx->globals.local = 1;
    ctx->working_folder = work.path();
    ctx->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard l(mu);
      if (auto bad = testing_events::undecodable(name, payload); !bad.empty())
        problems.push_back(bad);
      seen.emplace_back(std::string(name), std::string(payload));
    };
    return rev::with_execution_context(ctx, std::forward<F>(body));
  }
  std::vector<json> records(std::string_view name) {
    std::vector<json> out;
    for (const auto& [n, p] : seen)
      if (n == name) out.push_back(json::parse(p));
    return out;
  }
  std::vector<std::string> names_from(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& [n, p] : seen)
      if (n.rfind(prefix, 0) == 0) out.push_back(n);
    return out;
  }
  // Commits what is staged: begin, progress records, end, then the revision; its id.
  std::string commit(const std::string& message) {
    VornRevisionCommitArgs args;
    args.message = message;
    const CallStatus done = call([&] { return revision_commit(std::move(args)); });
    EXPECT_EQ(done.code, 0u) << done.message.value_or("");
    std::vector<std::string> order;
    for (const std::string& n : names_from("revisionCommit"))
      if (order.empty() || order.back() != n) order.push_back(n);
    EXPECT_EQ(order, (std::vector<std::string>{"revisionCommitBegin", "revisionCommitProgress",
                                               "revisionCommitEnd", "revisionCommitRevision"}));
    auto revision = records("revisionCommitRevision");
    return revision.empty() ? std::string() : revision[0]["revision"].get<std::string>();
  }
  CallStatus stage(std::vector<std::string> paths) {
    return call([&] { return file::stage(VornFileStageArgs{std::move(paths), 0, 1}); });
  }
  // The files of a status with these options, as git's letters.
  std::map<std::string, std::string> status_files(VornRepositoryStatusArgs args) {
    const CallStatus done = call([&] { return repository_status(std::move(args)); });
    EXPECT_EQ(done.code, 0u) << done.message.value_or("");
    EXPECT_EQ(records("repositoryStatusRevision").size(), 1u);
    std::map<std::string, std::string> out;
    for (const json& f : records("repositoryStatusFile")) {
      const std::string path = f["path"];
      if (f["type"] == "directory") continue;  // git names files only
      const std::string action = f["action"];
      if (action == "move") {
        out[f["fromPath"]] = " D";
        out[path] = "??";
      } else {
        out[path] = action == "add" ? "??" : action == "delete" ? " D" : " M";
      }
    }
    return out;
  }
  // The names of a dump's node records, folders without their "/".
  std::vector<std::string> dump(VornRepositoryDumpArgs args) {
    const CallStatus done = call([&] { return repository_dump(std::move(args)); });
    EXPECT_EQ(done.code, 0u) << done.message.value_or("");
    std::vector<std::string> out;
    for (const json& node : records("repositoryStateDumpNode")) {
      std::string n = node["name"];
      if (!n.empty() && n.back() == '/') n.pop_back();
      out.push_back(n);
    }
    std::string last;
    for (const auto& [n, p] : seen)
      if (n.rfind("repository", 0) == 0) last = n;
    EXPECT_EQ(last, "repositoryDumpEnd");
    return out;
  }

  testing_support::TempDir home{"conformance-home"};
  testing_support::TempDir work{"conformance-work"};
  testing_support::TempDir git{"conformance-git"};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  std::vector<std::string> problems;
};

TEST_F(FileRepositoryConformance, EveryEventDecodesAndTheListsAreGits) {
  VornRepositoryCreateArgs create;
  create.repository_url = "project";
  const CallStatus created = call([&] { return repository_create(create); });
  ASSERT_EQ(created.code, 0u) << created.message.value_or("");
  ASSERT_EQ(records("repositoryCreate").size(), 1u);

  for (int i = 0; i < kFolders * kPerFolder; ++i)
    write_file(work.path() / file_name(i), "file " + std::to_string(i) + "\n");
  std::vector<std::string> top;
  for (int f = 0; f < kFolders; ++f) top.push_back(file_name(f * kPerFolder).substr(0, 3));
  ASSERT_EQ(stage(top).code, 0u);
  EXPECT_EQ(records("fileStageFile").size(), static_cast<std::size_t>(kFolders * kPerFolder));
  const std::string first = commit("one");

  for (const auto& entry : fs::directory_iterator(work.path())) {
    if (entry.path().filename().string().front() == '.') continue;
    fs::copy(entry.path(), git.path() / entry.path().filename(), fs::copy_options::recursive);
  }
  run_git(git.path(), {"init", "-q"});
  run_git(git.path(), {"add", "-A"});
  run_git(git.path(), {"commit", "-q", "-m", "one"});
  ASSERT_TRUE(git_status(git.path()).empty());

  // The dump lists every file and folder on disk; by depth and by path as asked.
  std::set<std::string> on_disk;
  std::size_t top_level = 0, two_levels = 0;
  for (const auto& entry : fs::recursive_directory_iterator(git.path())) {
    const std::string rel = fs::relative(entry.path(), git.path()).generic_string();
    if (rel.rfind(".git", 0) == 0) continue;
    on_disk.insert(rel);
    const auto depth = std::count(rel.begin(), rel.end(), '/');
    top_level += depth == 0;
    two_levels += depth <= 1;
  }
  for (std::uint64_t depth : {0u, 1u, 2u}) {
    const auto nodes = dump({"", "", depth});
    if (depth == 0) {
      EXPECT_EQ(nodes.size(), on_disk.size());
      EXPECT_EQ(std::set<std::string>(nodes.begin(), nodes.end()), on_disk);
    } else {
      EXPECT_EQ(nodes.size(), depth == 1 ? top_level : two_levels) << depth;
    }
  }
  EXPECT_EQ(dump({"", "d07", 0}).size(), static_cast<std::size_t>(kPerFolder + 1));
  EXPECT_EQ(dump({"", file_name(17), 0}), std::vector<std::string>{"f0017.txt"});

  edit(work.path());
  edit(git.path());
  const auto git_said = git_status(git.path());
  ASSERT_FALSE(git_said.empty());

  // Status with each option; the scan's files are git's.
  EXPECT_EQ(status_files({0, 1, 0, 0, 0, 0, 0, {}}), git_said);
  EXPECT_EQ(records("repositoryStatusSummary").size(), 1u);
  EXPECT_EQ(status_files({0, 1, 1, 0, 0, 0, 1, {}}), git_said);
  EXPECT_EQ(records("repositoryStatusCount").size(), 1u);
  EXPECT_TRUE(status_files({0, 0, 0, 0, 0, 1, 1, {}}).empty());
  // A scan records what it finds in the staged state: a staged status lists it too.
  EXPECT_EQ(status_files({1, 0, 0, 0, 0, 0, 0, {}}), git_said);
  std::map<std::string, std::string> git_d01;
  for (const auto& [p, l] : git_said)
    if (p.rfind("d01/", 0) == 0) git_d01.emplace(p, l);
  EXPECT_EQ(status_files({0, 1, 0, 0, 0, 0, 0, {"d01"}}), git_d01);

  // Stage the edits, unstage and reset one folder each, stage again: the staged status is git's.
  std::vector<std::string> changed_top = top;
  changed_top.push_back("new");
  ASSERT_EQ(stage(changed_top).code, 0u);
  EXPECT_EQ(records("fileStageRevision").size(), 1u);
  EXPECT_EQ(status_files({1, 0, 0, 0, 0, 0, 0, {}}), git_said);
  ASSERT_EQ(call([&] { return file::unstage(VornFileUnstageArgs{{"d02"}}); }).code, 0u);
  EXPECT_EQ(records("fileUnstageBegin").size(), 1u);
  EXPECT_FALSE(records("fileUnstageFile").empty());
  ASSERT_EQ(stage({"d02"}).code, 0u);
  EXPECT_EQ(status_files({1, 0, 0, 0, 0, 0, 0, {}}), git_said);

  const std::string reset_path = file_name(97);
  // A staged file is unstaged before its reset puts back the current revision's bytes.
  ASSERT_EQ(call([&] { return file::unstage(VornFileUnstageArgs{{reset_path}}); }).code, 0u);
  {
    const CallStatus r = call([&] { return file::reset(VornFileResetArgs{{reset_path}, "", 0}); });
    ASSERT_EQ(r.code, 0u) << r.message.value_or("");
  }
  EXPECT_EQ(records("fileResetBegin").size(), 1u);
  EXPECT_EQ(records("fileResetEnd").size(), 1u);
  EXPECT_EQ(read_file(work.path() / reset_path), "file 97\n");
  write_file(git.path() / reset_path, "file 97\n");
  run_git(git.path(), {"add", "-A"});
  run_git(git.path(), {"commit", "-q", "-m", "two"});

  // The file as it was in the first revision, written out.
  const fs::path out = home.path() / "written.txt";
  ASSERT_EQ(call([&] {
              return file::write(VornFileWriteArgs{"", file_name(11), first, out.string()});
            }).code,
            0u);
  EXPECT_EQ(read_file(out), "file 11\n");

  const std::string second = commit("two");
  EXPECT_TRUE(status_files({1, 1, 0, 0, 0, 0, 0, {}}).empty());

  // The second revision's changes, as info and as a diff, are what git's commit holds.
  std::set<std::string> git_changed;
  {
    std::istringstream lines(
        run_git(git.path(), {"show", "--name-status", "--format=", "--no-renames", "HEAD"}));
    for (std::string line; std::getline(lines, line);)
      if (line.size() > 2) git_changed.insert(line.substr(0, 1) + " " + line.substr(2));
  }
  const auto letter = [](const std::string& action) {
    return action == "add" ? "A" : action == "delete" ? "D" : "M";
  };
  ASSERT_EQ(call([&] { return revision::info(VornRevisionInfoArgs{second, 1, 0}); }).code, 0u);
  std::set<std::string> info_changed;
  for (const json& d : records("revisionInfoDelta"))
    if (d["flagFile"] == true)
      info_changed.insert(letter(d["action"]) + std::string(" ") + d["path"].get<std::string>());
  EXPECT_EQ(records("revisionInfo").size(), 1u);
  ASSERT_EQ(call([&] { return revision::diff(VornRevisionDiffArgs{first, second, {}}); }).code, 0u);
  std::set<std::string> diff_changed;
  for (const json& d : records("revisionDiffFile"))
    if (d["oldIsFile"] == 1 || d["newIsFile"] == 1)
      diff_changed.insert(letter(d["action"]) + std::string(" ") + d["path"].get<std::string>());
  EXPECT_EQ(diff_changed, git_changed);
  EXPECT_EQ(info_changed, git_changed);

  ASSERT_EQ(call([&] { return revision::history(VornRevisionHistoryArgs{}); }).code, 0u);
  std::vector<std::string> history;
  for (const json& e : records("revisionHistoryEntry")) history.push_back(e["revision"]);
  EXPECT_EQ(history, (std::vector<std::string>{second, first}));

  EXPECT_EQ(problems, std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn
