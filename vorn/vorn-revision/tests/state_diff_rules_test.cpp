/*
 * Runs a table of small before and after states through diff_states and compares the reported
 * changes as one sorted text. Each row is written into one shared memory repository, diffed inside
 * a pool task that appends to a vector through a ChangeSink, and checked once that task is joined.
 * The whole table runs with one worker and again with four, so a rule whose outcome depended on
 * scheduling would show as a differing text. Link rows point into a second repository whose states
 * are written once, before the table is built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/diff/state_diff.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"

// The comparison rules of one folder pair, one row each, on states built from rows and
// written with the real writer; the graft and link rows set up a graft state or a linked
// repository first.
namespace vorn::revision {
namespace {

namespace es = error_set;
namespace rt = facilities::runtime;
using test::RowKind;
using test::StateRow;

// The flags are added to those the row already has, while the hash, extra word and identity are
// overwritten even when the caller leaves them out. A row that passes through here twice therefore
// keeps only the second call's values for those three.
StateRow with(StateRow row, std::uint16_t flags, std::optional<std::uint64_t> hash = std::nullopt,
              std::optional<std::uint16_t> extra = std::nullopt, std::uint8_t identity = 0) {
  row.flags |= flags;
  row.name_hash = hash;
  row.extra = extra;
  row.identity = identity;
  return row;
}

StateRow file(std::string path, std::string content, std::uint16_t flags = 0) {
  return StateRow::file(std::move(path), std::move(content), flags);
}

// The content given here lets a row state a folder's content itself, which is how the "equal clean
// folder" row gets two equal folders with different children.
StateRow folder(std::string path, std::uint16_t flags = 0, std::string content = "") {
  StateRow row = StateRow::folder(std::move(path), flags);
  row.content = std::move(content);
  return row;
}

// The row carries the linked repository and the address of one of its states, so that state has to
// be written before the row can be built.
StateRow link(std::string path, const RepositoryId& repository, const es::Hash& state,
              std::uint16_t flags = 0, std::optional<std::uint16_t> extra = std::nullopt) {
  StateRow row;
  row.path = std::move(path);
  row.kind = RowKind::Link;
  row.flags = flags;
  row.extra = extra;
  row.link_repository = repository;
  row.link_state = state;
  return row;
}

// Sorted "<action>:<path>[<from path][#<flags>]" texts: the order of the records is not defined.
std::string sorted_changes(const std::vector<NodeChange>& changes) {
  // The action is printed as its number, so the table's texts read 0 for a node kept but changed,
  // 1 for an addition, 2 for a delete, 3 for a move or a change of name, and 5 for a graft.
  std::vector<std::string> items;
  for (const auto& c : changes) {
    std::string s =
        std::to_string(static_cast<int>(c.action)) + ":" + std::string(c.path.display());
    if (c.from_path) s += "<" + std::string(c.from_path->display());
    if (c.flags) {
      // Eight chars hold the "#", up to six hex digits and the terminator.
      char hex[8];
      std::snprintf(hex, sizeof hex, "#%x", c.flags);
      s += hex;
    }
    items.push_back(std::move(s));
  }
  // The action digit leads each text, so records group by action before path: a changed file in a
  // recased folder gives "0:D/x 3:D<d". For equal beginnings "#" sorts before "/", hence "2:d#100
  // 2:d/x".
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Denies reading of exactly one repository and allows the others. With it in place the diff
// reports the link itself, "0:ext", where a readable link gives the changed file inside,
// "0:ext/x".
class RefuseOne final : public LinkAccess {
 public:
  explicit RefuseOne(RepositoryId id) : id_(id) {}
  bool may_read(const std::array<std::uint8_t, 16>& id) const override { return id != id_; }

 private:
  RepositoryId id_;
};

// Rows with different names get this same hash, so the diff pairs them by hash and reports
// "3:c/z<c/a" instead of a delete and an addition.
constexpr std::uint64_t kSameHash = 0x1234'5678'9ABC'DEF0ULL;

// One case of the table. The members with defaults stay last so that plain rows can stop after the
// expected text.
struct Rule {
  const char* name;
  std::vector<StateRow> before;
  std::vector<StateRow> after;
  const char* expected;
  // Graft rows: the state a graft takes folders from, and its "<folder>/**" pattern.
  std::vector<StateRow> graft = {};
  // Null means the diff runs without a graft context, and the graft rows are then not written at
  // all.
  const char* graft_pattern = nullptr;
  bool refuse_link = false;
};

TEST(StateDiffRules, EachRuleOfAFolderPair) {
  auto r = test::memory_repository();
  RepositoryId lib_id;
  lib_id.fill(0x77);
  auto lib = open_linked_repository(r, lib_id);
  // A lambda that returns a value cannot use the fatal ASSERT macros, so a failed write is
  // recorded with EXPECT and an empty hash lets the table still be built.
  auto linked = [&](std::vector<StateRow> rows) {
    auto written = test::write_state(*lib, rows);
    EXPECT_TRUE(written) << written.error().to_string();
    return written ? written->address : es::Hash{};
  };
  // The two states differ only in the content of "x", so a link going from one to the other has a
  // single change to report, "0:ext/x".
  const es::Hash lib1 = linked({file("x", "one")});
  const es::Hash lib2 = linked({file("x", "two")});
  // Same file and content as lib1 but marked staged. It separates a staged link with something
  // staged below it, reported as "0:ext/x#80", from one with nothing staged there, reported as
  // "0:ext#80".
  const es::Hash lib_staged = linked({file("x", "one", node_flags::Staged)});

  // The hex suffix combines the marks of the to node: staged gives 80, dirty 100, a staged merge
  // 82, and a staged merge conflict that is also dirty 186. In the graft rows the folder is
  // reported as "5:g" only when the pattern covers it and the graft state holds it clean and equal
  // to the from side; otherwise its files are compared as usual and give "0:g/x".
  const std::vector<Rule> rules = {
      {"two empty states", {}, {}, ""},
      {"equal clean file", {file("a", "1")}, {file("a", "1")}, ""},
      {"changed content", {file("a", "1")}, {file("a", "2")}, "0:a"},
      {"changed extra word", {file("a", "1")}, {with(file("a", "1"), 0, {}, 7)}, "0:a"},
      {"only staged", {file("a", "1")}, {file("a", "1", node_flags::Staged)}, "0:a#80"},
      {"only dirty", {file("a", "1")}, {file("a", "1", node_flags::Dirty)}, "0:a#100"},
      {"staged merge", {file("a", "1")}, {file("a", "1", node_flags::StagedMerge)}, "0:a#82"},
      {"staged conflict and dirty",
       {file("a", "1")},
       {file("a", "1", node_flags::StagedMergeConflict | node_flags::Dirty)},
       "0:a#186"},
      {"added and deleted", {file("gone", "1")}, {file("new", "1")}, "1:new 2:gone"},
      {"staged delete of a file",
       {file("a", "1")},
       {file("a", "1", node_flags::StagedDelete)},
       "2:a#80"},
      {"dirty delete of a folder",
       {file("d/x", "1")},
       {folder("d", node_flags::DirtyDelete)},
       "2:d#100 2:d/x"},
      {"staged delete only in the to list",
       {},
       {file("a", "1", node_flags::StagedDelete)},
       "2:a#80"},
      {"letter case of a file", {file("a", "1")}, {file("A", "1")}, "3:A<a"},
      {"letter case of a changed folder", {file("d/x", "1")}, {file("D/x", "2")}, "0:D/x 3:D<d"},
      {"letter case of an equal folder", {file("d/x", "1")}, {file("D/x", "1")}, "3:D<d"},
      {"name hash collision with another name",
       {with(file("c/a", "1"), 0, kSameHash)},
       {with(file("c/z", "1"), 0, kSameHash)},
       "3:c/z<c/a"},
      // The first of them in the to list (here "b", in the listing order) is paired, the other
      // is reported alone.
      {"two to entries with the hash of one from entry",
       {with(file("c/a", "1"), 0, kSameHash)},
       {with(file("c/a", "1"), 0, kSameHash), with(file("c/b", "2"), 0, kSameHash)},
       "1:c/a 3:c/b<c/a"},
      {"file became a folder", {file("a", "1")}, {file("a/in", "2")}, "1:a 1:a/in 2:a"},
      {"folder became a file", {file("a/in", "2")}, {file("a", "1")}, "1:a 2:a 2:a/in"},
      // A folder whose address is equal and whose to node is clean is not descended, whatever
      // lies below it.
      {"equal clean folder",
       {folder("d", 0, "same"), file("d/x", "1")},
       {folder("d", 0, "same"), file("d/y", "2")},
       ""},
      {"equal dirty folder",
       {folder("d", 0, "same"), file("d/x", "1")},
       {folder("d", node_flags::Dirty, "same"), file("d/x", "2")},
       "0:d/x"},
      {"folder with another extra word",
       {file("d/x", "1")},
       {with(folder("d"), 0, {}, 3), file("d/x", "1")},
       "0:d"},
      {"staged move away and to",
       {with(file("m/old", "1"), 0, {}, {}, 9)},
       {with(file("m/new", "1"), node_flags::StagedMove, {}, {}, 9)},
       "3:m/new<m/old#80"},
      {"staged move of another file",
       {with(file("m/old", "1"), 0, {}, {}, 9)},
       {with(file("m/new", "1"), node_flags::StagedMove, {}, {}, 8)},
       "2:m/old 3:m/new<m/old#80"},
      {"link to another linked state",
       {link("ext", lib_id, lib1)},
       {link("ext", lib_id, lib2)},
       "0:ext/x"},
      {"link refused",
       {link("ext", lib_id, lib1)},
       {link("ext", lib_id, lib2)},
       "0:ext",
       {},
       nullptr,
       true},
      {"staged link without staged children",
       {link("ext", lib_id, lib1)},
       {link("ext", lib_id, lib1, node_flags::Staged)},
       "0:ext#80"},
      {"staged link without staged children and another extra word",
       {link("ext", lib_id, lib1)},
       {link("ext", lib_id, lib1, node_flags::Staged, 5)},
       "0:ext#80 0:ext#80"},
      {"staged link with staged children",
       {link("ext", lib_id, lib1)},
       {link("ext", lib_id, lib_staged, node_flags::Staged)},
       "0:ext/x#80"},
      {"graft of a folder the graft state holds unchanged",
       {file("g/x", "1"), file("g/y", "1")},
       {file("g/x", "2")},
       "5:g",
       {file("g/x", "1"), file("g/y", "1")},
       "g/**"},
      {"no graft where the graft state's folder is dirty",
       {file("g/x", "1")},
       {file("g/x", "2")},
       "0:g/x",
       {folder("g", node_flags::Dirty), file("g/x", "1")},
       "g/**"},
      {"no graft where the graft state's folder differs",
       {file("g/x", "1")},
       {file("g/x", "2")},
       "0:g/x",
       {file("g/x", "3")},
       "g/**"},
      {"no graft outside the pattern",
       {file("g/x", "1")},
       {file("g/x", "2")},
       "0:g/x",
       {file("g/x", "1")},
       "h/**"},
  };

  for (std::size_t workers : {1, 4}) {
    rt::ThreadPool pool = rt::ThreadPool::fixed("diff-rules", workers);
    for (const Rule& rule : rules) {
      SCOPED_TRACE(std::string(rule.name) + " at " + std::to_string(workers) + " workers");
      // Set for each row, null included, because the repository is shared and a refusal would
      // otherwise carry over into the rows after it.
      r->link_access = rule.refuse_link ? std::make_shared<RefuseOne>(lib_id) : nullptr;
      auto before = test::write_state(*r, rule.before);
      auto after = test::write_state(*r, rule.after);
      // A fatal check ends the whole test here, while the text comparison at the end of the loop
      // lets the remaining rows run.
      ASSERT_TRUE(before && after);
      std::shared_ptr<const GraftContext> graft;
      if (rule.graft_pattern) {
        auto source = test::write_state(*r, rule.graft);
        ASSERT_TRUE(source);
        FilterRules patterns;
        patterns.emplace_back(rule.graft_pattern, false, false, false, false);
        graft = std::make_shared<const GraftContext>(GraftContext{r, source->state, patterns});
      }
      std::vector<NodeChange> changes;
      // The task captures the row's locals by reference, so it is joined before they go out of
      // scope, and the vector is read only after that.
      auto done = rt::spawn(pool.handle(), [&] {
                    ChangeSink sink(changes);
                    return diff_states(NodeChangeState{r, before->state, {}, 0, 0},
                                       NodeChangeState{r, after->state, {}, 0, 0}, SharedPath(), 0,
                                       sink, graft);
                  }).join();
      // The outer result tells whether the task could be joined, the inner one whether the diff
      // succeeded; the message shows which of them failed.
      ASSERT_TRUE(done && *done) << (done && !*done ? done->error().to_string() : "join");
      EXPECT_EQ(sorted_changes(changes), rule.expected);
    }
  }
}

}  // namespace
}  // namespace vorn::revision
