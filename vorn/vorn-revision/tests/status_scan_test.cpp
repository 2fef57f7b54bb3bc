#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "log_records.hpp"
#include "own_global_path.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/wire_enums.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"

// The working-tree scan and the dirty-file verification of the status, on a repository on
// disk, its files and its stored states.
namespace vorn::revision {
namespace {

using nlohmann::json;
using test::StateRow;
using testing_support::TempDir;

StateRow stored(std::string path, std::string content, std::uint16_t flags = 0,
                std::uint8_t identity = 0) {
  StateRow row = StateRow::file(std::move(path), std::move(content), flags);
  row.store_content = true;
  row.identity = identity;
  return row;
}

class StatusScan : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = test::make_disk_repository(tree_.path());
    ASSERT_NE(repo_, nullptr);
    set_branch_services(record_branch_services());
    install_status_scan_tasks();
    // The current revision: a.txt "one", b.txt "two", d.txt "four".
    auto written = test::write_state(
        *repo_, {stored("a.txt", "one"), stored("b.txt", "two"), stored("d.txt", "four")});
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    current_ = written->address;
    ASSERT_TRUE(store_current_anchor(*repo_, current_).has_value());
    ASSERT_TRUE(flush_stores(*repo_).has_value());
    tree_.write("a.txt", "one");
    tree_.write("b.txt", "two");
    tree_.write("d.txt", "four");
  }
  void TearDown() override { set_status_scan_tasks({}); }

  // Runs the status on a handle opened anew, as each call of the program does.
  RepositoryResult<void> run(const RepositoryStatusArgs& args) {
    events_ = std::make_unique<test::CapturedEvents>();
    repo_.reset();
    auto opened = open_repository_instance(repository_acquire_write_token(tree_.path()),
                                           tree_.path(), OpenAccess::Write);
    if (!opened) return std::unexpected(std::move(opened.error()));
    repo_ = *opened;
    auto done =
        with_execution_context(events_->context(), [&] { return repository_status(repo_, args); });
    // What the status wrote reaches the disk at the end of the call, as the entries do it.
    if (auto flushed = flush_stores(*repo_); !flushed) return flushed;
    return done;
  }
  // The reported files by path: action and dirty flag.
  std::map<std::string, std::pair<int, bool>> files() {
    std::map<std::string, std::pair<int, bool>> out;
    for (const auto& p : events_->payloads("repositoryStatusFile")) {
      const json j = json::parse(p);
      const auto action =
          error_set::enum_from_name<error_set::VornChangeAction>(j["action"].get<std::string>());
      out[j["path"]] = {action ? static_cast<int>(*action) : -1, j["flagDirty"].get<bool>()};
    }
    return out;
  }
  json summary() { return json::parse(events_->payloads("repositoryStatusSummary").at(0)); }
  json file(std::string_view path) {
    for (const auto& p : events_->payloads("repositoryStatusFile")) {
      json j = json::parse(p);
      if (j["path"] == path) return j;
    }
    return {};
  }

  test::OwnGlobalPath global_;
  TempDir tree_;
  SharedRepository repo_;
  error_set::Hash current_;
  std::unique_ptr<test::CapturedEvents> events_;
};

TEST_F(StatusScan, ScanReportsTheWorkingTreeAndKeepsItsMarks) {
  tree_.write("b.txt", "two, longer");
  tree_.write("c.txt", "three");
  std::filesystem::remove(tree_.path() / "d.txt");
  RepositoryStatusArgs args;
  args.scan = true;
  auto done = run(args);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  using P = std::pair<int, bool>;
  EXPECT_EQ(files(), (std::map<std::string, P>{
                         {"b.txt", P{0, true}}, {"c.txt", P{1, true}}, {"d.txt", P{2, true}}}));
  EXPECT_EQ(file("c.txt")["size"], 5);
  EXPECT_EQ(file("b.txt")["size"], 11);
  EXPECT_EQ(file("d.txt")["size"], 0);
  const json s = summary();
  EXPECT_EQ(s["adds"], 1);
  EXPECT_EQ(s["modifies"], 1);
  EXPECT_EQ(s["deletes"], 1);

  // The marks the scan made are in the staged state written back: a later status of the
  // staged changes alone (no scan) reports the same files dirty.
  auto staged = load_staged_anchor(*repo_);
  ASSERT_TRUE(staged.has_value() && staged->has_value());
  args = {};
  args.staged = true;
  done = run(args);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(files(), (std::map<std::string, P>{
                         {"b.txt", P{0, true}}, {"c.txt", P{1, true}}, {"d.txt", P{2, true}}}));
}

TEST_F(StatusScan, CheckDirtyClearsAStaleMarkAndKeepsARealOne) {
  tree_.write("a.txt", "ONE");  // same size, other content
  tree_.write("b.txt", "two, longer");
  RepositoryStatusArgs scan;
  scan.scan = true;
  ASSERT_TRUE(run(scan).has_value());
  using P = std::pair<int, bool>;
  ASSERT_EQ(files(), (std::map<std::string, P>{{"a.txt", P{0, true}}, {"b.txt", P{0, true}}}));

  // b.txt is back to what the revision holds; a.txt still differs.
  tree_.write("b.txt", "two");
  RepositoryStatusArgs check;
  check.staged = true;
  check.check_dirty = true;
  auto done = run(check);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(files(), (std::map<std::string, P>{{"a.txt", P{0, true}}}));
  const json s = summary();
  EXPECT_EQ(s["modifies"], 1);
  EXPECT_EQ(s["hashChecks"], 2);

  // The cleared mark was written back: nothing reports b.txt any more.
  RepositoryStatusArgs staged;
  staged.staged = true;
  ASSERT_TRUE(run(staged).has_value());
  EXPECT_EQ(files(), (std::map<std::string, P>{{"a.txt", P{0, true}}}));
}

// The staged pass beside the scan: the staged change and the dirty move come from the staged
// diff first, then the scan's reports (the moved file once more as its add; a dirty mark the
// file no longer bears out cleared, unreported; an unmarked change left alone), and the diff's
// count takes every change it found, the ones it leaves to the scan included.
TEST_F(StatusScan, StagedPassBesideTheScanKeepsItsReports) {
  auto base = test::write_state(
      *repo_, {stored("a.txt", "one"), stored("b.txt", "two"), stored("d.txt", "four", 0, 9),
               stored("f.txt", "five"), stored("g.txt", "seven")});
  ASSERT_TRUE(base.has_value()) << base.error().to_string();
  ASSERT_TRUE(store_current_anchor(*repo_, base->address).has_value());
  // d.txt moved to e.txt (one file identity), both only marked dirty.
  auto staged = test::write_state(
      *repo_, {stored("a.txt", "ONE", node_flags::StagedModify),
               stored("b.txt", "two, longer", node_flags::DirtyModify),
               stored("c.txt", "three", node_flags::DirtyAdd),
               stored("e.txt", "four", node_flags::DirtyAdd, 9), stored("f.txt", "FIVE"),
               stored("g.txt", "SEVEN", node_flags::DirtyModify)});
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  ASSERT_TRUE(store_staged_anchor(*repo_, staged->address).has_value());
  ASSERT_TRUE(flush_stores(*repo_).has_value());
  std::filesystem::remove(tree_.path() / "d.txt");
  for (const auto& [path, content] :
       std::map<std::string, std::string>{{"a.txt", "ONE"},
                                          {"b.txt", "two, longer, again"},
                                          {"c.txt", "three"},
                                          {"e.txt", "four"},
                                          {"f.txt", "FIVE"},
                                          {"g.txt", "SEVEN"}})
    tree_.write(path, content);

  test::LogRecords logs;
  RepositoryStatusArgs args;
  args.staged = true;
  args.scan = true;
  auto done = run(args);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  std::vector<std::string> reported;
  for (const auto& p : events_->payloads("repositoryStatusFile")) {
    const json j = json::parse(p);
    reported.push_back(j["path"].get<std::string>() + " " + j["action"].get<std::string>() +
                       (j["flagStaged"].get<bool>() ? " staged" : "") +
                       (j["flagDirty"].get<bool>() ? " dirty" : "") + " " +
                       std::to_string(j["size"].get<int>()) + " " +
                       j["fromPath"].get<std::string>());
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"a.txt keep staged 3 ", "e.txt move dirty 4 d.txt",
                                                "e.txt add dirty 4 ", "b.txt keep dirty 18 ",
                                                "c.txt add dirty 5 "}));
  const auto found = logs.with("changes in staged revision");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].message, "Found 6 changes in staged revision");
  EXPECT_EQ(summary().dump(),
            "{\"adds\":2,\"copies\":0,\"deletes\":0,\"hashChecks\":3,\"modifies\":1,"
            "\"moves\":1,\"mtimeMatches\":0}");
}

TEST_F(StatusScan, AStatusPathScansBelowItOnly) {
  tree_.write("dir/new.txt", "n");
  tree_.write("other.txt", "o");
  RepositoryStatusArgs args;
  args.scan = true;
  args.paths = {"dir"};
  auto done = run(args);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  using P = std::pair<int, bool>;
  EXPECT_EQ(files(), (std::map<std::string, P>{{"dir/new.txt", P{1, true}}}));
}

// A file the scan had to read to find it unchanged is trusted by the next scan through the
// time it recorded; one written in the scan's second or later is read every time, and a file
// written again since its time was recorded is read and reported.
TEST_F(StatusScan, AFileReadAndFoundUnchangedIsTrustedByTheNextScan) {
  namespace fs = std::filesystem;
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(tree_.path() / "a.txt", now - std::chrono::seconds(20));
  fs::last_write_time(tree_.path() / "b.txt", now - std::chrono::seconds(20));
  fs::last_write_time(tree_.path() / "d.txt", now + std::chrono::seconds(60));
  RepositoryStatusArgs args;
  args.scan = true;
  struct Round {
    const char* what;
    int hash_checks, mtime_matches;
    std::set<std::string> reported;
  };
  const Round rounds[] = {
      {"first scan reads every file", 3, 0, {}},
      {"second scan reads only the racy one", 1, 2, {}},
      {"a file written again is read and reported", 2, 1, {"a.txt"}},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    if (round.reported.contains("a.txt")) {
      tree_.write("a.txt", "ONE");  // same size, other content
      fs::last_write_time(tree_.path() / "a.txt", now - std::chrono::seconds(10));
    }
    auto done = run(args);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    std::set<std::string> reported;
    for (const auto& [path, _] : files()) reported.insert(path);
    EXPECT_EQ(reported, round.reported);
    const json s = summary();
    EXPECT_EQ(s["hashChecks"], round.hash_checks);
    EXPECT_EQ(s["mtimeMatches"], round.mtime_matches);
  }
}

}  // namespace
}  // namespace vorn::revision
