/*
 * Runs the backend's repository operations against real repositories and checks the decoding of
 * event payloads into records. An operation is judged by what it returns and by the log records it
 * leaves, so tests drain the capture just before the step they examine and read it right after.
 * The BackendOps tests run once in process and once through a service. Where a test has to force a
 * failure or see the requests, it places a wrapper around the real call with ScopedBackendCall, or
 * injects I/O faults through IoSeam.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "call_recorder.hpp"
#include "facilities/process/run.hpp"
#include "qm2-vcs/vorn_failure.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/ops/branch_archive.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "qm2-vorn/ops/resolve.hpp"
#include "qm2-vorn/ops/state_dump.hpp"
#include "qm2-vorn/ops/store_flush.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/log_capture.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/storage_calls.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_backend {
namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
using test::VornRepo;

// Gives the full display text with any prefix, so most checks search within it instead of
// comparing the whole.
std::string message_of(const vcs::VcsErrorKind& e) { return vcs::display_vcs_error(e); }

// The backend records of the run: (cmd, ev) in order, and every error message of "vorn".
struct Records {
  std::vector<std::pair<std::string, std::string>> runs;
  std::vector<std::string> errors;
};
// Empties the capture, so a second call returns just what was logged in between. Calling it and
// dropping the result is how a test discards the records of its own setup.
Records take_records() {
  Records r;
  for (const auto& e : testing_support::take_captured_events()) {
    if (e.target != "vorn") continue;
    // "<absent>" is what a missing field reads as; events without "ev" are not run records. One
    // event can feed both lists, since the level is tested separately.
    if (e.text("ev") != "<absent>") r.runs.emplace_back(e.text("cmd"), e.text("ev"));
    if (e.level == logging::Level::Error) r.errors.push_back(e.text("message"));
  }
  return r;
}

// A failed ASSERT leaves just this helper, not the calling test, which then goes on without the
// pending operation.
void stage_pending(const fs::path& root, std::uint32_t flag) {
  auto staged = rev::test::stage_pending_operation(root, flag);
  ASSERT_TRUE(staged) << staged.error();
}

class BackendOps : public test::BothPaths {
 protected:
  // The capture is installed before the base set-up and drained after it, so records from starting
  // the service do not count towards a test.
  void SetUp() override {
    testing_support::install_log_capture();
    test::BothPaths::SetUp();
    (void)testing_support::take_captured_events();
  }
};

TEST_P(BackendOps, StoreFlushOpensFlushesAndClosesOnce) {
  VornRepo repo;
  (void)take_records();
  store_flush(repo.root());
  const auto r = take_records();
  // The text after << is evaluated only if the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  // A start and an end record for each of three calls. The flush has to lie between the open that
  // supplies its handle and the close that gives the handle up.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"storage-open", "start"}, {"storage-open", "end"},    {"storage-flush", "start"},
      {"storage-flush", "end"},  {"storage-close", "start"}, {"storage-close", "end"}};
  EXPECT_EQ(r.runs, expected);
}

TEST_P(BackendOps, StoreFlushOfNoRepositoryLogsOnceAndStops) {
  testing_support::TempDir empty("not-a-repository");
  // The directory exists but "gone" inside it does not, so the open fails and there is no handle
  // to flush or close.
  store_flush(empty.path() / "gone");
  const auto r = take_records();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("store flush: cannot open " +
                                      (empty.path() / "gone").string() + ": command failed"))
      << r.errors[0];
  // Looks at the command names alone: whatever was recorded, no flush or close may be among it.
  for (const auto& [cmd, ev] : r.runs) EXPECT_EQ(cmd, "storage-open");
}

// Goes through the resolve kinds twice, first with nothing pending and then with each pending
// operation in turn. A kind is accepted when its own operation is the pending one and refused
// otherwise, and the store flush follows in both cases.
TEST_P(BackendOps, ResolveTakesOnlyItsOwnKindAndAlwaysFlushes) {
  VornRepo repo;
  struct Row {
    ResolveKind kind;
    // The state flag of the operation this kind belongs to; the second half compares it with what
    // is pending.
    std::uint32_t own;
  };
  const Row rows[] = {
      {ResolveKind::MergeMine, rev::StateData::kOtherParentSet},
      {ResolveKind::MergeTheirs, rev::StateData::kOtherParentSet},
      {ResolveKind::RevertMine, rev::StateData::kRevert},
      {ResolveKind::RevertTheirs, rev::StateData::kRevert},
      {ResolveKind::CherryPickMine, rev::StateData::kCherryPick},
      {ResolveKind::CherryPickTheirs, rev::StateData::kCherryPick},
      {ResolveKind::RevertUnresolve, rev::StateData::kRevert},
      {ResolveKind::CherryPickUnresolve, rev::StateData::kCherryPick},
      {ResolveKind::Merge, rev::StateData::kOtherParentSet},
      {ResolveKind::Revert, rev::StateData::kRevert},
      {ResolveKind::CherryPick, rev::StateData::kCherryPick},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(resolve_key(row.kind));
    // With nothing pending the refusal has the same wording for merge, revert and cherry-pick
    // kinds, so the text does not depend on the kind.
    auto none = resolve_files(row.kind, repo.root(), "me", {"a.txt"}, fresh_op_context());
    ASSERT_FALSE(none);
    EXPECT_NE(message_of(none.error()).find("No merge is in progress"), std::string::npos)
        << message_of(none.error());
  }
  for (std::uint32_t pending :
       {rev::StateData::kOtherParentSet, rev::StateData::kRevert, rev::StateData::kCherryPick}) {
    // Set once for the whole inner loop. Several kinds share one flag, such as MergeMine,
    // MergeTheirs and Merge, and all of them must succeed, so a resolve with an empty list must
    // leave the operation pending for the next row.
    stage_pending(repo.root(), pending | rev::StateData::kConflicts);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(resolve_key(row.kind)) + " pending " + std::to_string(pending));
      (void)take_records();
      // An empty list: the call is made and only checks the kind.
      auto done = resolve_files(row.kind, repo.root(), "me", {}, fresh_op_context());
      if (row.own == pending) {
        EXPECT_TRUE(done) << message_of(done.error());
      } else {
        ASSERT_FALSE(done);
        EXPECT_NE(message_of(done.error()).find("Invalid merge type"), std::string::npos)
            << message_of(done.error());
      }
      const auto r = take_records();
      // Eight is the resolve's own start and end plus the pairs for open, flush and close. More
      // are tolerated; the checks below fix the beginning and the last record.
      ASSERT_GE(r.runs.size(), 8u);
      EXPECT_EQ(r.runs[0],
                std::make_pair(std::string(resolve_key(row.kind)), std::string("start")));
      EXPECT_EQ(r.runs[1].first, resolve_key(row.kind));
      // The flush starts right after the resolve's own records, even when the resolve was refused.
      EXPECT_EQ(r.runs[2], std::make_pair(std::string("storage-open"), std::string("start")));
      EXPECT_EQ(r.runs.back(), std::make_pair(std::string("storage-close"), std::string("end")));
      // A refused kind is an answer to the caller and is not logged as an error.
      EXPECT_TRUE(r.errors.empty());
    }
  }
}

TEST_P(BackendOps, ResolveCancelledStillFlushes) {
  VornRepo repo;
  OpContext ctx = fresh_op_context();
  // Cancelled before the call, so the resolve has no chance to finish; the flush after it must
  // still run to its end and thus cannot depend on this token.
  ctx.token.cancel();
  (void)take_records();
  auto done = resolve_files(ResolveKind::MergeMine, repo.root(), "me", {"a.txt"}, ctx);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is<vcs::VcsErrorKind::Cancelled>());
  const auto r = take_records();
  EXPECT_NE(std::find(r.runs.begin(), r.runs.end(),
                      std::make_pair(std::string("storage-flush"), std::string("end"))),
            r.runs.end());
}

// Like the resolve test, but a matching abort really ends the pending operation, so the state is
// staged anew for each pair of pending and requested kind.
TEST_P(BackendOps, AbortTakesOnlyItsOwnKindLeavesOthersAndAlwaysFlushes) {
  VornRepo repo;
  // A committed version makes the later edit of a.txt a real change in the working tree that a
  // refused abort could destroy.
  repo.write("a.txt", "committed");
  repo.stage({"a.txt"});
  repo.commit("first");
  struct Row {
    AbortKind kind;
    std::uint32_t own;
  };
  const Row rows[] = {{AbortKind::Merge, rev::StateData::kOtherParentSet},
                      {AbortKind::Revert, rev::StateData::kRevert},
                      {AbortKind::CherryPick, rev::StateData::kCherryPick}};
  // Looks for the end of the close, the last step of a store flush, so finding it means the
  // sequence got that far.
  auto flushed = [](const Records& r) {
    return std::find(r.runs.begin(), r.runs.end(),
                     std::make_pair(std::string("storage-close"), std::string("end"))) !=
           r.runs.end();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(abort_key(row.kind));
    (void)take_records();
    auto none = abort_pending(row.kind, repo.root(), "me", fresh_op_context());
    ASSERT_FALSE(none);
    EXPECT_NE(message_of(none.error()).find("No merge is in progress"), std::string::npos)
        << message_of(none.error());
    // The flush is expected even though there was nothing to abort.
    EXPECT_TRUE(flushed(take_records()));
  }
  for (std::uint32_t pending :
       {rev::StateData::kOtherParentSet, rev::StateData::kRevert, rev::StateData::kCherryPick}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(abort_key(row.kind)) + " pending " + std::to_string(pending));
      stage_pending(repo.root(), pending);
      // Written after staging, so that it is the newest content and any rewrite of the file by a
      // refused abort would show.
      repo.write("a.txt", "edited while pending");
      (void)take_records();
      auto done = abort_pending(row.kind, repo.root(), "me", fresh_op_context());
      const auto r = take_records();
      ASSERT_FALSE(r.runs.empty());
      // The abort's own record comes first; the flush belongs behind it.
      EXPECT_EQ(r.runs[0], std::make_pair(std::string(abort_key(row.kind)), std::string("start")));
      EXPECT_TRUE(flushed(r));
      if (row.own != pending) {
        ASSERT_FALSE(done);
        EXPECT_NE(message_of(done.error()).find("Invalid merge type"), std::string::npos)
            << message_of(done.error());
        // Nothing moved: the edit stays, and so does the pending operation (its own abort
        // still finds it).
        EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "edited while pending");
        continue;
      }
      ASSERT_TRUE(done) << message_of(done.error());
      // A second abort finds nothing, which shows that the first one cleared the pending state and
      // did not merely report success.
      auto again = abort_pending(row.kind, repo.root(), "me", fresh_op_context());
      ASSERT_FALSE(again);
      EXPECT_NE(message_of(again.error()).find("No merge is in progress"), std::string::npos);
    }
  }
}

TEST_P(BackendOps, AbortCancelledStillFlushes) {
  VornRepo repo;
  stage_pending(repo.root(), rev::StateData::kCherryPick);
  OpContext ctx = fresh_op_context();
  ctx.token.cancel();
  (void)take_records();
  auto done = abort_pending(AbortKind::CherryPick, repo.root(), "me", ctx);
  ASSERT_FALSE(done);
  // The exact text without a "command failed" prefix: a cancellation is its own kind of error and
  // has no exit status.
  EXPECT_EQ(message_of(done.error()), "operation cancelled");
  const auto r = take_records();
  EXPECT_NE(std::find(r.runs.begin(), r.runs.end(),
                      std::make_pair(std::string("storage-flush"), std::string("end"))),
            r.runs.end());
  // Succeeds with a fresh context, so the cancelled attempt left the cherry-pick pending.
  auto own = abort_pending(AbortKind::CherryPick, repo.root(), "me", fresh_op_context());
  EXPECT_TRUE(own) << message_of(own.error());
}

// A branch archive falls back to the local archive only when the server cannot be reached
// (6, 14, 17), and there a branch this copy does not hold (34) counts as archived; any other
// status, and a cancellation, is the answer as it came. A flush follows every attempt.
TEST(BranchArchive, FallsBackOnlyWhenTheServerCannotBeReached) {
  testing_support::install_log_capture();
  struct Case {
    const char* name;
    // The first is the status forced on the first attempt, the second that on the fallback.
    std::optional<std::uint32_t> online, offline;  // none: the library's own answer
    bool cancelled;
    bool ok;
    // How many archive calls are expected, and also how many flushes.
    std::size_t attempts;
  };
  // The first three rows let the library answer the local attempt itself; it does not hold the
  // branch, and that counts as success. The row with 34 shows the difference: the same status from
  // the first attempt is an error and starts no fallback. The row with 6 and then 9 shows that the
  // local attempt can still fail.
  const Case cases[] = {
      {"disconnected, not held here", 6, std::nullopt, false, true, 2},
      {"no remote, not held here", 14, std::nullopt, false, true, 2},
      {"not connected, not held here", 17, std::nullopt, false, true, 2},
      {"disconnected, the local archive fails", 6, 9, false, false, 2},
      {"another status", 9, std::nullopt, false, false, 1},
      {"not found on the server", 34, std::nullopt, false, false, 1},
      {"cancelled", std::nullopt, std::nullopt, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VornRepo repo;
    test::Recorder recorder;
    // Counts per request type from 0, so attempt 0 takes the first status and a later one the
    // second. Other requests are let through, which is why the store flushes really run and can be
    // counted.
    recorder.fail = [&](const std::string& variant, std::size_t nth) -> test::Recorder::Failure {
      if (variant != "BranchArchive") return std::nullopt;
      const auto status = nth == 0 ? c.online : c.offline;
      if (!status) return std::nullopt;
      return std::make_pair(*status, "archive failed with " + std::to_string(*status));
    };
    OpContext ctx = fresh_op_context();
    if (c.cancelled) ctx.token.cancel();
    (void)take_records();
    std::expected<void, vcs::VcsErrorKind> done;
    {
      ScopedBackendCall altered(recorder.call());
      done = branch_archive(repo.root(), "me", "gone-branch", ctx);
    }
    EXPECT_EQ(done.has_value(), c.ok) << (done ? "" : message_of(done.error()));
    const auto sent = recorder.of("BranchArchive");
    const auto r = take_records();
    // Counts completed flushes: two attempts must leave two, so a flush follows the failed first
    // attempt as well as the second.
    const auto flushes =
        std::count(r.runs.begin(), r.runs.end(),
                   std::make_pair(std::string("storage-flush"), std::string("end")));
    EXPECT_EQ(static_cast<std::size_t>(flushes), c.attempts);
    // Leaves before the checks on the sent requests. The error check below would also read the
    // forced status, which this row does not have.
    if (c.cancelled) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().is<vcs::VcsErrorKind::Cancelled>());
      EXPECT_EQ(vcs::vcs_error_user_message(done.error()), "Operation cancelled");
      continue;
    }
    ASSERT_EQ(sent.size(), c.attempts);
    // The first attempt must go online even though a fallback exists.
    EXPECT_FALSE(sent[0].globals.offline);
    EXPECT_EQ(std::get<vorn::VornBranchArchiveArgs>(sent[0].request).branch, "gone-branch");
    if (c.attempts == 2) {
      EXPECT_TRUE(sent[1].globals.offline);
      // The fallback changes the offline setting and must not turn on force along with it.
      EXPECT_FALSE(sent[1].globals.force);
    }
    if (!c.ok) {
      // The error reported is that of the last attempt: for 6 and then 9 the message has to name
      // 9, not the lost connection.
      const std::uint32_t last = c.attempts == 2 ? *c.offline : *c.online;
      EXPECT_NE(message_of(done.error()).find("archive failed with " + std::to_string(last)),
                std::string::npos)
          << message_of(done.error());
    }
  }
}

// The delegated service gone: the exchange's failure is the error, status 1.
TEST(BackendOpsDelegated, AbortAndResolveWithTheServiceKilled) {
  testing_support::install_log_capture();
  VornRepo repo;
  // A revert is pending, so the abort cannot fail for want of one; what is left is the missing
  // service.
  stage_pending(repo.root(), rev::StateData::kRevert);
  test::DelegatedScope service;
  ASSERT_TRUE(service.ready());
  // Killed after it was ready, so the calls meet a service that has gone away and not one that was
  // still starting.
  service.kill_now();
  auto aborted = abort_pending(AbortKind::Revert, repo.root(), "me", fresh_op_context());
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(failed_with_status(aborted.error(), 1)) << message_of(aborted.error());
  auto resolved =
      resolve_files(ResolveKind::Revert, repo.root(), "me", {"a.txt"}, fresh_op_context());
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(failed_with_status(resolved.error(), 1)) << message_of(resolved.error());
  // "vorn op failed" is the text used when no cause is known; its absence shows that the
  // exchange's own failure reached the caller.
  EXPECT_EQ(message_of(aborted.error()).find("vorn op failed"), std::string::npos)
      << message_of(aborted.error());
}

TEST_P(BackendOps, BranchListOfANewRepositoryHasItsCurrentBranch) {
  VornRepo repo;
  repo.write("a.txt", "a");
  repo.stage({"a.txt"});
  repo.commit("first");
  auto listed = branch_list(repo.root(), "me", fresh_op_context());
  ASSERT_TRUE(listed) << message_of(listed.error());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "main");
  EXPECT_TRUE((*listed)[0].current);
  EXPECT_EQ((*listed)[0].location, 0);
  // Both are counted in hex digits. The latest revision must also differ from all zeros, because a
  // commit has been made.
  EXPECT_EQ((*listed)[0].id.size(), 32u);
  EXPECT_EQ((*listed)[0].latest.size(), 64u);
  EXPECT_NE((*listed)[0].latest, std::string(64, '0'));
}

// Path and size of every file, as `git ls-tree -r -l HEAD` lists them for the same tree.
std::map<std::string, std::uint64_t> git_files(const fs::path& tree) {
  // Returns what git printed. A failed run marks the test as failed but does not stop it, and
  // gives an empty text, so the listing ends up short or empty.
  auto git = [&](std::vector<std::string> args) {
    facilities::process::Command cmd("git");
    cmd.arg("-C").arg(tree.string());
    for (auto& a : args) cmd.arg(a);
    auto run = facilities::process::run(cmd);
    EXPECT_TRUE(run && run->status.shell_code() == 0) << (run ? run->err : run.error().message);
    return run ? run->out : std::string();
  };
  git({"init", "-q"});
  git({"add", "-A"});
  // The identity is given on the command line, so the commit works on a machine without any git
  // configuration.
  git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "x"});
  std::map<std::string, std::uint64_t> out;
  std::istringstream lines(git({"ls-tree", "-r", "-l", "HEAD"}));
  for (std::string line; std::getline(lines, line);) {
    // Fields come before a tab and the path after it: for a.txt holding "alpha", the part before
    // the tab ends in the size 5 and the rest is "a.txt". The size is padded with blanks, which >>
    // skips.
    const auto tab = line.find('\t');
    std::istringstream head(line.substr(0, tab));
    std::string mode, type, object;
    std::uint64_t size = 0;
    head >> mode >> type >> object >> size;
    out[line.substr(tab + 1)] = size;
  }
  return out;
}

// Writes the same files into a vorn repository and a plain directory, then compares the dump of
// the one with git's listing of the other, so the expected result comes from an independent tool.
TEST_P(BackendOps, DumpListsWhatGitListsForTheSameTree) {
  VornRepo repo;
  testing_support::TempDir twin("git-twin");
  // Covers an empty file, control bytes, nested folders and a file of 5000 bytes, so sizes range
  // from 0 to well above a few characters.
  const std::vector<std::pair<std::string, std::string>> files{
      {"a.txt", "alpha"},
      {"docs/b.md", std::string(5000, 'b')},
      {"docs/deep/c.bin", "\x01\x02"},
      {"empty.txt", ""},
      {"z/y/x/w.txt", "w"}};
  for (const auto& [path, content] : files) {
    repo.write(path, content);
    fs::create_directories((twin.path() / path).parent_path());
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // git reads it.
    std::ofstream(twin.path() / path, std::ios::binary) << content;
  }
  repo.stage({"a.txt", "docs", "empty.txt", "z"});
  repo.commit("tree");
  auto dumped = dump_state(repo.root(), "me", fresh_op_context());
  ASSERT_TRUE(dumped) << message_of(dumped.error());
  std::map<std::string, std::uint64_t> vorn_files;
  std::set<std::string> folders;
  for (const auto& e : *dumped) {
    // Git's recursive listing has no entries for folders, so those are kept apart and checked
    // separately.
    if (e.is_file()) {
      vorn_files[e.path] = e.size;
      EXPECT_EQ(e.hash->size(), 64u) << e.path;
    } else {
      folders.insert(e.path);
    }
  }
  EXPECT_EQ(vorn_files, git_files(twin.path()));
  EXPECT_TRUE(folders.count("docs/deep")) << "folders are listed too";

  // One file at the head, by path.
  auto one = dump_for_path(new_call_globals_flagged(repo.root(), "me"), repo.root(), "",
                           "docs/b.md", fresh_op_context());
  ASSERT_TRUE(one) << message_of(one.error());
  // The outer value says that the dump ran, the inner one that the path was found; both are needed
  // before the entry is read.
  ASSERT_TRUE(*one);
  EXPECT_EQ((*one)->size, 5000u);
  const auto full = std::find_if(dumped->begin(), dumped->end(),
                                 [](const StateDumpEntry& e) { return e.path == "docs/b.md"; });
  ASSERT_NE(full, dumped->end());
  // The single lookup and the full listing must agree on the hash of the same file.
  EXPECT_EQ((*one)->hash, full->hash);
}

// Node records read the way a parsed record's fields are: later members win, numbers that are
// negative, fractional or not numbers give 0, a boolean 0 or 1, non-strings give "", and a
// text that is not one object gives an entry of zeros.
TEST(StateDumpEntries, ReadsRecordsAsTheirFieldsSay) {
  struct Case {
    std::string payload;
    StateDumpEntry want;
  };
  // Builds the expected entry of a file: flags is 1, and members left out keep their defaults,
  // such as parent 0.
  const auto file = [](std::string path, std::string hash, std::uint32_t id, std::uint64_t size) {
    StateDumpEntry e;
    e.path = std::move(path);
    e.hash = std::move(hash);
    e.id = id;
    e.size = size;
    e.flags = 1;
    return e;
  };
  // The folder case: the trailing "/" of the name is dropped, the escaped é becomes its two UTF-8
  // bytes, and "child 3" goes into first_child instead of a hash.
  StateDumpEntry folder;
  folder.path = "a b/\"\xc3\xa9";
  folder.id = 2;
  folder.parent = 1;
  folder.sibling = 7;
  folder.first_child = 3;
  StateDumpEntry zeros;
  // In the first row "addr 00ff-11" becomes "00ff": the word before the blank and the part from
  // the "-" on are cut off. In the third, id appears twice and 5 wins, the number 7 is no name and
  // gives "", -3 gives size 0 and true gives flags 1. The last four are broken off, have text
  // behind the object, are an array or are empty; each still gives an entry of zeros.
  const std::vector<Case> cases{
      {R"({"name":"d/f.png","id":4,"parent":2,"sibling":0,"mode":420,"size":9,"flags":1,)"
       R"("typeData":"addr 00ff-11"})",
       [&] {
         auto e = file("d/f.png", "00ff", 4, 9);
         e.parent = 2;
         return e;
       }()},
      {R"({"name":"a b/\"\u00e9/","id":2,"parent":1,"sibling":7,"flags":0,"typeData":"child 3"})",
       folder},
      {R"({"id":1,"id":5,"name":7,"size":-3,"flags":true,"typeData":"f0","x":{"y":[1,{}]}})",
       file("", "f0", 5, 0)},
      {R"({"id":1.5,"size":"9","flags":false,"name":"n","typeData":null})",
       [] {
         StateDumpEntry e;
         e.path = "n";
         return e;
       }()},
      {R"({"id":1,)", zeros},
      {R"({"id":1} x)", zeros},
      {R"([1,2])", zeros},
      {"", zeros},
  };
  for (const auto& c : cases) {
    // The second event has the same payload but is a log event, so one entry in the result shows
    // that events are chosen by name.
    const auto got =
        state_dump_entries({CollectedEvent{"repositoryStateDumpNode", c.payload, nullptr},
                            CollectedEvent{"log", c.payload, nullptr}});
    ASSERT_EQ(got.size(), 1u) << c.payload;
    EXPECT_EQ(got[0], c.want) << c.payload;
  }
}

// Diff records read the way a parsed record's fields are: later members win, an action by
// name or by number (anything else past the names), truth as a number not 0 or true,
// addresses as the hex before their "-" (zeros when that is not 64 hex digits), and a text
// that is not one object gives a record of zeros.
TEST(DiffFileRecords, ReadAsTheirFieldsSay) {
  struct Want {
    std::string path;
    // The value for an action that is unknown, negative or missing; it is also what a record of
    // zeros has, so zeros here does not mean action 0.
    std::uint32_t action = 5;
    bool old_is_file = false, new_is_file = false;
    // Left empty in a row, these stand for 64 zeros and are filled in at the comparison.
    std::string old_hex, new_hex;
    std::string from_path;
  };
  // Each is exactly 64 digits long, b as 2 plus 62. Its unequal first digits would expose bytes or
  // half-bytes read in the wrong order.
  const std::string a(64, 'a'), b = "0f" + std::string(62, '1'), z(64, '0');
  // In the first row the address is cut before "-00". In the second, action 3 is taken as a number
  // and 0.5 counts as true. In the third, "nope" replaces "copy" and gives 5, -1 is true, "yes" is
  // not, and both 12 and "abc" give zeros. In the fourth, the later "zz" replaces a valid address,
  // so the result is zeros and not the earlier good value.
  const std::vector<std::pair<std::string, Want>> cases{
      {R"({"action":"add","fromPath":"","newAddress":")" + a + R"(-00","newIsFile":true,)" +
           R"("oldAddress":")" + z + R"(","oldIsFile":false,"path":"d/f.png"})",
       {"d/f.png", 1, false, true, z, a, ""}},
      {R"({"path":"a b/\"\u00e9","action":3,"oldIsFile":1,"newIsFile":0.5,"oldAddress":")" + b +
           R"(","newAddress":")" + a + R"(","fromPath":"x/y"})",
       {"a b/\"\xc3\xa9", 3, true, true, b, a, "x/y"}},
      {R"({"path":"p","path":"q","action":"copy","action":"nope","oldIsFile":-1,)"
       R"("newIsFile":"yes","oldAddress":12,"newAddress":"abc","x":{"y":[1,{}]}})",
       {"q", 5, true, false, z, z, ""}},
      {R"({"action":-2,"oldIsFile":null,"newAddress":")" + a + R"(","newAddress":"zz"})",
       {"", 5, false, false, z, z, ""}},
      {R"({"path":"p",)", {}},
      {R"({"path":"p"} x)", {}},
      {R"([1,2])", {}},
      {"", {}},
  };
  for (const auto& [payload, want] : cases) {
    const auto narrow = narrow_event(CollectedEvent{"revisionDiffFile", payload, nullptr});
    const auto* got = std::get_if<vcs::VornDiffFileEvent>(&narrow);
    // Even a payload that cannot be parsed must come out as this record type: the event's name
    // decides the type, not its content.
    ASSERT_NE(got, nullptr) << payload;
    EXPECT_EQ(got->path, want.path) << payload;
    EXPECT_EQ(got->action, want.action) << payload;
    EXPECT_EQ(got->old_is_file, want.old_is_file) << payload;
    EXPECT_EQ(got->new_is_file, want.new_is_file) << payload;
    // 32 bytes make 64 hex digits, the length of the expected texts.
    EXPECT_EQ(vcs::hex_text(got->old_address.hash.data(), 32),
              want.old_hex.empty() ? z : want.old_hex)
        << payload;
    EXPECT_EQ(vcs::hex_text(got->new_address.hash.data(), 32),
              want.new_hex.empty() ? z : want.new_hex)
        << payload;
    EXPECT_EQ(got->from_path, want.from_path) << payload;
  }
}

// Status records read the way a parsed record's fields are: later members win, an action or
// type by name or by number (anything else past the names), a size as an unsigned number or a
// truth, flags as true or a number not 0, and a text that is not one object gives zeros.
TEST(StatusFileRecords, ReadAsTheirFieldsSay) {
  struct Want {
    std::string path;
    std::uint64_t size = 0;
    // The values past the known names, used for unknown, negative or missing input; "directory" is
    // type 0, so 0 could not serve as the default.
    std::uint32_t action = 5, type = 3;
    std::vector<bool> flags = std::vector<bool>(8, false);  // in the record's order
    std::string from_path;
  };
  const std::vector<bool> none(8, false);
  // In the second row size true becomes 1, and 1, 0.5, 2 and -1 all set their flags. In the third,
  // the type is first "link" and then 9, and 9 is kept as it came, while size -4 gives 0 and
  // neither "yes" nor null sets a flag. In the fourth, size 1.5 gives 0, type -1 gives 3, and
  // "keep" is action 0.
  const std::vector<std::pair<std::string, Want>> cases{
      {R"({"path":"d/f.txt","size":12,"action":"add","type":"file","flagStaged":true,)"
       R"("flagMerged":false,"flagConflict":false,"flagConflictUnresolved":false,)"
       R"("flagConflictAutomerged":false,"flagConflictMine":false,"flagConflictTheirs":false,)"
       R"("flagDirty":true,"fromPath":""})",
       {"d/f.txt", 12, 1, 1, {true, false, false, false, false, false, false, true}, ""}},
      {R"({"path":"a b/\"\u00e9","action":3,"type":"directory","size":true,"flagMerged":1,)"
       R"("flagConflict":0.5,"flagConflictUnresolved":2,"flagConflictAutomerged":-1,)"
       R"("flagConflictMine":true,"flagConflictTheirs":true,"fromPath":"x/y"})",
       {"a b/\"\xc3\xa9", 1, 3, 0, {false, true, true, true, true, true, true, false}, "x/y"}},
      {R"({"path":"p","path":"q","action":"copy","action":"nope","type":"link","type":9,)"
       R"("size":-4,"flagStaged":"yes","flagDirty":null,"x":{"y":[1,{}]}})",
       {"q", 0, 5, 9, none, ""}},
      {R"({"size":1.5,"type":-1,"action":"keep","fromPath":7})", {"", 0, 0, 3, none, ""}},
      {R"({"path":"p",)", {}},
      {R"({"path":"p"} x)", {}},
      {R"([1,2])", {}},
      {"", {}},
  };
  for (const auto& [payload, want] : cases) {
    const auto narrow = narrow_event(CollectedEvent{"repositoryStatusFile", payload, nullptr});
    const auto* got = std::get_if<vcs::VornStatusFileEvent>(&narrow);
    ASSERT_NE(got, nullptr) << payload;
    EXPECT_EQ(got->path, want.path) << payload;
    EXPECT_EQ(got->size, want.size) << payload;
    EXPECT_EQ(got->action, want.action) << payload;
    EXPECT_EQ(got->type, want.type) << payload;
    // Collected in the same order as the expected list, so one comparison covers the eight flags;
    // a new flag has to be added at the same place in both.
    const std::vector<bool> flags{got->flag_staged,
                                  got->flag_merged,
                                  got->flag_conflict,
                                  got->flag_conflict_unresolved,
                                  got->flag_conflict_automerged,
                                  got->flag_conflict_mine,
                                  got->flag_conflict_theirs,
                                  got->flag_dirty};
    EXPECT_EQ(flags, want.flags) << payload;
    EXPECT_EQ(got->from_path, want.from_path) << payload;
  }
}

// The storage calls of a store flush as the library runs them, with `alter` given the chance
// to change each request before it goes and each event before the frame sees it; what went,
// in order.
struct AlteredCalls {
  std::function<void(vorn::CallRequest&)> request;
  std::function<std::vector<CollectedEvent>(const CollectedEvent&)> event;
  // Shared between copies: call() captures a copy of the whole struct, and the test reads through
  // its own object what the copy recorded.
  std::shared_ptr<std::vector<vorn::CallRequest>> sent =
      std::make_shared<std::vector<vorn::CallRequest>>();

  // The returned call works on a copy, so both hooks must be set before this is called; later
  // changes to them have no effect on it.
  BackendCall call() const {
    return [*this](vorn::EventHandler handler, vorn::VornCallGlobals globals, vorn::CallRequest r,
                   const vorn::CallRunOptions& options) {
      // Changed first and recorded afterwards, so the list holds what really went out and not what
      // the operation asked for.
      if (request) request(r);
      sent->push_back(r);
      vorn::EventHandler through = handler;
      if (event) {
        // The hook answers with a list, so it can drop an event, replace it or add more behind it.
        through = [handler, alter = event](const CollectedEvent& e) {
          for (const auto& out : alter(e)) handler(out);
        };
      }
      return vorn::delegate_call(std::move(through), std::move(globals), std::move(r), options);
    };
  }
  template <class Args>
  std::vector<std::uint64_t> handles() const {
    // Collects the handles of one request type in sending order, which lets a test compare the
    // handle flushed with the handle closed.
    std::vector<std::uint64_t> out;
    for (const auto& r : *sent)
      if (const auto* a = std::get_if<Args>(&r)) out.push_back(a->handle);
    return out;
  }
};

TEST_P(BackendOps, StoreFlushOfAnOpenWithoutHandleLogsOnceAndCallsNothingMore) {
  VornRepo repo;
  AlteredCalls calls;
  // Swallows the event that carries the handle, so the open itself succeeds but the flush has
  // nothing to work with.
  calls.event = [](const CollectedEvent& e) {
    return e.name == "storageOpened" ? EventList{} : EventList{e};
  };
  (void)take_records();
  {
    ScopedBackendCall altered(calls.call());
    store_flush(repo.root());
  }
  const auto r = take_records();
  ASSERT_EQ(r.errors, std::vector<std::string>{"store flush: open emitted no handle for " +
                                               repo.root().string()});
  // The open is the one request sent: without a handle neither a flush nor a close may follow.
  EXPECT_EQ(calls.sent->size(), 1u);
  for (const auto& [cmd, ev] : r.runs) EXPECT_EQ(cmd, "storage-open");
}

TEST_P(BackendOps, StoreFlushTakesTheFirstOpenedHandle) {
  VornRepo repo;
  AlteredCalls calls;
  // Sends the real event first and an invented handle after it, so taking the last one would flush
  // a store that was not opened.
  calls.event = [](const CollectedEvent& e) {
    if (e.name != "storageOpened") return EventList{e};
    return EventList{e, CollectedEvent{"storageOpened", R"({"handleId":987654321})", nullptr}};
  };
  (void)take_records();
  {
    ScopedBackendCall altered(calls.call());
    store_flush(repo.root());
  }
  const auto r = take_records();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  const auto flushed = calls.handles<vorn::VornStorageFlushArgs>();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_NE(flushed[0], 987654321u);
  // The close has to use the handle that was flushed, exactly once.
  EXPECT_EQ(calls.handles<vorn::VornStorageCloseArgs>(), flushed);
}

TEST_P(BackendOps, AFailedCloseOfAStoreFlushIsSilent) {
  VornRepo repo;
  AlteredCalls calls;
  std::uint64_t opened = 0;
  // Sends the close to a handle that was not opened, which makes it fail, and remembers the real
  // one so the test can close the store itself afterwards.
  calls.request = [&opened](vorn::CallRequest& r) {
    if (auto* close = std::get_if<vorn::VornStorageCloseArgs>(&r)) {
      opened = close->handle;
      close->handle = 987654321;
    }
  };
  (void)testing_support::take_captured_events();
  {
    ScopedBackendCall altered(calls.call());
    store_flush(repo.root());
  }
  bool close_failed = false;
  // Reads the raw events because the outcome of the close is needed, which the collected records
  // do not keep.
  for (const auto& e : testing_support::take_captured_events()) {
    if (e.target != "vorn") continue;
    EXPECT_NE(e.level, logging::Level::Error) << e.text("message");
    if (e.text("cmd") == "storage-close" && e.text("ev") == "end")
      close_failed = e.text("outcome") != "ok";
  }
  // Starts as false, so this also fails if the close left no end record at all; without it the
  // silence could simply mean that nothing went wrong.
  EXPECT_TRUE(close_failed);
  // The store the altered close left open is closed for real.
  EXPECT_TRUE(storage_close(opened, new_storage_call_globals(repo.root()), fresh_op_context()));
}

// A repository whose store holds a write that is not yet on disk: a state written through an
// instance this test keeps open (the library shares one store per repository in a process).
struct UnflushedWrite {
  explicit UnflushedWrite(const fs::path& root) {
    auto opened = rev::open_repository_instance(rev::repository_acquire_write_token(root), root,
                                                rev::OpenAccess::Write);
    EXPECT_TRUE(opened) << opened.error().to_string();
    // EXPECT does not stop the constructor, so it returns here before a failed result is
    // dereferenced.
    if (!opened) return;
    repository = *opened;
    auto written =
        rev::test::write_state(*repository, {rev::test::StateRow::file("x.txt", "unflushed")});
    EXPECT_TRUE(written) << written.error().to_string();
  }
  // Holding the instance keeps the store and its unwritten data alive, so the object must live
  // until the flush under test has run.
  rev::SharedRepository repository;
};

// Stays within this process, because both the held write and the I/O fault exist here and a flush
// in a separate service would meet neither.
TEST(StoreFlushFaults, AFailedFlushIsLoggedOnceAndTheSameHandleIsStillClosed) {
  testing_support::install_log_capture();
  VornRepo repo;
  UnflushedWrite pending(repo.root());
  AlteredCalls calls;
  (void)take_records();
  {
    vorn::io::IoSeam seam;
    // Failing the sync leaves open and close untouched, so the fault hits the flush alone. It ends
    // with the block, before the second flush.
    seam.fail({vorn::io::IoOp::Sync, repo.root() / ".vorn"});
    ScopedBackendCall altered(calls.call());
    store_flush(repo.root());
  }
  const auto r = take_records();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("store flush: " + repo.root().string() +
                                      " left undurable: command failed"))
      << r.errors[0];
  EXPECT_NE(r.errors[0].find("Input/output error"), std::string::npos) << r.errors[0];
  // The same six records as in a good flush: a failed flush must not skip the close, or the handle
  // would stay open.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"storage-open", "start"}, {"storage-open", "end"},    {"storage-flush", "start"},
      {"storage-flush", "end"},  {"storage-close", "start"}, {"storage-close", "end"}};
  EXPECT_EQ(r.runs, expected);
  const auto flushed = calls.handles<vorn::VornStorageFlushArgs>();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(calls.handles<vorn::VornStorageCloseArgs>(), flushed);

  // With the disk back, the next flush makes the write durable.
  store_flush(repo.root());
  EXPECT_TRUE(take_records().errors.empty());
}

TEST(StoreFlushFaults, AResolveKeepsItsResultWhenItsStoreFlushFails) {
  testing_support::install_log_capture();
  VornRepo repo;
  stage_pending(repo.root(), rev::StateData::kOtherParentSet | rev::StateData::kConflicts);
  (void)take_records();
  // The resolve reads the repository's config once, then its store flush's open does: the
  // second read of each run fails.
  vorn::io::IoSeam seam;
  // Run before each resolve, because the reads are counted from the moment the fault is set; a
  // fault left from the first run would not hit the second run's flush.
  const auto fail_flush_open = [&] {
    seam.clear_faults();
    seam.fail({vorn::io::IoOp::OpenRead, repo.root() / ".vorn" / "config.toml", EIO, 1, 1});
  };
  fail_flush_open();
  auto done = resolve_files(ResolveKind::MergeMine, repo.root(), "me", {}, fresh_op_context());
  // The caller gets the resolve's success although the flush behind it failed; that failure is
  // visible in the log alone.
  EXPECT_TRUE(done) << message_of(done.error());
  fail_flush_open();
  // The reverse case: the refusal must come through as it is and not be replaced by the flush's
  // error.
  auto refused = resolve_files(ResolveKind::RevertMine, repo.root(), "me", {}, fresh_op_context());
  ASSERT_FALSE(refused);
  EXPECT_NE(message_of(refused.error()).find("Invalid merge type"), std::string::npos)
      << message_of(refused.error());
  const auto r = take_records();
  // One for each run, so neither flush failure was swallowed or logged twice.
  ASSERT_EQ(r.errors.size(), 2u);
  for (const auto& e : r.errors)
    EXPECT_TRUE(e.starts_with("store flush: cannot open " + repo.root().string() + ": ")) << e;
}

// Bool() supplies false and true, so each TEST_P of the suite runs twice, once per path; the plain
// TEST cases are not affected.
INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, BackendOps, ::testing::Bool(), test::path_name);

}  // namespace
}  // namespace qm2::vorn_backend
