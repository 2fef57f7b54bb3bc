/*
 * Runs conflicted merges on a real working tree and checks what resolving, unresolving and
 * aborting leave in the files, the staged state, the merge carry and the reported events. The
 * fixture commits three revisions, makes its calls inside an execution context that records
 * events, and reads stored values back through a newly opened repository, so the checks see what
 * reached the disk. Event assertions depend on clearing the record between calls. The last test
 * releases its repository and starts this test binary again as child processes, killing them after
 * their call to show that the result is durable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "facilities/process/run.hpp"
#include "log_records.hpp"
#include "merge_support.hpp"
#include "own_global_path.hpp"
#include "testing/killed_child.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/merge/conflict_resolve.hpp"
#include "vorn-revision/branch/merge/merge_abort.hpp"
#include "vorn-revision/branch/merge/merge_start.hpp"
#include "vorn-revision/file/dirty.hpp"
#include "vorn-revision/link/link_path.hpp"
#include "vorn-revision/merge_carry/merge_carry.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/revision/sync/merge_files.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"

// Resolve, unresolve and abort of a conflicted merge on a repository on disk: main holds a
// base and a target revision, a branch made at the base the source; the instance stands on
// main at the target and merges the branch, leaving a.txt in conflict.
namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
namespace fp = facilities::process;
using test::Files;
using test::VornSide;
using json = nlohmann::json;
using es::MergeError;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
void write_file(const fs::path& path, const std::string& content) {
  // The temporary stream closes at the end of the statement, so the bytes have left the process's
  // buffer before the next call reads the file. The parent folder must exist already.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Every file below `root` but the metadata folder, by relative path.
Files tree_of(const fs::path& root) {
  Files out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto name = it->path().filename();
    if (name == ".vorn" || name == ".git") {
      // Without this the iterator would still step into the metadata folder after the continue.
      // Only regular files enter the map, so an empty folder left behind doesn't show in a
      // comparison.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      out[fs::relative(it->path(), root).generic_string()] = read_file(it->path());
  }
  return out;
}

// Environment variables through which child() tells the re-run binary its mode and its repository;
// when the first is unset, as in a normal run, the child test skips itself.
constexpr const char* kChildMode = "QM_MERGE_OPS_CHILD";
constexpr const char* kChildRoot = "QM_MERGE_OPS_ROOT";

// Both sides add different lines after the first line of a.txt, which conflicts. The source alone
// changes b.txt and adds d/n.txt, so these merge cleanly, and d/c.txt is the same in all three.
const Files kBase = {{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"d/c.txt", "c\n"}};
const Files kTarget = {{"a.txt", "a\nTARGET\nc\n"}, {"b.txt", "b\n"}, {"d/c.txt", "c\n"}};
const Files kSource = {
    {"a.txt", "a\nSOURCE\nc\n"}, {"b.txt", "b2\n"}, {"d/c.txt", "c\n"}, {"d/n.txt", "new\n"}};

class MergeConflictOps : public ::testing::Test {
 protected:
  void SetUp() override {
    install_three_way_diff();
    install_working_tree_realization();
    // The base is committed first because the source's branch record and both later revisions name
    // its hash. stand_at comes last and puts the instance on the target.
    base_ = vorn_.commit(VornSide::kMain, {}, kBase);
    vorn_.branch_record(VornSide::kMain);
    vorn_.branch_record(VornSide::kSource, VornSide::kMain, base_);
    target_ = vorn_.commit(VornSide::kMain, base_, kTarget);
    source_ = vorn_.commit(VornSide::kSource, base_, kSource);
    vorn_.stand_at(VornSide::kMain, target_, kTarget);
  }

  template <class F>
  auto in_call(F&& f, bool dry_run = false) {
    return with_execution_context(calls_.context(dry_run), std::forward<F>(f));
  }
  std::vector<std::string> names() { return calls_.names(); }
  std::vector<json> events(std::string_view name) { return calls_.of(name); }
  void clear_events() { calls_.clear(); }

  es::Hash merge() {
    MergeStartOptions options;
    options.message = "merge";
    options.repository = vorn_.repository();
    options.source_branch = VornSide::kSource;
    auto merged = in_call([&] { return start_merge(options); });
    EXPECT_TRUE(merged) << merged.error().to_string();
    // A test that starts from merge() then sees only the events of its own calls. A failed merge
    // is recorded but not fatal, and the zero hash is returned.
    clear_events();
    return merged.value_or(es::Hash{});
  }

  // The repository opened anew from disk.
  SharedRepository reopened() {
    // No write token is passed, so the handle can only read; a later test uses that to make an
    // abort fail when it clears the staged anchor.
    auto opened = open_repository_instance(std::nullopt, vorn_.root(), OpenAccess::Read);
    EXPECT_TRUE(opened) << opened.error().to_string();
    return opened ? *opened : nullptr;
  }
  std::optional<es::Hash> staged_anchor() {
    auto again = reopened();
    auto staged = load_staged_anchor(*again);
    EXPECT_TRUE(staged);
    return staged.value_or(std::nullopt);
  }
  // The node flags of `path` in the staged state on disk.
  std::uint16_t staged_flags(const std::string& path) {
    // Goes from the staged anchor to its state, from the path to a node, and returns that node's
    // flags. Zero also comes back when no anchor is staged, after a recorded failure.
    auto again = reopened();
    auto anchor = load_staged_anchor(*again);
    EXPECT_TRUE(anchor && *anchor);
    if (!anchor || !*anchor) return 0;
    auto state = read_state_data(state_content_address(**anchor), *again);
    EXPECT_TRUE(state);
    auto found = resolve_state_path(path, **state, *again);
    EXPECT_TRUE(found) << path;
    auto node = load_state_node(**state, *again, found->node);
    EXPECT_TRUE(node);
    return node ? node->flags : 0;
  }
  // A failed read gives nullopt while a cleared key may hold the zero hash, so the tests for a
  // spent carry fold both with value_or before they compare.
  std::optional<es::Hash> carry_value() {
    auto again = reopened();
    auto stored = again->mutable_store->get(again->partition(), merge_carry_key(), 0);
    if (!stored) return std::nullopt;
    return *stored;
  }

  // A path as the caller names it: absolute, under the working tree.
  std::string at(const std::string& path) const { return (vorn_.root() / path).string(); }

  std::expected<void, MergeError> resolve(std::vector<std::string> paths,
                                          MergeKind kind = MergeKind::Merge) {
    return in_call([&] { return resolve_conflicts(vorn_.repository(), paths, kind); });
  }
  std::expected<void, MergeError> unresolve(std::vector<std::string> paths,
                                            MergeKind kind = MergeKind::Merge) {
    return in_call([&] { return unresolve_conflicts(vorn_.repository(), paths, kind); });
  }
  std::expected<void, MergeError> abort(bool dry_run = false, MergeKind kind = MergeKind::Merge) {
    return in_call([&] { return abort_merge(vorn_.repository(), kind); }, dry_run);
  }

  test::OwnGlobalPath global_;
  testing_support::TempDir dir_;
  // Held by pointer so that a test can close the repository midway. vorn_ refers to the same
  // object, so neither it nor the helpers that go through it may be used after side_.reset().
  std::unique_ptr<VornSide> side_ = std::make_unique<VornSide>(dir_.path() / "work");
  VornSide& vorn_ = *side_;
  es::Hash base_, target_, source_;
  test::CallEvents calls_;
};

std::string error_text(const std::expected<void, MergeError>& r) {
  return r ? std::string() : r.error().to_string();
}

TEST_F(MergeConflictOps, ResolveKeepsMarkedFilesAndResolvesEditedOnes) {
  merge();
  const auto conflict = staged_flags("a.txt");
  // StagedMergeResolved includes the conflict bits, so masking with it and getting exactly
  // StagedMergeConflict shows that the conflict is set and the resolved part is not. Testing for
  // any overlap with the mask would pass in both states.
  ASSERT_EQ(conflict & node_flags::StagedMergeResolved, node_flags::StagedMergeConflict);

  // Every conflict of the repository is looked at; the file still holds its markers.
  auto kept = resolve({});
  // Leaving a file in conflict is no failure: the call succeeds, reports only the revision event,
  // and the flags tell that nothing was resolved.
  ASSERT_TRUE(kept) << error_text(kept);
  EXPECT_EQ(names(), std::vector<std::string>{"branchMergeResolveRevision"});
  EXPECT_EQ(staged_flags("a.txt"), conflict);
  const auto stored = events("branchMergeResolveRevision").at(0);
  EXPECT_EQ(stored["revision"], es::hash_to_text(*staged_anchor()));

  clear_events();
  write_file(vorn_.root() / "a.txt", "a\nBOTH\nc\n");
  // Paths that can't be resolved don't stop the call: the missing file and the one outside the
  // tree each give a pathIgnore event, and a.txt is still resolved.
  auto resolved = resolve({at("a.txt"), at("missing.txt"), "../outside.txt"});
  ASSERT_TRUE(resolved) << error_text(resolved);
  EXPECT_EQ(names(), (std::vector<std::string>{"branchMergeResolveFile", "pathIgnore", "pathIgnore",
                                               "branchMergeResolveRevision"}));
  EXPECT_EQ(events("branchMergeResolveFile").at(0)["path"], "a.txt");
  EXPECT_EQ(events("pathIgnore").at(1)["path"], "../outside.txt");
  EXPECT_EQ(staged_flags("a.txt"), conflict | node_flags::StagedMergeResolved);
  // The working tree is only read.
  EXPECT_EQ(read_file(vorn_.root() / "a.txt"), "a\nBOTH\nc\n");

  // A merged file without conflict is skipped; the resolve of a resolved one is repeated.
  clear_events();
  ASSERT_TRUE(resolve({at("b.txt"), at("a.txt")}));
  // b.txt gives no event at all here, not even pathIgnore, whereas unresolve reports it as
  // ignored.
  EXPECT_EQ(names(),
            (std::vector<std::string>{"branchMergeResolveFile", "branchMergeResolveRevision"}));
}

TEST_F(MergeConflictOps, UnresolveTakesTheResolutionBackOnNamedNodesOnly) {
  merge();
  const auto conflict = staged_flags("a.txt");
  write_file(vorn_.root() / "a.txt", "a\nBOTH\nc\n");
  ASSERT_TRUE(resolve({at("a.txt")}));
  clear_events();

  // A folder is judged by its own flags: nothing below it changes.
  auto folder = unresolve({"."});
  ASSERT_TRUE(folder) << error_text(folder);
  // a.txt stays resolved although it lies below the named folder, so undoing a resolution needs
  // the path of the file itself.
  EXPECT_EQ(staged_flags("a.txt"), conflict | node_flags::StagedMergeResolved);

  clear_events();
  auto taken = unresolve({at("a.txt"), at("b.txt"), at("nothing")});
  ASSERT_TRUE(taken) << error_text(taken);
  EXPECT_EQ(names(), (std::vector<std::string>{"branchMergeUnresolveFile", "pathIgnore",
                                               "pathIgnore", "branchMergeUnresolveRevision"}));
  EXPECT_EQ(staged_flags("a.txt"), conflict);
  // Again: no change, but the record and the event all the same.
  clear_events();
  ASSERT_TRUE(unresolve({at("a.txt")}));
  EXPECT_EQ(names(),
            (std::vector<std::string>{"branchMergeUnresolveFile", "branchMergeUnresolveRevision"}));
  EXPECT_EQ(staged_flags("a.txt"), conflict);

  // No path: the state is written and anchored anyway.
  clear_events();
  ASSERT_TRUE(unresolve({}));
  EXPECT_EQ(names(), std::vector<std::string>{"branchMergeUnresolveRevision"});
}

TEST_F(MergeConflictOps, TheMarkerScanDecidesWhatResolves) {
  merge();
  // 70,000 is more than 65,536, so the marker after one run lies past the first 65,536 bytes, and
  // a line of two runs, 140,000 bytes, crosses a multiple of that size twice. A scan that stopped
  // at the first block, or took the start of a block for the start of a line, would misjudge such
  // files.
  const std::string far(70000, 'x');
  // Puts the byte order mark first, FF FE for little-endian and FE FF for big-endian, then pairs
  // each character with a zero byte. This is right for ASCII text only.
  auto utf16 = [](const std::string& text, bool little) {
    std::string out = little ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
    for (char c : text) {
      if (little) {
        out += c;
        out += '\0';
      } else {
        out += '\0';
        out += c;
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string content;
    bool resolves;
  };
  // A line counts as a marker when it starts with seven less-than, bar or greater-than signs and a
  // space. The separator of equals signs alone doesn't count, and neither does an opening marker
  // without its space. The binary case resolves although a full marker follows on its second line,
  // so a line that isn't text ends the search for markers.
  const std::vector<Case> cases = {
      {"only a separator line", "a\n=======\nc\n", true},
      {"a marker at a line start", "a\n<<<<<<< mine\nc\n", false},
      {"a base marker", "||||||| base\n", false},
      {"a closing marker without a line end", "a\n>>>>>>> theirs", false},
      {"a bare marker without its space", "<<<<<<<\n", true},
      {"a marker line ending in CR LF", "a\r\n<<<<<<< mine\r\nb\r\n", false},
      {"a binary line first", std::string("\x80\x81\n<<<<<<< mine\n"), true},
      {"UTF-16 LE with a marker", utf16("a\n<<<<<<< mine\n", true), false},
      {"UTF-16 BE with a marker", utf16("a\r\n>>>>>>> theirs\r\n", false), false},
      {"UTF-16 LE without one", utf16("a\nb\n", true), true},
      {"a marker past the first 65,536 bytes", far + "\n<<<<<<< mine\n", false},
      {"a line across 65,536 bytes, then a marker", far + far + "\n||||||| b\n", false},
      {"the merged text", "a\nBOTH\nc\n", true},
  };
  for (const Case& c : cases) {
    write_file(vorn_.root() / "a.txt", c.content);
    auto r = resolve({at("a.txt")});
    ASSERT_TRUE(r) << c.name << ": " << error_text(r);
    EXPECT_EQ((staged_flags("a.txt") & 0x1000) != 0, c.resolves) << c.name;
    // Puts the conflict back so that the next case doesn't start from a resolved file; the call
    // also succeeds where nothing was resolved.
    ASSERT_TRUE(unresolve({at("a.txt")})) << c.name;
  }
  // A conflicting file deleted from the working tree resolves.
  fs::remove(vorn_.root() / "a.txt");
  ASSERT_TRUE(resolve({at("a.txt")}));
  EXPECT_NE(staged_flags("a.txt") & 0x1000, 0);
}

TEST_F(MergeConflictOps, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<std::expected<void, MergeError>()> run;
    const char* message;
  };
  const std::vector<Case> before = {
      {"resolve", [&] { return resolve({}); }, "No merge is in progress"},
      {"unresolve", [&] { return unresolve({}); }, "No merge is in progress"},
      {"abort", [&] { return abort(); }, "No merge is in progress"},
  };
  for (const Case& c : before) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(staged_anchor(), std::nullopt);

  const es::Hash merged = merge();
  const Files tree = tree_of(vorn_.root());
  // The pending merge is a plain one, so a call that names another kind is refused rather than
  // carried out on it.
  const std::vector<Case> after = {
      {"revert resolve", [&] { return resolve({}, MergeKind::Revert); }, "Invalid merge type"},
      {"cherry-pick unresolve", [&] { return unresolve({}, MergeKind::CherryPick); },
       "Invalid merge type"},
      {"revert abort", [&] { return abort(false, MergeKind::Revert); }, "Invalid merge type"},
  };
  for (const Case& c : after) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(staged_anchor(), merged);
  EXPECT_EQ(tree_of(vorn_.root()), tree);

  // Without a state given, the check loads the working state itself.
  auto checked = ensure_merge_in_progress(*vorn_.repository(), nullptr, MergeKind::Revert);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().to_string().find("Invalid merge type"), std::string::npos);
  EXPECT_TRUE(ensure_merge_in_progress(*vorn_.repository(), nullptr, MergeKind::Merge));
}

TEST_F(MergeConflictOps, AStagedMergeWithoutConflictsHasNothingToResolve) {
  // b.txt alone differs: the merge is clean, kept staged.
  vorn_.stand_at(VornSide::kMain, target_, kTarget);
  MergeStartOptions options;
  options.repository = vorn_.repository();
  options.source_branch = VornSide::kSource;
  // Keeps the clean merge staged; once committed, it would leave no merge in progress, and the
  // calls below would fail with a different message.
  options.no_commit = true;
  write_file(vorn_.root() / "a.txt", "a\nTARGET\nc\n");
  // Make the source agree on a.txt by merging where only b changes: reuse the target's text.
  source_ = vorn_.commit(VornSide::kSource, source_,
                         {{"a.txt", "a\nTARGET\nc\n"}, {"b.txt", "b2\n"}, {"d/c.txt", "c\n"}});
  vorn_.stand_at(VornSide::kMain, target_, kTarget);
  ASSERT_TRUE(in_call([&] { return start_merge(options); }));
  auto resolved = resolve({});
  ASSERT_FALSE(resolved);
  EXPECT_NE(resolved.error().to_string().find("No conflict to resolve"), std::string::npos)
      << resolved.error().to_string();
  auto unresolved = unresolve({});
  ASSERT_FALSE(unresolved);
  EXPECT_NE(unresolved.error().to_string().find("No conflict to unresolve"), std::string::npos)
      << unresolved.error().to_string();
}

// The same three revisions in git, merged and aborted there: the tree git gives back.
Files git_merge_abort_tree(const fs::path& root) {
  // Returns whether git exited with zero. The expectation inside covers only that git could be
  // started, because one of the calls below must fail.
  auto git = [&](std::vector<std::string> args) {
    fp::Command cmd("git");
    cmd.cwd = root;
    // Given on the command line, the identity and the branch name don't depend on the user's git
    // configuration. The later checkout needs the first branch to be called main.
    cmd.args = {"-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto out = fp::run(cmd);
    EXPECT_TRUE(out);
    return out ? out->status.success() : false;
  };
  // Writes over files and never deletes, which suffices because the target and the source keep
  // every path of the base.
  auto write_tree = [&](const Files& files) {
    for (const auto& [path, content] : files) {
      fs::create_directories((root / path).parent_path());
      write_file(root / path, content);
    }
  };
  fs::create_directories(root);
  git({"init", "-q"});
  write_tree(kBase);
  git({"add", "-A"});
  git({"commit", "-q", "-m", "base"});
  git({"branch", "source"});
  write_tree(kTarget);
  git({"commit", "-q", "-am", "target"});
  git({"checkout", "-q", "source"});
  write_tree(kSource);
  // Needed for d/n.txt, which is new: commit -am, used for the target, takes in tracked files
  // only.
  git({"add", "-A"});
  git({"commit", "-q", "-m", "source"});
  git({"checkout", "-q", "main"});
  EXPECT_FALSE(git({"merge", "-q", "source"}));  // conflicts
  EXPECT_TRUE(git({"merge", "--abort"}));
  return tree_of(root);
}

TEST_F(MergeConflictOps, AbortGivesBackTheTreeGitGivesBack) {
  // Taken before b.txt is marked dirty; the mark doesn't alter the file, so this tree is still
  // what the abort must restore.
  const Files before = tree_of(vorn_.root());
  // A dirty mark before the merge is carried and comes back.
  ASSERT_TRUE(in_call(
      [&] { return reapply_dirty_paths(*vorn_.repository(), {SharedPath::from_str("b.txt")}); }));
  merge();
  // These show that the merge did change the tree: the conflict left a side file and the source
  // brought d/n.txt. The abort has to remove both for the comparison below to hold.
  ASSERT_TRUE(fs::exists(vorn_.root() / "a.txt~mine"));
  ASSERT_TRUE(fs::exists(vorn_.root() / "d/n.txt"));
  ASSERT_NE(carry_value().value_or(es::Hash{}), es::Hash{});

  auto aborted = abort();
  ASSERT_TRUE(aborted) << error_text(aborted);
  ASSERT_FALSE(names().empty());
  EXPECT_EQ(names().front(), "branchMergeAbortBegin");
  EXPECT_EQ(names().back(), "branchMergeAbortEnd");
  EXPECT_EQ(events("branchMergeAbortBegin").at(0)["stateCurrentRevision"],
            es::hash_to_text(target_));
  const Files after = tree_of(vorn_.root());
  EXPECT_EQ(after, before);
  EXPECT_EQ(after, git_merge_abort_tree(dir_.path() / "git"));
  // The carry is spent and its mark is back on a staged state without the merge.
  EXPECT_EQ(carry_value().value_or(es::Hash{}), es::Hash{});
  // The abort clears the staged anchor, so one found here comes from putting the dirty mark back.
  // It must hold b.txt as dirty and no pending merge; where no file was marked before the merge,
  // later tests expect no anchor at all.
  auto staged = staged_anchor();
  ASSERT_TRUE(staged);
  auto again = reopened();
  auto state = read_state_data(state_content_address(*staged), *again);
  ASSERT_TRUE(state);
  EXPECT_FALSE(instance_has_pending_state(**state));
  auto found = resolve_state_path("b.txt", **state, *again);
  ASSERT_TRUE(found);
  EXPECT_NE(load_state_node(**state, *again, found->node)->flags & node_flags::Dirty, 0);

  // Nothing left to abort.
  auto twice = abort();
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().to_string().find("No merge is in progress"), std::string::npos);
}

// Once the tree is back and the anchor cleared, the carried marks cannot be put back (b.txt's
// metadata cannot be read): a warning, and the abort still succeeds with the carry spent.
TEST_F(MergeConflictOps, ACarryThatCannotBeReturnedIsAWarningAfterTheAbort) {
  const Files before = tree_of(vorn_.root());
  ASSERT_TRUE(in_call(
      [&] { return reapply_dirty_paths(*vorn_.repository(), {SharedPath::from_str("b.txt")}); }));
  merge();
  ASSERT_NE(carry_value().value_or(es::Hash{}), es::Hash{});

  test::LogRecords logs;
  // Set by the end event and read in the seam's check, which may run on another thread, hence
  // atomic.
  std::atomic<bool> realized{false};
  calls_.on_event = [&](std::string_view name) {
    if (name == "branchMergeAbortEnd") realized = true;
  };
  const fs::path carried = vorn_.root() / "b.txt";
  io::IoSeam seam;
  // Failing only after the end event lets the abort read and restore b.txt first. An earlier
  // failure could hit the realization itself, which makes the abort fail instead of warn.
  seam.fail_when([&](const io::IoCall& call) -> std::optional<int> {
    if (realized && call.op == io::IoOp::Metadata && call.path == carried) return EACCES;
    return std::nullopt;
  });
  auto aborted = abort();
  // The callback refers to a local variable, while calls_ belongs to the fixture and outlives this
  // function.
  calls_.on_event = nullptr;
  ASSERT_TRUE(aborted) << error_text(aborted);
  ASSERT_TRUE(realized);
  const auto warned = logs.with("Failed to restore merge dirty paths: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::kLogWarn);
  EXPECT_EQ(warned[0].target, "vorn_revision::merge_carry");
  EXPECT_NE(warned[0].message.find("b.txt"), std::string::npos) << warned[0].message;
  EXPECT_EQ(tree_of(vorn_.root()), before);
  // No anchor is left because the marks were not put back. The carry is spent all the same, so the
  // lost marks are not tried again.
  EXPECT_EQ(staged_anchor(), std::nullopt);
  EXPECT_EQ(carry_value().value_or(es::Hash{}), es::Hash{});
  auto twice = abort();
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().to_string().find("No merge is in progress"), std::string::npos);
}

TEST_F(MergeConflictOps, ADryRunAbortOnlyReports) {
  const es::Hash merged = merge();
  const Files tree = tree_of(vorn_.root());
  const auto carry = carry_value();
  auto dry = abort(true);
  ASSERT_TRUE(dry) << error_text(dry);
  // The closing event is reported as in a real abort, so the event alone doesn't prove that the
  // merge is gone.
  EXPECT_EQ(events("branchMergeAbortEnd").size(), 1u);
  EXPECT_EQ(tree_of(vorn_.root()), tree);
  EXPECT_EQ(staged_anchor(), merged);
  EXPECT_EQ(carry_value(), carry);
  // The merge and its resolutions are still there to work on.
  write_file(vorn_.root() / "a.txt", "a\nBOTH\nc\n");
  ASSERT_TRUE(resolve({at("a.txt")}));
  EXPECT_NE(staged_flags("a.txt") & 0x1000, 0);
}

TEST_F(MergeConflictOps, AFailedAbortKeepsTheMergeAndASecondOneFinishes) {
  const Files before = tree_of(vorn_.root());
  const es::Hash merged = merge();
  const fs::path root = vorn_.root();
  // The realization fails at its first change (removing the merged-in file), a middle one and
  // the last one it writes back.
  for (const char* failing : {"d/n.txt", "b.txt", "a.txt"}) {
    {
      // The target outlives the seam: a store thread may still call the seam's check while
      // the seam is being removed.
      const fs::path target = root / failing;
      io::IoSeam seam;
      seam.fail_when([&](const io::IoCall& call) -> std::optional<int> {
        // A rename is matched by its destination and a write or removal by its path, so a file is
        // caught whether it's written directly or through a temporary name.
        if ((call.op == io::IoOp::Rename && call.target == target) ||
            ((call.op == io::IoOp::OpenWrite || call.op == io::IoOp::RemoveFile) &&
             call.path == target))
          return EIO;
        return std::nullopt;
      });
      auto failed = abort();
      ASSERT_FALSE(failed) << failing;
      EXPECT_NE(failed.error().debug_string().find("realizing abort changes"), std::string::npos)
          << failed.error().debug_string();
    }
    // The staged anchor survives each failure, which is what lets the next round abort again from
    // a tree that may be partly restored.
    EXPECT_EQ(staged_anchor(), merged) << failing;
    EXPECT_TRUE(events("branchMergeAbortEnd").empty());
    clear_events();
  }

  // The staged anchor cannot be cleared once the tree is back (a handle without write
  // access): the abort fails, the merge stays pending, and the next abort finishes.
  {
    auto read_only = reopened();
    auto failed = in_call([&] { return abort_merge(read_only, MergeKind::Merge); });
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().debug_string().find("clearing staged anchor"), std::string::npos)
        << failed.error().debug_string();
  }
  EXPECT_EQ(staged_anchor(), merged);
  // The tree is back even though this abort failed: files come first and the anchor last. In the
  // other order, a failure between the two would leave merged files with no merge to abort.
  EXPECT_EQ(tree_of(vorn_.root()), before);
  auto finished = abort();
  ASSERT_TRUE(finished) << error_text(finished);
  EXPECT_EQ(staged_anchor(), std::nullopt);
  EXPECT_EQ(tree_of(vorn_.root()), before);
}

TEST_F(MergeConflictOps, SideFilesAreNotRemovedThroughALinkedFolder) {
  merge();
  // d is made a link to a folder elsewhere that holds a side-file-like name.
  testing_support::TempDir elsewhere;
  write_file(elsewhere.path() / "c.txt~mine", "keep");
  fs::rename(vorn_.root() / "d", dir_.path() / "d-moved");
  fs::create_directory_symlink(elsewhere.path(), vorn_.root() / "d");
  (void)abort();
  EXPECT_TRUE(fs::exists(elsewhere.path() / "c.txt~mine"));
}

TEST_F(MergeConflictOps, TheClientAbortTakesItsWayByLinkAndIgnoreLinks) {
  auto client_abort = [&](const std::string& link, bool ignore_links) {
    return in_call([&] { return merge_abort(vorn_.repository(), link, ignore_links); });
  };
  // Tried with no link named, with links ignored, and with one link named. The whole message is
  // compared, so none of the three may add text of its own.
  for (auto [link, ignore] : {std::pair{"", false}, std::pair{"", true}, std::pair{"lib", false}}) {
    auto none = client_abort(link, ignore);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "No merge is in progress") << link << ignore;
  }
  const Files before = tree_of(vorn_.root());
  const es::Hash merged = merge();
  const Files tree = tree_of(vorn_.root());
  // One link, but the merge moved none.
  auto one = client_abort("lib", false);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().to_string(), "No merge is in progress");
  EXPECT_EQ(staged_anchor(), merged);

  // A link merge entry that names no link: every way fails before anything changes.
  {
    auto state = read_state_data(state_content_address(merged), *vorn_.repository());
    ASSERT_TRUE(state);
    LinkMergeEntry entry{};
    entry[0] = 9;
    ASSERT_TRUE(write_link_merge_state(**state, *vorn_.repository(), {&entry, 1}));
    // Writing the changed state gives a new hash; pointing the staged anchor at it makes the next
    // calls find the entry. The anchor is set back to the merge afterwards, as the last abort must
    // succeed.
    auto written = write_revision_state(**state, *vorn_.repository());
    ASSERT_TRUE(written);
    ASSERT_TRUE(store_staged_anchor(*vorn_.repository(), *written));
    for (auto [link, ignore] :
         {std::pair{"", false}, std::pair{"", true}, std::pair{"lib", false}}) {
      auto refused = client_abort(link, ignore);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().to_string().starts_with("Link not found at path: "))
          << refused.error().to_string();
    }
    EXPECT_EQ(staged_anchor(), *written);
    EXPECT_EQ(tree_of(vorn_.root()), tree);
    ASSERT_TRUE(store_staged_anchor(*vorn_.repository(), merged));
  }

  // A link named with ignore_links set: the link is not used, the repository is aborted.
  auto aborted = client_abort("lib", true);
  ASSERT_TRUE(aborted) << error_text(aborted);
  EXPECT_EQ(staged_anchor(), std::nullopt);
  EXPECT_EQ(tree_of(vorn_.root()), before);
}

// The children of the process tests: "resolve" and "abort" run their call on the repository
// at QM_MERGE_OPS_ROOT, print "done <ok>" and wait to be killed; "check" prints what a new
// process finds.
TEST(MergeConflictOpsChild, Run) {
  const char* mode = std::getenv(kChildMode);
  if (!mode) GTEST_SKIP() << "runs as a child";
  install_three_way_diff();
  install_working_tree_realization();
  const fs::path root = std::getenv(kChildRoot);
  const std::string m = mode;
  // The check opens without a write token, so it reads what the killed process left and can't
  // write to it.
  auto opened = m == "check" ? open_repository_instance(std::nullopt, root, OpenAccess::Read)
                             : open_repository_instance(repository_acquire_write_token(root), root,
                                                        OpenAccess::Write);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto context = std::make_shared<ExecutionContext>();
  context->globals.offline = 1;
  if (m == "check") {
    auto staged = load_staged_anchor(**opened);
    ASSERT_TRUE(staged);
    // run_killed_then_check parses this line and the one with the flags, so their prefixes must
    // stay the same in both places.
    std::printf("staged %s\n", *staged ? es::hash_to_text(**staged).c_str() : "none");
    if (*staged) {
      auto state = read_state_data(state_content_address(**staged), **opened);
      ASSERT_TRUE(state);
      auto found = resolve_state_path("a.txt", **state, **opened);
      ASSERT_TRUE(found);
      std::printf("flags %u\n", load_state_node(**state, **opened, found->node)->flags);
    }
    return;
  }
  auto done = with_execution_context(context, [&] {
    return m == "resolve"
               ? resolve_conflicts(*opened, {(root / "a.txt").string()}, MergeKind::Merge)
               : abort_merge(*opened, MergeKind::Merge);
  });
  // What the call frame does when a changing call returns.
  const bool flushed = static_cast<bool>(flush_call_stores(**opened, true));
  std::printf("done %d\n", done && flushed ? 1 : 0);
  // Standard output to a pipe is held in a buffer, and this process never exits normally to flush
  // it, so without this the parent would wait in vain.
  std::fflush(stdout);
  // pause returns after a handled signal, hence the loop. Staying here keeps destructors from
  // running, so nothing they would write can help the state survive.
  for (;;) ::pause();
}

struct ChildFound {
  std::string staged;
  unsigned flags = 0;
  std::string out;
};

fp::Command child(const std::string& mode, const fs::path& root) {
  // On Linux this path is the running test binary itself. The filter limits it to the child test,
  // and brief mode keeps gtest's progress lines out of the output that the parent parses.
  fp::Command cmd("/proc/self/exe");
  cmd.arg("--gtest_filter=MergeConflictOpsChild.Run");
  cmd.arg("--gtest_brief=1");
  cmd.set_env(kChildMode, mode);
  cmd.set_env(kChildRoot, root.string());
  cmd.stderr_mode = fp::Stdio::Null;
  return cmd;
}

// Runs `mode` in a child, kills it with SIGKILL once the call returned, then reads the
// repository in a second child.
ChildFound run_killed_then_check(const std::string& mode, const fs::path& root) {
  ChildFound found;
  const std::string reported = testing_support::run_until_done_then_kill(child(mode, root));
  EXPECT_EQ(reported, "done 1\n");
  auto checked = fp::run(child("check", root));
  EXPECT_TRUE(checked);
  if (!checked) return found;
  found.out = checked->out;
  std::istringstream lines(checked->out);
  for (std::string l; std::getline(lines, l);) {
    // 7 and 6 are the lengths of the prefixes with their space, so "staged none" gives "none".
    // Other lines are passed over, and without a flags line the value stays 0.
    if (l.starts_with("staged ")) found.staged = l.substr(7);
    if (l.starts_with("flags ")) found.flags = static_cast<unsigned>(std::stoul(l.substr(6)));
  }
  return found;
}

TEST_F(MergeConflictOps, AResolveAndAnAbortThatReturnedSurviveAKill) {
  const fs::path root = vorn_.root();
  const Files before = tree_of(root);
  const es::Hash merged = merge();
  write_file(root / "a.txt", "a\nBOTH\nc\n");
  // The children open the repository for writing: this process lets go of it.
  ASSERT_TRUE(flush_call_stores(*vorn_.repository(), true));
  side_.reset();
  const ChildFound resolved = run_killed_then_check("resolve", root);
  ASSERT_NE(resolved.staged, "none") << resolved.out;
  // Resolving writes a new state, so a hash that still equals the merge's would mean that the
  // resolution was lost with the process.
  EXPECT_NE(resolved.staged, es::hash_to_text(merged)) << resolved.out;
  EXPECT_NE(resolved.flags & 0x1000u, 0u) << resolved.out;

  // Runs on what the killed resolve left behind, so it also shows that such a repository can be
  // opened for writing again.
  const ChildFound aborted = run_killed_then_check("abort", root);
  EXPECT_EQ(aborted.staged, "none") << aborted.out;
  EXPECT_EQ(tree_of(root), before);
}

}  // namespace
}  // namespace vorn::revision
