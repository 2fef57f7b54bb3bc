// A committed path whose kind changed on disk (a folder, a file or a link replaced by another
// kind), as the page lists, submits and reverts it on a repository of the loopback remote: the
// revision read back in a new process and through a clone holds what the folder holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include <facilities/process/run.hpp>
#include <vorn/library_start.hpp>

#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_bus_project.hpp"
#include "vorn_repo.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qm2::vorn_backend::test::VornRepo;

const std::string kKindProject = "4b1d4b1d-0000-4000-8000-4b1d4b1d4b1d";
constexpr const char* kChildRoot = "QM_KIND_CHANGE_CHILD_ROOT";
constexpr const char* kChildRevision = "QM_KIND_CHANGE_CHILD_REVISION";
constexpr const char* kChildUrl = "QM_KIND_CHANGE_CHILD_URL";
constexpr const char* kChildClone = "QM_KIND_CHANGE_CHILD_CLONE";

// A tree as testing_support::tree_contents gives it: "dir/" for a folder, "-> target" for a
// link, else a file's bytes.
using Tree = std::map<std::string, std::string>;

void lay_out(const fs::path& root, const Tree& tree) {
  for (const auto& [rel, content] : tree) {
    const fs::path at = root / rel;
    if (rel.ends_with("/")) {
      fs::create_directories(at);
      continue;
    }
    fs::create_directories(at.parent_path());
    if (content.starts_with("-> ")) {
      fs::create_symlink(content.substr(3), at);
    } else {
      std::ofstream(at, std::ios::binary | std::ios::trunc) << content;
    }
  }
}

// Each top-level entry of the tree, as a user stages everything.
std::vector<std::string> top_level(const Tree& tree) {
  std::vector<std::string> out;
  for (const auto& [rel, content] : tree) {
    std::string top = rel.substr(0, rel.find('/'));
    if (out.empty() || out.back() != top) out.push_back(top);
  }
  return out;
}

// The child: the revision of kChildRevision as a new process reads it from the working copy
// of kChildRoot through the page's commands (its file list, then each listed file's content),
// its status, and a clone of kChildUrl into kChildClone.
TEST(VornKindChangeChild, ReadsTheRevision) {
  const char* root = std::getenv(kChildRoot);
  if (!root) GTEST_SKIP() << "runs as a child";
  run_as_child_reader(root, kKindProject, [](FrontEnd& fe) {
    const std::string revision = std::getenv(kChildRevision);
    json out;
    const auto files =
        fe.call("get_commit_files", {{"projectId", kKindProject}, {"commitId", revision}});
    out["commit_files"] = files.value;
    for (const auto& e : files.value.value("entries", json::array())) {
      const std::string path = e["path"];
      out["at_rev"][path] =
          fe.call("get_file_at_rev",
                  {{"projectId", kKindProject}, {"rev", revision}, {"path", path}})
              .value;
    }
    out["changed"] = fe.call("get_changed_paths", {{"projectId", kKindProject}}).value;
    out["clone"] = fe.call("vorn_clone_repo",
                           {{"url", std::getenv(kChildUrl)}, {"dest", std::getenv(kChildClone)}})
                       .value;
    return out;
  });
}

json read_in_new_process(const fs::path& root, const std::string& revision, const std::string& url,
                         const fs::path& clone) {
  facilities::process::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=VornKindChangeChild.ReadsTheRevision");
  cmd.set_env(kChildRoot, root.string());
  cmd.set_env(kChildRevision, revision);
  cmd.set_env(kChildUrl, url);
  cmd.set_env(kChildClone, clone.string());
  return read_in_child(std::move(cmd));
}

// `diff -r` of two trees, links compared by their text; the state folders left out.
std::string diff_trees(const fs::path& a, const fs::path& b) {
  facilities::process::Command cmd("diff");
  for (const char* arg : {"-r", "--no-dereference", "-x", ".vorn"}) cmd.arg(arg);
  cmd.arg(a.string());
  cmd.arg(b.string());
  auto run = facilities::process::run(cmd);
  if (!run) return run.error().message;
  return run->out + run->err + (run->status.success() ? "" : "(differ)");
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

json changed_paths(FrontEnd& fe) {
  return fe.call("get_changed_paths", {{"projectId", kKindProject}}).value;
}

struct KindChange {
  std::string name;
  Tree base;
  std::vector<std::string> replaced;  // removed from disk, then `now` laid out
  Tree now;
  // The status a new process reads: "path state=N staged=0" lines, sorted (3 deleted, 6 new);
  // a path whose kind changed has a record for what it was and one for what it is.
  std::vector<std::string> status;
  // get_commit_files of the submitted revision: "path status", sorted.
  std::vector<std::string> committed;
};

// The cases at the top of the tree, and again one folder down.
std::vector<KindChange> kind_changes() {
  const Tree keep = {{"keep.txt", "keep\n"}};
  std::vector<KindChange> top = {
      {"FolderToFile",
       {{"P/a.txt", "aaa\n"}, {"P/b.txt", "bbb\n"}},
       {"P"},
       {{"P", "now a file\n"}},
       {"P state=3 staged=0", "P state=6 staged=0", "P/a.txt state=3 staged=0",
        "P/b.txt state=3 staged=0"},
       {"P added", "P/a.txt deleted", "P/b.txt deleted"}},
      {"FileToFolder",
       {{"P", "a file\n"}},
       {"P"},
       {{"P/inner.txt", "inner\n"}},
       {"P state=3 staged=0", "P state=6 staged=0", "P/inner.txt state=6 staged=0"},
       {"P deleted", "P/inner.txt added"}},
      {"FileToLink",
       {{"P", "a file\n"}},
       {"P"},
       {{"P", "-> keep.txt"}},
       {"P state=1 staged=0"},
       {"P modified"}},
      {"LinkToFile",
       {{"P", "-> keep.txt"}},
       {"P"},
       {{"P", "a file now\n"}},
       {"P state=1 staged=0"},
       {"P modified"}},
      {"FolderToLink",
       {{"P/a.txt", "aaa\n"}, {"P/b.txt", "bbb\n"}},
       {"P"},
       {{"P", "-> keep.txt"}},
       {"P state=3 staged=0", "P state=6 staged=0", "P/a.txt state=3 staged=0",
        "P/b.txt state=3 staged=0"},
       {"P added", "P/a.txt deleted", "P/b.txt deleted"}},
      {"LinkToFolder",
       {{"P", "-> keep.txt"}},
       {"P"},
       {{"P/inner.txt", "inner\n"}},
       {"P state=3 staged=0", "P state=6 staged=0", "P/inner.txt state=6 staged=0"},
       {"P deleted", "P/inner.txt added"}},
  };
  auto place = [](const std::string& prefix, const std::string& text) {
    // "P" stands for the changed path; a link's target sits beside it.
    std::string out = text;
    for (std::size_t at = 0; (at = out.find('P', at)) != std::string::npos; at += prefix.size() + 1)
      out.replace(at, 1, prefix + "P");
    return out;
  };
  std::vector<KindChange> out;
  for (const std::string prefix : {"", "deep/"}) {
    for (KindChange c : top) {
      KindChange placed;
      placed.name = c.name + (prefix.empty() ? "" : "Nested");
      for (const auto& [rel, content] : c.base) placed.base[place(prefix, rel)] = content;
      for (const auto& [rel, content] : keep) placed.base[prefix + rel] = content;
      placed.base["top.txt"] = "top\n";
      for (const auto& r : c.replaced) placed.replaced.push_back(place(prefix, r));
      for (const auto& [rel, content] : c.now) placed.now[place(prefix, rel)] = content;
      for (const auto& s : c.status) placed.status.push_back(place(prefix, s));
      for (const auto& s : c.committed) placed.committed.push_back(place(prefix, s));
      out.push_back(std::move(placed));
    }
  }
  return out;
}

std::vector<std::string> status_lines(const fs::path& root) {
  std::istringstream in(vorn_changes_in_new_process(root));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return sorted(out);
}

void PrintTo(const KindChange& c, std::ostream* os) { *os << c.name; }

class VornKindChange : public ::testing::TestWithParam<KindChange> {};

TEST_P(VornKindChange, IsListedSubmittedReadBackAndReverted) {
  const KindChange& c = GetParam();
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/kinds";
  VornRepo repo(url, "6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d", true);
  lay_out(repo.root(), c.base);
  repo.stage(top_level(c.base));
  repo.commit("base");
  repo.push();
  const Tree base = testing_support::tree_contents(repo.root());
  auto change_kind = [&] {
    for (const auto& r : c.replaced) fs::remove_all(repo.root() / r);
    lay_out(repo.root(), c.now);
  };

  FrontEnd fe;
  {
    std::ofstream ini(fe.data.path() / "application.ini");
    ini << "[vorn]\nserver_merge_on_push = FALSE\n";
  }
  auto service = open_bus_vorn_project(fe, repo, kKindProject, false, true);
  // What the project's watcher does on a change of the folder.
  auto seen_by_watcher = [&] {
    run_watcher_refresh(*facilities::text::parse_uuid(kKindProject), service, fe.events);
  };

  // Listed: the status of a new process and the page's list name every path that changed.
  change_kind();
  seen_by_watcher();
  EXPECT_EQ(status_lines(repo.root()), c.status);
  std::vector<std::string> listed;
  for (const auto& s : c.status) listed.push_back(s.substr(0, s.find(' ')));
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  EXPECT_EQ(changed_paths(fe), json(listed));

  // Reverted, path by path: the committed tree is back, and nothing is listed.
  const Asked reverted = call_answering(
      fe, "revert_files",
      {{"projectId", kKindProject}, {"selection", {{"mode", "paths"}, {"paths", listed}}}},
      {"continue"});
  ASSERT_TRUE(reverted.out.ok) << reverted.out.value.dump();
  EXPECT_EQ(testing_support::tree_contents(repo.root()), base);
  EXPECT_EQ(status_lines(repo.root()), std::vector<std::string>{});
  EXPECT_EQ(changed_paths(fe), json::array());

  // Submitted whole: the revision holds the folder as it is now.
  change_kind();
  seen_by_watcher();
  ASSERT_EQ(changed_paths(fe), json(listed));
  const Tree now = testing_support::tree_contents(repo.root());
  const auto submitted =
      fe.call("vorn_submit", {{"projectId", kKindProject},
                              {"message", c.name},
                              {"selection", {{"mode", "all"}, {"excluded", json::array()}}}});
  ASSERT_TRUE(submitted.ok) << submitted.value.dump();
  ASSERT_EQ(submitted.value["type"], "pushed") << submitted.value.dump();
  const std::string revision = submitted.value["commit_id"];
  EXPECT_EQ(changed_paths(fe), json::array());
  EXPECT_EQ(testing_support::tree_contents(repo.root()), now);

  // Read back by a new process: the commit's files, each one's content, no change left, and a
  // clone equal to the folder.
  testing_support::TempDir clones{"clones"};
  const fs::path clone = clones.path() / "copy";
  const json read = read_in_new_process(repo.root(), revision, url, clone);
  ASSERT_TRUE(read.is_object()) << read.dump();
  std::vector<std::string> committed;
  for (const auto& e : read["commit_files"].value("entries", json::array()))
    committed.push_back(e["path"].get<std::string>() + " " + e["status"].get<std::string>());
  EXPECT_EQ(sorted(committed), c.committed) << read["commit_files"].dump();
  for (const auto& [path, content] : now) {
    if (path.ends_with("/") || !read["at_rev"].contains(path)) continue;
    const json at = read["at_rev"][path];
    if (content.starts_with("-> ")) continue;  // a link's text is compared through the clone
    EXPECT_EQ(at["content"], content) << path << ": " << at.dump();
  }
  EXPECT_EQ(read["changed"], json::array());
  EXPECT_EQ(read["clone"], nullptr) << read["clone"].dump();
  EXPECT_EQ(diff_trees(repo.root(), clone), "");
  EXPECT_EQ(testing_support::tree_contents(clone), now);
}

INSTANTIATE_TEST_SUITE_P(Cases, VornKindChange, ::testing::ValuesIn(kind_changes()),
                         [](const ::testing::TestParamInfo<KindChange>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace desktop::test
