#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "access_support.hpp"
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

StateRow stored(std::string path, std::string content) {
  StateRow row = StateRow::file(std::move(path), std::move(content));
  row.store_content = true;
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

}  // namespace
}  // namespace vorn::revision
