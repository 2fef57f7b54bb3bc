#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "facilities/process/run.hpp"
#include "merge_support.hpp"
#include "own_global_path.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/revision/revision_compare.hpp"
#include "vorn-revision/revision/revision_history.hpp"
#include "vorn-revision/revision/revision_info.hpp"

// Revision info, history and diff over a repository on disk, each held against git run on
// the same trees committed in the same order.
namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
namespace fp = facilities::process;
using test::Files;
using test::VornSide;
using json = nlohmann::json;

const std::vector<Files> kTrees = {
    {{"a.txt", "a\n"}, {"d/b.txt", "b\n"}, {"d/e/c.txt", "c\n"}},
    {{"a.txt", "a2\n"}, {"d/b.txt", "b\n"}, {"d/e/c.txt", "c\n"}, {"n.txt", "n\n"}},
    {{"a.txt", "a2\n"}, {"d/e/c.txt", "c\n"}, {"d/e/f.txt", "f\n"}, {"n.txt", "n\n"}},
    {{"a.txt", "a2\n"}, {"d/e/c.txt", "c2\n"}, {"d/e/f.txt", "f\n"}, {"x/y.txt", "y\n"}},
};

// The trees committed in git, oldest first; the output of `args` in that repository.
class GitSide {
 public:
  explicit GitSide(const fs::path& root) : root_(root) {
    fs::create_directories(root_);
    run({"init", "-q"});
    for (const Files& files : kTrees) {
      for (auto it = fs::directory_iterator(root_); it != fs::directory_iterator(); ++it)
        if (it->path().filename() != ".git") fs::remove_all(it->path());
      for (const auto& [path, content] : files) {
        fs::create_directories((root_ / path).parent_path());
        std::ofstream(root_ / path, std::ios::binary) << content;
      }
      run({"add", "-A"});
      run({"commit", "-q", "-m", "c"});
      commits_.push_back(trim(run({"rev-parse", "HEAD"})));
    }
  }
  std::string run(std::vector<std::string> args) const {
    fp::Command cmd("git");
    cmd.cwd = root_;
    cmd.args = {"-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto out = fp::run(cmd);
    EXPECT_TRUE(out && out->status.success());
    return out ? out->out : std::string();
  }
  const std::string& commit(std::size_t i) const { return commits_.at(i); }

  // "<status> <path>" lines of a name-status listing.
  static std::set<std::string> name_status(const std::string& text) {
    std::set<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos || tab == 0) continue;
      out.insert(line.substr(0, 1) + " " + line.substr(tab + 1));
    }
    return out;
  }

 private:
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  fs::path root_;
  std::vector<std::string> commits_;
};

// An event action as a git status letter (a changed file is "M").
// The records name their action ("add", "delete", ...); git's letters for them.
std::string status_letter(const std::string& action) {
  if (action == "add") return "A";
  if (action == "delete") return "D";
  return "M";
}

class RevisionQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    es::Hash parent;
    for (const Files& files : kTrees) {
      parent = vorn_.commit(VornSide::kMain, parent, files);
      revisions_.push_back(parent);
    }
  }
  template <class F>
  auto in_call(F&& f) {
    return with_execution_context(calls_.context(), std::forward<F>(f));
  }
  std::string text(std::size_t i) const { return es::hash_to_text(revisions_.at(i)); }

  test::OwnGlobalPath global_;
  testing_support::TempDir dir_;
  VornSide vorn_{dir_.path() / "work"};
  GitSide git_{dir_.path() / "git"};
  std::vector<es::Hash> revisions_;
  test::CallEvents calls_;
};

TEST_F(RevisionQueries, InfoListsWhatGitShowLists) {
  for (std::size_t i = 1; i < kTrees.size(); ++i) {
    SCOPED_TRACE(i);
    calls_.clear();
    auto done = in_call([&] {
      return revision_info(vorn_.repository(), RevisionInfoArgs{text(i), true, false});
    });
    ASSERT_TRUE(done) << done.error().to_string();
    auto info = calls_.of("revisionInfo");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["revision"], text(i));
    EXPECT_EQ(info[0]["parent"][0], text(i - 1));
    std::set<std::string> ours;
    for (const json& d : calls_.of("revisionInfoDelta"))
      if (d["flagFile"] == true)
        ours.insert(status_letter(d["action"]) + " " + std::string(d["path"]));
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, GitSide::name_status(git_.run(
                        {"show", "--name-status", "--format=", "--no-renames", git_.commit(i)})));
  }
  // No delta asked: the identity and the metadata only.
  calls_.clear();
  ASSERT_TRUE(in_call([&] { return revision_info(vorn_.repository(), RevisionInfoArgs{}); }));
  EXPECT_EQ(calls_.of("revisionInfo").at(0)["revision"], text(kTrees.size() - 1));
  EXPECT_TRUE(calls_.of("revisionInfoDelta").empty());
  // A reference that names nothing.
  auto bad = in_call([&] {
    return revision_info(vorn_.repository(), RevisionInfoArgs{std::string("zz"), false, false});
  });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().debug_string().find("invalid revision"), std::string::npos);
}

TEST_F(RevisionQueries, HistoryFollowsTheFirstParentsAsGitLogDoes) {
  auto entries = [&](RevisionHistoryArgs args) {
    calls_.clear();
    auto done = in_call([&] { return revision_history(vorn_.repository(), args); });
    EXPECT_TRUE(done) << (done ? "" : done.error().to_string());
    std::vector<std::string> out;
    for (const json& e : calls_.of("revisionHistoryEntry")) out.push_back(e["revision"]);
    return out;
  };
  const auto all = entries({});
  const auto git = git_.run({"log", "--first-parent", "--format=%H"});
  ASSERT_EQ(all.size(), static_cast<std::size_t>(std::count(git.begin(), git.end(), '\n')));
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], text(kTrees.size() - 1 - i));
  EXPECT_EQ(calls_.of("revisionHistory").size(), 1u);
  EXPECT_EQ(entries(RevisionHistoryArgs{std::nullopt, std::nullopt, 0, 1, false}).size(), 1u);
  const auto from = entries(RevisionHistoryArgs{text(1), std::nullopt, 0, 0, false});
  EXPECT_EQ(from, (std::vector<std::string>{text(1), text(0)}));

  calls_.clear();
  auto both = in_call([&] {
    return revision_history(vorn_.repository(),
                            RevisionHistoryArgs{text(1), std::string("main"), 0, 0, false});
  });
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(), "cannot specify both revision and branch in history options");
  EXPECT_TRUE(calls_.names().empty());
}

// The history's records are sent in their one compact form: members of the history and
// entry records in name order, a metadata record's members in the order written; parsed
// and written again by the JSON library, each is the same bytes.
TEST_F(RevisionQueries, HistoryRecordsAreSentInTheirCompactForm) {
  calls_.clear();
  ASSERT_TRUE(in_call([&] { return revision_history(vorn_.repository(), RevisionHistoryArgs{}); }));
  const auto history = calls_.texts("revisionHistory");
  const auto entries = calls_.texts("revisionHistoryEntry");
  const auto metadata = calls_.texts("metadata");
  ASSERT_EQ(history.size(), 1u);
  ASSERT_EQ(entries.size(), kTrees.size());
  ASSERT_FALSE(metadata.empty());
  for (const auto& text : history) EXPECT_EQ(json::parse(text).dump(), text);
  for (const auto& text : entries) EXPECT_EQ(json::parse(text).dump(), text);
  for (const auto& text : metadata) EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(), text);
  const json last = json::parse(entries.back());
  EXPECT_EQ(last["revision"], text(0));
  EXPECT_EQ(last["parent"], json::array({std::string(64, '0'), std::string(64, '0')}));
}

TEST_F(RevisionQueries, DiffListsWhatGitDiffTreeLists) {
  for (auto [a, b] : {std::pair{0, 3}, std::pair{1, 2}, std::pair{3, 0}}) {
    SCOPED_TRACE(std::to_string(a) + ".." + std::to_string(b));
    calls_.clear();
    auto done = in_call([&] {
      return compare_revisions(vorn_.repository(), RevisionCompareArgs{text(a), text(b), {}});
    });
    ASSERT_TRUE(done) << done.error().to_string();
    std::set<std::string> ours;
    std::vector<std::string> order;
    for (const json& d : calls_.of("revisionDiffFile")) {
      order.push_back(d["path"]);
      if (d["oldIsFile"] == 1 || d["newIsFile"] == 1)
        ours.insert(status_letter(d["action"]) + " " + std::string(d["path"]));
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end()) << "each path once";
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours,
              GitSide::name_status(git_.run({"diff-tree", "-r", "--no-renames", "--name-status",
                                             git_.commit(a), git_.commit(b)})));
  }
  // A path filter keeps what lies at or below its folders.
  calls_.clear();
  ASSERT_TRUE(in_call([&] {
    return compare_revisions(vorn_.repository(),
                             RevisionCompareArgs{text(0), "", {(vorn_.root() / "d").string()}});
  }));
  for (const json& d : calls_.of("revisionDiffFile"))
    EXPECT_TRUE(std::string(d["path"]).starts_with("d")) << d.dump();
  EXPECT_FALSE(calls_.of("revisionDiffFile").empty());
  // An empty source names nothing.
  calls_.clear();
  auto empty = in_call([&] {
    return compare_revisions(vorn_.repository(), RevisionCompareArgs{"", text(0), {}});
  });
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().debug_string().find("invalid revision"), std::string::npos);
  EXPECT_TRUE(calls_.of("revisionDiffFile").empty());
}

// A diff record is written as the parsed form writes it: members by name, escapes and UTF-8
// as they are, so a reader comparing texts sees the same bytes whichever way it was made.
TEST(RevisionDiffRecords, AreTheTextOfTheirParsedForm) {
  test::OwnGlobalPath global;
  testing_support::TempDir dir;
  VornSide vorn{dir.path() / "work"};
  const std::vector<std::string> names{"q\"uote.txt", "tab\tand\x01.txt",
                                       "caf\xc3\xa9/\xe2\x82\xac.txt", "plain.txt"};
  Files before, after;
  for (const auto& name : names) {
    before.emplace(name, "one\n");
    after.emplace(name, "two\n");
  }
  const es::Hash first = vorn.commit(VornSide::kMain, {}, before);
  const es::Hash second = vorn.commit(VornSide::kMain, first, after);
  test::CallEvents calls;
  auto done = with_execution_context(calls.context(), [&] {
    return compare_revisions(
        vorn.repository(),
        RevisionCompareArgs{es::hash_to_text(first), es::hash_to_text(second), {}});
  });
  ASSERT_TRUE(done) << done.error().to_string();
  std::set<std::string> paths;
  for (const std::string& text : calls.texts("revisionDiffFile")) {
    const json parsed = json::parse(text);
    EXPECT_EQ(text, parsed.dump(-1, ' ', false, json::error_handler_t::replace));
    if (parsed["newIsFile"] == 1) paths.insert(parsed["path"]);
  }
  EXPECT_EQ(paths, std::set<std::string>(names.begin(), names.end()));
}

}  // namespace
}  // namespace vorn::revision
