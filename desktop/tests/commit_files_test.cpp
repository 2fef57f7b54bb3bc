#include "desktop/commit_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <qm2-git-service/state.hpp>
#include <qm2-vorn/ops/revision_queries.hpp>

#include "call_recorder.hpp"
#include "opened_project.hpp"
#include "provider_fixture.hpp"
#include "testing/binary_head_cases.hpp"
#include "vorn_repo.hpp"

namespace {

using qm2::git::test::git;
using qm2::git::test::trimmed;

// path -> "status additions deletions old_path"
std::map<std::string, std::string> summary(const json& entries) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries)
    out[e["path"]] = e["status"].get<std::string>() + " " +
                     std::to_string(e["additions"].get<int>()) + " " +
                     std::to_string(e["deletions"].get<int>()) +
                     (e["old_path"].is_null() ? "" : " " + e["old_path"].get<std::string>());
  return out;
}

struct HistoryRepo {
  qm2::git::test::ProviderRepo repo;
  std::string root, second, renamed, merge;
  HistoryRepo() {
    root = repo.rev("HEAD");
    repo.dir.write("a.txt", "one\ntwo\nthree\n");
    repo.dir.write("art/pic.png", "png");
    repo.dir.write("data.bin2", std::string("\0\1\2", 3));
    git(repo.path(), {"add", "."});
    git(repo.path(), {"commit", "-q", "-m", "second"});
    second = repo.rev("HEAD");
    git(repo.path(), {"mv", "a.txt", "b.txt"});
    git(repo.path(), {"commit", "-q", "-m", "rename"});
    renamed = repo.rev("HEAD");
    git(repo.path(), {"checkout", "-q", "-b", "side"});
    repo.commit_file("side/s.txt", "s\n", "side");
    git(repo.path(), {"checkout", "-q", "main"});
    repo.commit_file("m.txt", "m\n", "main");
    git(repo.path(), {"merge", "-q", "--no-ff", "-m", "merge", "side"});
    merge = repo.rev("HEAD");
  }
};

TEST(CommitFiles, GitListsThroughTheTableMatchGit) {
  HistoryRepo h;
  OpenedProject o;
  o.open(h.repo.handles, false);
  auto page = [&](const std::string& commit) {
    auto out = o.dispatch("get_commit_files", {{"projectId", kIdText}, {"commitId", commit}});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : json();
  };
  EXPECT_EQ(summary(page(h.root)["entries"]),
            (std::map<std::string, std::string>{{"a.txt", "added 1 0"}}));
  // Counts as numstat gives them; git's "-" of a binary file counts 0.
  const auto second = page(h.second);
  EXPECT_EQ(
      summary(second["entries"]),
      (std::map<std::string, std::string>{
          {"a.txt", "modified 2 0"}, {"art/pic.png", "added 1 0"}, {"data.bin2", "added 0 0"}}));
  EXPECT_EQ(git(h.repo.path(), {"diff-tree", "--numstat", "-r", "--no-commit-id", h.second}),
            "2\t0\ta.txt\n1\t0\tart/pic.png\n-\t-\tdata.bin2\n");
  for (const auto& e : second["entries"]) {
    EXPECT_EQ(e["thumbnail_key"],
              "blob:" + trimmed(git(h.repo.path(),
                                    {"rev-parse", h.second + ":" + e["path"].get<std::string>()})));
    EXPECT_EQ(e["is_binary"], e["path"] == "art/pic.png");
    EXPECT_EQ(e["is_sparse"], false);
    EXPECT_EQ(e.size(), 10u);
  }
  // The plain listing finds no renames: the old path goes, the new one comes.
  EXPECT_EQ(summary(page(h.renamed)["entries"]),
            (std::map<std::string, std::string>{{"a.txt", "deleted 0 3"}, {"b.txt", "added 3 0"}}));
  // A merge against its first parent: only what the side branch brought.
  EXPECT_EQ(summary(page(h.merge)["entries"]),
            (std::map<std::string, std::string>{{"side/s.txt", "added 1 0"}}));

  // Several commits: the first listed that changed a path decides its entry.
  auto multi = [&](std::vector<std::string> ids, json extra = json::object()) {
    extra["projectId"] = kIdText;
    extra["commitIds"] = ids;
    auto out = o.dispatch("get_multi_commit_files", extra);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : json();
  };
  EXPECT_EQ(summary(multi({h.renamed, h.second})["entries"])["a.txt"], "deleted 0 3");
  EXPECT_EQ(summary(multi({h.second, h.renamed})["entries"])["a.txt"], "modified 2 0");
  EXPECT_EQ(multi({h.second})["entries"].size(), page(h.second)["entries"].size());
  EXPECT_EQ(multi({}), json::parse(R"({"entries":[],"total_count":0})"));
  const auto sorted = multi({h.second, h.renamed}, {{"sortField", "status"}, {"limit", 2}});
  EXPECT_EQ(sorted["total_count"], 4);
  ASSERT_EQ(sorted["entries"].size(), 2u);
  EXPECT_EQ(sorted["entries"][0]["status"], "added");
  // One id sent many times is read once: the answer and the cached list are those of the list
  // without the repeats.
  std::vector<std::string> repeated(5000, h.renamed);
  repeated.push_back(h.merge);
  repeated.push_back(h.renamed);
  EXPECT_EQ(summary(multi(repeated)["entries"]),
            (std::map<std::string, std::string>{
                {"a.txt", "deleted 0 3"}, {"b.txt", "added 3 0"}, {"side/s.txt", "added 1 0"}}));
  EXPECT_TRUE(o.state->commit_files->find(kId, {h.renamed, h.merge}));
  EXPECT_FALSE(o.state->commit_files->find(kId, repeated));

  // A commit that does not exist fails the whole call with git's text; nothing is kept.
  auto bad = o.dispatch("get_multi_commit_files",
                        {{"projectId", kIdText}, {"commitIds", {h.second, "0123abcd"}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("command failed (exit ")) << bad.error();
  EXPECT_FALSE(o.state->commit_files->find(kId, {h.second, "0123abcd"}));
  EXPECT_FALSE(o.dispatch("get_commit_files", {{"projectId", kIdText}, {"commitId", "--all"}}));
}

// The listing asks git for no rename or copy detection: a copy is a plain added file (its key
// the source's blob) and a move a deletion beside an addition, none with an old path. An entry
// whose blob id is all zeros has no key, so no labels; a count run that fails (git cannot read
// that blob) leaves every count of the commit 0 and the listing stands.
TEST(CommitFiles, GitCopiesAndAllZeroIds) {
  qm2::git::test::ProviderRepo repo;
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += std::to_string(i) + "\n";
  repo.commit_file("src.txt", lines, "source");
  repo.commit_file("old.txt", "moved\n", "old");
  const std::string source_blob = trimmed(git(repo.path(), {"rev-parse", "HEAD:src.txt"}));
  repo.dir.write("copy.txt", lines);
  git(repo.path(), {"mv", "old.txt", "new.txt"});
  git(repo.path(), {"add", "."});
  git(repo.path(), {"commit", "-q", "-m", "copy and move"});
  const std::string copied = repo.rev("HEAD");
  // A tree that names an all-zero blob beside a changed file.
  const std::string zero(40, '0');
  const std::string listing = "100644 blob " +
                              trimmed(git(repo.path(), {"hash-object", "-w", "--stdin"}, "x\n")) +
                              "\tsrc.txt\n100644 blob " + zero + "\tz.txt\n";
  const std::string tree = trimmed(git(repo.path(), {"mktree", "--missing"}, listing));
  const std::string zeroed =
      trimmed(git(repo.path(), {"-c", "user.name=b", "-c", "user.email=b@example.com",
                                "commit-tree", "-p", copied, "-m", "zero", tree}));

  OpenedProject o;
  o.open(repo.handles, false);
  auto page = [&](const std::string& commit) {
    auto out = o.dispatch("get_commit_files", {{"projectId", kIdText}, {"commitId", commit}});
    EXPECT_TRUE(out) << out.error();
    return out ? (*out)["entries"] : json();
  };
  const auto copies = page(copied);
  EXPECT_EQ(summary(copies), (std::map<std::string, std::string>{{"copy.txt", "added 200 0"},
                                                                 {"new.txt", "added 1 0"},
                                                                 {"old.txt", "deleted 0 1"}}));
  for (const auto& e : copies) {
    if (e["path"] == "copy.txt") {
      EXPECT_EQ(e["thumbnail_key"], "blob:" + source_blob);
    }
    EXPECT_TRUE(e["old_path"].is_null());
  }

  const auto zeros = page(zeroed);
  EXPECT_EQ(summary(zeros), (std::map<std::string, std::string>{{"a.txt", "deleted 0 0"},
                                                                {"copy.txt", "deleted 0 0"},
                                                                {"new.txt", "deleted 0 0"},
                                                                {"src.txt", "modified 0 0"},
                                                                {"z.txt", "added 0 0"}}));
  for (const auto& e : zeros) {
    SCOPED_TRACE(e["path"].get<std::string>());
    EXPECT_EQ(e["thumbnail_key"].is_null(), e["path"] == "z.txt");
    if (e["path"] == "z.txt") {
      EXPECT_TRUE(e["display_name"].is_null());
      EXPECT_TRUE(e["object_class"].is_null());
    }
  }
}

TEST(CommitFiles, TreesOfOneOrSeveralCommits) {
  HistoryRepo h;
  h.repo.dir.write("z/B.txt", "b");
  h.repo.dir.write("z/a.txt", "a");
  h.repo.dir.write("z/deep/x.txt", "x");
  git(h.repo.path(), {"add", "."});
  git(h.repo.path(), {"commit", "-q", "-m", "z"});
  const std::string z = h.repo.rev("HEAD");
  OpenedProject o;
  o.open(h.repo.handles, false);
  auto tree = o.dispatch("get_commit_file_tree",
                         {{"projectId", kIdText}, {"commitId", z}, {"folderPath", "z"}});
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ((*tree)["folders"], json::parse(R"([{"name":"deep","path":"z/deep","file_count":1,)"
                                            R"("status_counts":[{"status":"added","count":1}]}])"));
  ASSERT_EQ((*tree)["files"].size(), 2u);
  EXPECT_EQ((*tree)["files"][0]["path"], "z/B.txt");  // byte order: upper case first
  EXPECT_EQ((*tree)["files"][1]["path"], "z/a.txt");
  auto same = o.dispatch("get_multi_commit_file_tree",
                         {{"projectId", kIdText}, {"commitIds", {z}}, {"folderPath", "z"}});
  EXPECT_EQ(*same, *tree);
  auto both = o.dispatch(
      "get_multi_commit_file_tree",
      {{"projectId", kIdText}, {"commitIds", {h.renamed, h.second}}, {"folderPath", ""}});
  ASSERT_TRUE(both);
  ASSERT_EQ((*both)["folders"].size(), 1u);
  EXPECT_EQ((*both)["folders"][0]["path"], "art");
  std::vector<std::string> files;
  for (const auto& f : (*both)["files"]) files.push_back(f["path"]);
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "b.txt", "data.bin2"}));
  EXPECT_EQ((*both)["files"][0]["status"], "deleted");
  EXPECT_EQ(*o.dispatch("get_commit_file_tree",
                        {{"projectId", kIdText}, {"commitId", z}, {"folderPath", "nowhere"}}),
            json::parse(R"({"folders":[],"files":[]})"));
}

TEST(CommitFiles, EntriesOutsideTheSparseCheckoutAreMarked) {
  HistoryRepo h;
  OpenedProject o;
  o.open(h.repo.handles, false);
  auto project = *lookup_project(*o.state, kId);
  auto sparse_of = [&] {
    auto out = o.dispatch("get_commit_files", {{"projectId", kIdText}, {"commitId", h.merge}});
    EXPECT_TRUE(out) << out.error();
    std::map<std::string, bool> marks;
    for (const auto& e : (*out)["entries"]) marks[e["path"]] = e["is_sparse"];
    return marks;
  };
  EXPECT_EQ(sparse_of(), (std::map<std::string, bool>{{"side/s.txt", false}}));
  // Cone mode with only "art": the side folder lies outside.
  project->git->git_service()->state()->sparse.set(
      qm2::vcs::SparseState{qm2::vcs::SparseMode::cone, {"art"}});
  EXPECT_EQ(sparse_of(), (std::map<std::string, bool>{{"side/s.txt", true}}));
  auto tree = o.dispatch("get_commit_file_tree",
                         {{"projectId", kIdText}, {"commitId", h.merge}, {"folderPath", "side"}});
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["files"][0]["is_sparse"], true);
  project->git->git_service()->state()->sparse.set(
      qm2::vcs::SparseState{qm2::vcs::SparseMode::disabled, {"art"}});
  EXPECT_EQ(sparse_of(), (std::map<std::string, bool>{{"side/s.txt", false}}));
}

TEST(CommitFiles, CacheKeepsEightListsByProjectAndOrder) {
  CommitFilesCache cache;
  const auto other = *facilities::text::parse_uuid("00000000-0000-4000-8000-000000000001");
  auto list = [](int i) { return std::vector<std::string>{std::to_string(i)}; };
  for (int i = 0; i < 9; ++i) {
    ChangedFileEntry e;
    e.path = "f" + std::to_string(i);
    cache.store(kId, list(i), {e});
  }
  EXPECT_FALSE(cache.find(kId, list(0)));  // the ninth dropped the oldest
  for (int i = 1; i < 9; ++i)
    EXPECT_EQ(cache.find(kId, list(i))->at(0).path, "f" + std::to_string(i));
  EXPECT_FALSE(cache.find(other, list(3)));  // another project never shares an answer
  // A look-up does not refresh a pair; storing the same key again replaces it.
  cache.store(kId, list(1), {});
  cache.store(kId, list(20), {});
  EXPECT_TRUE(cache.find(kId, list(1)));
  EXPECT_FALSE(cache.find(kId, list(2)));
  cache.store(kId, {"a", "b"}, {});
  EXPECT_TRUE(cache.find(kId, {"a", "b"}));
  EXPECT_FALSE(cache.find(kId, {"b", "a"}));
}

TEST(CommitFiles, RepeatedListsComeFromTheCache) {
  HistoryRepo h;
  OpenedProject o;
  o.open(h.repo.handles, false);
  const json args = {{"projectId", kIdText}, {"commitId", h.second}};
  auto first = o.dispatch("get_commit_files", args);
  ASSERT_TRUE(first);
  // The repository loses the commit; the cached answer stands.
  std::filesystem::remove_all(h.repo.path() / ".git" / "objects");
  auto again = o.dispatch("get_commit_files", args);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
}

std::string head_of(const std::filesystem::path& root) {
  return *qm2::vorn_backend::resolve_local_head(root, "", "HEAD",
                                                qm2::vorn_backend::fresh_op_context());
}

// `o` with the Vorn working copy at `root` open as the project kIdText.
void open_vorn_at(OpenedProject& o, const std::filesystem::path& root) {
  auto project = std::make_shared<ProjectService>();
  project->kind = ProjectKind::Vorn;
  project->root = root;
  project->project_text = kIdText;
  o.open_as(project);
}

struct VornTwoRevisions {
  qm2::vorn_backend::test::VornRepo repo;
  std::string first, second;
  VornTwoRevisions() {
    repo.write("a.txt", "one\n");
    repo.write("art/b.png", "png");
    repo.stage({"a.txt", "art/b.png"});
    repo.commit("first");
    first = head_of(repo.root());
    repo.write("a.txt", "one\ntwo\n");
    repo.remove("art/b.png");
    repo.write("c.txt", "c\n");
    repo.stage({"a.txt", "art", "c.txt"});
    repo.commit("second");
    second = head_of(repo.root());
  }
};

TEST(CommitFiles, VornRevisionsThroughTheTable) {
  VornTwoRevisions v;
  const auto& repo = v.repo;
  const std::string& first = v.first;
  const std::string& second = v.second;

  OpenedProject o;
  open_vorn_at(o, repo.root());
  auto page = [&](const std::string& rev) {
    auto out = o.dispatch("get_commit_files", {{"projectId", kIdText}, {"commitId", rev}});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : json();
  };
  const auto firsts = page(first)["entries"];
  EXPECT_EQ(summary(firsts), (std::map<std::string, std::string>{{"a.txt", "added 0 0"},
                                                                 {"art/b.png", "added 0 0"}}));
  for (const auto& e : firsts) {
    EXPECT_TRUE(e["thumbnail_key"].get<std::string>().starts_with("ver:"));
    EXPECT_TRUE(
        e["thumbnail_key"].get<std::string>().ends_with("|" + e["path"].get<std::string>()));
    EXPECT_EQ(e["is_binary"], e["path"] == "art/b.png");
  }
  EXPECT_EQ(summary(page(second)["entries"]),
            (std::map<std::string, std::string>{
                {"a.txt", "modified 0 0"}, {"art/b.png", "deleted 0 0"}, {"c.txt", "added 0 0"}}));
  auto zero =
      o.dispatch("get_commit_files", {{"projectId", kIdText}, {"commitId", std::string(64, '0')}});
  // The library knows no parent of the all-zero revision: its refusal is the answer.
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "command failed (exit 33): revision not found: " + std::string(64, '0'));
  // Line stats are Git's: a Vorn project answers none, whatever its working copy holds.
  repo.write("a.txt", "changed again\n");
  EXPECT_EQ(*o.dispatch("get_changed_line_stats", {{"projectId", kIdText}}), json::array());
  auto bad = o.dispatch("get_commit_files", {{"projectId", kIdText}, {"commitId", "feed"}});
  EXPECT_FALSE(bad);
}

// A revision's files are flagged binary as a read of them at that revision says: where the
// extension list is silent, by the head of the stored content (a deleted file's old one), with
// no working file left to read.
TEST(CommitFiles, VornEntriesAreBinaryAsTheirStoredHeadSays) {
  qm2::vorn_backend::test::VornRepo repo;
  const auto cases = testing_support::binary_head_cases();
  for (const auto& c : cases) repo.write("gone/" + c.name, c.bytes);
  repo.stage({"gone"});
  repo.commit("assets");
  const std::string added = head_of(repo.root());
  repo.remove("gone");
  repo.stage({"gone"});
  repo.commit("removed");
  const std::string removed = head_of(repo.root());
  ASSERT_FALSE(std::filesystem::exists(repo.root() / "gone"));

  OpenedProject o;
  open_vorn_at(o, repo.root());
  for (const auto& [revision, status] :
       {std::pair{added, std::string("added")}, std::pair{removed, std::string("deleted")}}) {
    auto out = o.dispatch("get_commit_files", {{"projectId", kIdText}, {"commitId", revision}});
    ASSERT_TRUE(out) << out.error();
    std::map<std::string, bool> binary;
    for (const auto& e : (*out)["entries"]) {
      EXPECT_EQ(e["status"], status) << e.dump();
      binary[e["path"].get<std::string>()] = e["is_binary"].get<bool>();
    }
    ASSERT_EQ(binary.size(), cases.size()) << status;
    for (const auto& c : cases)
      EXPECT_EQ(binary["gone/" + c.name], c.binary) << status << " " << c.name;
  }
}

// The parent that revision info names decides the listing: none (empty or only "0") lists the
// revision's files as added, the null revision after a parent lists the parent's files as
// deleted (with their old contents), any other pair is the diff.
TEST(CommitFiles, VornChangesFollowTheParentTheRevisionInfoNames) {
  VornTwoRevisions v;
  const std::string null_revision(64, '0');
  struct Row {
    std::string revision, parent;
    std::map<std::string, int> changes;  // path -> 0 added, 1 modified, 2 deleted
  };
  const std::vector<Row> rows = {
      {v.first, null_revision, {{"a.txt", 0}, {"art/b.png", 0}}},
      {v.first, "", {{"a.txt", 0}, {"art/b.png", 0}}},
      {v.first, "0", {{"a.txt", 0}, {"art/b.png", 0}}},
      {null_revision, v.second, {{"a.txt", 2}, {"c.txt", 2}}},
      {null_revision, v.first, {{"a.txt", 2}, {"art/b.png", 2}}},
      {v.second, v.first, {{"a.txt", 1}, {"art/b.png", 2}, {"c.txt", 0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.revision.substr(0, 8) + " after " + row.parent.substr(0, 8));
    auto changes = vorn_changes_after(v.repo.root(), "", row.revision, row.parent);
    ASSERT_TRUE(changes) << qm2::vcs::display_vcs_error(changes.error());
    std::map<std::string, int> got;
    for (const auto& c : *changes) {
      got[c.path] = c.change;
      EXPECT_TRUE(c.change == 2 ? c.old_content.has_value() : c.new_content.has_value());
    }
    EXPECT_EQ(got, row.changes);
  }
}

// Through the table: the diff is asked offline first; when that fails it is asked once more
// with the server allowed, and only a failing second attempt fails the call (nothing kept).
TEST(CommitFiles, VornDiffOfflineFirstThenWithTheServer) {
  using qm2::vorn_backend::test::Recorder;
  VornTwoRevisions v;
  const std::map<std::string, std::string> expected = {
      {"a.txt", "modified 0 0"}, {"art/b.png", "deleted 0 0"}, {"c.txt", "added 0 0"}};
  struct Row {
    const char* name;
    int failing;  // how many diff attempts fail
    std::vector<int> offline;
  };
  for (const Row& row : {Row{"offline answers", 0, {1}}, Row{"offline fails", 1, {1, 0}},
                         Row{"both fail", 2, {1, 0}}}) {
    SCOPED_TRACE(row.name);
    Recorder recorder;
    recorder.fail = [&](const std::string& variant, std::size_t nth) -> Recorder::Failure {
      if (variant != "RevisionDiff" || static_cast<int>(nth) >= row.failing) return std::nullopt;
      return std::pair{5u + static_cast<std::uint32_t>(nth), "attempt " + std::to_string(nth)};
    };
    qm2::vorn_backend::ScopedBackendCall altered(recorder.call());
    OpenedProject o;
    open_vorn_at(o, v.repo.root());
    auto out = o.dispatch("get_commit_files", {{"projectId", kIdText}, {"commitId", v.second}});
    std::vector<int> offline;
    for (const auto& sent : recorder.of("RevisionDiff")) offline.push_back(sent.globals.offline);
    EXPECT_EQ(offline, row.offline);
    if (row.failing < 2) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(summary((*out)["entries"]), expected);
      EXPECT_TRUE(o.state->commit_files->find(kId, {v.second}));
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), "command failed (exit 6): attempt 1");
      EXPECT_FALSE(o.state->commit_files->find(kId, {v.second}));
    }
  }
}

}  // namespace
