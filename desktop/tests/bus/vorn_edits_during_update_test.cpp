// Edits a user makes while a Vorn update of the working tree runs, as the page starts the update:
// a sync of the server's newer revision, a branch switch and a checkout of an older revision
// (a reset of every file), on a copy of a project on the stateful loopback remote. The user
// writes every incoming file once the update has begun to write the tree (after its check of the
// tree); each of those files keeps the user's bytes, and a new process lists it as changed.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <qm2-vorn/backend/call_globals.hpp>
#include <qm2-vorn/ops/branch_info.hpp>
#include <vorn-io/io_seam.hpp>
#include <vorn-io/temp_beside.hpp>

#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_bus_project.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qm2::vorn_backend::test::read_file;
using qm2::vorn_backend::test::VornRepo;

const std::string kProject = "e0e0e0e0-e0e0-4e0e-8e0e-e0e0e0e0e0e0";
constexpr int kFiles = 8;

std::string file_name(int i) { return "big/f" + std::to_string(i) + ".bin"; }
std::string file_text(int i, int version) {
  return std::string(64 * 1024 + 97 * i, static_cast<char>('a' + i + version));
}
std::string users_text(int i) { return "the user's own bytes of file " + std::to_string(i) + "\n"; }

// The user's edits, made at the first temporary the update opens in big/: by then its check
// of the tree has passed, and no incoming file has replaced its old one yet.
class EditsWhileWriting {
 public:
  explicit EditsWhileWriting(fs::path root) : root_(std::move(root)) {
    seam_.fail_when([this](const vorn::io::IoCall& call) -> std::optional<int> {
      if (call.op != vorn::io::IoOp::OpenWrite || done_.load()) return std::nullopt;
      if (!vorn::io::is_temp_beside_name(call.path.filename().native())) return std::nullopt;
      if (!vorn::io::io_path_within(call.path, root_ / "big")) return std::nullopt;
      if (done_.exchange(true)) return std::nullopt;
      // Plain streams, not the file layer the seam guards: the update waits meanwhile, as a
      // slow disk would make it.
      for (int i = 0; i < kFiles; ++i) {
        std::ofstream out(root_ / file_name(i), std::ios::binary | std::ios::trunc);
        out << users_text(i);
      }
      return std::nullopt;
    });
  }
  bool edited() const { return done_.load(); }

 private:
  fs::path root_;
  std::atomic<bool> done_{false};
  vorn::io::IoSeam seam_;
};

enum class Update { Sync, Switch, Reset };

std::string update_name(const ::testing::TestParamInfo<Update>& info) {
  switch (info.param) {
    case Update::Sync:
      return "Sync";
    case Update::Switch:
      return "BranchSwitch";
    case Update::Reset:
      return "Reset";
  }
  return "Unknown";
}

// Two copies of one project on the loopback remote: the other copy pushes the files at
// version 1, this one (open as kProject, its questions answered) syncs to it.
struct Copies {
  vorn::testing::LoopbackRemote remote;
  std::string url = remote.address() + "/team/project";
  VornRepo theirs{url, "e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1"};
  VornRepo mine{url, "e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1"};
  FrontEnd fe;

  Copies() {
    publish(1);
    open_bus_vorn_project(fe, mine, kProject, false, true);
    EXPECT_EQ(ok("vorn_sync_working_copy"), json({{"type", "synced"}}));
  }
  void publish(int version) {
    for (int i = 0; i < kFiles; ++i) theirs.write(file_name(i), file_text(i, version));
    theirs.stage({"big"});
    theirs.commit("version " + std::to_string(version));
    theirs.push();
  }
  json ok(const std::string& name, json extra = json::object()) {
    extra["projectId"] = kProject;
    const auto out = fe.call(name, std::move(extra));
    EXPECT_TRUE(out.ok) << name << ": " << out.value.dump();
    return out.value;
  }
  // A command that asks first, its question answered "continue".
  json confirmed(const std::string& name, json extra) {
    extra["projectId"] = kProject;
    const auto asked = call_answering(fe, name, std::move(extra), {"continue"});
    EXPECT_TRUE(asked.out.ok) << name << ": " << asked.out.value.dump();
    EXPECT_EQ(asked.questions.size(), 1u);
    return asked.out.value;
  }
  std::string head() const {
    auto status = qm2::vorn_backend::branch_info(mine.root(), "",
                                                 qm2::vorn_backend::fresh_op_context(), false);
    return status ? status->revision : "";
  }
};

class VornEditsDuringUpdate : public ::testing::TestWithParam<Update> {};

TEST_P(VornEditsDuringUpdate, EveryFileTheUserWroteKeepsTheUsersBytes) {
  Copies c;
  // The update about to run brings another version of every file.
  std::string older;
  switch (GetParam()) {
    case Update::Sync:
      c.publish(2);
      break;
    case Update::Switch:
      c.ok("create_branch", {{"name", "other"}, {"checkout", true}});
      for (int i = 0; i < kFiles; ++i) c.mine.write(file_name(i), file_text(i, 2));
      c.mine.stage({"big"});
      c.mine.commit("version 2 on other");
      c.ok("checkout_branch", {{"name", "main"}});
      break;
    case Update::Reset:
      older = c.head();
      c.publish(2);
      EXPECT_EQ(c.ok("vorn_sync_working_copy"), json({{"type", "synced"}}));
      break;
  }
  for (int i = 0; i < kFiles; ++i)
    ASSERT_NE(read_file(c.mine.root() / file_name(i)), users_text(i));

  {
    EditsWhileWriting user(c.mine.root());
    switch (GetParam()) {
      case Update::Sync:
        EXPECT_EQ(c.ok("vorn_sync_working_copy"), json({{"type", "synced"}}));
        break;
      case Update::Switch:
        c.ok("checkout_branch", {{"name", "other"}});
        break;
      case Update::Reset:
        c.confirmed("checkout_commit", {{"commitId", older}});
        break;
    }
    ASSERT_TRUE(user.edited()) << "the update wrote no file";
  }

  int lost = 0;
  for (int i = 0; i < kFiles; ++i)
    if (read_file(c.mine.root() / file_name(i)) != users_text(i)) ++lost;
  EXPECT_EQ(lost, 0) << "files whose user's bytes were written over";
  std::set<std::string> changed, expected;
  std::istringstream lines(vorn_changes_in_new_process(c.mine.root()));
  for (std::string line; std::getline(lines, line);) changed.insert(line);
  for (int i = 0; i < kFiles; ++i) expected.insert(file_name(i) + " state=1 staged=0");
  EXPECT_EQ(changed, expected);
}

INSTANTIATE_TEST_SUITE_P(SyncSwitchAndReset, VornEditsDuringUpdate,
                         ::testing::Values(Update::Sync, Update::Switch, Update::Reset),
                         update_name);

}  // namespace
}  // namespace desktop::test
