// The real service process, run by the tests with a runtime folder of their own: its socket,
// its life, and the same calls made in this process and through it.
#include "vorn-service/service.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "service_process.hpp"
#include "testing/call_events.hpp"
#include "testing/scoped_env.hpp"
#include "testing/shell_output.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vorn_service_child.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/event/codec.hpp"
#include "vorn/event/common_rows.hpp"
#include "vorn/event/storage_rows.hpp"
#include "vorn/message_frame.hpp"
#include "vorn/remote_message.hpp"
#include "vorn/service_request.hpp"
#include "vorn/storage_handles.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace proc = facilities::process;
using test::ServiceProcess;
using testing_support::ScopedEnv;
using testing_support::TempDir;

using Seen = testing_support::CallEventLog;

VornCallGlobals globals_for(const fs::path& repository) {
  VornCallGlobals g;
  g.repository_path = repository.string();
  g.working_directory = repository.string();
  g.correlation_id = "parity";
  g.local = 1;
  return g;
}

VornRevisionCommitArgs commit_args(std::string message) {
  VornRevisionCommitArgs args;
  args.message = std::move(message);
  return args;
}

// Times and the ids of new things differ between two runs.
std::string masked(std::string text) {
  static const std::regex time(R"re("(timestamp|created|time)":[0-9]+)re");
  static const std::regex id(R"re("(id|handleId)":"[0-9a-f]+")re");
  // Each process numbers its storage handles from 1: one opened here before differs.
  static const std::regex handle(R"re("handleId":[0-9]+)re");
  text = std::regex_replace(text, time, "\"$1\":0");
  text = std::regex_replace(text, handle, "\"handleId\":0");
  return std::regex_replace(text, id, "\"$1\":\"\"");
}

class RealService : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VORN_USE_SERVICE");
    service_.emplace(runtime_.path());
    ASSERT_TRUE(service_->ready());
  }
  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->stop(), 0);
    }
  }

  TempDir runtime_{"run"};
  ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
  std::optional<ServiceProcess> service_;
};

TEST_F(RealService, EachFamilyAnswersAlikeInProcessAndThroughTheService) {
  TempDir made_here, made_there;
  VornRepositoryCreateArgs create;
  create.repository_url = "project";
  {
    Seen here, there;
    const auto a = run_in_process(here.handler(), globals_for(made_here.path()), create);
    const auto b = run_service_call(there.handler(), globals_for(made_there.path()), create);
    ASSERT_EQ(a, 0u);
    EXPECT_EQ(a, b);
    ASSERT_EQ(here.events().size(), there.events().size());
    for (std::size_t i = 0; i < here.events().size(); ++i)
      EXPECT_EQ(here.events()[i].first, there.events()[i].first);
  }
  // The rest on one repository: the same bytes.
  const fs::path repository = made_here.path();
  fs::create_directories(repository / "out");
  const std::vector<std::pair<std::string, CallRequest>> cases = {
      {"branch list", VornBranchListArgs{}},
      {"branch info", VornBranchInfoArgs{std::string("main"), std::nullopt}},
      {"branch info unknown", VornBranchInfoArgs{std::string("nope"), std::nullopt}},
      {"branch create without a revision", VornBranchCreateArgs{"topic", "", ""}},
      {"branch archive of the current branch", VornBranchArchiveArgs{"main", "", 0, "", 0}},
      {"branch reset", VornBranchResetArgs{"nowhere", "main"}},
      {"dump", VornRepositoryDumpArgs{"", "", 0}},
      {"dump of an unknown revision", VornRepositoryDumpArgs{"nope", "", 0}},
      {"revision history", VornRevisionHistoryArgs{"", "main", 0, 10, 0}},
      {"revision history of an unknown branch", VornRevisionHistoryArgs{"", "nope", 0, 10, 1}},
      {"revision info", VornRevisionInfoArgs{"", 1, 1}},
      {"revision info of an unknown revision", VornRevisionInfoArgs{"nope", 0, 0}},
      {"revision diff", VornRevisionDiffArgs{"main", "", {}}},
      {"revision diff of an unknown revision", VornRevisionDiffArgs{"nope", "", {"a.txt"}}},
      {"cherry-pick resolve mine with no cherry-pick in progress",
       VornRevisionCherryPickResolveMineArgs{{"a.txt"}}},
      {"cherry-pick resolve theirs with no cherry-pick in progress",
       VornRevisionCherryPickResolveTheirsArgs{{"a.txt"}}},
      {"sync to an unknown revision", VornRevisionSyncArgs{"nope", 0, 0, {}, {}, 0, 0}},
      {"clone over an existing working copy",
       [] {
         VornRepositoryCloneArgs clone;
         clone.repository_url = "vorn://127.0.0.1:1/team/project";
         return clone;
       }()},
      {"commit with nothing staged", commit_args("m")},
      {"file reset", VornFileResetArgs{{"missing.txt"}, "", false}},
      {"file write", VornFileWriteArgs{"", "missing.txt", "", (repository / "out/f").string()}},
      {"merge resolve with no merge in progress", VornBranchMergeResolveMineArgs{{"a.txt"}}},
      {"revert resolve with no revert in progress", VornRevisionRevertResolveTheirsArgs{{"a.txt"}}},
      {"branch switch to an unknown branch", VornBranchSwitchArgs{"nope", "", 0, 0}},
      {"merge start of an unknown branch", VornBranchMergeStartArgs{"nope", "m", 0, "", 0}},
      {"merge abort with no merge in progress", VornBranchMergeAbortArgs{"", 0}},
      // A scan records what it found, so the second of two would see the first's: plain.
      {"status", VornRepositoryStatusArgs{1, 0, 0, 0, 0, 0, 1, {}}},
      {"status of a path outside", VornRepositoryStatusArgs{0, 0, 0, 0, 0, 0, 0, {"/elsewhere"}}},
      {"file write inside the tree",
       VornFileWriteArgs{"", "missing.txt", "", (repository / "in.txt").string()}},
      // Last: they change the staged state, which the two processes then read anew.
      {"file unstage with nothing staged", VornFileUnstageArgs{{"missing.txt"}}},
      {"auth list", VornAuthListArgs{0}},
      // In memory: the repository's own stores stay locked by the process that opened them.
      {"storage open", VornStorageOpenArgs{"", 1, {}, 0, 0, 0}},
      {"storage get-file on an unknown handle", VornStorageGetFileArgs{99, {}}},
      {"storage flush on an unknown handle", VornStorageFlushArgs{99}},
      {"storage close on an unknown handle", VornStorageCloseArgs{99}},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);

    Seen here, there;
    const auto a = run_in_process(here.handler(), globals_for(repository), request);
    const auto b = run_service_call(there.handler(), globals_for(repository), request);
    EXPECT_EQ(a, b);
    auto ours = here.events(), theirs = there.events();
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours.back().first, "complete");
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i].first, theirs[i].first);
      EXPECT_EQ(masked(ours[i].second), masked(theirs[i].second));
    }
  }
}

// A store opened in the service and a get-file on it: their records come back through the
// service's replies and read as their rows give them, the item's status by its name.
TEST_F(RealService, StorageRecordsComeBackThroughTheService) {
  TempDir dir;
  Seen opened;
  ASSERT_EQ(run_service_call(opened.handler(), globals_for(dir.path()),
                             VornStorageOpenArgs{"", 1, {}, 0, 0, 0}),
            0u);
  auto handle =
      event::decode_record<base::VornStorageOpenedEventData>(opened.record("storageOpened"));
  ASSERT_TRUE(handle) << handle.error().message;
  VornStorageGetFileItem empty;  // the empty content, written without reading the store
  empty.id = 7;
  empty.partition[0] = 1;
  empty.path = (dir.path() / "empty.bin").string();
  VornStorageGetFileItem invalid;  // no partition
  invalid.id = 8;
  invalid.path = (dir.path() / "never.bin").string();
  Seen got;
  EXPECT_EQ(run_service_call(got.handler(), globals_for(dir.path()),
                             VornStorageGetFileArgs{handle->handle_id, {empty, invalid}}),
            1u);
  std::vector<std::pair<std::uint64_t, std::string_view>> items;
  for (const auto& [name, record] : got.events()) {
    if (name != "storageGetItemComplete") continue;
    auto item = event::decode_record<base::VornStorageGetItemCompleteEventData>(record);
    ASSERT_TRUE(item) << record << ": " << item.error().message;
    items.emplace_back(item->id, event::kStorageErrorCodeSet.names[item->error_code]);
  }
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::pair<std::uint64_t, std::string_view>>{
                       {7, "None"}, {8, "InvalidArguments"}}));
  EXPECT_TRUE(fs::exists(dir.path() / "empty.bin"));
  Seen closed;
  EXPECT_EQ(run_service_call(closed.handler(), globals_for(dir.path()),
                             VornStorageCloseArgs{handle->handle_id}),
            0u);
}

// A handle lives where it was issued: one the service opened (and reported only by its
// event) is unknown to this process once the variable is gone, and still the service's.
TEST_F(RealService, AHandleTheServiceIssuedIsUnknownInThisProcess) {
  TempDir dir;
  std::uint64_t handle = 0;
  {
    ScopedEnv use("VORN_USE_SERVICE", "1");
    // Each process numbers its own handles: a number that other tests of this program still
    // hold here is passed over (the service keeps it open until it stops).
    for (int tries = 0; tries < 64 && (handle == 0 || acquire_store(handle)); ++tries) {
      Seen opened;
      ASSERT_EQ(delegate_call(opened.handler(), globals_for(dir.path()),
                              VornStorageOpenArgs{"", 1, {}, 0, 0, 0}),
                0u);
      auto record =
          event::decode_record<base::VornStorageOpenedEventData>(opened.record("storageOpened"));
      ASSERT_TRUE(record) << record.error().message;
      handle = record->handle_id;
    }
    ASSERT_FALSE(acquire_store(handle)) << "every number the service gave is held here";
  }
  Seen flushed;
  EXPECT_EQ(delegate_call(flushed.handler(), globals_for(dir.path()), VornStorageFlushArgs{handle}),
            1u);
  EXPECT_NE(flushed.record("complete").find("storage handle is unknown or has been closed"),
            std::string::npos)
      << flushed.record("complete");
  ScopedEnv use("VORN_USE_SERVICE", "1");
  Seen there;
  EXPECT_EQ(delegate_call(there.handler(), globals_for(dir.path()), VornStorageFlushArgs{handle}),
            0u);
  EXPECT_EQ(delegate_call(there.handler(), globals_for(dir.path()), VornStorageCloseArgs{handle}),
            0u);
}

TEST_F(RealService, VornUseServiceSendsTheCallToTheService) {
  TempDir made;
  ScopedEnv use("VORN_USE_SERVICE", "0");
  Seen seen;
  VornRepositoryCreateArgs create;
  create.repository_url = "project";
  ASSERT_EQ(delegate_call(seen.handler(), globals_for(made.path()), create), 0u);
  // The service made it: this process never opened it, and reopening here finds it.
  ::unsetenv("VORN_USE_SERVICE");
  Seen listed;
  ASSERT_EQ(delegate_call(listed.handler(), globals_for(made.path()), VornBranchListArgs{}), 0u);
  bool main_listed = false;
  for (const auto& [n, p] : listed.events())
    main_listed |= n == "branchListEntry" && p.find("\"main\"") != std::string::npos;
  EXPECT_TRUE(main_listed);
}

// Sends one request frame to the service; the record of the "error" event it answers with,
// after checking that the code 1 follows it.
std::string refusal_of(const std::vector<std::uint8_t>& frame) {
  auto socket = connect_local_service();
  EXPECT_TRUE(socket);
  if (!socket) return {};
  EXPECT_TRUE(write_all_or_error(*socket, frame));
  auto first = read_service_message(*socket);
  EXPECT_TRUE(first && *first);
  if (!first || !*first) return {};
  EXPECT_EQ((*first)->message.event_tag, "error");
  auto second = read_service_message(*socket);
  EXPECT_TRUE(second && *second);
  if (second && *second) {
    EXPECT_EQ((*second)->message.kind, VornServiceMessage::Kind::ApiResult);
    EXPECT_EQ((*second)->message.result, 1);
  }
  return std::string((*first)->message.event_data);
}

TEST_F(RealService, TheSocketIsPrivateAndABrokenRequestIsAnswered) {
  struct stat st {};
  ASSERT_EQ(::lstat(service_->socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  // A request that is not one: an "error" event and the code 1, and the service goes on.
  const std::string payload = R"({"globals":{},"command":{"NoSuchCall":{}}})";
  const auto header = encode_frame_header(static_cast<std::uint32_t>(payload.size()), 1);
  std::string bytes(header.begin(), header.end());
  bytes += payload;
  EXPECT_NE(refusal_of(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))
                .find("unknown variant `NoSuchCall`"),
            std::string::npos);
  Seen seen;
  EXPECT_EQ(run_service_call(seen.handler(), {}, VornAuthListArgs{0}), 0u);
}

// Every variant of the protocol that the library does not run, as the client writes it,
// reads in the service (a request that does not read is answered "reading request: ..."),
// which answers it with an "error" event naming it and the code 1, and goes on serving.
TEST_F(RealService, AVariantTheLibraryDoesNotRunIsReadAndRefusedByName) {
  auto every = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<UnservedRequest>{UnservedRequest(std::in_place_index<I>)...};
  }
  (std::make_index_sequence<std::variant_size_v<UnservedRequest>>());
  ASSERT_EQ(every.size(), 104u);
  for (UnservedRequest& request : every) {
    const std::string variant(unserved_row(request).variant);
    auto frame = serialize_remote_message(make_remote_message({}, std::move(request)));
    ASSERT_TRUE(frame);
    auto record = event::decode_record<base::VornErrorEventData>(refusal_of(*frame));
    ASSERT_TRUE(record) << variant << ": " << record.error().message;
    EXPECT_EQ(record->error_inner.view(), variant + " is not run by this service");
    event::release_record(*record);
  }
  Seen seen;
  EXPECT_EQ(run_service_call(seen.handler(), {}, VornAuthListArgs{0}), 0u);
}

// The same variants with random fields, written by another language's standard library from
// field tables of its own (the writer of the request reader's tests): each reads in the
// service, which names it in its refusal. Nothing of a request is printed (tokens).
TEST_F(RealService, RequestsOfAnIndependentWriterReadInTheService) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 is not installed";
  const std::string command = "python3 " + std::string(QM_REQUEST_WRITER) + " 77 2";
  // One request a line; the last line's end is given back.
  const std::string all = testing_support::shell_output(command) + "\n";
  std::map<int, std::string_view> unserved;
  for (const UnservedRow& row : unserved_table()) unserved[row.tag] = row.variant;
  std::size_t line_no = 0, sent = 0;
  for (std::size_t at = 0; at < all.size(); ++line_no) {
    const std::size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string payload = all.substr(at, end - at);
    at = end + 1;
    const auto row = unserved.find(static_cast<int>(line_no % kRemoteCommandCount));
    if (row == unserved.end()) continue;  // a call the service would run
    const auto header = encode_frame_header(static_cast<std::uint32_t>(payload.size()), 1);
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    auto record = event::decode_record<base::VornErrorEventData>(refusal_of(frame));
    ASSERT_TRUE(record) << row->second;
    EXPECT_EQ(record->error_inner.view(), std::string(row->second) + " is not run by this service");
    event::release_record(*record);
    ++sent;
  }
  EXPECT_EQ(sent, 2 * unserved.size());
}

// Stages every file below `worktree` in this process, as a user's stage would.
void stage_all(const fs::path& worktree, std::vector<std::string> paths) {
  auto ctx = std::make_shared<revision::ExecutionContext>();
  ctx->globals = globals_for(worktree);
  ctx->working_folder = worktree;
  revision::with_execution_context(ctx, [&] {
    auto repository = revision::open_repository_instance(
        revision::repository_acquire_write_token(worktree), worktree, revision::OpenAccess::Write);
    ASSERT_TRUE(repository) << repository.error().to_string();
    revision::StageOptions scan;
    scan.scan = true;
    ASSERT_TRUE(revision::stage_files(*repository, paths, scan));
    ASSERT_TRUE(revision::flush_call_stores(**repository, false));
  });
}

// A new repository at `work` with `files` small files spread over `folders` folders of "docs",
// all staged.
void staged_docs(const fs::path& work, int files, int folders) {
  Seen created;
  VornRepositoryCreateArgs create;
  create.repository_url = "project";
  ASSERT_EQ(run_in_process(created.handler(), globals_for(work), create), 0u);
  for (int i = 0; i < files; ++i) {
    const fs::path file =
        work / "docs" / std::to_string(i % folders) / (std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "file " << i;
  }
  stage_all(work, {"docs"});
}

// The service sends a call's events gathered into few writes: a dump whose records fill many
// of them (3,000 files, some hundreds of KiB) arrives whole and in order, as in this process,
// with the result after its last event.
TEST_F(RealService, ADumpOfManyEventsArrivesWholeAndInOrder) {
  TempDir work;
  ASSERT_NO_FATAL_FAILURE(staged_docs(work.path(), 3000, 30));
  Seen committed;
  ASSERT_EQ(run_in_process(committed.handler(), globals_for(work.path()), commit_args("all")), 0u)
      << committed.record("complete");

  Seen here, there;
  const VornRepositoryDumpArgs dump{"", "", 0};
  ASSERT_EQ(run_in_process(here.handler(), globals_for(work.path()), dump), 0u);
  ASSERT_EQ(run_service_call(there.handler(), globals_for(work.path()), dump), 0u);
  const auto ours = here.events(), theirs = there.events();
  std::size_t bytes = 0;
  for (const auto& [name, record] : theirs) bytes += name.size() + record.size();
  EXPECT_GT(bytes, 4u * 64 * 1024);
  ASSERT_EQ(ours.size(), theirs.size());
  EXPECT_GT(ours.size(), 3000u);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(ours[i].first, theirs[i].first) << i;
    ASSERT_EQ(masked(ours[i].second), masked(theirs[i].second)) << i;
  }
  EXPECT_EQ(theirs.back().first, "complete");
}

TEST_F(RealService, AServiceKilledDuringACommitLeavesARepositoryThatWorks) {
  TempDir work;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kFiles = 1000;  // the sanitizers' runs are many times slower
#else
  constexpr int kFiles = 10000;
#endif
  ASSERT_NO_FATAL_FAILURE(staged_docs(work.path(), kFiles, 100));

  // The service is ended by force once its commit is under way (its first event came). What
  // the handler uses is shared with it: "end" may come after the call returned.
  struct FirstEvent {
    std::mutex mu;
    std::condition_variable cv;
    bool seen = false;
  };
  auto first = std::make_shared<FirstEvent>();
  Seen failure;
  std::uint32_t code = 0;
  std::thread call([&, first, record = failure.handler()] {
    code = run_service_call(
        [first, record](const revision::RelayEvent& e) {
          record(e);
          std::lock_guard l(first->mu);
          first->seen = true;
          first->cv.notify_all();
        },
        globals_for(work.path()), commit_args("all"));
  });
  {
    std::unique_lock l(first->mu);
    first->cv.wait(l, [&] { return first->seen; });
  }
  service_->kill();
  call.join();
  service_.reset();
  RecordProperty("killed_during_commit", code != 0 ? "yes" : "no");
  if (code != 0) {
    EXPECT_EQ(code, 1u);
    EXPECT_NE(
        failure.record("error").find("Vorn service closed connection without sending a result"),
        std::string::npos)
        << failure.record("error");
  }
  // A new commit in this process goes through, on the old revision or the new one.
  std::ofstream(work.path() / "docs" / "late.txt") << "late";
  stage_all(work.path(), {"docs"});
  Seen committed;
  EXPECT_EQ(run_in_process(committed.handler(), globals_for(work.path()), commit_args("after")), 0u)
      << committed.record("complete");
  Seen listed;
  EXPECT_EQ(run_in_process(listed.handler(), globals_for(work.path()), VornBranchListArgs{}), 0u);
}

// The records of every event of `seen` named `name`, run together.
std::string records_named(const Seen& seen, std::string_view name) {
  std::string out;
  for (const auto& [n, record] : seen.events())
    if (n == name) out += record;
  return out;
}

// The files in the dump of the working copy's revision.
std::size_t dumped_files(const fs::path& work) {
  Seen dump;
  EXPECT_EQ(run_service_call(dump.handler(), globals_for(work), VornRepositoryDumpArgs{"", "", 0}),
            0u);
  std::size_t files = 0;
  for (const auto& [name, record] : dump.events())
    files += name == "repositoryStateDumpNode" && record.find(".txt") != std::string::npos;
  return files;
}

// A client that hangs up in the middle of its commit cancels it, as any call: a commit stopped
// before its branch head was written is absent and its changes stay staged for the next
// commit; one past it finishes whole. Either way the repository holds exactly one of the two
// commits made on it, with every file, when a new service process reads it.
TEST_F(RealService, AClientThatHangsUpDuringItsCommitCancelsItOrLeavesItWhole) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kFiles = 1000;
#else
  constexpr int kFiles = 6000;
#endif
  using namespace std::chrono_literals;
  struct Point {
    const char* name;
    bool after_first_event;
    std::chrono::milliseconds delay;
  };
  const Point points[] = {{"right after the request", false, 0ms},
                          {"at its first event", true, 0ms},
                          {"50 ms after its first event", true, 50ms},
                          {"300 ms after its first event", true, 300ms},
                          {"1 s after its first event", true, 1000ms}};
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    TempDir work;
    ASSERT_NO_FATAL_FAILURE(staged_docs(work.path(), kFiles, 50));
    {
      auto socket = connect_local_service();
      ASSERT_TRUE(socket);
      auto frame = serialize_remote_message(
          make_remote_message(globals_for(work.path()), commit_args("hung")));
      ASSERT_TRUE(frame);
      ASSERT_TRUE(write_all_or_error(*socket, *frame));
      if (point.after_first_event) {
        pollfd p{socket->fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1);
      }
      std::this_thread::sleep_for(point.delay);
    }  // closed: the client is gone
    // The next commit takes its turn once the first one ended.
    Seen again;
    const std::uint32_t code =
        run_service_call(again.handler(), globals_for(work.path()), commit_args("again"));
    EXPECT_EQ(service_->stop(), 0);  // its stores flushed
    service_.emplace(runtime_.path());
    ASSERT_TRUE(service_->ready());
    Seen history;
    ASSERT_EQ(
        run_service_call(history.handler(), globals_for(work.path()), VornRevisionHistoryArgs{}),
        0u);
    const std::string messages = records_named(history, "metadata");
    const bool hung = messages.find("hung") != std::string::npos;
    RecordProperty(point.name, hung ? "finished" : "cancelled");
    if (code == 0) {
      EXPECT_FALSE(hung) << "the hung-up commit landed and the next one too";
      EXPECT_NE(messages.find("again"), std::string::npos);
    } else {
      EXPECT_NE(again.record("complete").find("Nothing staged for commit"), std::string::npos)
          << again.record("complete");
      EXPECT_TRUE(hung) << "neither commit landed";
    }
    EXPECT_EQ(dumped_files(work.path()), static_cast<std::size_t>(kFiles));
    // A hang-up before the commit could start stops it.
    if (!point.after_first_event) {
      EXPECT_FALSE(hung) << "the commit went on without its client";
    }
  }
}

TEST(ServiceLife, AStaleSocketIsReplacedAndAnythingElseStopsTheStart) {
  TempDir runtime("run");
  const fs::path path = runtime.path() / "vorn_service";
  {
    // A socket left by a service that is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  ServiceProcess first(runtime.path());
  ASSERT_TRUE(first.ready());
  ServiceProcess second(runtime.path());
  EXPECT_EQ(second.exit_code(), 1) << "another service answers there";
  EXPECT_EQ(first.stop(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the socket goes with the service";

  testing_support::TempDir other("run");
  fs::create_directory(other.path() / "vorn_service");
  ServiceProcess blocked(other.path());
  EXPECT_EQ(blocked.exit_code(), 1) << "not a socket: left alone";
  EXPECT_TRUE(fs::is_directory(other.path() / "vorn_service"));
}

// The parent of the test below, run as a process of its own: starts a service tied to it,
// prints the service's pid once it answers, and waits to be killed.
TEST(ServiceLifeline, ParentRole) {
  const char* runtime = std::getenv("QM_LIFELINE_RUNTIME");
  if (!runtime) GTEST_SKIP() << "runs only as the lifeline test's parent";
  auto child = testing_support::VornServiceChild::start(
      {.executable = QM_VORN_SERVICE_EXE, .runtime = runtime});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait_ready());
  std::printf("service %d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}

TEST(ServiceLifeline, AParentKilledBySigkillTakesItsServiceWithIt) {
  TempDir runtime("run");
  proc::Command command("/proc/self/exe");
  command.arg("--gtest_filter=ServiceLifeline.ParentRole");
  command.set_env("QM_LIFELINE_RUNTIME", runtime.path().string());
  command.stderr_mode = proc::Stdio::Inherit;
  auto parent = proc::spawn(command);
  ASSERT_TRUE(parent) << parent.error().message;
  proc::UniqueFd out = parent->take_stdout();
  // Its test framework speaks first; the line "service <pid>" follows.
  std::string said, line;
  int service_pid = 0;
  char c = 0;
  while (service_pid == 0 && ::read(out.get(), &c, 1) == 1) {
    said += c;
    if (c != '\n') {
      line += c;
      continue;
    }
    (void)std::sscanf(line.c_str(), "service %d", &service_pid);
    line.clear();
  }
  ASSERT_GT(service_pid, 0) << said;
  const proc::UniqueFd service(static_cast<int>(::syscall(SYS_pidfd_open, service_pid, 0)));
  ASSERT_TRUE(service.valid());

  ::kill(parent->pid(), SIGKILL);
  ASSERT_TRUE(parent->wait());
  // Bounded only so that a failure ends the test instead of hanging it.
  pollfd ended{service.get(), POLLIN, 0};
  const bool gone = ::poll(&ended, 1, 60000) == 1;
  if (!gone) ::kill(service_pid, SIGKILL);
  EXPECT_TRUE(gone) << "the service outlived its parent";
  EXPECT_FALSE(fs::exists(fs::symlink_status(runtime.path() / "vorn_service")))
      << "it stopped as on SIGTERM, removing its socket";
}

TEST(ServiceLifeline, TheEndOfTheLifelineStopsTheServiceCleanly) {
  TempDir runtime("run");
  auto child = testing_support::VornServiceChild::start(
      {.executable = QM_VORN_SERVICE_EXE, .runtime = runtime.path()});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait_ready());
  child->cut_lifeline();
  EXPECT_EQ(child->wait(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(child->socket())));
}

}  // namespace
}  // namespace vorn
