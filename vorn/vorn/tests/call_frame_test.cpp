// The one call frame: delegation by VORN_USE_SERVICE, the repository preparation, the write
// token held by the runner, the log records, the "complete" event and the call table.
#include "vorn/call.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "testing/call_events.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/call_table.hpp"

namespace vorn {
namespace {

using nlohmann::json;
using testing_support::TempDir;
namespace rev = vorn::revision;
namespace fs = std::filesystem;

using testing_support::ScopedEnv;

// Every event a call's handler got, "end" aside.
struct Seen : testing_support::CallEventLog {
  // Gives JSON null for an event that was not recorded, so a test can check that an event is
  // absent with is_null() instead of failing in the parser.
  json payload(std::string_view name) const {
    const std::string r = record(name);
    return r.empty() ? json(nullptr) : json::parse(r);
  }
};

// The path is passed on unchanged, even a relative one, and the working directory stays unset
// unless the test fills it in.
VornCallGlobals globals_for(const fs::path& repository) {
  VornCallGlobals g;
  g.repository_path = repository.string();
  g.local = 1;
  return g;
}

class CallFrame : public ::testing::Test {
 protected:
  // The variable is cleared before the first call, because a value left in the environment would
  // send the create, and the calls after it, to the service. The create itself goes through
  // delegate_call, so each test starts from a repository made by the frame under test; the ASSERT
  // ends the test if that fails.
  void SetUp() override {
    ::unsetenv("VORN_USE_SERVICE");
    Seen seen;
    VornRepositoryCreateArgs create;
    create.repository_url = "project";
    ASSERT_EQ(delegate_call(seen.handler(), globals_for(work_.path()), create), 0u);
  }
  // GoogleTest builds a new fixture object for each test, so no test sees branches or folders that
  // another one left behind.
  TempDir work_;
};

TEST_F(CallFrame, AnInProcessCallEndsWithCompleteBeforeItReturns) {
  testing_support::LogCapture logs;
  Seen seen;
  ASSERT_EQ(delegate_call(seen.handler(), globals_for(work_.path()), VornBranchListArgs{}), 0u);
  // Every event up to "complete" has reached the handler when the call returns.
  auto names = seen.names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "branchListBegin");
  EXPECT_EQ(names.back(), "complete");
  // nlohmann::json keeps object keys sorted, so "error" comes before "status" here whatever order
  // the payload was written in.
  EXPECT_EQ(seen.payload("complete").dump(),
            R"({"error":{"errorCode":0,"message":"","traceLocations":[]},"status":0})");
  EXPECT_EQ(logs.count("Executing command: vorn::branch::list " + std::string(library_version())),
            1u);
  EXPECT_EQ(logs.count("Command arguments: VornBranchListArgs { archived: 0 }"), 1u);
  // The rest of this record holds the elapsed time, which differs from run to run, so only its
  // start is compared.
  EXPECT_EQ(logs.count_prefix("Finished command: vorn::branch::list ("), 1u);
}

TEST_F(CallFrame, AFolderWithoutMarkerEndsTheCallWithOneComplete) {
  testing_support::LogCapture logs;
  TempDir empty;
  Seen seen;
  const std::uint32_t code =
      delegate_call(seen.handler(), globals_for(empty.path()), VornBranchListArgs{});
  EXPECT_NE(code, 0u);
  auto names = seen.names();
  // Comparing the whole list also proves that no begin event was sent and that "complete" came
  // once.
  EXPECT_EQ(names, std::vector<std::string>{"complete"});
  const json complete = seen.payload("complete");
  // The payload writes the code as a signed 32-bit number, so the unsigned return value is
  // converted first: 4294967295 would appear as -1.
  EXPECT_EQ(complete["status"].get<std::int64_t>(), static_cast<std::int32_t>(code));
  EXPECT_EQ(complete["error"]["message"], empty.path().string());
  EXPECT_EQ(logs.count_prefix("Executing command: "), 0u) << "no operation ran";
}

TEST_F(CallFrame, TheRepositoryIsPreparedThroughHvcWhenThatIsAFolder) {
  // A folder with both markers is prepared through ".hvc" only: an empty ".hvc" fails the open.
  fs::create_directory(work_.path() / ".hvc");
  Seen seen;
  EXPECT_NE(delegate_call(seen.handler(), globals_for(work_.path()), VornBranchListArgs{}), 0u);
  // With the empty folder gone the same repository opens again, which shows that the failure came
  // from ".hvc" and not from damage to the repository.
  fs::remove_all(work_.path() / ".hvc");
  Seen again;
  EXPECT_EQ(delegate_call(again.handler(), globals_for(work_.path()), VornBranchListArgs{}), 0u);
}

TEST_F(CallFrame, ARelativeRepositoryPathIsResolvedAgainstTheWorkingDirectory) {
  // Only the folder's last name is given as the path, and its parent as the working directory.
  // Resolved against the directory the test process runs in, the name would not lead to this
  // repository.
  VornCallGlobals g = globals_for(work_.path().filename());
  g.working_directory = work_.path().parent_path().string();
  Seen seen;
  EXPECT_EQ(delegate_call(seen.handler(), g, VornBranchListArgs{}), 0u);
  // The repository made in SetUp has a single branch, so a count of 1 shows that the listing came
  // from a real open.
  EXPECT_EQ(seen.payload("branchListEnd")["count"], 1);
}

TEST_F(CallFrame, WithInformationRecordsOffNothingIsLoggedOrRendered) {
  testing_support::LogCapture logs;
  // The call's records are informational, so a limit of warnings must keep out all three kinds
  // checked below.
  base::set_max_log_level(base::kLogWarn);
  Seen seen;
  ASSERT_EQ(delegate_call(seen.handler(), globals_for(work_.path()), VornBranchListArgs{}), 0u);
  EXPECT_EQ(logs.count_prefix("Executing command: "), 0u);
  EXPECT_EQ(logs.count_prefix("Command arguments: "), 0u);
  EXPECT_EQ(logs.count_prefix("Finished command: "), 0u);
}

TEST_F(CallFrame, ACallerHoldingTheTokenPassesItAndTheRunnerUsesIt) {
  // This thread holds the token for the whole test, including while the call below runs on it.
  const rev::WriteToken held = rev::repository_acquire_write_token(work_.path());
  CallRunOptions options;
  options.token = held;
  Seen seen;
  // Asking for the token again would wait forever: the runner takes the caller's.
  (void)delegate_call(seen.handler(), globals_for(work_.path()),
                      VornBranchCreateArgs{"topic", "", ""}, options);
  // The branch create's own result does not matter here; that "complete" arrived shows the call
  // got past the token and ended.
  EXPECT_FALSE(seen.payload("complete").is_null());
}

TEST_F(CallFrame, AWaiterForTheTokenIsServedInTurnAndACancelledOneRunsNothing) {
  // Kept in an optional so that the token can be released in the middle of the test, by reset(),
  // and not only at the end of the scope.
  std::optional<rev::WriteToken> held = rev::repository_acquire_write_token(work_.path());
  facilities::runtime::CancellationToken cancel;
  CallRunOptions options;
  // The copy in the options shares its state with the local one, so cancel() on the local token
  // reaches the waiting call.
  options.cancel = cancel;
  Seen cancelled;
  std::thread waiter([&] {
    EXPECT_EQ(delegate_call(cancelled.handler(), globals_for(work_.path()),
                            VornBranchResetArgs{"1", "main"}, options),
              4294967295u);
  });
  // Gives the thread time to get as far as waiting for the token, so that the cancel meets a call
  // that is already in the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel.cancel();
  waiter.join();
  EXPECT_NE(cancelled.payload("complete")["error"]["message"].get<std::string>().find(
                "cancelled while waiting for the repository's write token"),
            std::string::npos);
  // No reset event means that the operation itself never started; the call ended while it was
  // still waiting.
  EXPECT_TRUE(cancelled.payload("branchReset").is_null());

  Seen queued;
  // A start value that neither outcome is expected to give, so the later check for 0 proves that
  // the thread stored its result.
  std::uint32_t code = 99;
  std::thread second([&] {
    code = delegate_call(queued.handler(), globals_for(work_.path()), VornBranchListArgs{});
  });
  // This writer needs the token that the test still holds. Its check is only that the call comes
  // back, so a code other than 99 passes whether or not the branch was made.
  std::thread third([&] {
    Seen s;
    EXPECT_NE(delegate_call(s.handler(), globals_for(work_.path()),
                            VornBranchCreateArgs{"topic", "", ""}),
              99u);
  });
  // Joined before the token is released on purpose: if a read needed the token, this join would
  // never return. The writer can only be joined after the release.
  second.join();  // a read does not wait for the token
  EXPECT_EQ(code, 0u);
  held.reset();  // the writer goes on once the holder lets go
  third.join();
}

TEST(CallDelegation, VornUseServiceSetAndNotEmptyChoosesTheService) {
  // A null value stands for the variable being unset. The text is not interpreted, so "0" and
  // "false" choose the service just as "1" does; only unset and empty stay in process.
  struct Case {
    const char* value;
    bool service;
  } cases[] = {{nullptr, false}, {"", false}, {"0", true}, {"false", true}, {"1", true}};
  for (const Case& c : cases) {
    ScopedEnv env("VORN_USE_SERVICE", c.value);
    EXPECT_EQ(use_service(), c.service) << (c.value ? c.value : "(unset)");
  }
  // "0" goes to the service, and with none listening the call fails: no fallback.
  TempDir dir;
  // Points the runtime directory at an empty folder, so that a service running on the developer's
  // machine is not found there and the call meets no listener.
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  ScopedEnv env("VORN_USE_SERVICE", "0");
  Seen seen;
  EXPECT_EQ(delegate_call(seen.handler(), globals_for(dir.path()), VornBranchListArgs{}), 1u);
  auto names = seen.names();
  // A failed delegation ends with "error" and sends no "complete", unlike a failure inside the
  // in-process frame.
  EXPECT_EQ(names, (std::vector<std::string>{"log", "error"}));
}

TEST(CallContext, AnEmptyCorrelationIdBecomesAVersion4Uuid) {
  auto made = build_call_context({}, nullptr);
  // The pattern fixes the two digits that mark the kind of UUID: the third group starts with 4 for
  // the version, and the fourth with 8, 9, a or b for the variant.
  EXPECT_TRUE(std::regex_match(
      made->globals.correlation_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << made->globals.correlation_id;
  VornCallGlobals given;
  // A caller's id is kept word for word and need not have the form of a UUID.
  given.correlation_id = "mine";
  EXPECT_EQ(build_call_context(given, nullptr)->globals.correlation_id, "mine");
}

TEST(CallContext, TheWorkingDirectoryIsFilledOnlyWhenMissing) {
  // path_to_string changes the globals in place: the first call fills the empty field with the
  // process's directory, and the second finds a value and leaves it alone.
  VornCallGlobals g;
  ASSERT_TRUE(path_to_string(g));
  EXPECT_EQ(g.working_directory, fs::current_path().string());
  g.working_directory = "/given";
  ASSERT_TRUE(path_to_string(g));
  EXPECT_EQ(g.working_directory, "/given");
}

TEST(CallLogRecords, SecondsAreWrittenWithTwoDecimals) {
  // The third and later decimals are dropped from the text, 1.2345 giving 1.23, while zero still
  // shows both places.
  EXPECT_EQ(format_call_seconds(1.2345f), "1.23s");
  EXPECT_EQ(format_call_seconds(0.0f), "0.00s");
}

TEST(CallTable, EveryRowWritesARequestItsServiceReadsBack) {
  // Binary fields are sent as lower-case hex: the 16 partition bytes become "ab" 16 times and the
  // 32 hash bytes "01" 32 times. The part of the address after the dash is left untouched here and
  // appears as 32 zeros.
  VornStorageGetFileItem item;
  item.id = 7;
  item.partition.fill(0xab);
  item.address.hash.bytes.fill(0x01);
  item.path = "out/f";
  item.length = 5;
  item.local_cache = 1;
  std::string ab16, hash01;
  for (int i = 0; i < 16; ++i) ab16 += "ab";
  for (int i = 0; i < 32; ++i) hash01 += "01";
  VornRepositoryStatusArgs status;
  status.check_dirty = 2;  // a flag is sent as its byte
  // Sets flags to unlike values to tell two encodings apart: bare goes out as its byte, 2, whereas
  // use_shared_store goes out as a word, 1 giving "enabled". The create rows below show 2 and 7
  // both giving "disabled". Fields left unset must still appear in the request, with their empty
  // or zero values.
  VornRepositoryCloneArgs clone;
  clone.repository_url = "vorn://h/r";
  clone.view = "v";
  clone.bare = 2;
  clone.direct_file_write = 1;
  clone.prefetch = "*.png";
  clone.use_shared_store = 1;
  clone.shared_store_path = "s";
  clone.root_files = {"a"};
  clone.dependency_recursive = 1;
  clone.dependency_depth_limit = 3;
  const std::vector<std::pair<CallRequest, std::string>> cases = {
      {VornBranchListArgs{true}, R"({"BranchList":{"archived":1}})"},
      {VornBranchInfoArgs{std::string("dev"), std::nullopt},
       R"({"BranchInfo":{"branch":"dev","link":""}})"},
      {VornRepositoryCreateArgs{"u", "d", "", 2, ""},
       R"({"RepositoryCreate":{"repository_url":"u","description":"d","id":"",)"
       R"("use_shared_store":"disabled","shared_store_path":""}})"},
      {VornFileResetArgs{{"a", "b"}, "r", true},
       R"({"FileReset":{"paths":["a","b"],"revision":"r","purge":1}})"},
      {VornNotificationSubscribeArgs{}, R"({"NotificationSubscribe":{}})"},
      {VornStorageGetFileArgs{3, {item}},
       R"({"StorageGetFile":{"handle":{"handle_id":3},"items":[{"id":7,"partition":")" + ab16 +
           R"(","address":")" + hash01 + "-" + std::string(32, '0') +
           R"(","path":"out/f","offset":0,"length":5,"local_cache":1}]}})"},
      {VornRevisionRevertResolveTheirsArgs{{"x"}},
       R"({"RevisionRevertResolveTheirs":{"paths":["x"]}})"},
      {VornFileStageArgs{{"a", "b"}, 7, 2},
       R"({"FileStage":{"paths":["a","b"],"case_change":7,"scan":2}})"},
      {VornFileUnstageArgs{}, R"({"FileUnstage":{"paths":[]}})"},
      // The requests as the backend makes them: unstage-all, the info of the current branch,
      // the switch, the abort of a merge, the resolve and unresolve of no path, and the
      // storage calls.
      {VornFileUnstageArgs{{""}}, R"({"FileUnstage":{"paths":[""]}})"},
      {VornBranchInfoArgs{std::nullopt, std::nullopt}, R"({"BranchInfo":{"branch":"","link":""}})"},
      {VornBranchSwitchArgs{"dev", "", 0, 0},
       R"({"BranchSwitch":{"branch":"dev","revision":"","reset":0,"bare":0}})"},
      {VornBranchMergeAbortArgs{"", 0}, R"({"BranchMergeAbort":{"link":"","ignore_links":0}})"},
      {VornBranchMergeResolveArgs{}, R"({"BranchMergeResolve":{"paths":[]}})"},
      {VornBranchMergeUnresolveArgs{{"/p/a", "/p/b"}},
       R"({"BranchMergeUnresolve":{"paths":["/p/a","/p/b"]}})"},
      {VornStorageOpenArgs{"/p", 0, {}, 0, 0, 0},
       R"({"StorageOpen":{"repository_path":"/p","in_memory":0,"remote_config":{"remote_url":""},)"
       R"("has_remote_config":0,"cache_target_bytes":0,"cache_target_fragments":0}})"},
      {VornStorageFlushArgs{3}, R"({"StorageFlush":{"handle":{"handle_id":3}}})"},
      {VornStorageCloseArgs{3}, R"({"StorageClose":{"handle":{"handle_id":3}}})"},
      {VornBranchSwitchArgs{"dev", "", 2, 1},
       R"({"BranchSwitch":{"branch":"dev","revision":"","reset":2,"bare":1}})"},
      {VornBranchMergeStartArgs{"dev", "m", 5, "", 0},
       R"({"BranchMergeStart":{"branch":"dev","message":"m","no_commit":5,"link":"",)"
       R"("ignore_links":0}})"},
      {VornBranchMergeAbortArgs{"", 9}, R"({"BranchMergeAbort":{"link":"","ignore_links":9}})"},
      {status,
       R"({"RepositoryStatus":{"staged":0,"scan":0,"check_dirty":2,"reset":0,"sync_point":0,)"
       R"("revision_only":0,"count":0,"paths":[]}})"},
      {VornRevisionSyncArgs{"", 2, 0, {}, {"t"}, 1, 3},
       R"({"RevisionSync":{"revision":"","forward_changes":2,"reset":0,"root_files":[],)"
       R"("dependency_tags":["t"],"dependency_recursive":1,"dependency_depth_limit":3}})"},
      {VornBranchArchiveArgs{"b", "", 0, "", 0},
       R"({"BranchArchive":{"branch":"b","layer":"","include_layers":0,"link":"",)"
       R"("include_links":0}})"},
      {VornRepositoryCreateArgs{"u", "", "", 7, ""},
       R"({"RepositoryCreate":{"repository_url":"u","description":"","id":"",)"
       R"("use_shared_store":"disabled","shared_store_path":""}})"},
      {VornRevisionCherryPickResolveTheirsArgs{{"p"}},
       R"({"RevisionCherryPickResolveTheirs":{"paths":["p"]}})"},
      {VornRevisionCherryPickResolveMineArgs{{}},
       R"({"RevisionCherryPickResolveMine":{"paths":[]}})"},
      {VornFileWriteArgs{"", "a/b.txt", "main@3", "out/b.txt"},
       R"({"FileWrite":{"address":"","path":"a/b.txt","revision":"main@3","output":"out/b.txt"}})"},
      {VornRepositoryDumpArgs{"", "art", 4},
       R"({"RepositoryDump":{"revision":"","path":"art","max_depth":4}})"},
      {VornNotificationUnsubscribeArgs{}, R"({"NotificationUnsubscribe":{}})"},
      {clone, R"({"RepositoryClone":{"repository_url":"vorn://h/r","revision":"","view":"v",)"
              R"("bare":2,"virtually":0,"direct_file_write":1,"layer":"","layer_metadata":"",)"
              R"("prefetch":"*.png","use_shared_store":"enabled","shared_store_path":"s",)"
              R"("no_tracking":0,"root_files":["a"],"dependency_tags":[],"dependency_recursive":1,)"
              R"("dependency_depth_limit":3}})"},
  };
  // Each row is written, compared with the exact text, read back and written again. The second
  // comparison is made on the text because different arguments can share one form: a missing
  // branch name and an empty one are both sent as "".
  for (const auto& [request, wire] : cases) {
    SCOPED_TRACE(wire);
    JsonWriter out;
    ASSERT_TRUE(write_command(out, request));
    EXPECT_EQ(out.text(), wire);
    auto read = read_command(out.text());
    ASSERT_TRUE(read) << read.error();
    // The index tells which request type was read; several requests have the same fields, such as
    // a lone list of paths, and differ only in their name.
    EXPECT_EQ(read->index(), request.index());
    JsonWriter again;
    ASSERT_TRUE(write_command(again, *read));
    EXPECT_EQ(again.text(), wire);
  }
  // The column is that of the inner closing brace, the 16th character, where the object ends
  // without the field. In the next check, column 7 is the closing quote of the unknown name.
  EXPECT_EQ(read_command(R"({"BranchList":{}})").error(),
            "missing field `archived` at line 1 column 16");
  EXPECT_EQ(read_command(R"({"Nope":{}})").error(), "unknown variant `Nope` at line 1 column 7");
  // A byte that is not valid UTF-8 makes the write fail; it is not replaced as in the "complete"
  // payload.
  JsonWriter bad;
  EXPECT_FALSE(write_command(bad, VornBranchResetArgs{"\xff", "main"}));
}

TEST(CallTable, RowsHaveTheirVariantsTags) {
  // Rows that share a variant name fall into one map entry, so the size check at the end fails on
  // a duplicate. A lookup of a missing name would add an entry with tag 0, which the expected tags
  // would catch.
  std::map<std::string, int> tags;
  for (const CallRow& row : call_table()) tags[std::string(row.variant)] = row.tag;
  EXPECT_EQ(tags["BranchList"], 13);
  EXPECT_EQ(tags["StorageGetFile"], 125);
  EXPECT_EQ(tags["RevisionCommit"], 84);
  EXPECT_EQ(tags.size(), call_table().size()) << "one row a variant";
}

}  // namespace
}  // namespace vorn
