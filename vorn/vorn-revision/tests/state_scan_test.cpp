/*
 * Checks scans of real folders on disk, with git as the reference: a tree is committed to git and
 * built as a state, then edited, and the scan's changes must sort into the same path sets as git
 * status gives. Report scans compare the disk with one state, while update scans read base and
 * target from the store, edit the target and write it back, so that equal addresses mean equal
 * states. The tree must be committed and built as a state before it is edited, or there would be
 * no difference to find. A last test gives scans a node id that does not resolve and expects
 * failure without a second node.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "log_records.hpp"
#include "scan_support.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

using test::ScanWorld;
namespace fs = std::filesystem;

std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  // Only the letters a to z occur, which edit_tree relies on when it appends "!" to get content
  // that differs for certain.
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// What a scan says about files, in git's words: added, deleted and modified file paths.
struct FileChanges {
  std::set<std::string> added, deleted, modified;
  std::set<std::pair<std::string, std::string>> moved;  // (from, to)
  std::set<std::string> type_changed;
  // Kept apart from `added` because git status names files only, so folders have no counterpart to
  // compare with.
  std::set<std::string> added_folders;
};

// A modification whose committed node and disk entry differ in being a link is git's type change.
FileChanges classify(const std::vector<NodeChange>& changes, const fs::path& root) {
  FileChanges out;
  std::set<std::string> deleted_any;
  for (const NodeChange& c : changes) {
    std::string path(c.path.display());
    // A folder's node has neither flag, so this tells a deleted file or link from a deleted
    // folder.
    bool from_file = (c.from.flags & (node_flags::File | node_flags::Link)) != 0;
    switch (c.action) {
      case ChangeAction::Add:
        // A new link counts as a file here, as it does in git, so its node has to carry the File
        // flag too.
        if (c.to.flags & node_flags::File) {
          out.added.insert(path);
        } else {
          out.added_folders.insert(path);
        }
        break;
      case ChangeAction::Delete:
        deleted_any.insert(path);
        if (from_file) out.deleted.insert(path);
        break;
      case ChangeAction::Keep: {
        auto node = load_state_node(*c.from.state, *c.from.repository, c.from.node);
        EXPECT_TRUE(node) << path;
        // fs::is_symlink looks at the entry itself and not at its target. For docs/f4, committed
        // as a plain file and now a link, the two sides differ and the path is a type change; a
        // file that only got new content has false on both sides and is modified.
        if (node && node->is_symlink() != fs::is_symlink(root / path)) {
          out.type_changed.insert(path);
        } else {
          out.modified.insert(path);
        }
        break;
      }
      case ChangeAction::Move:
        out.moved.insert({std::string(c.from_path->display()), path});
        break;
      default:
        ADD_FAILURE() << "unexpected action at " << path;
    }
  }
  // Git gives such a path a single T entry, so a deletion listed for the same path must not count
  // as well.
  for (const std::string& p : out.type_changed) out.deleted.erase(p);
  return out;
}

// Sorts git's own view into the same sets. With -z each entry is two status letters, a space, the
// unquoted path and a NUL, so " D docs/f1" gives code " D" and the path from offset 3.
// --untracked-files=all names each file in a new folder, fresh/a and fresh/sub/b, where git would
// otherwise print just fresh/.
FileChanges git_status(const fs::path& root) {
  std::string raw =
      test::run_git(root, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  FileChanges out;
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t end = raw.find('\0', at);
    std::string entry = raw.substr(at, end - at);
    // Steps over the NUL, which ends the last entry too; the loop relies on that to stop.
    at = end + 1;
    std::string code = entry.substr(0, 2), path = entry.substr(3);
    if (code == "??") {
      // The second letter compares the disk with the index. Nothing is staged after the base
      // commit, so the first letter stays blank for tracked paths and a rename shows as a deletion
      // plus an untracked file.
      out.added.insert(path);
    } else if (code[1] == 'D') {
      out.deleted.insert(path);
    } else if (code[1] == 'M') {
      out.modified.insert(path);
    } else if (code[1] == 'T') {
      out.type_changed.insert(path);
    } else {
      ADD_FAILURE() << "unexpected git status " << entry;
    }
  }
  return out;
}

// The state is both target and base, so the result is the difference between disk and that state.
// ReportsWhatGitStatusReports scans one state before and after its edits and needs it unchanged in
// between.
std::expected<ScanAddOutput, StateError> report_scan(const ScanWorld& w, const SharedState& s) {
  return scan_working_tree(SharedPath(), w.repository, s, w.repository, s, nullptr, 0, 0,
                           kScanIgnoreFilter);
}

// Both ignore files get these rules, so that git and the scan leave out the same paths.
const char* kIgnore = "*.tmp\nbuild/\n";

// The committed tree, written to disk and committed to git; the same tree as a state.
SharedState committed_tree(ScanWorld& w, std::mt19937& rng) {
  w.write(".gitignore", kIgnore);
  // Git skips its own folder without being told; the scan needs a rule for it, or the repository
  // data would show up as new files.
  w.write(".vornignore", std::string(kIgnore) + ".git/\n");
  w.reload_filters();
  const char* folders[] = {"art", "art/tex", "code", "code/lib", "docs", "old", "old/deep"};
  for (const char* f : folders) {
    for (int i = 0; i < 5; ++i) {
      // Sizes run from 0 to 2999, so a file may be empty; edit_tree has to allow for that.
      w.write(std::string(f) + "/f" + std::to_string(i), random_bytes(rng, rng() % 3000));
    }
  }
  w.write("README.md", "readme");
  // Paths whose kind edit_tree changes.
  for (const char* f : {"kinds/tree_to_file/a", "kinds/tree_to_file/b", "kinds/tree_to_link/a",
                        "kinds/tree_to_fifo/a", "kinds/file_to_tree"})
    w.write(f, f);
  test::run_git(w.root(), {"init", "-q"});
  test::run_git(w.root(), {"add", "-A"});
  test::run_git(w.root(), {"commit", "-q", "-m", "base"});
  auto state = new_empty_state();
  // The state is filled from git's list of tracked files and not from the disk, so both sides
  // start from exactly the same set of paths.
  std::string files = test::run_git(w.root(), {"ls-files", "-z"});
  for (std::size_t at = 0; at < files.size();) {
    std::size_t end = files.find('\0', at);
    w.add_file(*state, files.substr(at, end - at));
    at = end + 1;
  }
  return state;
}

// Makes the changes the tests compare, at least one of each kind that FileChanges can hold. It
// returns void because ASSERT_EQ needs that; a failed assertion leaves this function only, and the
// calling test goes on.
void edit_tree(ScanWorld& w, std::mt19937& rng) {
  const fs::path r = w.root();
  w.write("art/new1.png", "new");
  w.write("code/lib/new2.c", "int x;");
  w.write("new3.txt", "");
  fs::remove(r / "docs/f1");
  fs::remove(r / "code/f2");
  w.write("art/f0", w.dir.read("art/f0") + "grown");
  std::string same = w.dir.read("code/lib/f1");
  same = same.empty() ? std::string("z") : same;
  if (fs::file_size(r / "code/lib/f1") > 0) {
    // Changing one letter keeps the size, so a scan that compared sizes alone would miss this
    // edit. An empty file has no letter to change and is left as it is.
    same[0] = same[0] == 'q' ? 'r' : 'q';
    w.write("code/lib/f1", same);
    // Moves the time clearly away from the committed one, even if the rewrite fell within the same
    // tick of a coarse file clock.
    fs::last_write_time(r / "code/lib/f1",
                        fs::last_write_time(r / "code/lib/f1") + std::chrono::seconds(5));
  }
  // Only the case changes. The scan has to pair both names into one move, while git lists a
  // deletion and a new file.
  fs::rename(r / "docs/f3", r / "docs/F3");
  w.write("fresh/a", "a");
  w.write("fresh/sub/b", "bb");
  // An empty folder: git says nothing about it, the scan reports it as a new folder.
  fs::create_directories(r / "hollow");
  fs::remove_all(r / "old");
  w.write("art/x.tmp", "ignored");
  w.write("build/out.o", "ignored");
  fs::create_symlink("f0", r / "code/link_file");
  fs::create_directory_symlink("lib", r / "code/link_dir");
  // Points back up at the root, so a scan that followed links would go round in circles; the next
  // link has no target at all. Each has to be reported as one entry.
  fs::create_directory_symlink("..", r / "code/up");
  fs::create_symlink("nowhere", r / "code/dangling");
  fs::remove(r / "docs/f4");
  // A plain file becomes a link under the same name, which is the type change case.
  fs::create_symlink("f0", r / "docs/f4");
  // A folder replaced by a file, a link and a FIFO; a file replaced by a folder.
  fs::remove_all(r / "kinds/tree_to_file");
  w.write("kinds/tree_to_file", "now a file");
  fs::remove_all(r / "kinds/tree_to_link");
  fs::create_directory_symlink("../art", r / "kinds/tree_to_link");
  fs::remove_all(r / "kinds/tree_to_fifo");
  // Git does not list a FIFO as untracked, so only the deletion of the file that was below this
  // path may be reported.
  ASSERT_EQ(::mkfifo((r / "kinds/tree_to_fifo").c_str(), 0600), 0);
  fs::remove(r / "kinds/file_to_tree");
  w.write("kinds/file_to_tree/inner", "inner");
  for (int i = 0; i < 3; ++i) {
    std::string path = "art/tex/f" + std::to_string(rng() % 5);
    // The same file may be drawn twice, which does no harm: the "!" never occurs in committed
    // content, so it ends up modified either way.
    if (fs::exists(r / path)) w.write(path, random_bytes(rng, 1 + rng() % 2000) + "!");
  }
}

TEST(ScanWorkingTree, ReportsWhatGitStatusReports) {
  ScanWorld w;
  std::mt19937 rng(1515);
  SharedState state = committed_tree(w, rng);
  // Scanning before the edits shows that the state itself agrees with the disk, so that later
  // differences come from edit_tree.
  auto clean = report_scan(w, state);
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_TRUE(clean->changes.empty()) << clean->changes.size() << " changes on a clean tree, first "
                                      << clean->changes[0].path.display();
  // Every committed file is checked once: 7 folders with 5 files make 35, then README.md, 5 files
  // under kinds and the 2 ignore files give 43.
  EXPECT_EQ(clean->stats[scan_counter::CheckUnchanged], 43u);

  edit_tree(w, rng);
  auto scanned = report_scan(w, state);
  ASSERT_TRUE(scanned) << scanned.error().to_string();
  FileChanges ours = classify(scanned->changes, w.root());
  FileChanges git = git_status(w.root());

  // Known differences: a case-only rename is one move here and a delete plus an untracked
  // file in git; folders are reported here and not in git (a folder where a file was too).
  EXPECT_EQ(ours.moved, (std::set<std::pair<std::string, std::string>>{{"docs/f3", "docs/F3"}}));
  for (auto& [from, to] : ours.moved) {
    // erase returns how many elements it removed, so this both proves that git listed the path and
    // takes it out. It must come before the sets are compared, as classify puts a move into
    // `moved` only.
    EXPECT_TRUE(git.deleted.erase(from)) << from;
    EXPECT_TRUE(git.added.erase(to)) << to;
  }
  EXPECT_EQ(ours.added_folders,
            (std::set<std::string>{"fresh", "fresh/sub", "hollow", "kinds/file_to_tree"}));
  EXPECT_EQ(ours.added, git.added);
  EXPECT_EQ(ours.deleted, git.deleted);
  EXPECT_EQ(ours.modified, git.modified);
  EXPECT_EQ(ours.type_changed, git.type_changed);
  // The equal sets above would also pass if both sides missed a path, so some of the hard cases
  // are asked for by name.
  EXPECT_TRUE(git.added.count("code/up") && git.added.count("code/link_dir"));
  EXPECT_TRUE(ours.deleted.count("old/deep/f2"));
  // kinds/file_to_tree is a deleted file and a new folder at once, so it is expected here as well
  // as in added_folders.
  for (const char* p : {"kinds/tree_to_file/b", "kinds/tree_to_fifo/a", "kinds/file_to_tree"})
    EXPECT_TRUE(ours.deleted.count(p)) << p;
  for (const char* p : {"kinds/tree_to_file", "kinds/tree_to_link", "kinds/file_to_tree/inner"})
    EXPECT_TRUE(ours.added.count(p)) << p;
}

// An update scan of the state stored at `target_at` against the one at `base_at`, both read
// from the store; the address the scanned state is written at, its changes in `changes`.
error_set::Hash update_scan(const ScanWorld& w, const error_set::Hash& base_at,
                            const error_set::Hash& target_at, std::vector<NodeChange>* changes) {
  auto base = read_state_data(state_content_address(base_at), *w.repository);
  auto target = read_state_data(state_content_address(target_at), *w.repository);
  EXPECT_TRUE(base && target);
  // After a failed read the test has already been marked as failed; the default hash only lets the
  // caller carry on.
  if (!base || !target) return {};
  ScanAddInput input;
  input.target = ScanNodeRef{w.repository, *target, SharedPath(), 0};
  input.base = ScanNodeRef{w.repository, *base, SharedPath(), 0};
  input.filter = kScanIgnoreFilter;
  input.update_target = 1;
  auto out = scan_add(input);
  EXPECT_TRUE(out) << out.error().to_string();
  // Callers that only want the address pass null. After a failed scan the vector keeps what it
  // held before.
  if (out && changes) *changes = std::move(out->changes);
  // The scan edited the state that `target` points to, so this stores the result of the scan.
  auto written = write_revision_state(**target, *w.repository);
  EXPECT_TRUE(written);
  return written ? *written : error_set::Hash{};
}

TEST(ScanWorkingTree, UpdateScansConvergeAndDiscardFilesGoneAgain) {
  ScanWorld w;
  std::mt19937 rng(77);
  SharedState built = committed_tree(w, rng);
  auto base_address = write_revision_state(*built, *w.repository);
  ASSERT_TRUE(base_address);
  // Content and time are saved before edit_tree changes them, because the file must later look
  // just as it did when committed.
  const std::string f1_content = w.dir.read("code/lib/f1");
  const auto f1_time = fs::last_write_time(w.root() / "code/lib/f1");
  edit_tree(w, rng);

  auto update = [&](const error_set::Hash& target_at) {
    // The base is the committed state every time; only the target moves on from scan to scan.
    return update_scan(w, *base_address, target_at, nullptr);
  };
  error_set::Hash first = update(*base_address);
  EXPECT_NE(first, *base_address);
  error_set::Hash second = update(first);
  // The address follows from the stored content, so an equal one shows that scanning an unchanged
  // disk again altered nothing in the state.
  EXPECT_EQ(second, first);

  // A new file gone again is discarded (the base never had it); with the modified file back
  // as committed, its folder loses its marks, while the folder above keeps them for its
  // deleted file.
  auto again = read_state_data(state_content_address(second), *w.repository);
  ASSERT_TRUE(again);
  ASSERT_TRUE(resolve_state_path("code/lib/new2.c", **again, *w.repository));
  fs::remove(w.root() / "code/lib/new2.c");
  w.write("code/lib/f1", f1_content);
  // Has to follow the write, which sets a new time of its own.
  fs::last_write_time(w.root() / "code/lib/f1", f1_time);
  error_set::Hash third = update(second);
  auto after = read_state_data(state_content_address(third), *w.repository);
  ASSERT_TRUE(after);
  auto gone = resolve_state_path("code/lib/new2.c", **after, *w.repository);
  ASSERT_FALSE(gone);
  // The kind matters: any other error would mean that the lookup failed, not that the node is
  // gone.
  EXPECT_EQ(gone.error().kind(), error_set::Kind::NodeNotFound);
  auto lib = resolve_state_path("code/lib", **after, *w.repository);
  auto code = resolve_state_path("code", **after, *w.repository);
  ASSERT_TRUE(lib && code);
  // Both edits below code/lib are undone by now, new2.c removed and f1 restored, so no dirty bit
  // may remain. code/f2 is still deleted, which keeps `code` dirty.
  EXPECT_EQ(load_state_node(**after, *w.repository, lib->node)->flags & node_flags::DirtyBits, 0);
  EXPECT_TRUE(load_state_node(**after, *w.repository, code->node)->flags & node_flags::Dirty);
  // The discard's write stored the block with header bit 0x8 ("a slot was freed since the
  // block was loaded"), which loading clears; the next write stores the same nodes and names
  // without it, a new address once. From then on the address stays.
  error_set::Hash fourth = update(third);
  EXPECT_EQ(update(fourth), fourth);
}

// Paths that update scans recorded and that are gone from disk again, one case a row: after
// the second edit the scan says what git says, the written state holds no node for what no
// revision holds, and a scan of the state read back agrees.
struct GoneAgain {
  const char* name;
  // Both get the root of the tree. An update scan runs between them, so what `first` made is
  // already recorded in the state when `second` takes it away.
  std::function<void(const fs::path&)> first, second;
  std::set<std::string> added_folders;  // the second scan's new folders
  std::vector<std::string> no_node;     // paths the final state has no node for
};

std::vector<GoneAgain> gone_again_cases() {
  // The cases below copy this lambda with [=], because they are returned and run after this
  // function has ended; a reference to it would dangle.
  auto write = [](const fs::path& at, const std::string& content) {
    fs::create_directories(at.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // a scan looks for it.
    std::ofstream(at, std::ios::binary | std::ios::trunc) << content;
  };
  return {
      {"NewFolderCreatedThenRemoved",
       [=](const fs::path& r) {
         write(r / "n/a.txt", "a");
         write(r / "n/b.txt", "b");
       },
       [](const fs::path& r) { fs::remove_all(r / "n"); },
       {},
       {"n", "n/a.txt"}},
      {"NewFolderRenamed",
       [=](const fs::path& r) { write(r / "n/a.txt", "a"); },
       [](const fs::path& r) { fs::rename(r / "n", r / "m"); },
       {"m"},
       {"n", "n/a.txt"}},
      {"CommittedFolderRenamedAndBack",
       [](const fs::path& r) { fs::rename(r / "dir", r / "dir2"); },
       [](const fs::path& r) { fs::rename(r / "dir2", r / "dir"); },
       {},
       {"dir2", "dir2/a.txt", "dir2/sub/b.txt"}},
      {"NewFileInCommittedFolderRemoved",
       [=](const fs::path& r) { write(r / "dir/new.txt", "new"); },
       [](const fs::path& r) { fs::remove(r / "dir/new.txt"); },
       {},
       {"dir/new.txt"}},
      {"NewNestedFoldersRemoved",
       [=](const fs::path& r) {
         write(r / "n/x/y/z/f.txt", "f");
         write(r / "n/x/g.txt", "g");
         // Folders without files get nodes too, although git never mentions them, so their removal
         // is covered as well.
         fs::create_directories(r / "n/empty/deeper");
         write(r / "dir/sub/new/h.txt", "h");
       },
       [](const fs::path& r) {
         fs::remove_all(r / "n");
         fs::remove_all(r / "dir/sub/new");
       },
       {},
       {"n", "n/x/y/z/f.txt", "n/empty/deeper", "dir/sub/new"}},
      {"CommittedFileToFolderAndBack",
       [=](const fs::path& r) {
         // The file has to go first, as no folder can be created while a file holds the name.
         fs::remove(r / "k.txt");
         write(r / "k.txt/inner.txt", "inner");
       },
       [=](const fs::path& r) {
         fs::remove_all(r / "k.txt");
         // The same single letter that the test commits for k.txt. Only the file's time is new, so
         // neither git nor the scan may call it modified.
         write(r / "k.txt", "k");
       },
       {},
       {"k.txt/inner.txt"}},
      {"NewFolderReplacedByAFile",
       [=](const fs::path& r) { write(r / "n/a.txt", "a"); },
       [=](const fs::path& r) {
         fs::remove_all(r / "n");
         // `n` itself keeps a node, now as a new file that git lists too, so only the path below
         // it must be gone.
         write(r / "n", "now a file");
       },
       {},
       {"n/a.txt"}},
  };
}

TEST(ScanAdd, UpdateScansListNothingOfPathsNoRevisionHoldsOnceTheyAreGone) {
  for (const GoneAgain& c : gone_again_cases()) {
    SCOPED_TRACE(c.name);
    ScanWorld w;
    w.write(".vornignore", ".git/\n");
    w.reload_filters();
    // Each file holds the first letter of its path: "d" for dir/a.txt, "k" for k.txt.
    for (const char* f : {"dir/a.txt", "dir/sub/b.txt", "k.txt", "top.txt"})
      w.write(f, std::string(f).substr(0, 1));
    test::run_git(w.root(), {"init", "-q"});
    test::run_git(w.root(), {"add", "-A"});
    test::run_git(w.root(), {"commit", "-q", "-m", "base"});
    auto built = new_empty_state();
    for (const char* f : {".vornignore", "dir/a.txt", "dir/sub/b.txt", "k.txt", "top.txt"})
      w.add_file(*built, f);
    auto base_address = write_revision_state(*built, *w.repository);
    ASSERT_TRUE(base_address);

    // Overwritten by each update, so the checks below look at the latest scan only.
    std::vector<NodeChange> last;
    auto update = [&](const error_set::Hash& target_at) {
      return update_scan(w, *base_address, target_at, &last);
    };
    c.first(w.root());
    const error_set::Hash first = update(*base_address);
    c.second(w.root());
    error_set::Hash at = update(first);
    // The scan after the second edit, then two more of the state each wrote.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      // Round 0 checks the scan already made after the second edit. Rounds 1 and 2 scan again from
      // the state written before, which would bring out a leftover that shows only once the state
      // is read back.
      if (round > 0) at = update(at);
      FileChanges ours = classify(last, w.root());
      FileChanges git = git_status(w.root());
      EXPECT_EQ(ours.added, git.added);
      EXPECT_EQ(ours.deleted, git.deleted);
      EXPECT_EQ(ours.modified, git.modified);
      // A renamed new folder is no move either: no revision holds `n`, so `m` is simply new.
      EXPECT_TRUE(ours.moved.empty());
      EXPECT_EQ(ours.added_folders, c.added_folders);
      for (const NodeChange& change : last) {
        // classify leaves deleted folders out of `deleted`, so the comparisons above would not
        // notice one. By now all committed folders are back in place, so a deleted folder here
        // could only be one that no revision holds.
        EXPECT_FALSE(change.action == ChangeAction::Delete &&
                     !(change.from.flags & (node_flags::File | node_flags::Link)))
            << "folder listed as deleted: " << change.path.display();
      }
    }
    auto after = read_state_data(state_content_address(at), *w.repository);
    ASSERT_TRUE(after);
    for (const std::string& p : c.no_node)
      EXPECT_FALSE(resolve_state_path(p, **after, *w.repository)) << p;
  }
}

TEST(ScanAdd, AFileWhoseNodeCannotBeLoadedFailsInsteadOfAddingAnother) {
  ScanWorld w;
  w.write("dir/file.txt", "content");
  auto state = new_empty_state();
  std::uint32_t file = w.add_file(*state, "dir/file.txt");
  // First the target's node id is broken, then the base's. The state holds only a few nodes, so
  // 600000 does not resolve; either way the scan must fail and not take the file for a new one.
  for (bool broken_target : {true, false}) {
    SCOPED_TRACE(broken_target);
    ScanAddInput input;
    input.target = ScanNodeRef{w.repository, state, SharedPath::from_str("dir/file.txt"),
                               broken_target ? 600000u : file};
    input.base = ScanNodeRef{w.repository, state, SharedPath::from_str("dir/file.txt"),
                             broken_target ? file : 600000u};
    input.disk_path = SharedPath::from_str("dir/file.txt");
    // Update mode matters here, since only then could the scan add a node to the state.
    input.update_target = 1;
    auto out = scan_add(input);
    ASSERT_FALSE(out);
    // file.txt must still be the single child of `dir`; a second entry would mean that the failed
    // scan had added the file again.
    EXPECT_EQ(list_child_nodes(*state, *w.repository,
                               load_state_node(*state, *w.repository, file)->parent)
                  ->size(),
              1u);
  }
  // The same path with its node scans clean.
  ScanAddInput input;
  // Uses the state that both failed scans worked on, so a clean result also shows that they left
  // the file's node as it was.
  input.target = ScanNodeRef{w.repository, state, SharedPath::from_str("dir/file.txt"), file};
  input.base = input.target;
  input.disk_path = SharedPath::from_str("dir/file.txt");
  auto clean = scan_add(input);
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_TRUE(clean->changes.empty());
  // One file was compared and found unchanged, so the empty change list does not come from a scan
  // that looked at nothing.
  EXPECT_EQ(clean->stats[scan_counter::CheckUnchanged], 1u);
}

}  // namespace
}  // namespace vorn::revision
