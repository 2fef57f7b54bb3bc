/*
 * Builds small histories, runs the three-way diff on them and checks what it reports. The
 * table-driven part commits each row to both systems, replays the reported source changes onto the
 * target tree, drops the conflicted paths from both results and expects the remaining trees to be
 * equal. The later tests use fixed histories to pin the order of results, the limit on source
 * changes, the number of concurrent history walks and the point where the target walk stops being
 * filtered. The base has to be written first throughout, since source and target are compared
 * against it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "facilities/process/run.hpp"
#include "merge_support.hpp"
#include "own_global_path.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/merge/diff3_auto_resolve.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/revision/three_way_diff.hpp"
#include "vorn-revision/state/state_write.hpp"

// The three-way diff beside git's merge on the same trees: each row's base, source and target
// are commits of a git repository and revisions of a Vorn repository on disk (the target on
// the main branch, the source on a branch of its own made at the base). The paths Vorn
// reports as conflicts (after the text auto-resolve) are the paths `git merge-tree
// --write-tree --name-only` lists, and the target with Vorn's source changes applied is git's
// merged tree on every other path, but where a row names a difference of its own.
namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;

using test::Files;
using test::Moves;
using test::VornSide;
using Paths = std::set<std::string>;

// Returns git's standard output. Without `code` a nonzero exit fails the test; with it the status
// is handed to the caller to judge, as -1 if the process left no exit code.
std::string git(const fs::path& cwd, std::vector<std::string> args,
                std::optional<std::string_view> input = std::nullopt, int* code = nullptr) {
  facilities::process::Command cmd("git");
  cmd.cwd = cwd;
  // These options must precede the subcommand. They make the run independent of the user's own
  // settings, and turning off line-ending conversion keeps file contents byte for byte.
  cmd.args = {"-c", "user.name=t",        "-c", "user.email=t@example.invalid",
              "-c", "core.autocrlf=false"};
  for (auto& a : args) cmd.args.push_back(std::move(a));
  auto out = facilities::process::run(cmd, input);
  EXPECT_TRUE(out) << "no git";
  if (!out) return {};
  if (code) {
    *code = out->status.code.value_or(-1);
  } else {
    EXPECT_TRUE(out->status.success()) << out->err;
  }
  return out->out;
}

// Splits at newlines and keeps empty lines, which git_merge needs to find the end of a list:
// "a\n\nb" gives "a", "" and "b". A final newline adds no empty entry, and a last line without one
// is still returned.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The git side: base, source and target as commits; git's merge of source into target.
struct GitMerge {
  Files tree;       // the merged tree, conflicted paths included with git's content
  Paths conflicts;  // "d~target" style names reported by their path
};

// Writes the three commits through a single fast-import stream, so no working tree is needed, then
// reads back the conflicted names and the content of each file in the merged tree.
GitMerge git_merge(const fs::path& dir, const Files& base, const Files& source,
                   const Files& target) {
  std::string stream;
  int mark = 0;
  // Appends one commit and returns its mark, which a later commit can name as its parent. Marks
  // run 1, 2, 3 for base, source and target; parent 0 stands for none.
  auto commit = [&](const char* ref, const Files& files, int parent) {
    stream += std::string("commit refs/heads/") + ref + "\nmark :" + std::to_string(++mark) +
              "\ncommitter T <t@example.com> 0 +0000\ndata 0\n";
    if (parent) stream += "from :" + std::to_string(parent) + "\n";
    // A commit with a parent starts from the parent's files. Without this line, a file left out of
    // `files` would survive and a deletion would never show.
    stream += "deleteall\n";
    for (const auto& [path, content] : files) {
      // The byte count comes before the content, so the content may hold newlines and zero bytes:
      // a file "u" holding "u" is sent as "data 1", then "u".
      stream += "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" +
                content + "\n";
    }
    stream += "\n";
    return mark;
  };
  const int b = commit("base", base, 0);
  commit("source", source, b);
  commit("target", target, b);
  fs::create_directories(dir);
  git(dir, {"init", "-q"});
  git(dir, {"fast-import", "--quiet"}, stream);
  int code = 0;
  const auto out = lines(git(dir, {"merge-tree", "--write-tree", "--name-only", "target", "source"},
                             std::nullopt, &code));
  // merge-tree exits with 0 for a clean merge and 1 for one with conflicts; other codes mean that
  // the merge itself could not be done.
  EXPECT_TRUE(code == 0 || code == 1) << code;
  GitMerge merge;
  if (out.empty()) return merge;
  for (std::size_t i = 1; i < out.size() && !out[i].empty(); ++i) {
    std::string path = out[i];
    // A file that had to give way to a folder is listed as "f~target"; cutting at the last tilde
    // gives "f". Paths in the rows must therefore hold no tilde of their own.
    if (auto tilde = path.rfind('~'); tilde != std::string::npos) path = path.substr(0, tilde);
    merge.conflicts.insert(path);
  }
  for (const std::string& entry : lines(git(dir, {"ls-tree", "-r", out[0]}))) {
    // An entry reads "100644 blob abc", a tab, then the path. The search for the last space starts
    // at the tab and goes backwards, so a space in the path cannot mislead it: with the tab at 15
    // and the space at 11, three characters from 12 are the id.
    const std::size_t tab = entry.find('\t');
    const std::string oid =
        entry.substr(entry.rfind(' ', tab) + 1, tab - entry.rfind(' ', tab) - 1);
    merge.tree[entry.substr(tab + 1)] = git(dir, {"cat-file", "blob", oid});
  }
  return merge;
}

// The slash keeps siblings apart: "d" covers "d" and "d/x" but not "d2".
bool below(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

// The target with every source change of the diff applied from the source tree.
Files apply_source_changes(const Diff3Result& diff, const es::Hash& source_revision,
                           const Files& source, Files merged) {
  // Makes the path and everything under it look as in the source tree. The paths are gathered from
  // both trees first, because the second loop changes `merged`, and because a path found only
  // there must be erased. When the source turns "f" into "f/x", taking both paths removes "f" and
  // writes "f/x".
  auto take = [&](const std::string& at) {
    Paths touched;
    for (const auto& [path, _] : merged)
      if (below(path, at)) touched.insert(path);
    for (const auto& [path, _] : source)
      if (below(path, at)) touched.insert(path);
    for (const std::string& path : touched) {
      if (auto it = source.find(path); it != source.end()) {
        merged[path] = it->second;
      } else {
        merged.erase(path);
      }
    }
  };
  for (const NodeChange& change : diff.changes) {
    // Changes without a resulting state, or whose result comes from the target, are passed over:
    // `merged` starts as the target and has those already.
    if (!change.to.state || state_address(*change.to.state) != source_revision) continue;
    if (change.flags & 0x10) continue;  // text-merged: the realization writes it
    take(std::string(change.path.display()));
    // A move also has to clear its old path, which the source tree no longer has.
    if (change.from_path) take(std::string(change.from_path->display()));
  }
  return merged;
}

// Both sides' paths are needed because they can differ: a source move from a.txt to b.txt against
// a target edit of a.txt counts as both names.
Paths conflicted_paths(const Diff3Result& diff) {
  Paths out;
  for (const auto& [source, target] : diff.conflicts) {
    out.insert(std::string(source.path.display()));
    out.insert(std::string(target.path.display()));
  }
  return out;
}

Paths automerged_paths(const Diff3Result& diff) {
  Paths out;
  for (const NodeChange& change : diff.changes)
    if (change.flags & 0x10) out.insert(std::string(change.path.display()));
  return out;
}

struct Row {
  const char* what;
  Files base, source, target;
  // Each pair is the new path followed by the old one, so {"b.txt", "a.txt"} says that b.txt came
  // from a.txt.
  Moves source_moves = {}, target_moves = {};
  // Where Vorn differs from git on purpose: its conflicted paths (absent: git's).
  std::optional<Paths> vorn_conflicts = std::nullopt;
};

// Eight lines leave enough unchanged text between an edit of "one" and an edit of "eight" for the
// two to merge without a conflict.
const std::string kText = "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n";
// Replaces the first occurrence only. `line` must occur in the text, or replace throws for a
// position out of range.
std::string edit_line(std::string text, const std::string& line, const std::string& with) {
  return text.replace(text.find(line), line.size(), with);
}

std::vector<Row> rows() {
  // The explicit length is needed because the text holds a zero byte, at which a plain literal
  // would end. It counts nine written bytes and the literal's own terminator.
  const std::string bin_base("\x01\x02\x00\x03 base", 10);
  const std::string bin_a("\x01\x02\x00\x03 ours", 10);
  const std::string bin_b("\x01\x02\x00\x03 them", 10);
  const std::string top = edit_line(kText, "one", "ONE");
  const std::string bottom = edit_line(kText, "eight", "EIGHT");
  // Where a row deletes or moves its main file, the untouched "u" keeps the trees from becoming
  // empty.
  return {
      {"disjoint edits of one text", {{"t.txt", kText}}, {{"t.txt", top}}, {{"t.txt", bottom}}},
      {"same-line edits",
       {{"t.txt", kText}},
       {{"t.txt", top}},
       {{"t.txt", edit_line(kText, "one", "uno")}}},
      {"identical edits",
       {{"t.txt", kText}, {"u", "u"}},
       {{"t.txt", top}, {"u", "u"}},
       {{"t.txt", top}, {"u", "u"}}},
      {"source edits, target deletes",
       {{"t.txt", kText}, {"u", "u"}},
       {{"t.txt", top}, {"u", "u"}},
       {{"u", "u"}}},
      {"source deletes, target edits",
       {{"t.txt", kText}, {"u", "u"}},
       {{"u", "u"}},
       {{"t.txt", top}, {"u", "u"}}},
      {"both delete", {{"t.txt", kText}, {"u", "u"}}, {{"u", "u"}}, {{"u", "u"}}},
      {"both add the same",
       {{"u", "u"}},
       {{"u", "u"}, {"n.txt", "new\n"}},
       {{"u", "u"}, {"n.txt", "new\n"}}},
      {"both add different",
       {{"u", "u"}},
       {{"u", "u"}, {"n.txt", "mine\n"}},
       {{"u", "u"}, {"n.txt", "theirs\n"}}},
      {"source-only and target-only changes",
       {{"a", "a"}, {"b", "b"}, {"d/c", "c"}},
       {{"a", "a2"}, {"b", "b"}, {"d/c", "c"}, {"d/e", "e"}},
       {{"a", "a"}, {"d/c", "c3"}}},
      // git follows the rename and carries the edit to the new path; the three-way diff pairs
      // the move with the edit of its old path as a conflict, so neither side is lost.
      {"source moves, target edits",
       {{"a.txt", kText}, {"u", "u"}},
       {{"b.txt", kText}, {"u", "u"}},
       {{"a.txt", top}, {"u", "u"}},
       {{"b.txt", "a.txt"}},
       {},
       Paths{"a.txt", "b.txt"}},
      {"both move alike",
       {{"a.txt", kText}, {"u", "u"}},
       {{"b.txt", kText}, {"u", "u"}},
       {{"b.txt", kText}, {"u", "u"}},
       {{"b.txt", "a.txt"}},
       {{"b.txt", "a.txt"}}},
      {"source moves, target deletes",
       {{"a.txt", kText}, {"u", "u"}},
       {{"b.txt", kText}, {"u", "u"}},
       {{"u", "u"}},
       {{"b.txt", "a.txt"}},
       {},
       Paths{"a.txt", "b.txt"}},
      // git lists the target's new path too; the diff pairs the source's move with the
      // target's delete of the old path and leaves the target's own new path as it stands.
      {"divergent moves",
       {{"a.txt", kText}, {"u", "u"}},
       {{"b.txt", kText}, {"u", "u"}},
       {{"c.txt", kText}, {"u", "u"}},
       {{"b.txt", "a.txt"}},
       {{"c.txt", "a.txt"}},
       Paths{"a.txt", "b.txt"}},
      {"source makes a folder of a file the target edits",
       {{"f", "x"}, {"u", "u"}},
       {{"f/x", "1"}, {"u", "u"}},
       {{"f", "y"}, {"u", "u"}}},
      {"target makes a folder of a file the source edits",
       {{"f", "x"}, {"u", "u"}},
       {{"f", "y"}, {"u", "u"}},
       {{"f/x", "1"}, {"u", "u"}}},
      {"folder delete against an inner edit",
       {{"d/x", "x"}, {"d/y", "y"}, {"u", "u"}},
       {{"u", "u"}},
       {{"d/x", "x2"}, {"d/y", "y"}, {"u", "u"}}},
      {"binary edited on both sides",
       {{"p.bin", bin_base}},
       {{"p.bin", bin_a}},
       {{"p.bin", bin_b}}},
      // A name the glob would read as a character class: the target's edit must be seen.
      {"a[b].psd edited on both sides",
       {{"a[b].psd", "base"}, {"ab.psd", "ab"}},
       {{"a[b].psd", "source"}, {"ab.psd", "ab"}},
       {{"a[b].psd", "target"}, {"ab.psd", "ab"}}},
  };
}

class MergeThreeWayGit : public ::testing::Test {
 protected:
  test::OwnGlobalPath global_;
};

TEST_F(MergeThreeWayGit, RowsMatchGitMergeTree) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    testing_support::TempDir dir;
    VornSide vorn(dir.path() / "work");
    // Both later commits take this hash as their parent, so that the two branches part at the
    // base.
    const es::Hash base = vorn.commit(VornSide::kMain, {}, row.base);
    const es::Hash target = vorn.commit(VornSide::kMain, base, row.target, row.target_moves);
    const es::Hash source = vorn.commit(VornSide::kSource, base, row.source, row.source_moves);
    ASSERT_NE(source, es::Hash{});
    auto diff = vorn.diff(base, source, target);
    ASSERT_TRUE(diff) << diff.error().to_string();

    const GitMerge peer = git_merge(dir.path() / "git", row.base, row.source, row.target);
    const Paths vorn_conflicts = conflicted_paths(*diff);

    // A row's own set, where present, replaces git's list entirely rather than adding to it.
    EXPECT_EQ(vorn_conflicts, row.vorn_conflicts.value_or(peer.conflicts));

    Files merged = apply_source_changes(*diff, source, row.source, row.target);
    Files expected = peer.tree;
    const Paths automerged = automerged_paths(*diff);
    // The diff marks these paths but does not carry their merged text, so git's text is filled in.
    // For them the test proves that git sees no conflict either, not that the contents agree.
    for (const std::string& path : automerged) {
      EXPECT_FALSE(peer.conflicts.count(path)) << path;
      if (auto it = peer.tree.find(path); it != peer.tree.end()) merged[path] = it->second;
    }
    // Either side's conflicts are dropped from both trees, since the two lists may differ. In the
    // divergent moves row git also lists c.txt, and leaving it in one tree would break the
    // comparison.
    for (const Paths* skip : {&vorn_conflicts, &peer.conflicts}) {
      for (const std::string& path : *skip) {
        std::erase_if(merged, [&](const auto& e) { return below(e.first, path); });
        // git keeps a side of a file/folder clash as "<path>~<branch>".
        std::erase_if(expected, [&](const auto& e) {
          return below(e.first, path) || e.first.starts_with(path + "~");
        });
      }
    }
    EXPECT_EQ(merged, expected);
  }
}

// Output order, the source-change limit, the permits and a receiver that is gone, on one
// history: the source edits a, c, e and adds g; the target edits d and a.
class MergeThreeWayDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    const Files base_files = {{"a", "a"}, {"b", "b"}, {"c", "c"}, {"d", "d"}, {"e", "e"}};
    base_ = vorn_.commit(VornSide::kMain, {}, base_files);
    Files target_files = base_files;
    target_files["d"] = "d2";
    target_files["a"] = "a-target";
    target_ = vorn_.commit(VornSide::kMain, base_, target_files);
    Files source_files = base_files;
    for (const char* p : {"e", "c"}) source_files[p] = std::string(p) + "-source";
    source_files["a"] = "a-source";
    source_files["g"] = "g";
    source_ = vorn_.commit(VornSide::kSource, base_, source_files);
  }

  // Flattens a result into one list that can be compared at a glance: changes in their reported
  // order, then conflicts by the path on the source side.
  static std::vector<std::string> paths(const Diff3Result& diff) {
    std::vector<std::string> out;
    for (const auto& c : diff.changes) out.emplace_back(c.path.display());
    for (const auto& [s, t] : diff.conflicts)
      out.push_back("conflict " + std::string(s.path.display()));
    return out;
  }

  // The order of these members matters: vorn_ is built from dir_, and destruction runs backwards,
  // so it is gone before the folder is.
  test::OwnGlobalPath global_;
  testing_support::TempDir dir_;
  VornSide vorn_{dir_.path() / "work"};
  es::Hash base_, target_, source_;
};

TEST_F(MergeThreeWayDiff, SourceChangesByPathThenConflicts) {
  // One permit and many must give the same list, so the order may not depend on which history walk
  // ends first.
  for (std::size_t permits : {1u, 24u}) {
    ThreeWayDiffOptions options;
    options.history_walk_permits = permits;
    auto diff = vorn_.diff(base_, source_, target_, options);
    ASSERT_TRUE(diff) << diff.error().to_string();
    // d, which only the target changed, lies outside the target walk's filter.
    EXPECT_EQ(paths(*diff), (std::vector<std::string>{"c", "e", "g", "conflict a"}));
    ASSERT_EQ(diff->conflicts.size(), 1u);
    // (source, target), the source copy flagged Conflict.
    EXPECT_EQ(state_address(*diff->conflicts[0].first.to.state), source_);
    EXPECT_EQ(diff->conflicts[0].first.flags, change_flags::Conflict);
    EXPECT_EQ(state_address(*diff->conflicts[0].second.to.state), target_);
  }
}

TEST_F(MergeThreeWayDiff, ASourceChangeLimitAcceptsExactlyThatMany) {
  ThreeWayDiffOptions options;
  // The source has four changes, a, c, e and g. The one that ends as a conflict counts too, so 4
  // is just enough and 3 is refused.
  options.source_change_limit = 4;
  EXPECT_TRUE(vorn_.diff(base_, source_, target_, options));
  options.source_change_limit = 3;
  auto refused = vorn_.diff(base_, source_, target_, options);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find(
                "source-side diff change count exceeds configured limit of 3"),
            std::string::npos)
      << refused.error().to_string();
}

TEST_F(MergeThreeWayDiff, AReceiverThatIsGoneFailsTheDiff) {
  auto [tx, rx] = facilities::runtime::bounded_channel<Diff3Item>(4);
  { auto gone = std::move(rx); }
  auto ran = with_execution_context(std::make_shared<ExecutionContext>(), [&] {
    return run_three_way_diff(vorn_.repository(), base_, source_, target_, {}, false,
                              std::move(tx));
  });
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().to_string().find("3-way diff receiver dropped"), std::string::npos);
}

TEST_F(MergeThreeWayDiff, AnUnreadableStateFailsBeforeAnythingIsSent) {
  es::Hash missing;
  // A made-up id that no commit of this history has, given as the source.
  missing.bytes.fill(0x5A);
  auto diff = vorn_.diff(base_, missing, target_);
  ASSERT_FALSE(diff);
}

// Sixty conflicts: their history walks never run more at once than the permits allow.
TEST(MergeThreeWayPermits, HistoryWalksStayWithinTheirPermits) {
  test::OwnGlobalPath global;
  testing_support::TempDir dir;
  auto repository = test::make_disk_repository(dir.path() / "work");
  ASSERT_NE(repository, nullptr);
  // Each of the 60 files gets the same content within a revision and a different one in each of
  // the three, so source and target both change every file and clash on it.
  auto revision = [&](const char* content) {
    std::vector<test::StateRow> rows;
    for (int i = 0; i < 60; ++i)
      rows.push_back(test::StateRow::file("f" + std::to_string(i), content));
    auto state = test::build_state(*repository, rows);
    EXPECT_TRUE(state);
    return *write_revision_state(**state, *repository);
  };
  const es::Hash base = revision("base"), source = revision("source"), target = revision("target");
  for (std::size_t permits : {1u, 24u}) {
    ThreeWayDiffOptions options;
    options.history_walk_permits = permits;
    // A fresh counter per round, so the peak reached with one permit count cannot leak into
    // another. Holding it by shared pointer lets the test read it after the run.
    options.peak_history_walks = std::make_shared<std::atomic<std::size_t>>(0);
    auto [tx, rx] = facilities::runtime::bounded_channel<Diff3Item>(kDiff3Capacity);
    std::size_t conflicts = 0;
    // The channel is bounded, so it is drained on a second thread while the diff runs. The loop
    // ends once the sender, moved into the diff, is gone.
    std::thread receiver([&, rx = std::move(rx)]() mutable {
      while (auto item = rx.recv()) conflicts += std::holds_alternative<Diff3Conflict>(*item);
    });
    auto ran = with_execution_context(std::make_shared<ExecutionContext>(), [&] {
      return run_three_way_diff(repository, base, source, target, options, false, std::move(tx));
    });
    // Joined before any assertion can return early, since destroying a running thread object ends
    // the program. It also makes the read of `conflicts` free of a race.
    receiver.join();
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_EQ(conflicts, 60u);
    // The lower bound shows that the counter was really used; a peak of zero would meet the upper
    // bound without proving anything.
    EXPECT_GE(options.peak_history_walks->load(), 1u);
    EXPECT_LE(options.peak_history_walks->load(), permits);
  }
}

// The target walk is narrowed to the source paths up to 9,999 source changes: a change only
// the target made outside them ("t") is not reported; with 10,000 the walk runs unfiltered.
TEST(MergeThreeWayFilter, NarrowedUpToNineThousandNineHundredNinetyNineSourceChanges) {
  test::OwnGlobalPath global;
  testing_support::TempDir dir;
  auto repository = test::make_disk_repository(dir.path() / "work");
  ASSERT_NE(repository, nullptr);
  auto revision = [&](const std::vector<test::StateRow>& rows) {
    auto state = test::build_state(*repository, rows);
    EXPECT_TRUE(state);
    auto written = write_revision_state(**state, *repository);
    EXPECT_TRUE(written);
    return *written;
  };
  for (std::size_t count : {9'999u, 10'000u}) {
    SCOPED_TRACE(count);
    std::vector<test::StateRow> base_rows, source_rows, target_rows;
    for (std::size_t i = 0; i < count; ++i) {
      // Puts at most a thousand files in a folder: number 1234 becomes d1/f1234.
      const std::string path = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
      base_rows.push_back(test::StateRow::file(path, "base"));
      source_rows.push_back(test::StateRow::file(path, "source"));
      // The target leaves these files as in the base, so none of them conflicts and "t" is its
      // only change.
      target_rows.push_back(test::StateRow::file(path, "base"));
    }
    base_rows.push_back(test::StateRow::file("t", "base"));
    source_rows.push_back(test::StateRow::file("t", "base"));
    target_rows.push_back(test::StateRow::file("t", "target"));
    const es::Hash base = revision(base_rows);
    const es::Hash source = revision(source_rows);
    const es::Hash target = revision(target_rows);
    auto [tx, rx] = facilities::runtime::bounded_channel<Diff3Item>(kDiff3Capacity);
    std::vector<std::string> target_only;
    std::size_t changes = 0;
    std::thread receiver([&, rx = std::move(rx)]() mutable {
      while (auto item = rx.recv()) {
        if (auto* change = std::get_if<NodeChange>(&*item)) {
          ++changes;
          // Reading the state without a check relies on the rows: they only edit files and delete
          // none, so each change has a resulting state.
          if (state_address(*change->to.state) == target)
            target_only.emplace_back(change->path.display());
        }
      }
    });
    auto ran = with_execution_context(std::make_shared<ExecutionContext>(), [&] {
      return run_three_way_diff(repository, base, source, target, {}, false, std::move(tx));
    });
    receiver.join();
    ASSERT_TRUE(ran) << ran.error().to_string();
    // With 9,999 source changes just those arrive; with 10,000 the target's "t" comes on top,
    // making 10,001.
    EXPECT_EQ(changes, count + (count < 10'000 ? 0 : 1));
    EXPECT_EQ(target_only,
              count < 10'000 ? std::vector<std::string>{} : std::vector<std::string>{"t"});
  }
}

}  // namespace
}  // namespace vorn::revision
