/*
 * Checks the outer layer of a file reset: the order of the paths, the events and log lines, the
 * revision lookup, the staged anchor and the unstaging of links. RecordingReset stands in for the
 * work on each path: it records calls, can fail at a chosen path or report a consumer error, and
 * can advance a clock. A test builds a ResetWorld and a fake, calls reset, then reads the events,
 * raw payloads and logs. Events pile up in the world over several resets, so a test that counts
 * them again clears them first.
 */
#include "vorn-revision/file/reset.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "link_fakes/link_fakes.hpp"
#include "log_records.hpp"
#include "reset_fakes/recording_reset.hpp"
#include "stage_support.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace rt = facilities::runtime;
using test::StageEvents;

// The world holds a write token, a branch anchor and one committed state with the file node "a",
// so a reset without a named revision has a current one to work from.
struct ResetWorld : test::ScanWorld {
  StageEvents events;
  test::LogRecords logs;
  // Signature of the committed state. Tests pass its text form as a revision and load its content
  // address as the base for staged states.
  es::Hash committed;

  ResetWorld() {
    repository->write_token = repository_acquire_write_token(root() / ".lock");
    RepositoryId branch{};
    branch.fill(0x07);
    EXPECT_TRUE(store_current_branch_anchor(*repository, branch));
    auto state = new_empty_state();
    test::add_node(*state, *repository, 0, "a", node_flags::File);
    committed = *write_revision_state(*state, *repository);
    EXPECT_TRUE(store_current_anchor(*repository, committed));
    events.context->globals.working_directory = root().string();
    // The emit already in place is copied before it is replaced, so the wrapper can pass every
    // payload on and the parsed events keep working. The wrapper captures this, so the world must
    // stay where it was built while its context is in use.
    auto parsed = events.context->emit;
    events.context->emit = [this, parsed](std::string_view name, std::string_view payload) {
      {
        // The lock ends with this block, so raw_mu is not held while the earlier emit runs.
        std::lock_guard lock(raw_mu);
        raw_payloads.emplace_back(name, payload);
      }
      parsed(name, payload);
    };
  }
  // The last payload of `name` as it was sent.
  std::string raw(std::string_view name) {
    std::lock_guard lock(raw_mu);
    std::string out;
    for (auto& [n, p] : raw_payloads) {
      // There is no break: a later match overwrites an earlier one, and a name that was never sent
      // gives an empty string.
      if (n == name) out = p;
    }
    return out;
  }
  std::mutex raw_mu;
  // Kept as text beside the parsed events because looking a field up by key cannot show the order
  // in which the fields were written.
  std::vector<std::pair<std::string, std::string>> raw_payloads;
  std::expected<void, es::FileResetError> reset(FileResetArgs args,
                                                rt::SleepClock& clock = rt::system_clock()) {
    return with_execution_context(events.context,
                                  [&] { return reset_files(repository, args, clock); });
  }
  std::vector<std::string> names() {
    std::lock_guard lock(events.mu);
    std::vector<std::string> out;
    for (auto& [n, p] : events.seen) out.push_back(n);
    return out;
  }
};

TEST(FileReset, PathsInOrderWithProgressEverySecond) {
  ResetWorld w;
  rt::ManualClock clock;
  // The fake shares the reset's clock and is given a step of 500 ms, so seven paths make 7 x 500
  // ms and the number of progress events does not depend on the speed of the machine.
  reset_fakes::RecordingReset fake(&clock, std::chrono::milliseconds(500));
  FileResetArgs args;
  for (int i = 0; i < 7; ++i) args.paths.push_back("p" + std::to_string(i));
  args.purge = true;
  auto done = w.reset(args, clock);
  ASSERT_TRUE(done) << done.error().to_string();

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(calls[i].path, "p" + std::to_string(i));
    EXPECT_TRUE(calls[i].purge);
    EXPECT_FALSE(calls[i].second);
  }
  // By the time reset returns, the jobs of all seven paths have also gone through the consumer.
  EXPECT_EQ(fake.consumed().size(), 7u);
  // The loop ran 3.5 s of the clock: ticks at 0, 1, 2 and 3 s.
  EXPECT_EQ(w.events.named("fileResetProgress").size(), 4u);
  ASSERT_EQ(w.events.named("fileResetBegin").size(), 1u);
  EXPECT_EQ(w.events.named("fileResetBegin")[0]["pathCount"], 7);
  auto end = w.events.named("fileResetEnd");
  ASSERT_EQ(end.size(), 1u);
  // The fields in their record order.
  EXPECT_EQ(w.raw("fileResetEnd"),
            R"({"count":{"directoryResetCount":0,"directoryDeleteCount":0,"fileResetCount":7,)"
            R"("fileDeleteCount":0}})");
  EXPECT_EQ(w.names().front(), "fileResetBegin");
  EXPECT_EQ(w.names().back(), "fileResetEnd");
  ASSERT_EQ(w.logs.with("Reset complete: ").size(), 1u);
  EXPECT_EQ(w.logs.with("Reset complete: ")[0].message,
            "Reset complete: 7 reset (0 directories, 7 files), 0 deleted (0 directories, 0 files)");
  // Both forms of the path are the same because the working directory is the repository root.
  EXPECT_EQ(w.logs.with("User path [p3] transformed to relative path [p3] in repository ").size(),
            1u);
}

TEST(FileReset, EmptyListsIgnoredPathsAndAFailingPath) {
  ResetWorld w;
  reset_fakes::RecordingReset fake;
  // An empty path list is a success, not an error, and still sends its begin event and its summary
  // line.
  ASSERT_TRUE(w.reset({}));
  EXPECT_EQ(w.events.named("fileResetBegin")[0]["pathCount"], 0);
  EXPECT_EQ(w.logs.with("Reset complete: ")[0].message,
            "Reset complete: 0 reset (0 directories, 0 files), 0 deleted (0 directories, 0 files)");
  // The outer star unwraps the load result; the nullopt inside means that no staged anchor exists.
  EXPECT_EQ(*load_staged_anchor(*w.repository), std::nullopt);

  w.events.seen.clear();
  ASSERT_TRUE(w.reset({{"x", "../outside", "y"}, "", false}));
  EXPECT_EQ(w.events.named("pathIgnore").size(), 1u);
  EXPECT_EQ(w.events.named("pathIgnore")[0]["path"], "../outside");
  // The count is of the paths as given, so the ignored one is included: two usable paths and one
  // outside make 3.
  EXPECT_EQ(w.events.named("fileResetBegin")[0]["pathCount"], 3);

  // The second of three fails: the first is done, the third never asked, the end still sent.
  for (bool on_disk : {false, true}) {
    SCOPED_TRACE(on_disk);
    reset_fakes::RecordingReset failing;
    failing.fail_at = "two";
    if (on_disk) w.write("two", "x");
    w.events.seen.clear();
    auto failed = w.reset({{"one", "two", "three"}, "", false});
    ASSERT_FALSE(failed);
    EXPECT_NE(
        failed.error().debug_string().find(on_disk ? "Failed resetting an existing path: two"
                                                   : "Failed resetting a non-existent path: two"),
        std::string::npos)
        << failed.error().debug_string();
    auto calls = failing.calls();
    // The failing path was asked for, so it counts as a call, but only "one" reached the consumer.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(failing.consumed(), std::vector<std::string>{"one"});
    ASSERT_EQ(w.events.named("fileResetEnd").size(), 1u);
    EXPECT_EQ(w.events.named("fileResetEnd")[0]["count"]["fileResetCount"], 1);
  }
}

TEST(FileReset, RevisionsConsumerFailuresAndTheStagedAnchor) {
  ResetWorld w;
  reset_fakes::RecordingReset fake;
  // The revision is looked up before anything else shows: an unknown one fails with no event sent
  // and no path asked for.
  auto missing = w.reset({{"a"}, "nope", false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "revision not found: nope");
  EXPECT_NE(missing.error().debug_string().find("target revision not found"), std::string::npos);
  EXPECT_TRUE(w.events.seen.empty());
  EXPECT_TRUE(fake.calls().empty());

  // The current revision by its signature.
  ASSERT_TRUE(w.reset({{"a"}, es::hash_to_text(w.committed), false}));
  EXPECT_EQ(fake.calls().size(), 1u);

  // The path itself is accepted here; the failure of the consumer alone must fail the whole reset.
  fake.consumer_error = "File task failed";
  auto consumer = w.reset({{"a"}, "", false});
  ASSERT_FALSE(consumer);
  EXPECT_NE(consumer.error().debug_string().find("File task failed"), std::string::npos);
  fake.consumer_error.clear();

  // A staged state the reset left with nothing staged or dirty: the anchor is cleared.
  auto staged = *read_state_data(state_content_address(w.committed), *w.repository);
  test::add_node(*staged, *w.repository, 0, "kept", node_flags::File);
  ASSERT_TRUE(store_staged_anchor(*w.repository, *write_revision_state(*staged, *w.repository)));
  // Proves that the anchor was there, so its absence below is the work of the reset.
  ASSERT_TRUE(*load_staged_anchor(*w.repository));
  fake.touch_staged = true;
  ASSERT_TRUE(w.reset({{"a"}, "", false}));
  EXPECT_EQ(*load_staged_anchor(*w.repository), std::nullopt);
}

// Staged links below the reset's paths are unstaged before anything else, each once, and count
// as reset directories; a path that only shares a name prefix covers nothing.
TEST(FileReset, StagedLinksUnderThePathsAreUnstagedFirst) {
  struct Case {
    std::vector<std::string> paths;
    // Whether the link at libs/engine must have lost its staged flag after the reset.
    bool unstaged;
  };
  // A path covers the link when it is the link or a folder above it, by whole components. "lib"
  // and "libs/eng" are only text prefixes of "libs/engine", and "libs/engine/x" lies below the
  // link, so none of them covers it.
  const Case cases[] = {{{"libs"}, true},          {{"libs/engine"}, true}, {{"a", "libs"}, true},
                        {{"lib"}, false},          {{"libs/eng"}, false},   {{"a"}, false},
                        {{"libs/engine/x"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.back());
    ResetWorld w;
    test::RecordingLinkServices links;
    reset_fakes::RecordingReset fake;
    const Repository& r = *w.repository;
    auto staged = *read_state_data(state_content_address(w.committed), r);
    const std::uint32_t folder = test::add_node(*staged, r, 0, "libs", node_flags::StagedAdd);
    StateNode link;
    link.flags = node_flags::Link | node_flags::StagedAdd;
    link.name_hash = name_hash_lowercase("engine");
    // The same fill byte goes into record.link_id below, so the node and its link entry carry the
    // same id.
    std::memset(link.address.data() + 32, 0x77, 16);
    const std::uint32_t engine = *add_child_node(*staged, r, folder, "engine", link);
    LinkRecordFields record;
    record.link_id.fill(0x77);
    // The record refers to the node by index, so the node has to be added first.
    record.local_node = engine;
    ASSERT_TRUE(add_link_entry(*staged, r, record));
    state_mark_modified(*staged);
    ASSERT_TRUE(store_staged_anchor(r, *write_revision_state(*staged, r)));

    auto done = w.reset({c.paths, "", false});
    // Checked first, so that the flags and counts below describe a finished reset.
    ASSERT_TRUE(done) << done.error().to_string();
    // An unstaged link is no longer staged in the staged state the reset leaves (if any).
    bool link_staged = false;
    if (auto anchor = *load_staged_anchor(r)) {
      auto left = read_state_data(state_content_address(*anchor), r);
      ASSERT_TRUE(left.has_value());
      // The path may be gone from the state altogether; link_staged then stays false, as it does
      // when no anchor is left.
      if (auto at = resolve_state_path("libs/engine", **left, r)) {
        link_staged = (load_state_node(**left, r, at->node)->flags & node_flags::Staged) != 0;
      }
    }
    EXPECT_EQ(link_staged, !c.unstaged);
    auto end = w.events.named("fileResetEnd");
    ASSERT_EQ(end.size(), 1u);
    // The count follows links, not paths: {"a", "libs"} still gives 1.
    EXPECT_EQ(end[0]["count"]["directoryResetCount"], c.unstaged ? 1 : 0);
    // The per-path reset still sees every path, after the pre-step.
    EXPECT_EQ(fake.calls().size(), c.paths.size());
  }
}

}  // namespace
}  // namespace vorn::revision
