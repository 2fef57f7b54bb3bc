/*
 * Checks how revision history is put together: metadata events are read into records, local and
 * server records are merged, and a live server query is waited for only up to a deadline. The
 * first tests feed hand-written events and records to the functions directly. The History tests
 * use a real repository but pass in their own server call and a manual clock, so a timeout takes
 * no real time. The last two suites read back revisions written through the library, in process
 * and delegated.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "qm2-vorn/ops/revision_queries.hpp"
#include "testing/log_capture.hpp"
#include "vorn/metadata_types.hpp"
#include "vorn/revision_commit.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_backend {
namespace {

namespace rt = facilities::runtime;

// The first parent is the zero hash, and the second is too unless given, which stands for no merge
// parent. The arguments are pasted into the JSON without escaping.
CollectedEvent entry(std::string id, std::uint64_t n, std::string second = std::string(kZeroHash)) {
  return {"revisionHistoryEntry",
          R"({"revision":")" + id + R"(","revisionNumber":)" + std::to_string(n) +
              R"(,"parent":[")" + std::string(kZeroHash) + R"(",")" + second + R"("]})",
          nullptr};
}
// `data` is inserted as raw JSON, so a caller writes the quotes of a string itself and leaves them
// out for a number.
CollectedEvent meta(std::string key, std::string tag, std::string data) {
  return {"metadata",
          R"({"key":")" + key + R"(","value":{"tagName":")" + tag + R"(","data":)" + data + "}}",
          nullptr};
}
// Has the length of a revision id. The merge tests also use letters past 'f', which works because
// ids are only compared as text there.
std::string hex(char c) { return std::string(64, c); }

// A revision's summary keeps the last entry of each key in its kind; an empty author counts as
// none.
TEST(RevisionMetadata, LastEntryOfItsKindWins) {
  const EventList events{
      meta("created-by", "string", R"("ann")"),
      meta("created-by", "string", R"("")"),
      meta("message", "string", R"("one")"),
      meta("message", "numeric", "3"),
      meta("timestamp", "numeric", "5"),
      meta("timestamp", "numeric", "-1"),
      meta("branch", "string", R"("not a context")"),
      meta("branch", "context", R"(")" + std::string(32, 'c') + R"(")"),
  };
  const auto m = read_revision_metadata(events);
  // The later empty author does not replace "ann", although for other keys the last entry wins.
  EXPECT_EQ(m.created_by, "ann");
  // The numeric "message" that follows is of the wrong kind, so it neither replaces nor clears the
  // text.
  EXPECT_EQ(m.message, "one");
  // A later negative time replaces the earlier 5, so -1 is a real value here and not a mark for a
  // missing one.
  EXPECT_EQ(m.timestamp_ms, -1);
  EXPECT_EQ(m.branch_id, std::string(32, 'c'));
  EXPECT_EQ(read_revision_metadata({}), RevisionMetadata{});
}

// Milliseconds are rounded down to a whole second, also below zero: 999 gives second 0, while -1
// gives the last second of 1969. The last second of year 9999 is the latest one with a text; from
// the next millisecond value in the table on, the text is empty.
TEST(RevisionMetadata, DateTexts) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {-1, "1969-12-31T23:59:59+00:00"},
      {0, "1970-01-01T00:00:00+00:00"},
      {999, "1970-01-01T00:00:00+00:00"},
      {1700000000123, "2023-11-14T22:13:20+00:00"},
      {951782400000, "2000-02-29T00:00:00+00:00"},
      {253402300799000, "9999-12-31T23:59:59+00:00"},
      {253402300800000, ""},
      {INT64_MIN, ""},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(revision_date_text(ms), text) << ms;
}

// Metadata belongs to the revision entry before it, so a message ahead of the first entry is
// dropped.
TEST(HistoryRecords, MetadataCountsOnlyWithItsKind) {
  const EventList events{
      meta("message", "string", R"("before any entry")"),
      entry(hex('a'), 2, hex('b')),
      meta("message", "string", R"("fix")"),
      meta("timestamp", "numeric", "1999"),
      meta("branch", "context", R"(")" + std::string(32, 'c') + R"(")"),
      meta("created-by", "string", R"("ann")"),
      meta("committed-by", "numeric", "5"),
      meta("Quillmarrow-User", "string", R"("")"),
      meta("fast-forward-merge", "numeric", "1"),
      entry(hex('b'), 1),
      meta("message", "numeric", "3"),
      meta("Quillmarrow-User", "string", R"("bob")"),
      meta("timestamp", "numeric", "-1"),
  };
  const auto r = history_records(events, false);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].message, "fix");
  // Events carry milliseconds and records carry seconds: 1999 becomes 1.
  EXPECT_EQ(r[0].timestamp, 1);
  EXPECT_EQ(r[0].branch, std::string(32, 'c'));
  EXPECT_EQ(r[0].created_by, "ann");
  // A "committed-by" of the wrong kind leaves an empty string, whereas a missing or empty user is
  // nullopt.
  EXPECT_EQ(r[0].committed_by, "");
  EXPECT_EQ(r[0].user, std::nullopt);
  EXPECT_TRUE(r[0].is_server_merge);
  EXPECT_EQ(r[0].merge_parent, hex('b'));
  // With false as the second argument, the records are marked as local and not as remote.
  EXPECT_TRUE(r[0].is_local);
  EXPECT_FALSE(r[0].is_remote);
  EXPECT_EQ(r[1].message, "");
  EXPECT_EQ(r[1].user, "bob");
  // Rounded down like the date texts: -1 millisecond is second -1, where plain integer division
  // would give 0.
  EXPECT_EQ(r[1].timestamp, -1);
  // A second parent of all zeros is reported as no merge parent.
  EXPECT_EQ(r[1].merge_parent, std::nullopt);
}

HistoryRecord rec(char id, std::int64_t t, std::uint64_t n, bool local, bool remote) {
  HistoryRecord r;
  r.id = hex(id);
  r.timestamp = t;
  r.number = n;
  r.is_local = local;
  r.is_remote = remote;
  return r;
}

// The 'b' record is in both lists and comes out once, carrying both flags. 'c' leads with time 20;
// 'a' and 'b' share time 10, so the higher number, 2, puts 'b' first.
TEST(HistoryMerge, OncePerIdNewestFirstThenByNumberCutToTheLimit) {
  auto merged = merge_history_records({rec('a', 10, 1, true, false), rec('b', 10, 2, true, false)},
                                      {rec('b', 10, 2, false, true), rec('c', 20, 3, false, true)},
                                      std::nullopt);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].id, hex('c'));
  EXPECT_EQ(merged[1].id, hex('b'));
  EXPECT_TRUE(merged[1].is_local && merged[1].is_remote);
  EXPECT_EQ(merged[2].id, hex('a'));
  EXPECT_EQ(merge_history_records({rec('a', 1, 1, true, false), rec('b', 2, 2, true, false)}, {}, 1)
                .size(),
            1u);

  std::vector<HistoryRecord> local{rec('m', 3, 3, true, false), rec('p', 2, 2, true, false),
                                   rec('q', 1, 1, true, false)};
  // A chain through merge parents: m points to p, and p points to q. Only m is in the remote set,
  // so p is marked as its merge parent. p was not in the set to begin with, so the mark does not
  // travel on to q.
  local[0].merge_parent = hex('p');
  local[1].merge_parent = hex('q');
  mark_remote_records(local, {hex('m')});
  EXPECT_TRUE(local[0].is_remote);
  EXPECT_TRUE(local[1].is_remote);
  EXPECT_FALSE(local[2].is_remote) << "one pass against the original set";
  // m has a merge parent and no message, so it gets the label; q has no merge parent and stays
  // empty.
  label_merged_changes(local);
  EXPECT_EQ(local[0].message, "merged changes");
  EXPECT_EQ(local[2].message, "");
}

// A server query that answers with one revision once released. A query the history stopped
// waiting for still runs on its own thread and may not even have started when the test ends, so
// the query holds its state itself instead of borrowing the test's.
struct HeldRemote {
  struct State {
    rt::CancellationToken release;
    std::atomic<bool> fail{false};
    std::atomic<int> calls{0};
  };
  // Has to come before the three references, which are bound to its contents in order of
  // declaration.
  std::shared_ptr<State> state = std::make_shared<State>();
  rt::CancellationToken& release = state->release;
  std::atomic<bool>& fail = state->fail;
  std::atomic<int>& calls = state->calls;
  // Lets a query that is still waiting run to its end, even when a test leaves early on a failed
  // assertion.
  ~HeldRemote() { release.cancel(); }
  BackendCall call() {
    return [state = state](vorn::EventHandler handler, vorn::VornCallGlobals, vorn::CallRequest,
                           const vorn::CallRunOptions&) -> std::uint32_t {
      // Counted before the wait, so a test can see that a query has started while it is still
      // held.
      ++state->calls;
      state->release.wait();
      // A status other than zero is how a backend call reports failure; no events are sent in that
      // case.
      if (state->fail.load()) return 6u;
      handler(entry(hex('e'), 9));
      // This time is the start of the year 2100, later than the commits the fixture makes, so the
      // server's revision sorts first.
      handler(meta("timestamp", "numeric", "4102444800000"));
      return 0u;
    };
  }
};

// Keeps only warnings logged under "app", so other log output during a test does not upset the
// counts.
std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (const auto& e : testing_support::take_captured_events())
    if (e.target == "app" && e.level == logging::Level::Warn) out.push_back(e.text("message"));
  return out;
}

class History : public ::testing::Test {
 protected:
  // Two revisions give each test a local history of two records. The events logged during setup
  // are taken and thrown away at the end, so later warnings come from the history calls.
  void SetUp() override {
    testing_support::install_log_capture();
    repo_.write("a.txt", "1");
    repo_.stage({"a.txt"});
    repo_.commit("one");
    repo_.write("a.txt", "2");
    repo_.stage({"a.txt"});
    repo_.commit("two");
    (void)testing_support::take_captured_events();
  }
  // History with the held remote, the clock advanced by `after` before the answer comes.
  std::vector<HistoryRecord> run(HeldRemote& remote, rt::Clock::duration after) {
    // In this mode a sleeper stays asleep until the test advances the clock, so the deadline
    // passes exactly when the test says.
    rt::ManualClock clock(rt::ManualClock::SleepMode::UntilAdvanced);
    const BackendCall call = remote.call();
    std::optional<std::expected<HistoryAnswer, vcs::VcsErrorKind>> result;
    std::atomic<bool> ended{false};
    // The history runs on its own thread because it blocks on the clock this thread has to
    // advance. `result` is read only after the join, while `ended` is atomic as it is polled
    // during the run.
    std::thread t([&] {
      result = history_answer(std::nullopt, repo_.root(), "", {}, fresh_op_context(), std::nullopt,
                              std::nullopt, clock, &call);
      ended = true;
    });
    // A history that ended without waiting on the clock (one that failed early) is reported
    // below; waiting for its sleep would never end.
    const auto await_sleep = [&] {
      while (clock.sleepers() == 0 && !ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    await_sleep();
    // Advanced only once the history sleeps, so the whole of `after` counts against its wait.
    clock.advance(after);
    // Short of the deadline, the history wakes, finds no answer and sleeps again. Waiting for that
    // second sleep makes sure the answer arrives after the time has passed. At the deadline or
    // later nothing is released here, so the query cannot answer before the history gives up.
    if (after < kRemoteHistoryDeadline) {
      await_sleep();
      remote.release.cancel();
    }
    t.join();
    // Comes after the join, so in the timeout case the abandoned query ends without its answer
    // being able to count.
    remote.release.cancel();
    EXPECT_TRUE(result && *result);
    server_answered_ = result && *result && (*result)->server_answered;
    return result && *result ? (*result)->records : std::vector<HistoryRecord>{};
  }
  test::VornRepo repo_;
  bool server_answered_ = false;  // of the last run
};

TEST_F(History, AnAnswerAtTwoPointNineSecondsIsUsed) {
  HeldRemote remote;
  const auto h = run(remote, std::chrono::milliseconds(2900));
  // One revision from the server and the two local ones.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].id, hex('e'));
  EXPECT_TRUE(h[0].is_remote && !h[0].is_local);
  EXPECT_EQ(h[1].message, "two");
  EXPECT_TRUE(h[1].is_local && !h[1].is_remote);
  EXPECT_EQ(h[2].message, "one");
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(server_answered_);
}

// The deadline itself already counts as too late: 2.9 seconds is used above, exactly 3 is not.
TEST_F(History, AtThreeSecondsTheLocalAnswerStandsWithOneWarning) {
  HeldRemote remote;
  const auto h = run(remote, std::chrono::seconds(3));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].message, "two");
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "vorn history: live remote query timed out; using persisted remote "
                            "state only"});
  EXPECT_FALSE(server_answered_);
}

TEST_F(History, AFailedServerQueryIsOneWarning) {
  HeldRemote remote;
  // Set before the run, so the query returns an error once released. The warning then speaks of a
  // failure and not of a timeout.
  remote.fail = true;
  const auto h = run(remote, std::chrono::milliseconds(100));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "vorn history: live remote query failed; using persisted remote "
                            "state only"});
  EXPECT_FALSE(server_answered_);
}

TEST_F(History, AQueryLeftRunningMakesTheNextCountAsTimedOut) {
  HeldRemote stuck;
  rt::ManualClock clock(rt::ManualClock::SleepMode::UntilAdvanced);
  const BackendCall call = stuck.call();
  std::optional<std::expected<std::vector<HistoryRecord>, vcs::VcsErrorKind>> first;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    first = history(std::nullopt, repo_.root(), "", {}, fresh_op_context(), std::nullopt,
                    std::nullopt, clock, &call);
    ended = true;
  });
  // Waits for both the query's call and the history's sleep. Advancing earlier could time out a
  // query that has not started, and the count of one below would not be certain.
  while ((stuck.calls.load() == 0 || clock.sleepers() == 0) && !ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock.advance(kRemoteHistoryDeadline);
  t.join();
  ASSERT_TRUE(first && *first);
  // The first query is still held: the next history does not start another.
  auto second = history_answer(std::nullopt, repo_.root(), "", {}, fresh_op_context(), std::nullopt,
                               std::nullopt, clock, &call);
  // This history ran on the test's own thread with nobody to advance the clock, so returning at
  // all shows that it did not wait.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->records.size(), 2u);
  EXPECT_FALSE(second->server_answered);
  EXPECT_EQ(stuck.calls.load(), 1) << "no second query against the same repository";
  // One warning for each of the two histories, though only the first one started a query.
  EXPECT_EQ(warnings().size(), 2u);
  stuck.release.cancel();
}

// A server that takes every query and never answers, its calls ending once cancelled (as a
// dropped call through the service does): once one query timed out, the histories after it
// answer at once from the persisted state and start no query, so no thread, until the hold
// passed; then the server is asked again.
TEST_F(History, AServerThatTimedOutIsNotAskedAgainUntilItsHoldPassed) {
  // Shared with the call, because a query can still be running on its own thread when the test's
  // locals are gone.
  auto calls = std::make_shared<std::atomic<int>>(0);
  const BackendCall call = [calls](vorn::EventHandler, vorn::VornCallGlobals, vorn::CallRequest,
                                   const vorn::CallRunOptions& options) -> std::uint32_t {
    ++*calls;
    // Never answers by itself: the call ends only when its caller cancels it.
    options.cancel.wait();
    return 1u;
  };
  rt::ManualClock clock(rt::ManualClock::SleepMode::UntilAdvanced);
  // One history; whether it waited on the clock for the server (its wait then runs out, once
  // the query made its call).
  const auto waited = [&] {
    // Remembers the count at the start, so a call made by an earlier history is not taken for this
    // one's.
    const int before = calls->load();
    std::atomic<bool> ended{false};
    std::optional<std::expected<std::vector<HistoryRecord>, vcs::VcsErrorKind>> result;
    std::thread t([&] {
      result = history(std::nullopt, repo_.root(), "", {}, fresh_op_context(), std::nullopt,
                       std::nullopt, clock, &call);
      ended = true;
    });
    bool slept = false;
    while (!ended) {
      // The clock moves at most once, and only when this history both sleeps and has made its
      // call. A history that answers at once leaves the clock untouched.
      if (!slept && clock.sleepers() > 0 && calls->load() > before) {
        slept = true;
        clock.advance(kRemoteHistoryDeadline);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    EXPECT_TRUE(result && *result && (*result)->size() == 2u);
    return slept;
  };
  EXPECT_TRUE(waited());
  int waits = 0;
  // The clock stands still through these rounds, so the hold cannot run out, and each history that
  // waited would add one to the sum.
  for (int i = 0; i < 19; ++i) waits += waited();
  EXPECT_EQ(waits, 0) << "histories waited for a server known not to answer";
  EXPECT_EQ(calls->load(), 1);
  // The first history and the 19 after it each log one warning, also when no query is started.
  EXPECT_EQ(warnings().size(), 20u);
  // Moving past the hold makes the next history ask again, which brings the number of calls to
  // two.
  clock.advance(kUnansweredServerHold);
  EXPECT_TRUE(waited());
  EXPECT_EQ(calls->load(), 2);
}

TEST_F(History, KnownRemoteHeadMarksItsAncestorsAndTheLimitCuts) {
  auto listed = branch_list(repo_.root(), "", fresh_op_context());
  ASSERT_TRUE(listed && listed->size() == 1);
  HeldRemote remote;
  // With failure set and the release already given below, each query returns at once, so remote
  // marks can come only from the heads passed in.
  remote.fail = true;
  rt::ManualClock clock;
  remote.release.cancel();
  const BackendCall call = remote.call();
  // The server is known to hold the first revision only.
  auto all = history(std::nullopt, repo_.root(), "", {}, fresh_op_context(), std::nullopt,
                     std::nullopt, clock, &call);
  ASSERT_TRUE(all && all->size() == 2);
  // Maps the branch id to the older revision: records come newest first, so index 1 is the first
  // commit.
  const std::map<std::string, std::string> heads{{(*listed)[0].id, (*all)[1].id}};
  auto marked = history(std::nullopt, repo_.root(), "", heads, fresh_op_context(), std::nullopt,
                        std::nullopt, clock, &call);
  ASSERT_TRUE(marked && marked->size() == 2);
  // The newer revision is a descendant of the known head, so it is not taken to be on the server.
  EXPECT_FALSE((*marked)[0].is_remote);
  EXPECT_TRUE((*marked)[1].is_remote);
  auto one = history(1, repo_.root(), "", {}, fresh_op_context(), std::nullopt, std::nullopt, clock,
                     &call);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // The limit drops from the old end and keeps the newest record.
  EXPECT_EQ((*one)[0].message, "two");
}

// A revision written with metadata entries of its own; the library adds "branch", "message"
// and "timestamp" itself.
void commit_with_metadata(
    const test::VornRepo& repo, const std::string& message,
    std::vector<std::tuple<std::string, std::string, vorn::VornMetadataType>> entries) {
  vorn::VornRevisionCommitWithMetadataArgs args;
  args.message = message;
  // The three lists run in parallel: the entry at an index takes its key, value and format from
  // the same position in each.
  for (auto& [key, value, type] : entries) {
    args.keys.push_back(key);
    args.values.push_back(value);
    args.formats.push_back(static_cast<std::int32_t>(type));
  }
  vorn::VornCallGlobals globals;
  globals.repository_path = repo.root().string();
  globals.local = 1;
  const std::uint32_t code =
      vorn::call_commit_with_metadata([](const CollectedEvent&) {}, globals, std::move(args));
  // A fatal failure here ends only this helper and not the test that called it.
  ASSERT_EQ(code, 0u);
}

class RealHistory : public test::BothPaths {};

// Each key counts only with its own kind and exact spelling; the library's own entries name the
// branch, the message and the time.
TEST_P(RealHistory, MetadataOfEachKindAndOfWrongKinds) {
  using Type = vorn::VornMetadataType;
  test::VornRepo repo;
  // Whole seconds, to match the unit of a record's timestamp.
  const auto now_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Together with `after` this brackets the three commits. All of them are cut to whole seconds,
  // so a commit within the same second as `before` still passes.
  const auto before = now_seconds();
  repo.write("a.txt", "1");
  repo.stage({"a.txt"});
  commit_with_metadata(repo, "right kinds",
                       {{"created-by", "ann", Type::String},
                        {"committed-by", "bob", Type::String},
                        {"Quillmarrow-User", "ann@studio", Type::String},
                        {"fast-forward-merge", "1", Type::Numeric}});
  repo.write("a.txt", "2");
  repo.stage({"a.txt"});
  // Each known key is given in a kind that does not count for it, and "Created-By" has the right
  // kind but other capitals, so none of these should reach the record.
  commit_with_metadata(repo, "wrong kinds",
                       {{"created-by", std::string(32, 'c'), Type::Context},
                        {"committed-by", std::string(64, 'd'), Type::Hash},
                        {"branch", "not an id", Type::String},
                        {"Quillmarrow-User", "", Type::String},
                        {"fast-forward-merge", "1", Type::String},
                        {"Created-By", "eve", Type::String}});
  repo.write("a.txt", "3");
  repo.stage({"a.txt"});
  // An empty message and a numeric zero: here "fast-forward-merge" has the right kind, and its
  // value decides.
  commit_with_metadata(repo, "",
                       {{"Quillmarrow-User", "5", Type::Numeric},
                        {"committed-by", "1", Type::Boolean},
                        {"fast-forward-merge", "0", Type::Numeric}});
  const auto after = now_seconds();

  auto listed = branch_list(repo.root(), "", fresh_op_context());
  ASSERT_TRUE(listed && listed->size() == 1);
  rt::ManualClock clock;
  // Fails each query at once, so the records come from the local store and none is marked remote.
  const BackendCall no_server = [](vorn::EventHandler, vorn::VornCallGlobals, vorn::CallRequest,
                                   const vorn::CallRunOptions&) { return 6u; };
  auto h = history(std::nullopt, repo.root(), "", {}, fresh_op_context(), std::nullopt,
                   std::nullopt, clock, &no_server);
  ASSERT_TRUE(h) << vcs::display_vcs_error(h.error());
  ASSERT_EQ(h->size(), 3u);
  // The commits may share one second, in which case the higher revision number puts the later one
  // first.
  const HistoryRecord &third = (*h)[0], &second = (*h)[1], &first = (*h)[2];

  EXPECT_EQ(first.message, "right kinds");
  EXPECT_EQ(first.created_by, "ann");
  EXPECT_EQ(first.committed_by, "bob");
  EXPECT_EQ(first.user, "ann@studio");
  EXPECT_TRUE(first.is_server_merge);
  // A first revision keeps the zero hash as its parent, while the absent merge parent becomes
  // nullopt.
  EXPECT_EQ(first.parent, std::string(kZeroHash));
  EXPECT_EQ(first.merge_parent, std::nullopt);
  for (const HistoryRecord* r : {&first, &second, &third}) {
    SCOPED_TRACE(r->message);
    EXPECT_GE(r->timestamp, before);
    EXPECT_LE(r->timestamp, after);
    EXPECT_TRUE(r->is_local);
    EXPECT_FALSE(r->is_remote);
    EXPECT_EQ(r->id.size(), 64u);
  }
  EXPECT_EQ(first.branch, (*listed)[0].id);
  EXPECT_EQ(third.branch, (*listed)[0].id);
  // The revision's own "branch" entry, given as text in place of the library's id, is ignored.
  EXPECT_EQ(second.branch, "");
  // Each parent is the id of the commit before it, which confirms the order the references above
  // rely on.
  EXPECT_EQ(second.parent, first.id);
  EXPECT_EQ(third.parent, second.id);
  EXPECT_EQ(second.number, first.number + 1);

  EXPECT_EQ(second.message, "wrong kinds");
  EXPECT_EQ(second.created_by, "");
  EXPECT_EQ(second.committed_by, "");
  EXPECT_EQ(second.user, std::nullopt);
  // The text "1" does not count as the number 1, so this is not seen as a server merge.
  EXPECT_FALSE(second.is_server_merge);

  EXPECT_EQ(third.message, "");
  EXPECT_EQ(third.user, std::nullopt);
  EXPECT_EQ(third.committed_by, "");
  EXPECT_FALSE(third.is_server_merge);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, RealHistory, ::testing::Bool(), test::path_name);

class RevisionQueries : public test::BothPaths {};

TEST_P(RevisionQueries, HeadParentsAndDiff) {
  test::VornRepo empty;
  auto none = resolve_local_head(empty.root(), "", "HEAD", fresh_op_context());
  ASSERT_FALSE(none);
  EXPECT_EQ(vcs::display_vcs_error(none.error()),
            "cannot resolve HEAD: repository has no revisions");
  // Only the exact spelling "HEAD" is resolved. Other text comes back unchanged, even in a
  // repository without revisions.
  EXPECT_EQ(resolve_local_head(empty.root(), "", "head", fresh_op_context()), "head");

  test::VornRepo repo;
  repo.write("a.txt", "1");
  repo.stage({"a.txt"});
  repo.commit("one");
  repo.write("a.txt", "22");
  repo.write("b.txt", "b");
  repo.stage({"a.txt", "b.txt"});
  repo.commit("two");
  auto head = resolve_local_head(repo.root(), "", "HEAD", fresh_op_context());
  ASSERT_TRUE(head) << vcs::display_vcs_error(head.error());
  auto listed = branch_list(repo.root(), "", fresh_op_context());
  ASSERT_TRUE(listed);
  // The resolved head has to agree with the latest revision the branch list reports.
  EXPECT_EQ(*head, (*listed)[0].latest);
  auto parents = revision_info(repo.root(), "", *head, fresh_op_context());
  ASSERT_TRUE(parents) << vcs::display_vcs_error(parents.error());
  // Here a missing merge parent is the zero hash as text, unlike in a history record, where it is
  // nullopt.
  EXPECT_EQ(parents->merge_parent, std::string(kZeroHash));
  auto first = revision_info(repo.root(), "", parents->parent, fresh_op_context());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->parent, std::string(kZeroHash));
  // Compares from the parent to the head, so the result describes what the second commit did.
  auto changes =
      diff(new_call_globals(repo.root(), ""), fresh_op_context(), parents->parent, *head);
  ASSERT_TRUE(changes) << vcs::display_vcs_error(changes.error());
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ((*changes)[0].path, "a.txt");
  // a.txt was in the parent with other content and is reported as 1; b.txt is new in the head and
  // is reported as 0.
  EXPECT_EQ((*changes)[0].change, 1);
  EXPECT_EQ((*changes)[1].path, "b.txt");
  EXPECT_EQ((*changes)[1].change, 0);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, RevisionQueries, ::testing::Bool(),
                         test::path_name);

}  // namespace
}  // namespace qm2::vorn_backend
