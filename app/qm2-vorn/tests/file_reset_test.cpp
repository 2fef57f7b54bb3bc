// Resetting files of a real working copy to a revision: offline first, then with the server.
#include "qm2-vorn/ops/file_reset.hpp"

#include <gtest/gtest.h>

#include "call_recorder.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "testing/log_capture.hpp"
#include "vorn/file_reset.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_backend {
namespace {

using test::Recorder;
using test::VornRepo;

// A repository with one revision and uncommitted edits to both of its files, so a reset to `first`
// has a visible effect: a.txt goes from "a edited" back to "a1".
struct Edited {
  VornRepo repo;
  std::string first;
  Edited() {
    repo.write("a.txt", "a1");
    repo.write("dir/b.txt", "b1");
    repo.stage({"a.txt", "dir"});
    repo.commit("one");
    // Asked before the edits, right after the commit, so the current revision is the one holding
    // "a1" and "b1".
    auto status = branch_info(repo.root(), "", fresh_op_context(), false);
    EXPECT_TRUE(status);
    // On failure `first` stays empty. The check above does not stop the run, as a fatal assertion
    // cannot be used in a constructor.
    if (status) first = status->revision;
    repo.write("a.txt", "a edited");
    repo.write("dir/b.txt", "b edited");
  }
};

// Throws if the request is of another kind, so it is meant for entries already selected as
// "FileReset".
std::vector<std::string> sent_paths(const test::Sent& s) {
  return std::get<vorn::VornFileResetArgs>(s.request).paths;
}

class FileReset : public test::BothPaths {
 protected:
  void SetUp() override {
    testing_support::install_log_capture();
    test::BothPaths::SetUp();
  }
};

TEST_P(FileReset, OneOfflineRequestWhenTheLocalStoreHasTheRevision) {
  Edited e;
  Recorder recorder;
  // Declared after the recorder whose call it installs, so it is destroyed first.
  ScopedBackendCall altered(recorder.call());
  auto reset = file_reset(e.repo.root(), "me", {"a.txt", "dir/b.txt"}, e.first, fresh_op_context());
  ASSERT_TRUE(reset) << vcs::display_vcs_error(reset.error());
  EXPECT_EQ(test::read_file(e.repo.root() / "a.txt"), "a1");
  EXPECT_EQ(test::read_file(e.repo.root() / "dir/b.txt"), "b1");
  EXPECT_FALSE(reset->empty());
  const auto sent = recorder.of("FileReset");
  // A single request, marked offline, shows that success in the local store ends the operation
  // without a second run.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].globals.offline, 1);
  EXPECT_EQ(sent[0].globals.identity, "me");
  const auto& args = std::get<vorn::VornFileResetArgs>(sent[0].request);
  EXPECT_EQ(args.purge, 0);
  EXPECT_EQ(args.revision, e.first);
  // The relative paths given are sent as absolute ones below the root, in the same order.
  EXPECT_EQ(sent_paths(sent[0]),
            (std::vector<std::string>{(e.repo.root() / "a.txt").string(),
                                      (e.repo.root() / "dir/b.txt").string()}));
}

TEST_P(FileReset, AFailedOfflineRunIsFollowedByOneWithTheServer) {
  Edited e;
  {
    SCOPED_TRACE("the offline run fails: the second succeeds, the first error is not seen");
    Recorder recorder;
    recorder.fail = [](const std::string& variant, std::size_t nth) -> Recorder::Failure {
      // Only the first reset request fails, with code 7; returning nullopt lets the other calls
      // through.
      if (variant == "FileReset" && nth == 0) return std::pair{7u, "offline refused"};
      return std::nullopt;
    };
    ScopedBackendCall altered(recorder.call());
    auto reset = file_reset(e.repo.root(), "me", {"a.txt"}, e.first, fresh_op_context());
    ASSERT_TRUE(reset) << vcs::display_vcs_error(reset.error());
    EXPECT_EQ(test::read_file(e.repo.root() / "a.txt"), "a1");
    const auto sent = recorder.of("FileReset");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].globals.offline, 1);
    EXPECT_EQ(sent[1].globals.offline, 0);
    // The second run repeats the same paths and differs in the cleared offline flag.
    EXPECT_EQ(sent_paths(sent[0]), sent_paths(sent[1]));
  }
  {
    SCOPED_TRACE("both fail: the second error, and no third run");
    Recorder recorder;
    recorder.fail = [](const std::string& variant, std::size_t nth) -> Recorder::Failure {
      // The two runs fail with different texts, so the assertion below can tell which error
      // reached the caller.
      if (variant == "FileReset") return std::pair{7u, nth == 0 ? "first" : "second"};
      return std::nullopt;
    };
    ScopedBackendCall altered(recorder.call());
    auto reset = file_reset(e.repo.root(), "me", {"dir/b.txt"}, e.first, fresh_op_context());
    ASSERT_FALSE(reset);
    EXPECT_NE(vcs::display_vcs_error(reset.error()).find("second"), std::string::npos)
        << vcs::display_vcs_error(reset.error());
    EXPECT_EQ(recorder.of("FileReset").size(), 2u);
    // Both runs were refused, so the local edit has to survive.
    EXPECT_EQ(test::read_file(e.repo.root() / "dir/b.txt"), "b edited");
  }
}

TEST_P(FileReset, APathOutsideTheRootIsRefusedByTheLibrary) {
  Edited e;
  testing_support::TempDir outside("outside");
  { std::ofstream(outside.path() / "x.txt") << "outside"; }
  auto reset = file_reset(e.repo.root(), "me", {(outside.path() / "x.txt").string()}, e.first,
                          fresh_op_context());
  // Either outcome is accepted, an error or a success that lists nothing. What must hold is that
  // the outside file keeps its content.
  if (reset) {
    EXPECT_TRUE(reset->empty());
  }
  EXPECT_EQ(test::read_file(outside.path() / "x.txt"), "outside");
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, FileReset, ::testing::Bool(), test::path_name);

}  // namespace
}  // namespace qm2::vorn_backend
