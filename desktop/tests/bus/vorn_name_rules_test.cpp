// What the change list shows and what a submit takes agree, on a project the user made and on
// a clone of the loopback remote: a file that a folder-only pattern of the ignore file or the
// view does not exclude is listed and committed; a name the store cannot hold is listed as one
// no submit can take, with the reason, and the submit's answer names it. A new process reads
// the revision and the list back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <facilities/process/run.hpp>
#include <vorn/library_start.hpp>

#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_bus_project.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kChildRoot = "QM_NAME_RULES_CHILD_ROOT";
constexpr const char* kChildProject = "QM_NAME_RULES_CHILD_PROJECT";
constexpr const char* kChildRevision = "QM_NAME_RULES_CHILD_REVISION";
constexpr const char* kChildUrl = "QM_NAME_RULES_CHILD_URL";
constexpr const char* kChildClone = "QM_NAME_RULES_CHILD_CLONE";

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The child: what a new process that opens the copy reads through the page's commands: the
// files of the revision, the change list, and a clone of the remote when there is one.
TEST(VornNameRulesChild, ReadsTheCopy) {
  const char* root = std::getenv(kChildRoot);
  if (!root) GTEST_SKIP() << "runs as a child";
  const std::string project = std::getenv(kChildProject);
  run_as_child_reader(root, project, [&](FrontEnd& fe) {
    json out;
    out["commit_files"] = fe.call("get_commit_files", {{"projectId", project},
                                                       {"commitId", std::getenv(kChildRevision)}})
                              .value;
    out["entries"] = fe.call("get_changed_file_entries", {{"projectId", project}}).value;
    if (const char* url = std::getenv(kChildUrl))
      out["clone"] =
          fe.call("vorn_clone_repo", {{"url", url}, {"dest", std::getenv(kChildClone)}}).value;
    return out;
  });
}

json read_in_new_process(const fs::path& root, const std::string& project,
                         const std::string& revision, const std::string& url,
                         const fs::path& clone) {
  facilities::process::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=VornNameRulesChild.ReadsTheCopy");
  cmd.set_env(kChildRoot, root.string());
  cmd.set_env(kChildProject, project);
  cmd.set_env(kChildRevision, revision);
  if (!url.empty()) {
    cmd.set_env(kChildUrl, url);
    cmd.set_env(kChildClone, clone.string());
  }
  return read_in_child(std::move(cmd));
}

// "path status" of each file of a get_commit_files answer, sorted.
std::vector<std::string> committed(const json& page) {
  std::vector<std::string> out;
  for (const auto& e : page.value("entries", json::array()))
    out.push_back(e["path"].get<std::string>() + " " + e["status"].get<std::string>());
  return sorted(out);
}

// "path" or "path: reason" of each entry of a get_changed_file_entries answer, sorted.
std::vector<std::string> listed(const json& page) {
  std::vector<std::string> out;
  for (const auto& e : page.value("entries", json::array())) {
    std::string line = e["path"];
    if (e.contains("unsubmittable")) line += ": " + e["unsubmittable"].get<std::string>();
    out.push_back(std::move(line));
  }
  return sorted(out);
}

// Every file below `root` but the state folder, as relative paths (names as bytes).
std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".vorn") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory()) out.push_back(it->path().lexically_relative(root).generic_string());
  }
  return sorted(out);
}

// How the copy was made: a project of a plain folder of the user's (no server, calls in this
// process), or a clone of a repository of the loopback remote made by create_project (calls
// through the service process).
enum class Made { LocalFolder, CloneOfRemote };

std::string made_name(const ::testing::TestParamInfo<Made>& info) {
  return info.param == Made::LocalFolder ? "LocalFolder" : "CloneOfRemote";
}

// The user's copy, opened as the page opens a project, and the answers of its commands.
struct UsersCopy {
  std::optional<qm2::vorn_backend::test::DelegatedScope> delegated;
  std::optional<vorn::testing::LoopbackRemote> remote;
  std::string url;
  FrontEnd fe;
  fs::path folder;
  std::string id;

  explicit UsersCopy(Made made) {
    vorn::start_library();
    fe.state->start_vorn_project = start_vorn_project;
    folder = fe.data.path() / "work" / "copy";
    json args = {{"name", "Copy"}, {"path", folder.string()}};
    if (made == Made::CloneOfRemote) {
      delegated.emplace();
      remote.emplace();
      url = remote->address() + "/team/names";
      qm2::vorn_backend::test::VornRepo source(url, "9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e", true);
      source.write("seed.txt", "seed\n");
      source.stage({"seed.txt"});
      source.commit("seed");
      source.push();
      args["remoteUrl"] = url;
      // The loopback remote refuses every fast-forward merge request: a plain push.
      std::ofstream(fe.data.path() / "application.ini") << "[vorn]\nserver_merge_on_push = FALSE\n";
    } else {
      args["vcs"] = "vorn";
    }
    const auto created = fe.call("create_project", args);
    EXPECT_TRUE(created.ok) << created.value.dump();
    id = created.value.value("id", "");
    const auto opened = fe.call("open_project", {{"projectId", id}});
    EXPECT_TRUE(opened.ok) << opened.value.dump();
  }

  // The list after the page's refresh of the project (what its watcher runs on a change).
  json entries() {
    const auto project = fe.state->open_projects.read()->at(*facilities::text::parse_uuid(id));
    run_watcher_refresh(*facilities::text::parse_uuid(id), project->vorn->vorn_service(), nullptr);
    return fe.call("get_changed_file_entries", {{"projectId", id}}).value;
  }
  json changed_paths() { return fe.call("get_changed_paths", {{"projectId", id}}).value; }
  Outcome submit(const json& selection, const std::string& message) {
    return fe.call("vorn_submit",
                   {{"projectId", id}, {"message", message}, {"selection", selection}});
  }
  static json all() { return {{"mode", "all"}, {"excluded", json::array()}}; }
  // A submit's answer: made (pushed, or committed with no server to push to) and its id.
  std::string expect_committed(const Outcome& out) const {
    EXPECT_TRUE(out.ok) << out.value.dump();
    EXPECT_EQ(out.value.value("type", ""), remote ? "pushed" : "committedNotPushed")
        << out.value.dump();
    return out.value.value("commit_id", "");
  }
};

// A folder-only pattern ("name/") in the ignore file or in the view, and a file of that name.
struct FolderOnlyPattern {
  std::string name;
  std::string pattern_file;  // relative to the copy
  std::string file;          // the file the pattern leaves alone, at the top and one down
  std::string excluded;      // a file below a folder of that name, which the pattern excludes
};

class FolderOnlyPatterns : public ::testing::TestWithParam<Made> {};

// A file named as a folder-only pattern is listed, submitted whole by "all" and by its path,
// read back from the revision by a new process and present in a clone; what the pattern does
// exclude is neither listed nor committed.
TEST_P(FolderOnlyPatterns, AFileOfThePatternsNameIsListedAndSubmitted) {
  const std::vector<FolderOnlyPattern> cases = {
      {"Ignore", ".vornignore", "build", "out/build/x.o"},
      {"View", ".vorn/view", "art", "gfx/art/a.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsersCopy copy(GetParam());
    write_file(copy.folder / c.pattern_file, c.file + "/\n");
    write_file(copy.folder / c.file, "a file, not a folder\n");
    write_file(copy.folder / "sub" / c.file, "one down\n");
    write_file(copy.folder / c.excluded, "left out\n");
    write_file(copy.folder / "keep.txt", "keep\n");

    // Listed: the two files of the pattern's name, not what lies below a folder of it.
    std::vector<std::string> expected = {c.file, "keep.txt", "sub/" + c.file};
    if (c.pattern_file == ".vornignore") expected.push_back(".vornignore");
    expected = sorted(expected);
    EXPECT_EQ(listed(copy.entries()), expected);

    // Submitted by its path, then the rest by "all": nothing listed is left behind.
    const std::string first = copy.expect_committed(
        copy.submit({{"mode", "paths"}, {"paths", json::array({c.file})}}, "file"));
    EXPECT_EQ(listed(copy.entries()), sorted([&] {
                auto rest = expected;
                std::erase(rest, c.file);
                return rest;
              }()));
    const std::string revision = copy.expect_committed(copy.submit(UsersCopy::all(), "rest"));
    EXPECT_EQ(copy.changed_paths(), json::array());

    // A new process: the revisions hold the files, the list is empty, a clone has them.
    testing_support::TempDir clones{"clones"};
    const fs::path clone = clones.path() / "clone";
    const json first_read = read_in_new_process(copy.folder, copy.id, first, "", clone);
    ASSERT_TRUE(first_read.is_object()) << first_read.dump();
    EXPECT_EQ(committed(first_read["commit_files"]), std::vector<std::string>{c.file + " added"});
    const json read = read_in_new_process(copy.folder, copy.id, revision, copy.url, clone);
    ASSERT_TRUE(read.is_object()) << read.dump();
    std::vector<std::string> rest;
    for (const auto& path : expected)
      if (path != c.file) rest.push_back(path + " added");
    EXPECT_EQ(committed(read["commit_files"]), rest);
    EXPECT_EQ(read["entries"].value("entries", json::array()), json::array());
    if (copy.remote) {
      EXPECT_EQ(read["clone"], nullptr) << read["clone"].dump();
      std::vector<std::string> cloned = {c.file, "keep.txt", "seed.txt", "sub/" + c.file};
      if (c.pattern_file == ".vornignore") cloned.push_back(".vornignore");
      EXPECT_EQ(files_below(clone), sorted(cloned));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, FolderOnlyPatterns,
                         ::testing::Values(Made::LocalFolder, Made::CloneOfRemote), made_name);

class RefusedNames : public ::testing::TestWithParam<Made> {};

// Names the store cannot hold (a backslash, bytes that are not UTF-8, a name that differs from
// a committed folder's only in letter case, as a file and as a folder) are listed as entries no
// submit can take, each with its reason; a submit of everything commits the rest and names
// them in its answer, a submit of them alone is "nothing to commit" and names them too; a new
// process lists them the same, and neither revision nor clone holds them.
TEST_P(RefusedNames, AreListedAsUnsubmittableAndNamedByTheSubmit) {
  UsersCopy copy(GetParam());
  write_file(copy.folder / "Docs" / "readme.txt", "read me\n");
  copy.expect_committed(copy.submit(UsersCopy::all(), "docs"));
  ASSERT_EQ(copy.changed_paths(), json::array());

  const std::string kNotUtf8 = "bad\xff.txt";
  const std::string kNotUtf8Shown = "bad\xef\xbf\xbd.txt";  // as text: U+FFFD for the byte
  write_file(copy.folder / "back\\slash.txt", "slash\n");
  write_file(copy.folder / kNotUtf8, "not text\n");
  write_file(copy.folder / "docs", "a file beside Docs/\n");
  write_file(copy.folder / "sub" / "DATA" / "x.txt", "x\n");
  write_file(copy.folder / "sub" / "data" / "a.txt", "a folder beside sub/DATA/\n");
  write_file(copy.folder / "ok.txt", "fine\n");
  write_file(copy.folder / "sub" / "ok.txt", "fine too\n");

  const std::string kBackslash =
      "Its name holds a backslash (\\), which the repository cannot store: rename it to submit "
      "it.";
  const std::string kNotText =
      "Its name is not valid UTF-8, which the repository cannot store: rename it to submit it.";
  const std::string kTwin =
      "Another entry of its folder has the same name in other letter case, and the repository "
      "keeps only one of them: rename one to submit it.";
  // sub/DATA is new too: of the two new folders the byte-wise smaller name is kept.
  const std::vector<std::string> refused =
      sorted({"back\\slash.txt: " + kBackslash, kNotUtf8Shown + ": " + kNotText, "docs: " + kTwin,
              "sub/data: " + kTwin});
  std::vector<std::string> expected = refused;
  for (const char* ok : {"ok.txt", "sub/DATA/x.txt", "sub/ok.txt"}) expected.push_back(ok);
  expected = sorted(expected);
  EXPECT_EQ(listed(copy.entries()), expected);

  // Everything: the rest is committed, the answer names what was left out and why.
  const Outcome all = copy.submit(UsersCopy::all(), "all");
  const std::string revision = copy.expect_committed(all);
  std::vector<std::string> left_out;
  for (const auto& r : all.value.value("left_out", json::array()))
    left_out.push_back(r["path"].get<std::string>() + ": " + r["reason"].get<std::string>());
  EXPECT_EQ(sorted(left_out), refused) << all.value.dump();
  EXPECT_EQ(listed(copy.entries()), refused);

  // Them alone, by path: nothing to commit, and the answer says why.
  const Outcome alone =
      copy.submit({{"mode", "paths"},
                   {"paths", json::array({"back\\slash.txt", "docs", "sub/data", kNotUtf8Shown})}},
                  "alone");
  ASSERT_TRUE(alone.ok) << alone.value.dump();
  EXPECT_EQ(alone.value.value("type", ""), "nothingToCommit") << alone.value.dump();
  left_out.clear();
  for (const auto& r : alone.value.value("left_out", json::array()))
    left_out.push_back(r["path"].get<std::string>() + ": " + r["reason"].get<std::string>());
  EXPECT_EQ(sorted(left_out), refused) << alone.value.dump();

  // A new process: the revision holds the rest only, the list shows the refused names again,
  // and a clone holds none of them.
  testing_support::TempDir clones{"clones"};
  const fs::path clone = clones.path() / "clone";
  const json read = read_in_new_process(copy.folder, copy.id, revision, copy.url, clone);
  ASSERT_TRUE(read.is_object()) << read.dump();
  EXPECT_EQ(committed(read["commit_files"]),
            (std::vector<std::string>{"ok.txt added", "sub/DATA/x.txt added", "sub/ok.txt added"}));
  EXPECT_EQ(listed(read["entries"]), refused);
  if (copy.remote) {
    EXPECT_EQ(read["clone"], nullptr) << read["clone"].dump();
    EXPECT_EQ(files_below(clone), (std::vector<std::string>{"Docs/readme.txt", "ok.txt", "seed.txt",
                                                            "sub/DATA/x.txt", "sub/ok.txt"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, RefusedNames,
                         ::testing::Values(Made::LocalFolder, Made::CloneOfRemote), made_name);

}  // namespace
}  // namespace desktop::test
