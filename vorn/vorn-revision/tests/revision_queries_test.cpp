/*
 * Runs the revision info, history and diff queries and compares the records they send with what
 * git prints for equal histories. Small histories come from committing kTrees on both sides;
 * larger or special ones are written straight into the Vorn store and streamed into git
 * fast-import. The queries answer through events, so each call runs inside the execution context
 * of a CallEvents object, which has to be cleared before the next call is examined. The two
 * systems give a revision different ids, so the tests match revisions by their index in the order
 * they were made.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "log_records.hpp"
#include "merge_support.hpp"
#include "own_global_path.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/delta_block.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/revision/revision_compare.hpp"
#include "vorn-revision/revision/revision_history.hpp"
#include "vorn-revision/revision/revision_info.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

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

// Each element is a whole tree, not a change to the one before. Step 0 to 1 edits a.txt and adds
// n.txt, 1 to 2 deletes d/b.txt and adds d/e/f.txt, and 2 to 3 edits, adds and deletes at once.
// The tests use positions in this list as revision numbers.
const std::vector<Files> kTrees = {
    {{"a.txt", "a\n"}, {"d/b.txt", "b\n"}, {"d/e/c.txt", "c\n"}},
    {{"a.txt", "a2\n"}, {"d/b.txt", "b\n"}, {"d/e/c.txt", "c\n"}, {"n.txt", "n\n"}},
    {{"a.txt", "a2\n"}, {"d/e/c.txt", "c\n"}, {"d/e/f.txt", "f\n"}, {"n.txt", "n\n"}},
    {{"a.txt", "a2\n"}, {"d/e/c.txt", "c2\n"}, {"d/e/f.txt", "f\n"}, {"x/y.txt", "y\n"}},
};

// The output of git `args` in `root` (fed `input` when given); a failure fails the test.
std::string git_in(const fs::path& root, const std::vector<std::string>& args,
                   std::optional<std::string_view> input = {}) {
  fp::Command cmd("git");
  cmd.cwd = root;
  // These settings go before the subcommand, as git requires, and let commits work on a machine
  // where no git user is configured.
  cmd.args = {"-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = fp::run(cmd, input);
  // Reports git's error text when it ran and failed, or the launch error when it could not start.
  // The check does not stop the test, so callers may go on with partial or empty output.
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error().message);
  return out ? out->out : std::string();
}

// A new git repository at `root` holding what the fast-import `stream` makes.
void git_import(const fs::path& root, const std::string& stream,
                const std::vector<std::string>& options = {}) {
  // The folder has to exist before the first command, because git_in runs git with it as the
  // working directory.
  fs::create_directories(root);
  git_in(root, {"init", "-q"});
  std::vector<std::string> args = {"fast-import", "--quiet"};
  args.insert(args.end(), options.begin(), options.end());
  git_in(root, args, stream);
}

// The trees committed in git, oldest first; the output of `args` in that repository.
class GitSide {
 public:
  // Commits each tree of kTrees in turn, so that commit(i) is the git counterpart of the i-th
  // tree.
  explicit GitSide(const fs::path& root) : root_(root) {
    fs::create_directories(root_);
    run({"init", "-q"});
    for (const Files& files : kTrees) {
      // Empties the work tree but keeps the repository itself. Without this, files missing from
      // the next tree would linger and git would record no deletion for them.
      for (auto it = fs::directory_iterator(root_); it != fs::directory_iterator(); ++it)
        if (it->path().filename() != ".git") fs::remove_all(it->path());
      for (const auto& [path, content] : files) {
        fs::create_directories((root_ / path).parent_path());
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before git reads it; binary mode keeps line ends unchanged.
        std::ofstream(root_ / path, std::ios::binary) << content;
      }
      // The -A option stages removals as well as new and edited files.
      run({"add", "-A"});
      run({"commit", "-q", "-m", "c"});
      commits_.push_back(trim(run({"rev-parse", "HEAD"})));
    }
  }
  std::string run(const std::vector<std::string>& args) const { return git_in(root_, args); }
  const std::string& commit(std::size_t i) const { return commits_.at(i); }

  // "<status> <path>" lines of a name-status listing.
  static std::set<std::string> name_status(const std::string& text) {
    std::set<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto tab = line.find('\t');
      // Lines without a tab, such as blank ones, and lines with an empty status are passed over.
      if (tab == std::string::npos || tab == 0) continue;
      // Keeps the first status letter and replaces the tab with a space, so "M\ta.txt" becomes "M
      // a.txt", the form the tests build from Vorn's records.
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

// Commits kTrees on both sides before each test. Member order matters: dir_ is built before vorn_
// and git_, which take their folders from it, and is destroyed after them.
class RevisionQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zero hash means no parent for the first commit; each result then becomes the parent of
    // the next, giving one straight line of revisions.
    es::Hash parent;
    for (const Files& files : kTrees) {
      parent = vorn_.commit(VornSide::kMain, parent, files);
      revisions_.push_back(parent);
    }
  }
  // Runs `f` with the context that collects events into calls_. The events add up across calls, so
  // a test clears calls_ before a call whose records it inspects.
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
  // Starts at 1 because the parent check reads text(i - 1).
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
    // Git lists files and not folders, so records without the file flag are left out. For i = 1
    // the set is "M a.txt" and "A n.txt".
    for (const json& d : calls_.of("revisionInfoDelta"))
      if (d["flagFile"] == true)
        ours.insert(status_letter(d["action"]) + " " + std::string(d["path"]));
    // Two empty sets would compare equal, so this keeps the next check from passing on nothing.
    EXPECT_FALSE(ours.empty());
    // An empty format drops the commit header, and --no-renames makes git print a moved file as a
    // deletion and an addition.
    EXPECT_EQ(ours, GitSide::name_status(git_.run(
                        {"show", "--name-status", "--format=", "--no-renames", git_.commit(i)})));
  }
  // No delta asked: the identity and the metadata only.
  calls_.clear();
  ASSERT_TRUE(in_call([&] { return revision_info(vorn_.repository(), RevisionInfoArgs{}); }));
  // Without a revision argument the query answers for the newest commit.
  EXPECT_EQ(calls_.of("revisionInfo").at(0)["revision"], text(kTrees.size() - 1));
  EXPECT_TRUE(calls_.of("revisionInfoDelta").empty());
  // A reference that names nothing.
  auto bad = in_call([&] {
    return revision_info(vorn_.repository(), RevisionInfoArgs{std::string("zz"), false, false});
  });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().debug_string().find("invalid revision"), std::string::npos);
}

// A revision whose delta block is gone from the store: the answer comes without its changes
// and says so once at warning level; the revision's identity and parents are all there.
TEST_F(RevisionQueries, InfoWithoutItsDeltaBlockWarnsAndAnswersTheRest) {
  // Takes the third revision as a starting point; it keeps its parent, which is why text(1) is
  // expected as the parent below.
  auto state = read_state_data(state_content_address(revisions_[2]), *vorn_.repository());
  ASSERT_TRUE(state) << state.error().to_string();
  // No block was stored under this made-up address, so looking up the delta block will fail.
  es::Hash lost;
  lost.bytes.fill(0x5A);
  ASSERT_TRUE(read_state_tree(**state, *vorn_.repository()));
  ASSERT_TRUE(set_delta_block(**state, lost, 1));
  // The delta address has so far changed only in memory. The state is marked and written to get a
  // revision of its own, and the query is then given that address.
  state_mark_modified(**state);
  auto written = write_revision_state(**state, *vorn_.repository());
  ASSERT_TRUE(written) << written.error().to_string();

  test::LogRecords logs;
  calls_.clear();
  auto done = in_call([&] {
    return revision_info(vorn_.repository(),
                         RevisionInfoArgs{es::hash_to_text(*written), true, false});
  });
  ASSERT_TRUE(done) << done.error().to_string();
  auto info = calls_.of("revisionInfo");
  ASSERT_EQ(info.size(), 1u);
  // A missing delta block does not fail the query: the main record is still sent, and only the
  // change records are absent.
  EXPECT_EQ(info[0]["revision"], es::hash_to_text(*written));
  EXPECT_EQ(info[0]["parent"][0], text(1));
  EXPECT_TRUE(calls_.of("revisionInfoDelta").empty());
  const auto warned = logs.with(" is shown without its changes: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::kLogWarn);
  EXPECT_EQ(warned[0].target, "vorn_revision::revision::info");
  EXPECT_TRUE(warned[0].message.starts_with("Revision " + es::hash_to_text(*written)))
      << warned[0].message;
  // A readable delta block says nothing.
  logs.clear();
  // Revision 1 was left as committed. The log was cleared first, since the earlier warning would
  // otherwise still be found.
  ASSERT_TRUE(in_call([&] {
    return revision_info(vorn_.repository(), RevisionInfoArgs{text(1), true, false});
  }));
  EXPECT_TRUE(logs.with(" is shown without its changes: ").empty());
}

TEST_F(RevisionQueries, HistoryFollowsTheFirstParentsAsGitLogDoes) {
  // Runs one history query on cleared events and returns the revision ids in the order they were
  // sent.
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
  // Git ends each printed commit id with a newline, so counting newlines counts the commits.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(std::count(git.begin(), git.end(), '\n')));
  // The history runs from newest to oldest: entry 0 is text(3) and entry 3 is text(0).
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], text(kTrees.size() - 1 - i));
  EXPECT_EQ(calls_.of("revisionHistory").size(), 1u);
  // In order, the arguments are the starting revision, the starting branch, the earliest time, the
  // length and whether to stay on the branch. A length of 1 gives the newest revision alone.
  EXPECT_EQ(entries(RevisionHistoryArgs{std::nullopt, std::nullopt, 0, 1, false}).size(), 1u);
  const auto from = entries(RevisionHistoryArgs{text(1), std::nullopt, 0, 0, false});
  // Starting at revision 1, the walk includes it and goes on down to the root.
  EXPECT_EQ(from, (std::vector<std::string>{text(1), text(0)}));

  calls_.clear();
  auto both = in_call([&] {
    return revision_history(vorn_.repository(),
                            RevisionHistoryArgs{text(1), std::string("main"), 0, 0, false});
  });
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(), "cannot specify both revision and branch in history options");
  // The conflict is found before any record goes out, so a caller sees an error and not half a
  // history.
  EXPECT_TRUE(calls_.names().empty());
}

// A Vorn repository and a folder for the git repository made alike.
class AgainstGit : public ::testing::Test {
 protected:
  test::OwnGlobalPath global_;
  testing_support::TempDir dir_;
  VornSide vorn_{dir_.path() / "work"};
  // Just a path; git_import creates the folder and the repository, because each test streams in a
  // history of its own.
  const fs::path git_root_ = dir_.path() / "git";
};

// A history of over a thousand revisions with merges, made alike in git (by fast-import) and
// in a Vorn repository (each revision's state and metadata written to its store): "trunk" with
// 20 revisions, "main" made from its last with 1,000, every tenth of them a merge of a
// "feature" revision made from main's revision before. Each revision k is dated base + k
// seconds on both sides.
TEST_F(AgainstGit, AThousandRevisionsWithMergesFollowTheFirstParentsAsGitLogDoes) {
  const Repository& r = *vorn_.repository();
  // One revision of the shared plan, from which both sides are built. Parents come earlier in the
  // plan than their children, so a single forward pass can write every revision with its parents
  // already known.
  struct Planned {
    int branch;         // index into `branches`
    int parent, other;  // revisions by index, -1 for none
  };
  // The position in this list is what Planned::branch and the branch heads further down refer to:
  // 0 is trunk, 1 is main and 2 is feature.
  const std::vector<std::pair<std::string, RepositoryId>> branches = {
      {"trunk", RepositoryId{0x21}}, {"main", VornSide::kMain}, {"feature", RepositoryId{0x31}}};
  std::vector<Planned> plan;
  // The size is read before the push, so the first revision gets parent -1, which makes it the
  // root, and the later ones get 0 to 18.
  for (int i = 0; i < 20; ++i) plan.push_back({0, static_cast<int>(plan.size()) - 1, -1});
  // Index 19, trunk's last revision, which becomes the parent of main's first.
  const int fork = static_cast<int>(plan.size()) - 1;
  int main_head = fork, feature_head = -1, middle = -1;
  for (int i = 1; i <= 1000; ++i) {
    int other = -1;
    // The feature revision is planned before the merge that needs it. At i = 10 main's head is 28,
    // so the feature revision becomes 29 with parent 28, and the merge becomes 30 with parents 28
    // and 29.
    if (i % 10 == 0) {
      plan.push_back({2, main_head, -1});
      other = feature_head = static_cast<int>(plan.size()) - 1;
    }
    plan.push_back({1, main_head, other});
    main_head = static_cast<int>(plan.size()) - 1;
    // This is index 19 + 500 + 50 = 569, as 50 feature revisions have been planned by then.
    if (i == 500) middle = main_head;
  }
  constexpr std::uint64_t kBase = 1700000000;

  // git: one stream, then the marks give each revision's commit.
  std::string stream;
  for (std::size_t k = 0; k < plan.size(); ++k) {
    // The file holds the revision's own index, so no two revisions have the same content.
    const std::string content = std::to_string(k) + "\n";
    // Marks are one above the index because fast-import does not accept mark 0. The empty "data 0"
    // is the commit message.
    stream += "commit refs/heads/" + branches[plan[k].branch].first +
              "\nmark :" + std::to_string(k + 1) + "\ncommitter t <t@t> " +
              std::to_string(kBase + k) + " +0000\ndata 0\n";
    // The parent is always written out when there is one: without a "from" line, fast-import would
    // continue a branch from its own last commit, which is wrong for feature, whose revisions
    // start from main.
    if (plan[k].parent >= 0) stream += "from :" + std::to_string(plan[k].parent + 1) + "\n";
    if (plan[k].other >= 0) stream += "merge :" + std::to_string(plan[k].other + 1) + "\n";
    stream += "M 644 inline f.txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  git_import(git_root_, stream, {"--export-marks=" + (dir_.path() / "marks").string()});
  std::map<std::string, std::size_t> by_commit;
  {
    std::ifstream marks(dir_.path() / "marks");
    // Each line of the marks file is a mark and a commit id, so ":30" followed by an id maps that
    // id to index 29.
    for (std::string mark, sha; marks >> mark >> sha;)
      by_commit[sha] = std::stoul(mark.substr(1)) - 1;
  }
  ASSERT_EQ(by_commit.size(), plan.size());

  // Vorn: the same revisions, their branch records and heads; the instance on main's head.
  std::vector<es::Hash> revisions;
  std::map<std::string, std::size_t> by_revision;
  for (std::size_t k = 0; k < plan.size(); ++k) {
    // The metadata is written first, because the state stores its address.
    MetadataBytes m;
    ASSERT_TRUE(metadata_blob_set(m, "branch", branches[plan[k].branch].second, 3));
    // Vorn keeps milliseconds where git's stream has seconds, hence the factor of 1000.
    ASSERT_TRUE(metadata_set_u64(m, "timestamp", (kBase + k) * 1000));
    auto metadata = write_metadata_blob(r, m);
    ASSERT_TRUE(metadata) << metadata.error().to_string();
    auto state = new_empty_state();
    {
      auto d = state->data.write();
      d->set_revision_number(k + 1);
      // A parent's address is already in `revisions`, since parents have lower indexes. Where
      // there is none the field stays zero.
      if (plan[k].parent >= 0) d->set_hash_at(StateData::kParentAt, revisions[plan[k].parent]);
      if (plan[k].other >= 0) d->set_hash_at(StateData::kOtherParentAt, revisions[plan[k].other]);
      d->set_hash_at(StateData::kMetadataAt, *metadata);
    }
    state_mark_modified(*state);
    auto written = write_revision_state(*state, r);
    ASSERT_TRUE(written) << written.error().to_string();
    revisions.push_back(*written);
    by_revision[es::hash_to_text(*written)] = k;
  }
  // A branch needs its metadata, its name-to-id entry and its head here, so that a query can start
  // from a name and reach a revision.
  for (auto [b, head] : {std::pair{0, fork}, std::pair{1, main_head}, std::pair{2, feature_head}}) {
    MetadataBytes m;
    ASSERT_TRUE(populate_branch_metadata(m, branches[b].second, branches[b].first, "", "t", 1, {}));
    ASSERT_TRUE(serialize_branch_metadata(r, branches[b].second, m));
    ASSERT_TRUE(store_name_to_id(r, branches[b].first, branches[b].second));
    ASSERT_TRUE(write_branch_head(r, branches[b].second, {}, revisions[head], false));
  }
  // Puts the working instance on main's head with nothing staged, which is where queries given no
  // starting point begin.
  ASSERT_TRUE(store_current_branch_anchor(r, VornSide::kMain));
  ASSERT_TRUE(store_current_anchor(r, revisions[main_head]));
  ASSERT_TRUE(clear_staged_anchor(r));

  // Each entry as "k first other" by revision index ("-" for none).
  auto index = [](const std::map<std::string, std::size_t>& known, const std::string& text) {
    auto found = known.find(text);
    return found == known.end() ? std::string("-") : std::to_string(found->second);
  };
  test::CallEvents calls;
  // Turns the history events into lines of indexes; a merge such as revision 30 reads "30 28 29".
  auto ours = [&](const RevisionHistoryArgs& args) {
    calls.clear();
    auto done = with_execution_context(calls.context(),
                                       [&] { return revision_history(vorn_.repository(), args); });
    EXPECT_TRUE(done) << (done ? "" : done.error().to_string());
    std::vector<std::string> out;
    for (const json& e : calls.of("revisionHistoryEntry"))
      out.push_back(index(by_revision, e["revision"]) + " " + index(by_revision, e["parent"][0]) +
                    " " + index(by_revision, e["parent"][1]));
    return out;
  };
  auto theirs = [&](std::vector<std::string> args) {
    // The common options go in front of the case's own arguments, which end with the branches or
    // commits to walk.
    args.insert(args.begin(), {"log", "--first-parent", "--format=%H %P"});
    std::vector<std::string> out;
    std::istringstream lines(git_in(git_root_, args));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      // A root commit prints no parents and an ordinary commit one. Reading past the end of the
      // line leaves the string unchanged, so the "-" stays for whatever is missing.
      std::string commit, first = "-", other = "-";
      words >> commit >> first >> other;
      out.push_back(index(by_commit, commit) + " " +
                    (first == "-" ? first : index(by_commit, first)) + " " +
                    (other == "-" ? other : index(by_commit, other)));
    }
    return out;
  };

  // The limit is the date of the middle revision itself, which both sides are expected to include.
  const std::uint64_t since = kBase + static_cast<std::uint64_t>(middle);
  std::string middle_commit;
  for (const auto& [commit, k] : by_commit)
    if (k == static_cast<std::size_t>(middle)) middle_commit = commit;
  // `at_least` is a lower bound that stops two short or empty lists from passing as equal.
  struct Case {
    const char* name;
    RevisionHistoryArgs args;
    std::vector<std::string> git;
    std::string branch;  // the branch the history names
    std::size_t at_least;
  };
  // Main's first-parent line has its own 1,000 revisions and trunk's 20, giving 1,020. Limited to
  // its own branch it has 1,000 plus the fork revision, which git is told by excluding trunk's
  // parent. From the date of revision 569 on, main holds 501 revisions, as the feature ones are
  // not on the first-parent line.
  const std::vector<Case> cases = {
      {"length 0 is a hundred", {}, {"-n", "100", "main"}, "main", 100},
      {"length 1", {std::nullopt, std::nullopt, 0, 1, false}, {"-n", "1", "main"}, "main", 1},
      {"all of it", {std::nullopt, std::nullopt, 0, 5000, false}, {"main"}, "main", 1020},
      {"from a date on",
       {std::nullopt, std::nullopt, since * 1000, 5000, false},
       {"--since=@" + std::to_string(since), "main"},
       "main",
       500},
      {"its own branch and the revision it began at",
       {std::nullopt, std::nullopt, 0, 5000, true},
       {"main", "^trunk^"},
       "main",
       1001},
      {"from a branch", {std::nullopt, "feature", 0, 5000, false}, {"feature"}, "feature", 1000},
      {"from a revision",
       {es::hash_to_text(revisions[middle]), std::nullopt, 0, 30, false},
       {"-n", "30", middle_commit},
       "main",
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ours(c.args);
    EXPECT_GE(got.size(), c.at_least);
    // Compares the order and both parents of each revision, not just which revisions are present.
    EXPECT_EQ(got, theirs(c.git));
    const auto history = calls.of("revisionHistory");
    ASSERT_EQ(history.size(), 1u);
    // The history record identifies the branch by its id in hex, so the expected name is first
    // looked up in the table.
    const auto named = std::find_if(branches.begin(), branches.end(),
                                    [&](const auto& b) { return b.first == c.branch; });
    EXPECT_EQ(history[0]["branch"], facilities::text::hex_encode(named->second));
  }

  // Both starts: refused before anything is sent.
  calls.clear();
  auto both = with_execution_context(calls.context(), [&] {
    return revision_history(
        vorn_.repository(),
        RevisionHistoryArgs{es::hash_to_text(revisions[middle]), std::string("main"), 0, 0, false});
  });
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(), "cannot specify both revision and branch in history options");
  EXPECT_TRUE(calls.names().empty());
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
  // The library's plain json type sorts members by name, while ordered_json keeps the order it
  // read. Equal bytes after a round trip therefore prove sorted members here and, for metadata,
  // only the compact spacing and escapes.
  for (const auto& text : history) EXPECT_EQ(json::parse(text).dump(), text);
  for (const auto& text : entries) EXPECT_EQ(json::parse(text).dump(), text);
  for (const auto& text : metadata) EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(), text);
  // The last entry is the root revision, whose two absent parents are still sent, each as 64
  // zeros.
  const json last = json::parse(entries.back());
  EXPECT_EQ(last["revision"], text(0));
  EXPECT_EQ(last["parent"], json::array({std::string(64, '0'), std::string(64, '0')}));
}

TEST_F(RevisionQueries, DiffListsWhatGitDiffTreeLists) {
  // Covers a span of several revisions, a single step and a backward comparison, in which
  // additions turn into deletions.
  for (auto [a, b] : {std::pair{0, 3}, std::pair{1, 2}, std::pair{3, 0}}) {
    SCOPED_TRACE(std::to_string(a) + ".." + std::to_string(b));
    calls_.clear();
    auto done = in_call([&] {
      return compare_revisions(vorn_.repository(), RevisionCompareArgs{text(a), text(b), {}});
    });
    ASSERT_TRUE(done) << done.error().to_string();
    std::set<std::string> ours;
    std::vector<std::string> order;
    // The order check takes in every record, folders too, while the comparison with git uses only
    // paths that are a file on at least one side.
    for (const json& d : calls_.of("revisionDiffFile")) {
      order.push_back(d["path"]);
      if (d["oldIsFile"] == 1 || d["newIsFile"] == 1)
        ours.insert(status_letter(d["action"]) + " " + std::string(d["path"]));
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // Equal neighbours are enough to find duplicates because the list was just checked to be
    // sorted.
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end()) << "each path once";
    EXPECT_FALSE(ours.empty());
    // The -r option makes git descend into folders and list the files in them, instead of naming
    // just the changed top folder.
    EXPECT_EQ(ours,
              GitSide::name_status(git_.run({"diff-tree", "-r", "--no-renames", "--name-status",
                                             git_.commit(a), git_.commit(b)})));
  }
  // A path filter keeps what lies at or below its folders.
  calls_.clear();
  ASSERT_TRUE(in_call([&] {
    // An empty target is accepted, unlike the empty source further down. The filter is given as an
    // absolute path inside the work tree.
    return compare_revisions(vorn_.repository(),
                             RevisionCompareArgs{text(0), "", {(vorn_.root() / "d").string()}});
  }));
  for (const json& d : calls_.of("revisionDiffFile"))
    EXPECT_TRUE(std::string(d["path"]).starts_with("d")) << d.dump();
  // The loop above would pass without any record, so this makes sure the filter let something
  // through.
  EXPECT_FALSE(calls_.of("revisionDiffFile").empty());
  // An empty source names nothing.
  calls_.clear();
  // Revision 0 is a valid target, so the refusal can come only from the empty source.
  auto empty = in_call([&] {
    return compare_revisions(vorn_.repository(), RevisionCompareArgs{"", text(0), {}});
  });
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().debug_string().find("invalid revision"), std::string::npos);
  EXPECT_TRUE(calls_.of("revisionDiffFile").empty());
}

// Revisions holding links beside files, made alike in git (a link is a gitlink there, its
// pin a commit id) and in Vorn (a link node and its record, pinned at states of the linked
// repository): a moved pin is listed as git lists a changed gitlink, with or without a filter
// and with both ends given.
TEST_F(AgainstGit, MovedPinsAreListedAsGitListsGitlinks) {
  const Repository& r = *vorn_.repository();
  struct Revision {
    Files files;
    std::map<std::string, int> pins;  // link path -> which pin
  };
  // "same" stays on pin 0 throughout and must never be listed. "lib" moves in each step, while
  // "d/deep" moves only in the first, from pin 0 to pin 2, and lies in a folder beside ordinary
  // files.
  const std::vector<Revision> revisions = {
      {{{"a.txt", "a\n"}, {"d/x.txt", "x\n"}}, {{"lib", 0}, {"same", 0}, {"d/deep", 0}}},
      {{{"a.txt", "a2\n"}, {"d/x.txt", "x\n"}}, {{"lib", 1}, {"same", 0}, {"d/deep", 2}}},
      {{{"a.txt", "a2\n"}, {"d/x.txt", "x2\n"}, {"d/y.txt", "y\n"}},
       {{"lib", 2}, {"same", 0}, {"d/deep", 2}}},
  };
  const std::map<std::string, RepositoryId> link_ids = {
      {"lib", RepositoryId{0x61}}, {"same", RepositoryId{0x62}}, {"d/deep", RepositoryId{0x63}}};

  // Vorn: three states of each linked repository to pin, then the revisions.
  std::map<std::string, std::vector<es::Hash>> pins;
  // Gives each linked repository three states whose one file differs, as in "lib 0" and "lib 1",
  // so the three pins have different addresses.
  for (const auto& [path, id] : link_ids) {
    SharedRepository linked = linked_repository_handle(r, id);
    for (int n = 0; n < 3; ++n) {
      auto written = test::write_state(
          *linked, {test::StateRow::file("in.txt", path + " " + std::to_string(n) + "\n")});
      ASSERT_TRUE(written) << written.error().to_string();
      pins[path].push_back(written->address);
    }
  }
  std::vector<es::Hash> ours;
  for (const Revision& revision : revisions) {
    std::vector<test::StateRow> rows;
    for (const auto& [path, content] : revision.files)
      rows.push_back(test::StateRow::file(path, content));
    // The row puts the link's node into the tree; the matching link record is added after the tree
    // is built.
    for (const auto& [path, n] : revision.pins) {
      test::StateRow link;
      link.path = path;
      link.kind = test::RowKind::Link;
      link.link_repository = link_ids.at(path);
      link.link_state = pins[path][n];
      rows.push_back(link);
    }
    auto built = test::build_state(r, rows);
    ASSERT_TRUE(built) << built.error().to_string();
    // The record needs the number of the link's node, which can be looked up only once the state
    // is built. Its signature has to be the same state the row was pinned at.
    for (const auto& [path, n] : revision.pins) {
      auto at = resolve_state_path(path, **built, r);
      ASSERT_TRUE(at) << path;
      LinkRecordFields record;
      record.link_id = link_ids.at(path);
      record.branch = VornSide::kMain;
      record.signature = pins[path][n];
      record.local_node = at->node;
      ASSERT_TRUE(add_link_entry(**built, r, record));
    }
    {
      auto d = (*built)->data.write();
      // The first revision keeps a zero parent; each later one points at the revision written just
      // before it.
      if (!ours.empty()) d->set_hash_at(StateData::kParentAt, ours.back());
    }
    state_mark_modified(**built);
    auto written = write_revision_state(**built, r);
    ASSERT_TRUE(written) << written.error().to_string();
    ours.push_back(*written);
  }

  // git: the same trees, each pin a made-up commit id of its own.
  std::string stream;
  for (std::size_t k = 0; k < revisions.size(); ++k) {
    stream += "commit refs/heads/main\nmark :" + std::to_string(k + 1) +
              "\ncommitter t <t@t> 1700000000 +0000\ndata 0\n";
    // Revision k has mark k + 1, so mark k is the revision before it.
    if (k > 0) stream += "from :" + std::to_string(k) + "\n";
    // Clears the tree carried over from the parent, so each commit holds just the files and links
    // listed after it.
    stream += "deleteall\n";
    for (const auto& [path, content] : revisions[k].files)
      stream += "M 644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" +
                content + "\n";
    for (const auto& [path, n] : revisions[k].pins) {
      // Builds an id from the link's place in the sorted map and the pin number: "lib" comes
      // second, so its pin 2 is a 2, 38 zeros and a 2. The first digit is never 0, which keeps the
      // id from being git's all-zero null id.
      std::string commit(40, '0');
      commit[0] = static_cast<char>('1' + std::distance(link_ids.begin(), link_ids.find(path)));
      commit[39] = static_cast<char>('0' + n);
      // Mode 160000 marks a gitlink, and git does not need the commit it names to exist in this
      // repository.
      stream += "M 160000 " + commit + " " + path + "\n";
    }
    stream += "\n";
  }
  git_import(git_root_, stream);
  auto commit_of = [&](std::size_t k) {
    // Counts back from the newest commit: with three revisions, k = 0 is main~2 and k = 2 is
    // main~0.
    std::string sha =
        git_in(git_root_, {"rev-parse", "main~" + std::to_string(revisions.size() - 1 - k)});
    while (!sha.empty() && sha.back() == '\n') sha.pop_back();
    return sha;
  };

  struct Case {
    std::size_t a, b;
    std::vector<std::string> filter;
  };
  // Includes a backward step, a span over both steps and three filters: a folder holding a link, a
  // link itself, and an unmoved link together with a changed file.
  const std::vector<Case> cases = {
      {0, 1, {}},
      {1, 0, {}},
      {1, 2, {}},
      {0, 2, {}},
      {0, 2, {"d"}},
      {0, 2, {"lib"}},
      {0, 1, {"same", "a.txt"}},
  };
  test::CallEvents calls;
  for (const Case& c : cases) {
    std::string name = std::to_string(c.a) + ".." + std::to_string(c.b);
    for (const auto& f : c.filter) name += " " + f;
    SCOPED_TRACE(name);
    std::vector<std::string> absolute;
    // Vorn is given absolute paths under its work tree, while git takes the same names relative to
    // its own root.
    for (const auto& f : c.filter) absolute.push_back((vorn_.root() / f).string());
    calls.clear();
    auto done = with_execution_context(calls.context(), [&] {
      return compare_revisions(
          vorn_.repository(),
          RevisionCompareArgs{es::hash_to_text(ours[c.a]), es::hash_to_text(ours[c.b]), absolute});
    });
    ASSERT_TRUE(done) << done.error().to_string();
    // The state diff's own changes inside a linked repository have no gitlink to match: they
    // are left out of the comparison. Pins come first.
    std::set<std::string> listed;
    std::vector<std::string> paths;
    bool past_pins = false;
    for (const json& d : calls.of("revisionDiffFile")) {
      const std::string path = d["path"];
      paths.push_back(path);
      const bool pin = link_ids.contains(path);
      EXPECT_FALSE(pin && past_pins) << path;
      // Once a path that is not a link has been seen, the flag stays set, and any later pin fails
      // the check above.
      past_pins |= !pin;
      if (std::any_of(link_ids.begin(), link_ids.end(),
                      [&](const auto& l) { return path.starts_with(l.first + "/"); }))
        continue;
      listed.insert(status_letter(d["action"]) + " " + path);
    }
    // Pins come before the other paths, so the list as sent is not in path order and has to be
    // sorted before neighbours can reveal duplicates.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end()) << "each path once";
    // The closing "--" makes git read whatever follows as paths and not as revisions; with no
    // filter after it, the whole tree is compared.
    std::vector<std::string> args = {
        "diff-tree", "-r", "--no-renames", "--name-status", commit_of(c.a), commit_of(c.b), "--"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    EXPECT_EQ(listed, GitSide::name_status(git_in(git_root_, args)));
  }
}

// A diff record is written as the parsed form writes it: members by name, escapes and UTF-8
// as they are, so a reader comparing texts sees the same bytes whichever way it was made.
TEST(RevisionDiffRecords, AreTheTextOfTheirParsedForm) {
  test::OwnGlobalPath global;
  testing_support::TempDir dir;
  VornSide vorn{dir.path() / "work"};
  // The names need different treatment in JSON: an escaped quote, a tab and a control character,
  // multi-byte UTF-8 in both a folder and a file name, and one that needs nothing.
  const std::vector<std::string> names{"q\"uote.txt", "tab\tand\x01.txt",
                                       "caf\xc3\xa9/\xe2\x82\xac.txt", "plain.txt"};
  Files before, after;
  for (const auto& name : names) {
    before.emplace(name, "one\n");
    after.emplace(name, "two\n");
  }
  // The first commit has no parent and the second changes the content of each file, so every name
  // must turn up in the diff.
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
    // Writes without indentation and leaves non-ASCII characters unescaped; bytes that are not
    // valid UTF-8 would be replaced instead of throwing.
    EXPECT_EQ(text, parsed.dump(-1, ' ', false, json::error_handler_t::replace));
    // Counts only paths that are files in the newer revision, because the folder in one of the
    // names may have a record of its own.
    if (parsed["newIsFile"] == 1) paths.insert(parsed["path"]);
  }
  EXPECT_EQ(paths, std::set<std::string>(names.begin(), names.end()));
}

}  // namespace
}  // namespace vorn::revision
