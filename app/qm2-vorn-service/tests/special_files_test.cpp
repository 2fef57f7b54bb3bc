// FIFOs and sockets in a real working copy: what the change list shows for them in every
// status run, and that nothing opens them (opening a FIFO for reading waits for a writer).
// As git has it: a committed file replaced by one is a modification of that path, an
// untracked one is not listed, and a commit of everything leaves them out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qm2-vorn-service/actions/operations.hpp"
#include "qm2-vorn-service/actions/submit.hpp"
#include "qm2-vorn-service/service.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "testing/log_capture.hpp"
#include "testing/special_files.hpp"
#include "testing/watchdog.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
using vorn_backend::test::VornRepo;

class SpecialFiles : public vorn_backend::test::BothPaths {
 protected:
  void SetUp() override {
    testing_support::install_log_capture();
    vorn_backend::test::BothPaths::SetUp();
  }
};

// A committed file replaced by a FIFO, another FIFO and a socket that were never committed,
// and one plain change beside them.
// Nothing may open the FIFOs: `replaced` and `untracked` tell whether anything did.
struct TreeWithSpecialFiles {
  VornRepo repo;
  std::optional<testing_support::BoundSocket> socket;
  std::optional<testing_support::FifoReaderWatch> replaced, untracked;
  std::shared_ptr<VornProjectService> service;
  TreeWithSpecialFiles() {
    repo.write("a.txt", "committed\n");
    repo.write("b.txt", "committed\n");
    repo.write("dir/c.txt", "committed\n");
    repo.stage({"a.txt", "b.txt", "dir"});
    repo.commit("first");
    fs::remove(repo.root() / "a.txt");
    testing_support::make_fifo(repo.root() / "a.txt");
    testing_support::make_fifo(repo.root() / "dir/new.fifo");
    socket.emplace(repo.root() / "dir/new.sock");
    repo.write("b.txt", "edited\n");
    replaced.emplace(repo.root() / "a.txt");
    untracked.emplace(repo.root() / "dir/new.fifo");
    service = open_vorn_service(repo.root());
  }
  void expect_no_fifo_opened() const {
    EXPECT_FALSE(replaced->opened());
    EXPECT_FALSE(untracked->opened());
  }
};

// modified = 1 in the shared status numbers.
const std::vector<std::string> kExpected = {"a.txt f 1", "b.txt f 1"};

TEST_P(SpecialFiles, EveryStatusRunListsTheReplacedFileAsModifiedAndLeavesUntrackedOnesOut) {
  TreeWithSpecialFiles t;
  auto& service = t.service;
  // A scanned run, then the run that reads what the scan left, then a scanned one again.
  for (const bool scan : {true, false, true}) {
    SCOPED_TRACE(scan ? "scanned" : "not scanned");
    testing_support::finishes_within(std::chrono::seconds(60), "status run",
                                     [&] { ASSERT_TRUE(service->load_changes(scan)); });
    const auto changes = service->state()->changes.get();
    ASSERT_TRUE(changes);
    EXPECT_EQ(testing_support::changes_listing(changes->tree), kExpected);
    // The FIFO gets no working-copy thumbnail key: a thumbnail would read it.
    const vcs::TreeNode* a = vcs::node_at(changes->tree, "a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->thumbnail_key) << *a->thumbnail_key;
  }
  t.expect_no_fifo_opened();
}

// A commit of every listed path and of the folders: the FIFO keeps the committed file's place
// in the revision (nothing of it can be stored), the untracked special files go nowhere, and
// the plain change goes in.
TEST_P(SpecialFiles, ACommitOfEverythingSkipsThemAndDoesNotHang) {
  TreeWithSpecialFiles t;
  auto& service = t.service;
  ASSERT_TRUE(service->load_changes(true));
  auto committed = testing_support::finishes_within(std::chrono::seconds(60), "commit", [&] {
    return commit_changes(*service, vorn_backend::fresh_op_context(), "all",
                          {"a.txt", "b.txt", "dir", t.repo.root().string()});
  });
  ASSERT_TRUE(committed) << vcs::display_vcs_error(committed.error());
  auto status =
      vorn_backend::branch_info(t.repo.root(), "", vorn_backend::fresh_op_context(), true);
  ASSERT_TRUE(status);
  std::vector<std::string> after;
  for (const auto& f : status->files)
    after.push_back(f.path + " " + std::to_string(f.state) + (f.staged ? " staged" : ""));
  EXPECT_EQ(after, std::vector<std::string>{"a.txt 1"});
  t.expect_no_fifo_opened();
}

// The revert of the path the change list shows puts the committed file back in the FIFO's
// place, never writing into it (a write would wait for a reader).
TEST_P(SpecialFiles, ARevertOfTheReplacedFilePutsItBack) {
  TreeWithSpecialFiles t;
  auto& service = t.service;
  ASSERT_TRUE(service->load_changes(true));
  auto reverted = testing_support::finishes_within(std::chrono::seconds(60), "revert", [&] {
    return revert_files(*service, {"a.txt"}, vorn_backend::fresh_op_context());
  });
  ASSERT_TRUE(reverted) << vcs::display_vcs_error(reverted.error());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.repo.root() / "a.txt")));
  EXPECT_EQ(t.repo.read("a.txt"), "committed\n");
  const auto changes = service->state()->changes.get();
  ASSERT_TRUE(changes);
  EXPECT_EQ(testing_support::changes_listing(changes->tree), std::vector<std::string>{"b.txt f 1"});
  t.expect_no_fifo_opened();
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, SpecialFiles, ::testing::Bool(),
                         vorn_backend::test::path_name);

}  // namespace
}  // namespace qm2::vorn_service
