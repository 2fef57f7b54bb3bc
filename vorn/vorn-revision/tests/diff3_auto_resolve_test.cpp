/*
 * Exercises the auto-resolve of branch-diff conflicts over an in-memory repository. Small states
 * are built for base, theirs and mine, paired into a conflict item and passed through a channel.
 * An item either comes out as a single automerged change or goes on as the conflict it was. The
 * last test runs a whole producer through collect_branch_diff, which sorts the outcome into
 * changes and conflicts. Most checks end by listing the scratch folder, which has to be empty
 * after a success and after a failure.
 */
#include "vorn-revision/merge/diff3_auto_resolve.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "log_records.hpp"
#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/util/fs/temp_file.hpp"

// The auto-resolve of branch-diff items: which conflicts a clean text merge settles, what goes
// on unchanged, and that no scratch file outlives a call.
namespace vorn::revision {
namespace {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;
using test::StateRow;

// In the binary case base and mine are equal, so a line merge would simply take theirs. The
// conflict can therefore stay only because this content is refused as text, although readable text
// follows the header.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "plain after the header\n";

// The fixture gives each test its own repository and log capture, while the scratch folder is
// whatever temp_file_path uses.
struct AutoResolve : ::testing::Test {
  std::shared_ptr<Repository> repository = test::memory_repository();
  test::LogRecords logs;
  fs::path scratch_folder;

  // The folder is taken from a path that temp_file_path hands out, so the check follows that
  // function wherever it places its files. A failed probe stops the test here, before an empty
  // folder path is listed.
  void SetUp() override {
    auto probe = temp_file_path("probe");
    ASSERT_TRUE(probe.has_value());
    scratch_folder = probe->parent_path();
  }

  std::vector<std::string> scratch_files() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(scratch_folder)) {
      out.push_back(entry.path().filename().string());
    }
    return out;
  }

  // One side of a change: the file at `path` with `content`, or no node.
  NodeChangeState side(const std::optional<std::string>& content, const std::string& path) {
    // Without content the state is still built, only with no rows. The side then has a valid state
    // and kNoNode, which is how a missing or deleted file is expressed.
    std::vector<StateRow> rows;
    if (content) {
      StateRow row = StateRow::file(path, *content);
      row.store_content = true;
      rows.push_back(std::move(row));
    }
    auto state = test::build_state(*repository, rows);
    EXPECT_TRUE(state.has_value());
    NodeChangeState s{repository, *state, {}, kNoNode, 0};
    // The node keeps its initial kNoNode unless the path resolves in the state just built.
    if (auto found = resolve_state_path(path, **state, *repository)) s.node = found->node;
    return s;
  }

  // Builds the pair with theirs first and mine second; later checks rely on that order. Both sides
  // are flagged Modify even where a file is added or deleted, so the contents and nodes alone make
  // the cases differ.
  Diff3Item conflict(const std::optional<std::string>& base,
                     const std::optional<std::string>& theirs,
                     const std::optional<std::string>& mine,
                     const std::string& theirs_path = "f.txt",
                     const std::string& mine_path = "f.txt") {
    NodeChange t;
    t.path = SharedPath::from_str(theirs_path);
    t.from = side(base, theirs_path);
    t.to = side(theirs, theirs_path);
    t.flags = change_flags::Modify;
    NodeChange m;
    m.path = SharedPath::from_str(mine_path);
    // Both changes start from the very same base, stored under theirs_path. With mine_path "g.txt"
    // the second change thus runs from f.txt to g.txt, which is a move on one side only.
    m.from = t.from;
    m.to = side(mine, mine_path);
    m.flags = change_flags::Modify;
    return std::make_unique<std::pair<NodeChange, NodeChange>>(std::move(t), std::move(m));
  }

  // The one item the call sent.
  Diff3Item forward(Diff3Item item, bool option) {
    // The call runs on this thread and nobody receives until it returns, so its item needs a free
    // slot. Room for more than one lets a surplus item arrive and be caught by the second
    // try_recv.
    auto [sender, receiver] = rt::bounded_channel<Diff3Item>(4);
    auto done = diff3_auto_resolve(std::move(item), sender, option);
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
    auto sent = receiver.try_recv();
    EXPECT_TRUE(sent.has_value());
    EXPECT_FALSE(receiver.try_recv().has_value());
    EXPECT_EQ(scratch_files(), std::vector<std::string>{});
    // The checks above do not stop the helper, so it needs something to return when nothing was
    // sent.
    return sent ? std::move(*sent) : Diff3Item(NodeChange{});
  }
};

// An empty optional means that the side has no file; resolved tells whether one NodeChange or the
// untouched conflict is expected.
struct AutoCase {
  const char* name;
  std::optional<std::string> base, theirs, mine;
  const char* mine_path;
  bool resolved;
};

TEST_F(AutoResolve, OnlyACleanTextMergeOfOnePathReplacesTheConflict) {
  const AutoCase cases[] = {
      {"clean merge", "a\nb\nc\n", "a\nb\nC\n", "A\nb\nc\n", "f.txt", true},
      {"added on both sides alike", std::nullopt, "same\n", "same\n", "f.txt", true},
      {"conflict blocks remain", "a\n", "t\n", "m\n", "f.txt", false},
      {"theirs deleted the file", "a\n", std::nullopt, "m\n", "f.txt", false},
      {"binary theirs", "a\n", kPng, "a\n", "f.txt", false},
      {"one side moved the file", "a\nb\n", "a\nB\n", "A\nb\n", "g.txt", false},
  };
  for (const AutoCase& c : cases) {
    SCOPED_TRACE(c.name);
    Diff3Item sent = forward(conflict(c.base, c.theirs, c.mine, "f.txt", c.mine_path), true);
    if (c.resolved) {
      ASSERT_TRUE(std::holds_alternative<NodeChange>(sent));
      const NodeChange& change = std::get<NodeChange>(sent);
      EXPECT_EQ(change.path.display(), c.mine_path);
      // The new flag is added to Modify, not put in its place.
      EXPECT_EQ(change.flags, change_flags::Modify | change_flags::ConflictAutomerged);
    } else {
      ASSERT_TRUE(std::holds_alternative<Diff3Conflict>(sent));
      EXPECT_EQ(std::get<Diff3Conflict>(sent)->second.flags, change_flags::Modify);
    }
  }
  // Of the six cases only "conflict blocks remain" gets as far as a merge that leaves markers. A
  // second record would mean that a deleted, binary or moved file had been merged as text too.
  EXPECT_EQ(logs.with("Auto resolved with conflict markers for base base-").size(), 1u);
}

TEST_F(AutoResolve, WithTheOptionOffOrForOtherItemsNothingIsTried) {
  // These are the contents of the clean merge case, so only the option being off can keep the
  // conflict.
  Diff3Item sent = forward(conflict("a\nb\nc\n", "a\nb\nC\n", "A\nb\nc\n"), false);
  EXPECT_TRUE(std::holds_alternative<Diff3Conflict>(sent));
  NodeChange plain;
  plain.path = SharedPath::from_str("x");
  plain.flags = change_flags::Modify;
  // An item that is no conflict passes with its flags unchanged, whichever way the option is set.
  for (bool option : {false, true}) {
    Diff3Item forwarded = forward(plain, option);
    ASSERT_TRUE(std::holds_alternative<NodeChange>(forwarded));
    EXPECT_EQ(std::get<NodeChange>(forwarded).flags, change_flags::Modify);
  }
}

TEST_F(AutoResolve, AClosedChannelOrAnUnreadableBlockFails) {
  {
    // The receiver is moved into an inner scope and destroyed there, so the channel is closed
    // before the call tries to send its merged change.
    auto [sender, receiver] = rt::bounded_channel<Diff3Item>(1);
    { auto gone = std::move(receiver); }
    auto done = diff3_auto_resolve(conflict("a\nb\nc\n", "a\nb\nC\n", "A\nb\nc\n"), sender, true);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), "diff3 channel closed");
  }
  auto [sender, receiver] = rt::bounded_channel<Diff3Item>(1);
  Diff3Item item = conflict("a\n", "t\n", "m\n");
  // The index is altered only after the item is built, on the theirs side: 40 * kNodesPerBlock + 3
  // means slot 3 of block 40, while the state holds a single file.
  std::get<Diff3Conflict>(item)->first.to.node = 40 * kNodesPerBlock + 3;  // no such block
  auto done = diff3_auto_resolve(std::move(item), sender, true);
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().to_string().find("Failed to deserialize revisions state"),
            std::string::npos)
      << done.error().to_string();
  // A failed read is reported through the return value alone; the conflict is not forwarded as if
  // it had merely stayed unresolved.
  EXPECT_FALSE(receiver.try_recv().has_value());
  EXPECT_EQ(scratch_files(), std::vector<std::string>{});
}

TEST_F(AutoResolve, ABranchDiffIsCollectedThroughTheAutoResolve) {
  std::vector<std::string> order;
  auto result = collect_branch_diff(
      [this](rt::Sender<Diff3Item> out) -> std::expected<Diff3States, MergeError> {
        // More items than the channel holds, so the diff waits on the auto-resolve.
        for (int i = 0; i < 600; ++i) {
          NodeChange change;
          change.path = SharedPath::from_str("n" + std::to_string(i));
          if (!out.send(std::move(change))) return std::unexpected(MergeError::from_message("x"));
        }
        // One conflict that merges cleanly and one that does not follow the 600 plain changes, so
        // both kinds of outcome come last.
        if (!out.send(conflict("a\nb\nc\n", "a\nb\nC\n", "A\nb\nc\n")) ||
            !out.send(conflict("a\n", "t\n", "m\n"))) {
          return std::unexpected(MergeError::from_message("x"));
        }
        Diff3States states{};
        // A recognisable byte, to show that the states returned by the producer reach the result.
        states[1].bytes[0] = 7;
        return states;
      },
      true);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // 600 plain changes and one merged conflict make 601; the other conflict is counted apart.
  // Indices 599 and 600 also show that the sending order is kept.
  ASSERT_EQ(result->changes.size(), 601u);
  EXPECT_EQ(result->changes[599].path.display(), "n599");
  EXPECT_EQ(result->changes[600].flags & change_flags::ConflictAutomerged,
            change_flags::ConflictAutomerged);
  EXPECT_EQ(result->conflicts.size(), 1u);
  EXPECT_EQ(result->states[1].bytes[0], 7);

  // The producer reports success here but sends an error as an item, and that error has to decide
  // the result.
  auto failed = collect_branch_diff(
      [](rt::Sender<Diff3Item> out) -> std::expected<Diff3States, MergeError> {
        (void)out.send(MergeError::from_message("walk broke"));
        return Diff3States{};
      },
      true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "walk broke");
}

}  // namespace
}  // namespace vorn::revision
