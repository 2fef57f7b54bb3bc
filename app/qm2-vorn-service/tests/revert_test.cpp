// The revert of selected files on real working copies, beside git doing the same on a mirror
// of the same files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "conflicted_merge.hpp"
#include "facilities/process/child.hpp"
#include "facilities/process/run.hpp"
#include "qm2-vorn-service/actions/operations.hpp"
#include "qm2-vorn/ops/sync.hpp"
#include "service_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/small_filesystem.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-revision/file/unstage_files.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
namespace fp = facilities::process;
using test::count;
using test::read_file;
using test::runs_started;
using vorn_backend::test::VornRepo;

// The tests revert selected files in temporary working copies through revert_files and check the
// tree, the change list, the progress texts and the emitted events. One test makes the same edits
// in a git repository and compares the two trees afterwards; others read the result through a
// newly opened service or a new process, so that nothing kept in memory can hide a wrong state.
// delete_in_tree and replace_in_tree, which work on single paths, are also tested directly. Two of
// the tests at the end are bodies for child processes and skip themselves unless their environment
// variable is set.
constexpr const char* kChildRoot = "QM_REVERT_CHILD_ROOT";

// Makes missing parent folders and replaces earlier content. Binary mode keeps the bytes as given.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Runs a command that is expected to succeed and returns its standard output. On a failure it
// reports the command's error text, or the reason it could not be started, and the test goes on.
std::string run_ok(fp::Command cmd) {
  auto out = fp::run(cmd);
  EXPECT_TRUE(out && out->status.success())
      << (out ? out->err : out.error().message) << " in " << cmd.program;
  return out ? out->out : std::string();
}
// The name and address are passed with -c, so commits work on a machine without a git
// configuration. These options have to come before the subcommand, which is the first of args.
fp::Command git(const fs::path& dir, std::vector<std::string> args) {
  fp::Command cmd("git");
  cmd.cwd = dir;
  cmd.arg("-c");
  cmd.arg("user.name=t");
  cmd.arg("-c");
  cmd.arg("user.email=t@t");
  for (auto& a : args) cmd.arg(std::move(a));
  return cmd;
}
// What differs between the two trees, the metadata folders left out; empty when equal.
std::string tree_difference(const fs::path& a, const fs::path& b) {
  // With -r, diff also reports a folder that exists on one side alone, so an empty folder left
  // behind counts as a difference. The metadata folders are excluded by name at any depth.
  fp::Command cmd("/usr/bin/diff");
  for (const char* x : {"-r", "-x", ".vorn", "-x", ".git", "-x", ".qm"}) cmd.arg(x);
  cmd.arg(a.string());
  cmd.arg(b.string());
  auto run = fp::run(cmd);
  if (!run) return run.error().message;
  // diff exits with 0 when it finds no difference. Otherwise both of its outputs are returned, so
  // a failing check shows what differs or why diff could not compare.
  return run->status.success() ? "" : run->out + run->err;
}

// The backend's own unstage: no seam.
std::shared_ptr<VornProjectService> service_with_unstage(const fs::path& root) {
  return open_vorn_service(root);
}

// Takes the waiting messages out of the queue, so each call returns those sent since the previous
// one; other kinds of update are dropped.
std::vector<std::string> progress_texts(vcs::ProgressReceiver& rx) {
  std::vector<std::string> out;
  while (auto u = rx.try_recv())
    if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value)) out.push_back(m->text);
  return out;
}

class Revert : public vorn_backend::test::BothPaths {
 protected:
  // Calls the base class as well, which applies the parameter that chooses the path of the backend
  // calls.
  void SetUp() override {
    testing_support::install_log_capture();
    vorn_backend::test::BothPaths::SetUp();
  }
};

// The same committed files in a Vorn working copy and a git mirror, then the same edits.
struct Mirror {
  VornRepo repo;
  testing_support::TempDir git_dir{"git"};
  // hero.bin has 200003 bytes with a distinct end, so a version cut short would not pass for the
  // whole file.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "alpha\n"},
      {"keep.txt", "kept as edited\n"},
      {"art/hero.bin", std::string(200000, '\x07') + "end"},
      {"art/deep/map.dat", "map v1"}};

  Mirror() {
    // The repository must exist before the files are added, while the Vorn working copy is already
    // made by its own member.
    run_ok(git(git_dir.path(), {"init", "-q"}));
    for (const auto& [path, content] : files) {
      repo.write(path, content);
      write_file(git_dir.path() / path, content);
    }
    repo.stage({"a.txt", "keep.txt", "art"});
    repo.commit("first");
    run_ok(git(git_dir.path(), {"add", "-A"}));
    run_ok(git(git_dir.path(), {"commit", "-qm", "first"}));
    // One loop makes the edits in both roots, so the trees cannot drift apart. It leaves an edited
    // file, an edited file that will not be selected, two missing files with their folder, and two
    // new files, one of them in a new folder.
    for (const fs::path& root : {repo.root(), git_dir.path()}) {
      write_file(root / "a.txt", "alpha edited\n");
      write_file(root / "keep.txt", "edited, not selected\n");
      fs::remove_all(root / "art");  // the folder of two selected files is gone
      write_file(root / "new.txt", "new");
      write_file(root / "fresh/one.txt", "one");
    }
  }
};

TEST_P(Revert, SelectedFilesEndAsGitLeavesThemOnAMirror) {
  Mirror m;
  auto service = open_vorn_service(m.repo.root());
  auto [tx, rx] = vcs::new_progress_relay();
  OpContext ctx{{}, tx, nullptr};
  std::vector<std::string> emitted;
  std::vector<std::vector<VcsStateSection>> announced;
  service->state()->set_section_listener(
      [&](const std::vector<VcsStateSection>& s) { announced.push_back(s); });
  // Holds each kind of change from Mirror and one path that is not changed at all; keep.txt is
  // left out to show that the revert stays within the selection.
  const std::vector<std::string> selection = {"a.txt",   "art/hero.bin",  "art/deep/map.dat",
                                              "new.txt", "fresh/one.txt", "not/changed.txt"};
  auto done =
      revert_files(*service, selection, ctx, [&](const std::string& e) { emitted.push_back(e); });
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());

  // git brings back the three committed files. It does not remove untracked files in this command,
  // so the new ones are deleted by hand below.
  run_ok(git(m.git_dir.path(),
             {"checkout", "HEAD", "--", "a.txt", "art/hero.bin", "art/deep/map.dat"}));
  fs::remove(m.git_dir.path() / "new.txt");
  fs::remove(m.git_dir.path() / "fresh/one.txt");
  // A new folder that the revert emptied goes with its last file: no empty folder is left.
  fs::remove(m.git_dir.path() / "fresh");
  EXPECT_EQ(tree_difference(m.repo.root(), m.git_dir.path()), "");
  EXPECT_EQ(read_file(m.repo.root() / "keep.txt"), "edited, not selected\n");

  // New files are deleted before committed ones are written. A test further down depends on that
  // order when the disk fills up during the restore.
  EXPECT_EQ(progress_texts(rx),
            (std::vector<std::string>{"Classifying files...", "Deleting new files...",
                                      "Restoring files...", "Updating workspace\u2026"}));
  EXPECT_EQ(emitted, (std::vector<std::string>{"vcs://state/changes", "vcs://state/tree"}));
  // An ASSERT, since the next check reads the first element.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0],
            (std::vector<VcsStateSection>{VcsStateSection::changes, VcsStateSection::tree}));
  const auto changes = *service->state()->changes.get();
  // The list was reloaded by the revert itself: the unselected edit is still in it and the
  // reverted file is not.
  EXPECT_NE(vcs::node_at(changes.tree, "keep.txt"), nullptr);
  EXPECT_EQ(vcs::node_at(changes.tree, "a.txt"), nullptr);
  EXPECT_TRUE(service->tree_loaded());
}

TEST_P(Revert, AnEmptySelectionOrOnlyUnchangedFilesChangeNothingAndStillAnnounce) {
  VornRepo repo;
  repo.write("a.txt", "one");
  repo.stage({"a.txt"});
  repo.commit("first");
  repo.write("a.txt", "edited");
  auto service = open_vorn_service(repo.root());
  auto [tx, rx] = vcs::new_progress_relay();
  std::vector<std::string> emitted;
  // The same callback serves both reverts, so the number of events grows from 2 to 4.
  auto emit = [&](const std::string& e) { emitted.push_back(e); };
  (void)runs_started();
  ASSERT_TRUE(revert_files(*service, {}, OpContext{{}, tx, nullptr}, emit));
  // runs_started gives the backend runs since it was last read, and the discarded read above
  // removes those of opening the service. An empty selection must start no run at all.
  EXPECT_TRUE(runs_started().empty());
  EXPECT_EQ(progress_texts(rx), std::vector<std::string>{"Classifying files..."});
  EXPECT_EQ(emitted.size(), 2u);
  // Neither path names a changed file. To find that out the revert needs the status, and that one
  // run must be the only one.
  ASSERT_TRUE(revert_files(*service, {"b.txt", "."}, OpContext{{}, tx, nullptr}, emit));
  EXPECT_EQ(runs_started(), std::vector<std::string>{"status"});
  EXPECT_EQ(emitted.size(), 4u);
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "edited");
  // With nothing reverted there is no reload, so a list that was not loaded before stays unloaded.
  EXPECT_FALSE(service->state()->changes.is_loaded());
}

TEST_P(Revert, AConflictedFileRefusesTheWholeRevertBeforeAnyChange) {
  VornRepo repo;
  repo.write("b.txt", "b");
  repo.stage({"b.txt"});
  repo.commit("first");
  // Leaves a.txt in conflict through a staged merge; the backend work is done inside in_call for
  // this working copy.
  vorn_backend::test::in_call(repo.root(),
                              [&] { vorn_backend::test::stage_conflicted_merge(repo.root()); });
  repo.write("b.txt", "b edited");
  auto service = open_vorn_service(repo.root());
  std::vector<std::string> emitted;
  // b.txt comes first and could be reverted by itself. It must keep its edit, because one
  // conflicted file refuses the whole selection.
  auto done = revert_files(*service, {"b.txt", "a.txt"}, vorn_backend::fresh_op_context(),
                           [&](const std::string& e) { emitted.push_back(e); });
  ASSERT_FALSE(done);
  EXPECT_EQ(vcs::display_vcs_error(done.error()), "conflicts in index must be resolved first");
  EXPECT_EQ(read_file(repo.root() / "b.txt"), "b edited");
  EXPECT_EQ(read_file(repo.root() / "a.txt"), vorn_backend::test::kConflicted);
  // A refused revert has changed nothing, so it must not send the events either.
  EXPECT_TRUE(emitted.empty());
}

TEST_P(Revert, AStagedAndModifiedFileIsUnstagedAndRewritten) {
  VornRepo repo;
  repo.write("a.txt", "one");
  repo.stage({"a.txt"});
  repo.commit("first");
  // Three versions exist after these steps: "one" in the commit, "staged" in the index and "staged
  // then edited" on disk. The revert must go back to the commit and not stop at the staged
  // version.
  repo.write("a.txt", "staged");
  repo.stage({"a.txt"});
  repo.write("a.txt", "staged then edited");
  auto service = service_with_unstage(repo.root());
  (void)runs_started();
  auto done = revert_files(*service, {"a.txt"}, vorn_backend::fresh_op_context());
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "one");
  const auto runs = runs_started();
  // Unstaging changes stored data, so a flush must be among the runs; the test does not fix its
  // position.
  EXPECT_NE(std::find(runs.begin(), runs.end(), "storage-flush"), runs.end());
  // Nothing is staged or changed any more, also for a new process.
  auto fresh = open_vorn_service(repo.root());
  ASSERT_TRUE(fresh->load_changes(true));
  // The tree has one node even when no file is listed, so a size of 1 means that nothing is
  // changed.
  EXPECT_EQ(fresh->state()->changes.get()->tree.nodes.size(), 1u);
}

// The file exists in the index alone. The revert must accept that there is nothing to delete on
// disk, and must not write the staged text back.
TEST_P(Revert, AStagedNewFileAlreadyGoneFromDiskIsUnstagedAndStaysAway) {
  VornRepo repo;
  repo.write("a.txt", "one");
  repo.stage({"a.txt"});
  repo.commit("first");
  repo.write("new.txt", "new");
  repo.stage({"new.txt"});
  repo.remove("new.txt");
  auto service = open_vorn_service(repo.root());
  auto done = revert_files(*service, {"new.txt"}, vorn_backend::fresh_op_context());
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  EXPECT_FALSE(fs::exists(repo.root() / "new.txt"));
  auto fresh = open_vorn_service(repo.root());
  // The list is loaded by a second service, so the unstaging has to be visible outside the one
  // that did it.
  ASSERT_TRUE(fresh->load_changes(true));
  EXPECT_EQ(vcs::node_at(fresh->state()->changes.get()->tree, "new.txt"), nullptr);
}

TEST_P(Revert, AFailingUnstageStillFlushesAndStopsBeforeTheFiles) {
  VornRepo repo;
  repo.write("a.txt", "one");
  repo.stage({"a.txt"});
  repo.commit("first");
  repo.write("a.txt", "staged");
  repo.stage({"a.txt"});
  repo.write("new.txt", "new");
  ServiceSeams seams;
  // Stands in for the backend's unstage and fails each time, without touching the index.
  seams.unstage = [](const fs::path&, const std::vector<std::string>&, const OpContext&) -> Result {
    return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"unstage broke"}});
  };
  auto service = open_vorn_service(repo.root(), nullptr, std::move(seams));
  (void)runs_started();
  auto done = revert_files(*service, {"a.txt", "new.txt"}, vorn_backend::fresh_op_context());
  ASSERT_FALSE(done);
  EXPECT_EQ(vcs::display_vcs_error(done.error()), "unstage broke");
  const auto runs = runs_started();
  // The flush must run even though the step before it failed.
  EXPECT_NE(std::find(runs.begin(), runs.end(), "storage-flush"), runs.end());
  // Deleting new.txt and rewriting a.txt would come after the unstage, so both files still being
  // as they were shows that the revert stopped there.
  EXPECT_TRUE(fs::exists(repo.root() / "new.txt"));
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "staged");
}

TEST_P(Revert, WithAPullPendingAFileIsRestoredFromTheRevisionTheWorkingCopyIsOn) {
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/project";
  const std::string id = "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c";
  // Both working copies use the same remote address and the same id, so what one pushes the other
  // can sync.
  VornRepo theirs(url, id), mine(url, id);
  theirs.write("a.txt", "one");
  theirs.stage({"a.txt"});
  theirs.commit("first");
  theirs.push();
  auto env = vorn_backend::new_vorn_environment();
  // Brings "one" into the second working copy, which puts it on the first revision.
  ASSERT_TRUE(vorn_backend::sync(vorn_backend::fresh_op_context(), mine.root(), *env, std::nullopt,
                                 false, false));
  ASSERT_EQ(read_file(mine.root() / "a.txt"), "one");
  // The server moves on; this copy has not pulled it and edits the file.
  theirs.write("a.txt", "two");
  theirs.stage({"a.txt"});
  theirs.commit("second");
  theirs.push();
  mine.write("a.txt", "edited");
  auto service = open_vorn_service(mine.root());
  // Asks for a single entry of the history. It is the second commit, although this working copy is
  // still on the first, so a revert that took the newest entry as its source would write "two".
  auto newest = service->provider().fetch_history(1, mine.root(), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(newest && newest->size() == 1u);
  EXPECT_EQ((*newest)[0].message, "second");  // what the newest revision would have restored

  auto done = revert_files(*service, {"a.txt"}, vorn_backend::fresh_op_context());
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  EXPECT_EQ(read_file(mine.root() / "a.txt"), "one");
  auto fresh = open_vorn_service(mine.root());
  ASSERT_TRUE(fresh->load_changes(true));
  // The restored file must also count as unchanged against the revision the working copy is on.
  EXPECT_EQ(vcs::node_at(fresh->state()->changes.get()->tree, "a.txt"), nullptr);
}

// Has its own name, apart from kChildRoot, so that each child test reacts to the variable of its
// own parent and to no other.
constexpr const char* kStatusChildRoot = "QM_REVERT_STATUS_CHILD_ROOT";

// The changed paths of the working copy as a new process of this program finds them, one a
// line as "<worktree status number> <path>".
std::string changes_in_new_process(const fs::path& root) {
  fp::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=RevertStatusChild.Print");
  cmd.set_env(kStatusChildRoot, root.string());
  auto out = fp::run(cmd);
  if (!out || !out->status.success()) return "child failed";
  // The test framework prints its own lines to the same output, so the child puts its answer
  // between two markers.
  const auto from = out->out.find("<<\n"), to = out->out.find(">>\n");
  if (from == std::string::npos || to == std::string::npos) return "no answer";
  // The start marker is three characters long. With it at position 0 and the answer "2 a.txt" plus
  // a line break, the end marker is at 11, and 8 characters from position 3 are returned.
  return out->out.substr(from + 3, to - from - 3);
}

// Asks the backend directly, without a service and its cached lists. The result can hold folders
// as well as files; a failed call is reported and gives an empty list.
std::vector<ChangedEntry> entries_of(const fs::path& root) {
  auto status = vorn_backend::branch_info(root, "", vorn_backend::fresh_op_context(), true);
  EXPECT_TRUE(status);
  return status ? changed_entries(*status) : std::vector<ChangedEntry>{};
}

// Whether the service's change list holds the path.
bool listed(VornProjectService& service, std::string_view path) {
  const auto changes = service.state()->changes.get();
  return changes && vcs::node_at(changes->tree, path) != nullptr;
}

// A committed folder renamed by the user, reverted as the page sends it: by the two folders'
// names, by every changed file, or by every changed path. The folder comes back with its
// files, the renamed one goes without an empty folder left, and a new process finds nothing
// changed.
TEST_P(Revert, ARenamedFolderComesBackWhicheverWayItsPathsAreSelected) {
  enum class Pick { Folders, Files, Everything };
  for (Pick pick : {Pick::Folders, Pick::Files, Pick::Everything}) {
    // The trace shows the number of the pick: 0 for the folders, 1 for the files, 2 for
    // everything.
    SCOPED_TRACE(static_cast<int>(pick));
    VornRepo repo;
    repo.write("dir/a.txt", "a");
    repo.write("dir/sub/b.txt", "b");
    repo.write("top.txt", "t");
    repo.stage({"dir", "top.txt"});
    repo.commit("first");
    const auto committed = testing_support::tree_contents(repo.root());
    // Renamed on disk only, with nothing staged, so the old paths are missing and the new ones are
    // unknown to the last commit.
    fs::rename(repo.root() / "dir", repo.root() / "dir2");
    std::vector<std::string> selection;
    if (pick == Pick::Folders) selection = {"dir", "dir2"};
    // For the two folder names this loop adds nothing, for Files it leaves out the folder entries,
    // and for Everything it takes both kinds.
    for (const auto& e : entries_of(repo.root()))
      if (pick == Pick::Everything || (pick == Pick::Files && !e.folder))
        selection.push_back(e.path);
    auto service = open_vorn_service(repo.root());
    auto done = revert_files(*service, selection, vorn_backend::fresh_op_context());
    ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
    EXPECT_EQ(testing_support::tree_contents(repo.root()), committed);
    const std::string listed = changes_in_new_process(repo.root());
    // Each line ends right after its path, so this pattern finds the folder dir itself and not
    // dir2; the next one finds what lies below dir.
    EXPECT_EQ(listed.find(" dir\n"), std::string::npos) << listed;
    EXPECT_EQ(listed.find(" dir/"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("6 "), std::string::npos) << listed;
  }
}

// A committed file replaced by a folder that holds an ignored file cannot come back without
// taking the user's file: the revert refuses before it deletes anything, and says why.
TEST_P(Revert, AFolderWhereAFileComesBackThatHoldsAFileOfTheUsersRefusesBeforeAnyChange) {
  VornRepo repo;
  repo.write("gen", "generated");
  repo.write(".vornignore", "*.log\n");
  repo.stage({"gen", ".vornignore"});
  repo.commit("first");
  fs::remove(repo.root() / "gen");
  repo.write("gen/a.txt", "new");
  repo.write("gen/x.log", "ignored");
  // Taken before the revert, and it covers the ignored file too, which the status does not need to
  // list.
  const auto before = testing_support::tree_contents(repo.root());
  std::vector<std::string> all;
  // The selection is kept for both reverts below, so the only difference between them is the
  // ignored file.
  for (const auto& e : entries_of(repo.root())) all.push_back(e.path);
  auto service = open_vorn_service(repo.root());
  auto done = revert_files(*service, all, vorn_backend::fresh_op_context());
  ASSERT_FALSE(done);
  // The refusal names the path where the file should come back, which the folder still occupies.
  EXPECT_EQ(vcs::display_vcs_error(done.error()), "revert: write gen: Directory not empty");
  EXPECT_EQ(testing_support::tree_contents(repo.root()), before);

  // Without the ignored file the same revert puts the file back where the folder was.
  fs::remove(repo.root() / "gen/x.log");
  done = revert_files(*service, all, vorn_backend::fresh_op_context());
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  EXPECT_EQ(read_file(repo.root() / "gen"), "generated");
  EXPECT_EQ(changes_in_new_process(repo.root()).find(" gen\n"), std::string::npos);
}

// A restore that meets a full disk after the new files were deleted: the answer is the
// write's error, no temporary is left, and the change list is the one the tree now gives
// (the deleted new file is no longer listed), also in a new process.
TEST_P(Revert, ARestoreThatFillsTheDiskLeavesTheListsAsTheTreeIs) {
  VornRepo repo;
  // The committed file is 3 MiB and the filesystem below gets 1 MiB, so writing it back has to run
  // out of space.
  repo.write("big/file.bin", std::string(3 << 20, 'b'));
  repo.write("top.txt", "t");
  repo.stage({"big", "top.txt"});
  repo.commit("first");
  fs::remove_all(repo.root() / "big");
  // Declared after the working copy and therefore destroyed before it, so the mount is gone when
  // the folder below it is cleaned up.
  testing_support::SmallFilesystem small(repo.root() / "big", 1 << 20);
  if (!small.mounted()) GTEST_SKIP() << "mount refused: " << small.refusal();
  repo.write("big/new.txt", "new");
  repo.write("top.txt", "edited");
  auto service = open_vorn_service(repo.root());
  // Loading the list first gives the service one that names big/new.txt. If the failed revert did
  // not bring it up to date, the check below would still find that file.
  ASSERT_TRUE(service->load_changes(true));
  std::vector<std::string> all;
  for (const auto& e : entries_of(repo.root())) all.push_back(e.path);
  auto done = revert_files(*service, all, vorn_backend::fresh_op_context());
  ASSERT_FALSE(done);
  EXPECT_NE(vcs::display_vcs_error(done.error()).find("No space left on device"), std::string::npos)
      << vcs::display_vcs_error(done.error());
  // The new file is deleted before the restore starts, and the later failure does not bring it
  // back.
  EXPECT_FALSE(fs::exists(repo.root() / "big/new.txt"));
  EXPECT_EQ(testing_support::leftover_temporaries(repo.root()), std::vector<std::string>{});
  EXPECT_FALSE(listed(*service, "big/new.txt"));
  // The committed file could not be written, so it must still be listed as a change.
  EXPECT_TRUE(listed(*service, "big/file.bin"));
  EXPECT_EQ(changes_in_new_process(repo.root()).find("big/new.txt"), std::string::npos);
}

// Each test of the suite runs with both values of the parameter; the plain tests below do not
// depend on it.
INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, Revert, ::testing::Bool(),
                         vorn_backend::test::path_name);

TEST(RevertFiles, PathsOutsideTheTreeOrThroughALinkAreRefused) {
  testing_support::TempDir root{"root"}, outside{"outside"}, source{"source"};
  write_file(source.path() / "blob", "restored");
  write_file(outside.path() / "victim.txt", "outside");
  // A link inside the root that leads out of it: a path through it looks harmless as text but ends
  // at the other folder.
  fs::create_directory_symlink(outside.path(), root.path() / "linked");
  // A relative path and the exact messages expected from deleting it and from writing it.
  struct Row {
    const char* rel;
    const char* deleted;
    const char* written;
  };
  const Row rows[] = {
      {"/etc/x", "revert: could not delete /etc/x: invalid path",
       "revert: write /etc/x: invalid path"},
      {"../x", "revert: could not delete ../x: invalid path", "revert: write ../x: invalid path"},
      {"a/./x", "revert: could not delete a/./x: invalid path",
       "revert: write a/./x: invalid path"},
      {"a//x", "revert: could not delete a//x: invalid path", "revert: write a//x: invalid path"},
      {"", "revert: could not delete : invalid path", "revert: write : invalid path"},
      {"linked/victim.txt", "revert: could not delete linked/victim.txt: invalid path",
       "revert: write linked/victim.txt: invalid path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rel);
    // Both functions get the same path, because each has to refuse it by itself. The last row
    // would otherwise delete or overwrite victim.txt, which is checked after the loop.
    auto d = delete_in_tree(root.path(), row.rel);
    ASSERT_FALSE(d);
    EXPECT_EQ(vcs::display_vcs_error(d.error()), row.deleted);
    auto w = replace_in_tree(root.path(), row.rel, source.path() / "blob");
    ASSERT_FALSE(w);
    EXPECT_EQ(vcs::display_vcs_error(w.error()), row.written);
  }
  EXPECT_EQ(read_file(outside.path() / "victim.txt"), "outside");
}

TEST(RevertFiles, ALinkIsRemovedAsALinkAndAFileIsReplacedWithItsModeKept) {
  testing_support::TempDir root{"root"}, outside{"outside"}, source{"source"};
  write_file(outside.path() / "kept.txt", "outside");
  fs::create_directory_symlink(outside.path(), root.path() / "dirlink");
  fs::create_symlink(outside.path() / "kept.txt", root.path() / "filelink");
  ASSERT_TRUE(delete_in_tree(root.path(), "dirlink"));
  ASSERT_TRUE(delete_in_tree(root.path(), "filelink"));
  // A path that does not exist, not even its folder, counts as deleted, so the call succeeds.
  ASSERT_TRUE(delete_in_tree(root.path(), "never/was.txt"));
  // Uses the status of the link itself, so a link that is still there would be found whatever it
  // leads to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.path() / "dirlink")));
  EXPECT_EQ(read_file(outside.path() / "kept.txt"), "outside");

  // A link standing where a file is restored is replaced as an entry, never written through.
  fs::create_symlink(outside.path() / "kept.txt", root.path() / "over.txt");
  write_file(source.path() / "blob", "restored");
  ASSERT_TRUE(replace_in_tree(root.path(), "over.txt", source.path() / "blob"));
  EXPECT_FALSE(fs::is_symlink(root.path() / "over.txt"));
  EXPECT_EQ(read_file(root.path() / "over.txt"), "restored");
  EXPECT_EQ(read_file(outside.path() / "kept.txt"), "outside");

  write_file(root.path() / "tool.sh", "old");
  // A mode unlike the usual one for new files, so it can only have come from the file that is
  // replaced.
  ASSERT_EQ(::chmod((root.path() / "tool.sh").c_str(), 0750), 0);
  ASSERT_TRUE(replace_in_tree(root.path(), "tool.sh", source.path() / "blob"));
  struct stat st {};
  ASSERT_EQ(::stat((root.path() / "tool.sh").c_str(), &st), 0);
  // The mask removes the bits for the file type and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The three missing folders are made on the way to the file.
  ASSERT_TRUE(replace_in_tree(root.path(), "made/on/the/way.txt", source.path() / "blob"));
  EXPECT_EQ(read_file(root.path() / "made/on/the/way.txt"), "restored");
  // No temporary is left beside the targets.
  for (const auto& e : fs::recursive_directory_iterator(root.path()))
    EXPECT_EQ(e.path().filename().string().find(".~vorn"), std::string::npos) << e.path();
}

// The child: prints the changed paths of the working copy named by the variable.
TEST(RevertStatusChild, Print) {
  const char* root = std::getenv(kStatusChildRoot);
  if (!root) GTEST_SKIP() << "runs as a child";
  // A child runs no other test before this one, so it starts the library itself.
  vorn::start_library();
  // The line break belongs to the marker; the parent searches for it together with the two signs.
  std::string out = "<<\n";
  for (const auto& e : entries_of(root))
    out += std::to_string(static_cast<int>(e.worktree_status)) + " " + e.path + "\n";
  // Written in one call, so no other output of this thread falls between the markers.
  std::printf("%s>>\n", out.c_str());
}

// The child: reverts every file of the working copy named by the variable and stays.
TEST(RevertKillChild, Run) {
  const char* root = std::getenv(kChildRoot);
  if (!root) GTEST_SKIP() << "runs as a child";
  vorn::start_library();
  std::vector<std::string> all;
  // The same 400 names that the parent commits; the two loops have to be changed together.
  for (int i = 0; i < 400; ++i) all.push_back("f" + std::to_string(i) + ".bin");
  auto service = open_vorn_service(root);
  (void)revert_files(*service, all, vorn_backend::fresh_op_context());
  // Waits for the parent's signal, so the child is still there to be killed even if the revert
  // finishes first.
  for (;;) ::pause();
}

TEST(RevertFiles, AKillInTheRestoreLoopLeavesEachFileOldOrNew) {
  VornRepo repo;
  std::vector<std::string> paths;
  // The lengths differ, so the parent can tell a restored file by its size without reading 400
  // files in each round.
  const std::string old_content(70000, 'o'), new_content(90000, 'n');
  for (int i = 0; i < 400; ++i) {
    paths.push_back("f" + std::to_string(i) + ".bin");
    repo.write(paths.back(), old_content);
  }
  repo.stage(paths);
  repo.commit("first");
  for (const auto& p : paths) repo.write(p, new_content);

  // Runs this same program with one test selected and hands it the working copy through the
  // environment.
  fp::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=RevertKillChild.Run");
  cmd.set_env(kChildRoot, repo.root().string());
  cmd.stdout_mode = fp::Stdio::Null;
  cmd.stderr_mode = fp::Stdio::Null;
  auto child = fp::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message;
  // Kill once some, but not all, files are back.
  for (int i = 0; i < 20000; ++i) {
    int restored = 0;
    // Adds 1 for each file that has the old size again. file_size throws for a missing path, so
    // this loop also needs each file to keep its name while it is being replaced.
    for (const auto& p : paths) restored += fs::file_size(repo.root() / p) == old_content.size();
    // 20 of 400 leaves many files still to do when the signal is sent. If that number is never
    // reached, the loop gives up after 20000 rounds of at least a millisecond each.
    if (restored >= 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
  // Counted again from the contents, since the child went on restoring between the last look and
  // the signal.
  int restored = 0;
  for (const auto& p : paths) {
    const std::string content = read_file(repo.root() / p);
    // A mixed or shortened file equals neither version. The message prints the length in place of
    // the whole content.
    EXPECT_TRUE(content == old_content || content == new_content) << p << " " << content.size();
    restored += content == old_content;
  }
  // Shows that the kill really came after some files were back; otherwise the check above would
  // prove nothing about the loop.
  EXPECT_GT(restored, 0);
}

}  // namespace
}  // namespace qm2::vorn_service
