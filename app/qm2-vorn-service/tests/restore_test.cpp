// Restoring files of a commit into real Vorn working copies, in this process and through the
// real vorn-service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "call_recorder.hpp"
#include "facilities/process/child.hpp"
#include "qm2-vorn-service/actions/restore.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/file_content.hpp"
#include "service_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-io/temp_beside.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
namespace fp = facilities::process;
using test::read_file;
using vcs::VcsErrorKind;
using vorn_backend::test::VornRepo;

// The tests run restores of a commit's files against temporary working copies and compare what
// ends up on disk with the returned counts, progress texts and announcements. Most start from the
// history that TwoCommits builds, open a service on it and call run_restore; restore_task is used
// where the events sent to the app matter. The parameterised suite runs its tests once for each
// value of a Bool, while the plain tests make chosen file operations or backend calls fail. The
// kill test starts this same program again, filtered to one test, and passes it the working copy
// and the commit in two environment variables.
constexpr const char* kRestoreChildRoot = "QM_RESTORE_CHILD_ROOT";
constexpr const char* kRestoreChildCommit = "QM_RESTORE_CHILD_COMMIT";

// Gives the id of the revision the working copy is on. A failed call is reported with EXPECT,
// since ASSERT cannot leave a function that returns a value, and the caller then gets an empty
// string.
std::string restore_head_of(const VornRepo& repo) {
  auto status = vorn_backend::branch_info(repo.root(), "", vorn_backend::fresh_op_context(), false);
  EXPECT_TRUE(status);
  return status ? status->revision : "";
}

// Looks at the entry itself and not at what a link leads to, so a dangling link counts as present.
// A plain fs::exists would call that path free.
bool has_entry(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

struct RestoreProgress {
  std::vector<std::string> texts;
  // Set once any update has switched cancelling off; a later update that switches it on again does
  // not clear it.
  bool made_uncancelable = false;
};
// Empties the queue without waiting, so a second call on the same receiver sees just what was sent
// after the first. Updates that are neither a message nor a cancelable switch are dropped.
RestoreProgress drain_progress(vcs::ProgressReceiver& rx) {
  RestoreProgress out;
  while (auto u = rx.try_recv()) {
    if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value))
      out.texts.push_back(m->text);
    if (auto* c = std::get_if<vcs::ProgressUpdate::Cancelable>(&u->value))
      out.made_uncancelable |= !c->value;
  }
  return out;
}

// Two revisions: the first adds six files, the second changes five, deletes one and adds one.
// The working copy then edits a.txt and the three files of Art.
struct TwoCommits {
  // Declared before the revision ids because the constructor body needs a ready working copy to
  // commit into.
  VornRepo repo;
  std::string first, second;
  TwoCommits() {
    for (const auto& [path, text] :
         std::vector<std::pair<std::string, std::string>>{{"a.txt", "a1"},
                                                          {"Art/tex.png", "t1"},
                                                          {"Art/Makefile", "m1"},
                                                          {"Art/.gitignore", "g1"},
                                                          {"del.txt", "d1"},
                                                          {"same.txt", "s1"}})
      repo.write(path, text);
    // Art is staged as a folder, which takes its three files along, the dot file included.
    repo.stage({"a.txt", "Art", "del.txt", "same.txt"});
    repo.commit("one");
    first = restore_head_of(repo);
    for (const auto& [path, text] :
         std::vector<std::pair<std::string, std::string>>{{"a.txt", "a2"},
                                                          {"Art/tex.png", "t2"},
                                                          {"Art/Makefile", "m2"},
                                                          {"Art/.gitignore", "g2"},
                                                          {"same.txt", "s2"},
                                                          {"new/deep/n.txt", "n2"}})
      repo.write(path, text);
    // Removing the file from disk is not enough: its path is staged again below, so that the
    // deletion becomes part of the second commit.
    repo.remove("del.txt");
    repo.stage({"a.txt", "Art", "del.txt", "same.txt", "new"});
    repo.commit("two");
    second = restore_head_of(repo);
    // same.txt and new/deep/n.txt are left out on purpose. They stay equal to the second commit,
    // and tests rely on same.txt as the file that needs no restoring.
    for (const char* rel : {"a.txt", "Art/tex.png", "Art/Makefile", "Art/.gitignore"})
      repo.write(rel, std::string(rel) + " edited");
  }
  fs::path at(const std::string& rel) const { return repo.root() / rel; }
};

class Restore : public vorn_backend::test::BothPaths {
 protected:
  // The base class must be set up too, because it applies the parameter that chooses the path the
  // backend calls take.
  void SetUp() override {
    testing_support::install_log_capture();
    vorn_backend::test::BothPaths::SetUp();
  }
};

// Nine selected entries cover the ways one can match or miss. Restored are a.txt twice,
// Art/tex.png, new/deep/n.txt and Art/.gitignore, which makes 5; skipped are art/Makefile,
// del.txt, same.txt and ../a.txt, which makes 4. A change to the selection has to change both
// numbers.
TEST_P(Restore, KeepOriginalMatchesTheSelectionAndWritesBesideWhatIsThere) {
  TwoCommits c;
  fs::remove_all(c.at("new"));  // missing: written at its own path, folders made
  auto service = open_vorn_service(c.repo.root());
  int holds = 0, held = 0;
  // The hold is a shared_ptr to null with its own deleter. The deleter still runs when the last
  // owner lets go, so held returns to 0 exactly when the restore has released the hold.
  service->set_operation_hold([&]() -> std::shared_ptr<void> {
    ++holds;
    ++held;
    return std::shared_ptr<void>(nullptr, [&](void*) { --held; });
  });
  std::vector<std::vector<VcsStateSection>> announced;
  // The listener collects whole announcements, so the test can tell one announcement of two
  // sections from two announcements of one.
  service->state()->set_section_listener(
      [&](const std::vector<VcsStateSection>& s) { announced.push_back(s); });
  auto [tx, rx] = vcs::new_progress_relay();
  OpContext ctx{{}, tx, nullptr};
  const std::vector<std::string> selection = {
      "a.txt",         // edited: a copy beside it
      "Art\\tex.png",  // backslashes match
      "art/Makefile",  // another letter case: no match
      "del.txt",       // deleted by the commit: skipped
      "a.txt",         // a duplicate is restored again, beside the first copy
      "same.txt",      // equal to the commit's version: left out
      "new/deep/n.txt", "Art/.gitignore",
      "../a.txt",  // never among the commit's files
  };
  auto out = run_restore(*service, c.second, selection, true, ctx);
  ASSERT_TRUE(out) << vcs::display_vcs_error(out.error());
  EXPECT_EQ(*out, (RestoreOutcome{5, 4}));
  EXPECT_EQ(vcs::to_json(*out).dump(), R"({"restored":5,"skipped":4})");
  // The suffix goes before the extension, so a.txt becomes a_restored.txt, and a taken name gets a
  // number, a_restored_2.txt. The leading dot of .gitignore does not start an extension, so there
  // the suffix goes at the end. new/deep/n.txt has no suffix because its own path was free.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "a.txt edited"},
      {"a_restored.txt", "a2"},
      {"a_restored_2.txt", "a2"},
      {"Art/tex.png", "Art/tex.png edited"},
      {"Art/tex_restored.png", "t2"},
      {"Art/Makefile", "Art/Makefile edited"},
      {"Art/.gitignore_restored", "g2"},
      {"new/deep/n.txt", "n2"},
      {"same.txt", "s2"}};
  for (const auto& [rel, text] : files) EXPECT_EQ(read_file(c.at(rel)), text) << rel;
  // Skipped entries must leave no copy, and a file written at its own path must not get a second
  // one beside it.
  for (const char* absent :
       {"Art/Makefile_restored", "same_restored.txt", "del.txt", "new/deep/n_restored.txt"})
    EXPECT_FALSE(has_entry(c.at(absent))) << absent;
  // Copies are written under a temporary name first; none of those names may remain anywhere below
  // the root, the metadata folder included.
  for (const auto& e : fs::recursive_directory_iterator(c.repo.root()))
    EXPECT_FALSE(vorn::io::is_temp_beside_name(e.path().filename().string())) << e.path();

  // One hold spans the whole restore, however many files it writes, and it is gone by the time the
  // call returns.
  EXPECT_EQ(holds, 1);
  EXPECT_EQ(held, 0);
  const auto progress = drain_progress(rx);
  EXPECT_EQ(progress.texts, (std::vector<std::string>{"Classifying files...", "Restoring files...",
                                                      "Updating workspace\u2026"}));
  EXPECT_TRUE(progress.made_uncancelable);
  // Both sections come in a single announcement and in this order.
  EXPECT_EQ(announced, (std::vector<std::vector<VcsStateSection>>{
                           {VcsStateSection::changes, VcsStateSection::tree}}));
  // The reloaded changes know the new copies.
  const auto changes = *service->state()->changes.get();
  // The edited a.txt was not touched, so the copy is a new file, and the reload inside the restore
  // must already list it.
  EXPECT_NE(vcs::node_at(changes.tree, "a_restored.txt"), nullptr);
}

// With keep set to false the selected files are overwritten in place. Here a.txt counts as
// restored, while del.txt, which the second commit deleted, and nothing.txt, which it never had,
// count as skipped.
TEST_P(Restore, OverwriteResetsTheSelectedFilesAndAParentlessCommitOffersAll) {
  TwoCommits c;
  auto service = open_vorn_service(c.repo.root());
  int holds = 0;
  // Returning null as the hold is allowed: the restore goes on, and the hook still counts one
  // call.
  service->set_operation_hold([&]() -> std::shared_ptr<void> {
    ++holds;
    return nullptr;
  });
  auto [tx, rx] = vcs::new_progress_relay();
  OpContext ctx{{}, tx, nullptr};
  auto out = run_restore(*service, c.second, {"a.txt", "del.txt", "nothing.txt"}, false, ctx);
  ASSERT_TRUE(out) << vcs::display_vcs_error(out.error());
  EXPECT_EQ(out->restored, 1u);
  EXPECT_EQ(out->skipped, 2u);
  EXPECT_EQ(read_file(c.at("a.txt")), "a2");
  // Overwriting must not also leave a copy beside the file.
  EXPECT_FALSE(has_entry(c.at("a_restored.txt")));
  EXPECT_EQ(holds, 1);
  // The reset's own "Reverting {} files" come between.
  auto texts = drain_progress(rx).texts;
  // The reset's own messages are taken out and counted, so that the comparison below can be exact
  // about the remaining texts and their order.
  const auto reverting = std::erase_if(texts, [](const std::string& t) {
    return t.starts_with("Reverting ") && t.ends_with(" files");
  });
  EXPECT_GE(reverting, 1u);
  EXPECT_EQ(texts, (std::vector<std::string>{"Classifying files...", "Restoring files...",
                                             "Updating workspace\u2026"}));

  // The first revision has no parent: every file of it may be restored, del.txt too.
  out = run_restore(*service, c.first, {"Art\\tex.png", "del.txt"}, false, ctx);
  ASSERT_TRUE(out) << vcs::display_vcs_error(out.error());
  EXPECT_EQ(out->restored, 2u);
  EXPECT_EQ(read_file(c.at("Art/tex.png")), "t1");
  EXPECT_EQ(read_file(c.at("del.txt")), "d1");
}

// Two selections times two modes give four runs, none of which finds a file to restore. The empty
// selection skips 0 entries, the other skips 3: a file the commit deleted, a path outside the tree
// and a name in another letter case.
TEST_P(Restore, NothingToRestoreChangesNothingAndTheTaskStillAnnounces) {
  TwoCommits c;
  auto service = open_vorn_service(c.repo.root());
  bool listener_called = false;
  // This listener hangs on the service's state, while the events checked below arrive at the app
  // handle. With nothing restored, the first must stay silent and the second must not.
  service->state()->set_section_listener([&](const auto&) { listener_called = true; });
  for (const auto& selection :
       {std::vector<std::string>{}, std::vector<std::string>{"del.txt", "../a.txt", "A.TXT"}}) {
    for (const bool keep : {true, false}) {
      // A new relay and a new app handle for each round, so the exact texts and the two events
      // belong to this run alone.
      auto [tx, rx] = vcs::new_progress_relay();
      testing_support::RecordingAppHandle app;
      auto out = restore_task(service, c.second, selection, keep, OpContext{{}, tx, nullptr}, app);
      // The error of restore_task is reached through a pointer-like holder, hence the extra
      // dereference that the run_restore tests do not have.
      ASSERT_TRUE(out) << vcs::display_vcs_error(*out.error());
      EXPECT_EQ(out->restored, 0u);
      EXPECT_EQ(out->skipped, selection.size());
      // The run stops after classifying: no restoring or updating text may follow.
      EXPECT_EQ(drain_progress(rx).texts, (std::vector<std::string>{"Classifying files..."}));
      const auto events = app.events();
      // An ASSERT, because the lines below index the first two events.
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].name, "vcs://state/changes");
      EXPECT_EQ(events[1].name, "vcs://state/tree");
      EXPECT_EQ(events[0].payload, "null");
      EXPECT_EQ(events[1].payload, "null");
    }
  }
  EXPECT_FALSE(listener_called);
  EXPECT_EQ(read_file(c.at("same.txt")), "s2");
  EXPECT_EQ(read_file(c.at("a.txt")), "a.txt edited");
}

// Bool() supplies false and true, so each TEST_P above runs twice, with path_name making the name
// of each instance.
INSTANTIATE_TEST_SUITE_P(BothPaths, Restore, ::testing::Bool(), vorn_backend::test::path_name);

// What stands at a selected file's path is never replaced or written through.
TEST(RestoreKeepOriginal, LinksAndEarlierCopiesAreLeftAsTheyAre) {
  testing_support::install_log_capture();
  TwoCommits c;
  testing_support::TempDir outside{"outside"};
  std::ofstream(outside.path() / "kept.txt") << "outside";
  fs::remove(c.at("a.txt"));
  // The commit's a.txt must not reach the link's target. The path counts as taken, so the copy
  // goes to a_restored.txt.
  fs::create_symlink(outside.path() / "kept.txt", c.at("a.txt"));  // a link to a file
  fs::remove(c.at("same.txt"));
  // The target does not exist, so a check that follows links would take same.txt for a free path,
  // and writing there would create made-by-restore outside the tree.
  fs::create_symlink(outside.path() / "made-by-restore", c.at("same.txt"));  // dangling
  // The usual name for this copy is already in use with the user's own text, so the restore has to
  // move on to tex_restored_2.png.
  c.repo.write("Art/tex_restored.png", "my edited copy");                    // an earlier copy
  auto service = open_vorn_service(c.repo.root());
  auto out = run_restore(*service, c.second, {"a.txt", "same.txt", "Art/tex.png"}, true,
                         vorn_backend::fresh_op_context());
  ASSERT_TRUE(out) << vcs::display_vcs_error(out.error());
  // same.txt counts as restored here, although other tests skip it: a link now stands where the
  // equal file was.
  EXPECT_EQ(out->restored, 3u);
  EXPECT_TRUE(fs::is_symlink(c.at("a.txt")));
  EXPECT_EQ(read_file(outside.path() / "kept.txt"), "outside");
  EXPECT_EQ(read_file(c.at("a_restored.txt")), "a2");
  EXPECT_TRUE(fs::is_symlink(c.at("same.txt")));
  EXPECT_FALSE(has_entry(outside.path() / "made-by-restore"));
  EXPECT_EQ(read_file(c.at("same_restored.txt")), "s2");
  EXPECT_EQ(read_file(c.at("Art/tex_restored.png")), "my edited copy");
  EXPECT_EQ(read_file(c.at("Art/tex_restored_2.png")), "t2");

  // A folder on the way that is a link: refused before anything is written, through it or not.
  fs::remove_all(c.at("new"));
  // The folder new now leads out of the working copy, so making new/deep would make a folder in
  // outside.
  fs::create_directory_symlink(outside.path(), c.at("new"));
  // Art/Makefile comes first and could be written without trouble. That it gets no copy shows that
  // the folders of the whole selection are checked before the first write.
  out = run_restore(*service, c.second, {"Art/Makefile", "new/deep/n.txt"}, true,
                    vorn_backend::fresh_op_context());
  ASSERT_FALSE(out);
  EXPECT_NE(vcs::display_vcs_error(out.error()).find("symbolic link"), std::string::npos)
      << vcs::display_vcs_error(out.error());
  EXPECT_FALSE(has_entry(outside.path() / "deep"));
  EXPECT_FALSE(has_entry(c.at("Art/Makefile_restored")));
}

// Three blocks share one working copy and one service, and each expects to start without any copy.
// They check that an interrupted restore neither takes back finished copies nor starts further
// ones.
TEST(RestoreKeepOriginal, CancelAndWriteFailuresKeepWhatWasWritten) {
  testing_support::install_log_capture();
  TwoCommits c;
  auto service = open_vorn_service(c.repo.root());
  const std::vector<std::string> selection = {"a.txt", "Art/tex.png", "Art/Makefile"};
  // In the same order as the selection, since the blocks below reason about the first, second and
  // third copy.
  const auto copies = {"a_restored.txt", "Art/tex_restored.png", "Art/Makefile_restored"};
  auto count_copies = [&] {
    int n = 0;
    for (const char* copy : copies) n += has_entry(c.at(copy));
    return n;
  };
  {
    SCOPED_TRACE("cancelled before the first file: nothing is written");
    OpContext ctx = vorn_backend::fresh_op_context();
    // The token is cancelled before the call, so the restore must notice it before it puts the
    // first copy in place.
    ctx.token.cancel();
    auto out = run_restore(*service, c.second, selection, true, ctx);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is<VcsErrorKind::Cancelled>());
    EXPECT_EQ(count_copies(), 0);
  }
  const fs::path root = c.repo.root();
  // A copy gets its final name by a rename, so a rename whose target lies in the tree marks a
  // placed copy. Targets under .vorn are left out, because the backend's own files there would
  // trigger the hook too early.
  auto placed_in_tree = [root](const vorn::io::IoCall& call) {
    return call.op == vorn::io::IoOp::Rename && vorn::io::io_path_within(call.target, root) &&
           !vorn::io::io_path_within(call.target, root / ".vorn");
  };
  {
    SCOPED_TRACE("cancelled once the first copy is in place: it stays");
    OpContext ctx = vorn_backend::fresh_op_context();
    vorn::io::IoSeam seam;
    // The hook sees each file operation; an errno value makes that operation fail and nullopt lets
    // it pass. Here it cancels and still returns nullopt, so the rename that triggered the cancel
    // goes through and the first copy stays.
    seam.fail_when([&](const vorn::io::IoCall& call) -> std::optional<int> {
      if (placed_in_tree(call)) ctx.token.cancel();
      return std::nullopt;
    });
    auto out = run_restore(*service, c.second, selection, true, ctx);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is<VcsErrorKind::Cancelled>());
    EXPECT_EQ(read_file(c.at("a_restored.txt")), "a2");
    EXPECT_EQ(count_copies(), 1);
  }
  // With this copy still there, the next block's first copy would be named a_restored_2.txt and
  // its checks would look at the wrong file.
  fs::remove(c.at("a_restored.txt"));
  {
    SCOPED_TRACE("the second copy's write fails: the first stays, the third is not tried");
    vorn::io::IoSeam seam;
    int temps = 0;
    seam.fail_when([&](const vorn::io::IoCall& call) -> std::optional<int> {
      // The counter stands last in the condition, so it moves just for writes to temporaries
      // inside the tree. These contents are a few bytes and take one write each, so the second
      // counted write belongs to Art/tex.png.
      if (call.op == vorn::io::IoOp::Write && vorn::io::io_path_within(call.path, root) &&
          vorn::io::is_temp_beside_name(call.path.filename().string()) && ++temps == 2)
        return ENOSPC;
      return std::nullopt;
    });
    auto out = run_restore(*service, c.second, selection, true, vorn_backend::fresh_op_context());
    ASSERT_FALSE(out);
    // The message names the final path of the copy and not the temporary the write really failed
    // on.
    EXPECT_EQ(
        vcs::display_vcs_error(out.error()),
        "restore: write " + c.at("Art/tex_restored.png").string() + ": No space left on device");
    EXPECT_EQ(read_file(c.at("a_restored.txt")), "a2");
    EXPECT_EQ(count_copies(), 1);
  }
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_FALSE(vorn::io::is_temp_beside_name(e.path().filename().string())) << e.path();
}

// A fault on file k of a pass whose later files are already written and on their way to the
// disk: the files before k keep their names and bytes, k and every later one get no name (a
// later file's missing folder is not made either), and no temporary is left.
TEST(RestoreKeepOriginal, AFaultOnOneFileNamesExactlyTheFilesBeforeIt) {
  testing_support::install_log_capture();
  VornRepo repo;
  std::vector<std::string> paths;
  // Files 0 to 11 lie in set and late/g.bin is file 12. File i is committed with the text v
  // followed by i, so a copy holding another file's bytes would be noticed.
  for (int i = 0; i < 12; ++i) paths.push_back("set/f" + std::to_string(i) + ".bin");
  paths.push_back("late/g.bin");  // its folder is gone from the working copy
  for (std::size_t i = 0; i < paths.size(); ++i) repo.write(paths[i], "v" + std::to_string(i));
  repo.stage({"set", "late"});
  repo.commit("first");
  const std::string commit = restore_head_of(repo);
  // A file equal to its committed version would be skipped, so each one is edited to make sure it
  // takes part.
  for (const auto& p : paths) repo.write(p, "edited");
  const fs::path root = repo.root();
  fs::remove_all(root / "late");
  // Gives the path a restored file ends up at. For the first twelve that is a copy beside the
  // edited file; the last one is missing from disk and so returns to its own path.
  auto copy_of = [&](std::size_t i) {
    return i + 1 < paths.size() ? root / ("set/f" + std::to_string(i) + "_restored.bin")
                                : root / "late/g.bin";
  };
  auto service = open_vorn_service(root);
  using vorn::io::IoOp;
  // One fault: the operation that fails, the position of the file it hits, counted from 0, and the
  // errno it fails with.
  struct Case {
    IoOp op;
    std::size_t k;
    int error;
  };
  // The positions lie at the start, in the middle and near the end of the pass, so the fault meets
  // different numbers of files already under way.
  for (const Case fault : {Case{IoOp::Sync, 0, EIO}, Case{IoOp::Sync, 5, EIO},
                           Case{IoOp::Sync, 9, EIO}, Case{IoOp::Rename, 2, EACCES},
                           Case{IoOp::Rename, 10, EACCES}, Case{IoOp::Write, 6, ENOSPC}}) {
    SCOPED_TRACE("fault on file " + std::to_string(fault.k) + " op " +
                 std::to_string(static_cast<int>(fault.op)));
    std::vector<fs::path> temps;  // the copies' temporaries, in the order they were made
    {
      vorn::io::IoSeam seam;
      seam.fail_when([&](const vorn::io::IoCall& call) -> std::optional<int> {
        // Operations outside the tree or on other files, such as the backend's metadata, are let
        // through and not counted.
        if (!vorn::io::io_path_within(call.path, root) ||
            !vorn::io::is_temp_beside_name(call.path.filename().string()))
          return std::nullopt;
        // A temporary is noted when it is first opened for writing, so temps[k] belongs to file k
        // of the selection.
        if (call.op == IoOp::OpenWrite &&
            std::find(temps.begin(), temps.end(), call.path) == temps.end())
          temps.push_back(call.path);
        // The size is tested before the index is used, since file k may have no temporary yet.
        // With Sync and k = 5, for example, just the flush of the sixth temporary fails, and the
        // copies of f0 to f4 must stand.
        if (call.op == fault.op && temps.size() > fault.k && call.path == temps[fault.k])
          return fault.error;
        return std::nullopt;
      });
      auto out = run_restore(*service, commit, paths, true, vorn_backend::fresh_op_context());
      ASSERT_FALSE(out);
      EXPECT_EQ(vcs::display_vcs_error(out.error()),
                "restore: write " + copy_of(fault.k).string() + ": " +
                    std::generic_category().message(fault.error));
      // Each copy named was flushed before it got its name.
      const auto calls = seam.calls();
      // Gives the position of the first matching call, or the number of calls when there is none.
      // The second check below therefore proves that the rename happened, and the first that the
      // flush came before it.
      auto index_of = [&](IoOp op, const fs::path& temp) {
        return std::find_if(calls.begin(), calls.end(),
                            [&](const auto& c) { return c.op == op && c.path == temp; }) -
               calls.begin();
      };
      for (std::size_t i = 0; i < fault.k; ++i) {
        EXPECT_LT(index_of(IoOp::Sync, temps[i]), index_of(IoOp::Rename, temps[i])) << i;
        EXPECT_LT(index_of(IoOp::Rename, temps[i]), std::ssize(calls)) << i;
      }
    }
    // A failing write ends the pass at once: for k = 6 there are exactly 7 temporaries. Flushes
    // and renames come later, when more files have been written, so for k = 10 at least 12
    // temporaries must have been made.
    if (fault.op == IoOp::Write)
      EXPECT_EQ(temps.size(), fault.k + 1);  // nothing after it was begun
    else
      EXPECT_GT(temps.size(), fault.k + 1);  // the next files were written meanwhile
    for (std::size_t i = 0; i < fault.k; ++i)
      EXPECT_EQ(read_file(copy_of(i)), "v" + std::to_string(i));
    // Neither the plain copy name nor the numbered fallback may exist from the failing file on.
    for (std::size_t i = fault.k; i + 1 < paths.size(); ++i) {
      EXPECT_FALSE(has_entry(copy_of(i))) << i;
      EXPECT_FALSE(has_entry(root / ("set/f" + std::to_string(i) + "_restored_2.bin"))) << i;
    }
    EXPECT_FALSE(has_entry(root / "late"));
    for (const auto& e : fs::recursive_directory_iterator(root))
      EXPECT_FALSE(vorn::io::is_temp_beside_name(e.path().filename().string())) << e.path();
    // The next case expects the plain copy names to be free again. Removing a copy that was never
    // made is no error for fs::remove.
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) fs::remove(copy_of(i));
  }
}

// A reload that fails after files were written fails the restore, and nothing is announced,
// although the copies stay.
TEST(RestoreKeepOriginal, AFailedReloadSendsNoEvent) {
  testing_support::install_log_capture();
  TwoCommits c;
  auto service = open_vorn_service(c.repo.root());
  bool listener_called = false;
  service->state()->set_section_listener([&](const auto&) { listener_called = true; });
  vorn_backend::test::Recorder recorder;
  // Fails the status call of the backend and lets the others through. The copies are already
  // written when the reload asks for the status, which the check of a_restored.txt confirms.
  recorder.fail = [](const std::string& variant,
                     std::size_t) -> vorn_backend::test::Recorder::Failure {
    if (variant == "RepositoryStatus") return std::pair{9u, "status unreadable"};
    return std::nullopt;
  };
  // Put in place after the working copy and the service are ready, so that their own calls are not
  // altered.
  vorn_backend::ScopedBackendCall altered(recorder.call());
  testing_support::RecordingAppHandle app;
  auto out =
      restore_task(service, c.second, {"a.txt"}, true, vorn_backend::fresh_op_context(), app);
  ASSERT_FALSE(out);
  EXPECT_NE(vcs::display_vcs_error(*out.error()).find("status unreadable"), std::string::npos);
  EXPECT_EQ(read_file(c.at("a_restored.txt")), "a2");
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(listener_called);
}

// Above the memory budget the commit's versions wait on disk; they are written all the same.
TEST(RestoreKeepOriginal, VersionsAboveTheMemoryBudgetAreSpooledAndWritten) {
  testing_support::install_log_capture();
  VornRepo repo;
  // Each version is 40 MiB with its file name at the end, about 80 MiB together. The differing
  // ends would show if the two versions were mixed up.
  const std::string big(40u << 20, 'b');
  for (const char* name : {"one.bin", "two.bin"}) repo.write(name, big + name);
  repo.stage({"one.bin", "two.bin"});
  repo.commit("big");
  const std::string commit = restore_head_of(repo);
  for (const char* name : {"one.bin", "two.bin"}) repo.write(name, "edited");
  auto service = open_vorn_service(repo.root());
  auto out =
      run_restore(*service, commit, {"one.bin", "two.bin"}, true, vorn_backend::fresh_op_context());
  ASSERT_TRUE(out) << vcs::display_vcs_error(out.error());
  EXPECT_EQ(out->restored, 2u);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 40 MiB strings on a failure.
  EXPECT_TRUE(read_file(repo.root() / "one_restored.bin") == big + "one.bin");
  EXPECT_TRUE(read_file(repo.root() / "two_restored.bin") == big + "two.bin");
  // No spooled version is left behind in the private folder.
  auto folder = vorn_backend::private_blob_folder();
  ASSERT_TRUE(folder);
  for (const auto& e : fs::directory_iterator(*folder))
    EXPECT_FALSE(e.path().filename().string().starts_with("qm2-vorn-blob-")) << e.path();
}

// The child: restores the named working copy's files beside them and ends itself (SIGKILL) in
// the middle of writing the thirteenth copy.
TEST(RestoreKillChild, Run) {
  // Without the variable, as in an ordinary run of the whole program, the test skips itself; just
  // the parent test sets it.
  const char* root = std::getenv(kRestoreChildRoot);
  if (!root) GTEST_SKIP() << "runs as a child";
  vorn::start_library();
  std::vector<std::string> all;
  // The names and their number must match what the parent committed.
  for (int i = 0; i < 16; ++i) all.push_back("f" + std::to_string(i) + ".bin");
  auto service = open_vorn_service(root);
  vorn::io::IoSeam seam;
  int writes = 0;
  const fs::path tree(root);
  seam.fail_when([&](const vorn::io::IoCall& call) -> std::optional<int> {
    // Each copy takes two writes, so the first twelve use up 24 and the 25th is the first write of
    // the thirteenth. A change to the content's size in the parent moves this point.
    if (call.op == vorn::io::IoOp::Write && vorn::io::io_path_within(call.path, tree) &&
        vorn::io::is_temp_beside_name(call.path.filename().string()) && ++writes == 25)
      ::kill(::getpid(), SIGKILL);
    return std::nullopt;
  });
  (void)run_restore(*service, std::getenv(kRestoreChildCommit), all, true,
                    vorn_backend::fresh_op_context());
  // Keeps the child from returning into the test framework, so the signal is what ends it.
  for (;;) ::pause();
}

TEST(RestoreKeepOriginal, AKillDuringTheWritesLeavesNoPartialFile) {
  testing_support::install_log_capture();
  VornRepo repo;
  std::vector<std::string> paths;
  // Two write pieces per copy: the kill comes inside the thirteenth copy, while the ones before
  // it are named or still on their way to the disk.
  const std::string content((1u << 16) + 100, 'c');
  for (int i = 0; i < 16; ++i) {
    paths.push_back("f" + std::to_string(i) + ".bin");
    repo.write(paths.back(), content);
  }
  repo.stage(paths);
  repo.commit("first");
  const std::string commit = restore_head_of(repo);
  for (const auto& p : paths) repo.write(p, "edited");

  // The link names the running test program, so the child is built from the same code as the
  // parent.
  fp::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=RestoreKillChild.Run");
  cmd.set_env(kRestoreChildRoot, repo.root().string());
  cmd.set_env(kRestoreChildCommit, commit);
  // The child's own test report would otherwise mix with the parent's output.
  cmd.stdout_mode = fp::Stdio::Null;
  cmd.stderr_mode = fp::Stdio::Null;
  auto child = fp::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message;
  (void)child->wait();

  // The copies named are whole and the first ones of the selection, none from the copy the
  // kill came in or after it.
  std::size_t complete = 0;
  for (const auto& e : fs::recursive_directory_iterator(repo.root())) {
    const std::string name = e.path().filename().string();
    // Temporaries may be left after a kill, so the test does not look for them; it judges the
    // files that got a final name.
    if (!name.ends_with("_restored.bin")) continue;
    EXPECT_EQ(read_file(e.path()), content) << name;
    ++complete;
  }
  EXPECT_GE(complete, 1u);
  // Twelve copies were written in full before the kill, but some of them may not have had their
  // final name yet, so fewer are also right.
  EXPECT_LE(complete, 12u);
  // Together with the count this rules out gaps: if 7 copies were found, they must be f0 to f6.
  for (std::size_t i = 0; i < complete; ++i)
    EXPECT_TRUE(has_entry(repo.root() / ("f" + std::to_string(i) + "_restored.bin"))) << i;
  // The user's edited files must come through the kill unchanged, since the copies go beside them.
  for (const auto& p : paths) EXPECT_EQ(read_file(repo.root() / p), "edited");
}

}  // namespace
}  // namespace qm2::vorn_service
