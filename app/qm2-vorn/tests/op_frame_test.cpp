/*
 * Checks how a backend call is run and turned into an answer: its events become a list or an error
 * text, its progress events become messages and percentages, and a cancel is weighed against how
 * the call ended. Several tests use a stub call that emits chosen events and returns a chosen
 * status, given as an argument or installed through ScopedBackendCall; the time-out tests let the
 * real delegated call connect to a silent socket. Progress goes into a relay that is drained with
 * try_recv afterwards, which shows what was sent and in what order.
 */
#include "qm2-vorn/backend/op_frame.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qm2-vcs/vorn_failure.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "testing/log_capture.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn_repo.hpp"

namespace qm2::vorn_backend {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// The third member stays null, so whatever reads the event has just the name and the JSON text to
// work from.
CollectedEvent ev(std::string name, std::string payload) {
  return CollectedEvent{std::move(name), std::move(payload), nullptr};
}

// Gives the bare text without the "command failed (exit N): " prefix. An error of another kind
// yields a placeholder, so a comparison fails with a readable difference instead of std::get
// throwing.
std::string message_of(const vcs::VcsErrorKind& e) {
  const auto* f = std::get_if<vcs::VcsErrorKind::CommandFailed>(&e.value);
  return f ? f->stderr_text : "<not a command failure>";
}

// An error event beats a complete event even when its text is empty, while an empty text in a
// complete event is passed over. That is why one row expects "" and another expects "early",
// although the last complete there is an empty one.
TEST(ErrorDisplayMessage, TheLastErrorElseTheLastCompleteTextElseTheFallback) {
  struct Row {
    const char* name;
    EventList events;
    std::int32_t status;
    std::string message;
  };
  const Row rows[] = {
      {"two errors: the later",
       {ev("error", R"({"errorType":1,"errorInner":"first"})"),
        ev("error", R"({"errorType":1,"errorInner":"second"})")},
       3,
       "second"},
      {"an empty error wins over a complete text",
       {ev("error", R"({"errorType":1,"errorInner":""})"),
        ev("complete", R"({"status":3,"error":{"errorCode":3,"message":"late"}})")},
       3,
       ""},
      {"the last complete with a text",
       {ev("complete", R"({"status":3,"error":{"errorCode":3,"message":"early"}})"),
        ev("complete", R"({"status":3,"error":{"errorCode":3,"message":""}})")},
       3,
       "early"},
      {"only empty completes",
       {ev("complete", R"({"status":5,"error":{"message":""}})")},
       5,
       "vorn op failed (status 5)"},
      {"a log only (failed exchange without error)",
       {ev("log", R"({"level":"error","message":"Failed to send command"})")},
       1,
       "vorn op failed (status 1)"},
      {"no events", {}, 13, "vorn op failed (status 13)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto error = error_display_message(row.events, row.status);
    EXPECT_EQ(message_of(error), row.message);
    // The display form puts the exit status before the text: status 3 with "second" reads "command
    // failed (exit 3): second".
    EXPECT_EQ(vcs::display_vcs_error(error),
              "command failed (exit " + std::to_string(row.status) + "): " + row.message);
    const auto& failed = std::get<vcs::VcsErrorKind::CommandFailed>(error.value);
    // A classification has to be present for the fallback texts too, since the user message is
    // derived from the status and not from the text.
    ASSERT_TRUE(failed.classification);
    EXPECT_EQ(failed.exit_code, row.status);
  }
  // Status 13 reads "Not found" for the user; 12 is not_authenticated.
  const auto not_found = error_display_message({}, 13);
  EXPECT_EQ(vcs::vcs_error_user_message(not_found), "Not found");
  const auto unauthenticated = error_display_message({}, 12);
  EXPECT_EQ(
      std::get<vcs::VcsErrorKind::CommandFailed>(unauthenticated.value).classification->category(),
      "not_authenticated");
}

// The first half checks the mapping of single events through read_progress; the second sends
// events through a sink to check what reaches the relay and what stays in the buffer.
TEST(ProgressMapper, TextsPercentagesAndDedupe) {
  struct Row {
    const char* name;
    const char* payload;
    // None means the event sends no message, as for a commit that has no files yet or an event
    // that is not progress at all.
    std::optional<std::string> text;
    // Rounded to the nearest whole number: 1 of 3 gives 33 and 2 of 3 gives 67. None where a total
    // of 0 would mean dividing by zero.
    std::optional<int> percent;
  };
  // Some texts add up several counts: 2 resets and 1 delete read as 3 files, and a sync with 3 of
  // 6 updates and 1 of 2 deletes reads as 4 of 8. The sync's 50 percent appears when
  // discoveryComplete is true and is withheld when it is 0, because the totals can still grow.
  // Byte amounts are left out while the total is 0, and a clone gets no percentage even when its
  // total is known.
  const Row rows[] = {
      {"branchMergeIntoFragmentProgress", R"({"complete":1,"count":3})",
       "Transferring 1 of 3 fragments", 33},
      {"branchMergeIntoFragmentProgress", R"({"complete":2,"count":3})",
       "Transferring 2 of 3 fragments", 67},
      {"branchMergeIntoFragmentProgress", R"({"complete":0,"count":0})",
       "Transferring 0 of 0 fragments", std::nullopt},
      {"branchPushFragmentProgress",
       R"({"complete":1,"count":2,"bytesTransferred":1536,"bytesTotal":1048576})",
       "Uploading 1 of 2 fragments \u00b7 1.5 KB of 1.0 MB", 50},
      {"branchPushFragmentProgress",
       R"({"complete":1,"count":2,"bytesTransferred":0,"bytesTotal":0})",
       "Uploading 1 of 2 fragments", 50},
      {"fileResetProgress", R"({"count":{"fileResetCount":2,"fileDeleteCount":1}})",
       "Reverting 3 files", std::nullopt},
      {"fileStageProgress", R"({"count":{"totalCount":7}})", "Staging 7 items", std::nullopt},
      {"fileUnstageProgress", R"({"count":{"totalCount":4}})", "Unstaging 4 items", std::nullopt},
      {"repositoryCloneProgress", R"({"count":{"fileCount":1,"bytesTransferred":0}})",
       "Cloning\u2026", std::nullopt},
      {"repositoryCloneProgress",
       R"({"count":{"fileCount":5,"fileComplete":2,"bytesTransferred":0,"bytesTotal":0,"discoveryComplete":0}})",
       "Downloading 2 of 5 files", std::nullopt},
      {"repositoryCloneProgress",
       R"({"count":{"fileCount":1,"bytesTransferred":1024,"bytesTotal":1073741824}})",
       "Cloning 1.0 KB of 1.0 GB", std::nullopt},
      {"revisionCommitProgress", R"({"count":{"fileTotal":0}})", std::nullopt, std::nullopt},
      {"revisionSyncProgress",
       R"({"fileUpdate":0,"fileUpdateTotal":0,"fileDelete":0,"fileDeleteTotal":0})",
       "Preparing sync", std::nullopt},
      {"revisionSyncProgress",
       R"({"fileUpdate":3,"fileUpdateTotal":6,"fileDelete":1,"fileDeleteTotal":2,"discoveryComplete":true})",
       "Updating files 4 of 8", 50},
      {"revisionSyncProgress",
       R"({"fileUpdate":3,"fileUpdateTotal":6,"fileDelete":1,"fileDeleteTotal":2,"discoveryComplete":0})",
       "Updating files 4 of 8", std::nullopt},
      {"branchListEntry", R"({"name":"x"})", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.payload);
    const auto r = read_progress(ev(row.name, row.payload));
    EXPECT_EQ(r.text, row.text);
    EXPECT_EQ(r.percent ? std::optional<int>(*r.percent) : std::nullopt, row.percent);
  }
  // The unit changes exactly at 1024, and plain bytes are written without a decimal.
  EXPECT_EQ(format_byte_size(1023), "1023 B");
  EXPECT_EQ(format_byte_size(1024), "1.0 KB");
  // The done count is far above the total and multiplying it by 100 would overflow 64 bits; the
  // answer still has to be capped at 100.
  EXPECT_EQ(progress_percent(std::numeric_limits<std::uint64_t>::max(), 3), 100);

  // A burst of equal events sends once; a lower percentage is never sent.
  auto [sender, receiver] = vcs::new_progress_relay();
  auto sink = new_event_sink(sender);
  for (const char* p : {R"({"complete":2,"count":4})", R"({"complete":2,"count":4})",
                        R"({"complete":1,"count":4})", R"({"complete":3,"count":4})"})
    sink.handler(ev("branchMergeIntoFragmentProgress", p));
  std::vector<std::string> seen;
  while (auto u = receiver.try_recv()) {
    // Text and percentage arrive as separate updates, so both go into one list to check their
    // relative order as well.
    if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value)) seen.push_back(m->text);
    if (auto* p = std::get_if<vcs::ProgressUpdate::Percent>(&u->value))
      seen.push_back(std::to_string(p->value) + "%");
  }
  // The first event sends its text and 50%, and its repeat sends nothing. 1 of 4 has a new text,
  // but its 25% is below the 50% already sent, so the text goes alone. 3 of 4 sends both again.
  EXPECT_EQ(seen, (std::vector<std::string>{"Transferring 2 of 4 fragments", "50%",
                                            "Transferring 1 of 4 fragments",
                                            "Transferring 3 of 4 fragments", "75%"}));
  // Dropping repeats concerns the relay alone: the buffer still holds the four events, the equal
  // ones included.
  EXPECT_EQ(sink.buffer->take().size(), 4u);
}

// A listener at the service's socket that takes connections and never answers.
class HeldService {
 public:
  // Listens before the thread starts, so a client can connect as soon as the constructor returns.
  // The socket path must fit the small fixed array in sockaddr_un; snprintf would cut a longer one
  // and the client would look elsewhere.
  explicit HeldService(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // The connection is kept open on purpose: closing it would give the client an end of
        // stream, which is a kind of answer.
        held_.push_back(c);
        accepted_.fetch_add(1);
      }
    });
  }
  // The shutdown makes the blocked accept return an error, which ends the thread's loop; without
  // it the join could wait for ever.
  ~HeldService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joined before the held connections are closed, because the thread appends to that list
    // without a lock.
    thread_.join();
    for (int c : held_) ::close(c);
  }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::vector<int> held_;
  // Atomic because the test thread polls it while the accept thread counts up.
  std::atomic<int> accepted_{0};
};

// A service that takes the request and never answers: the cancel cannot learn that the call
// stopped there. The run gives up after the grace and answers a time-out of the service, whose
// work may still run, never "cancelled".
TEST(RunBackendOp, CancelAgainstAServiceThatNeverAnswersIsATimeOutOfTheService) {
  testing_support::install_log_capture();
  TempDir runtime("run");
  // The runtime directory and the socket name below it together lead the delegated call to the
  // held listener, so both must be in place before the call starts.
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  ScopedEnv use("VORN_USE_SERVICE", "1");
  HeldService service(runtime.path() / "vorn_service");
  // Passes the call on to the real delegate_call and changes nothing but the grace, so the test
  // waits 300 ms instead of the default time.
  const ScopedBackendCall short_grace([](vorn::EventHandler handler, vorn::VornCallGlobals g,
                                         vorn::CallRequest r, const vorn::CallRunOptions& o) {
    vorn::CallRunOptions options = o;
    options.service_cancel_grace = std::chrono::milliseconds(300);
    return vorn::delegate_call(std::move(handler), std::move(g), std::move(r), options);
  });
  (void)testing_support::take_captured_events();

  auto [sender, receiver] = vcs::new_progress_relay();
  OpContext ctx{vcs::CancelToken{}, sender, nullptr};
  // The outer optional is empty until the call has returned; the inner expected holds its list or
  // its error.
  std::optional<std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind>> result;
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point returned;
  // The call blocks until after the cancel, so it needs its own thread. The result and the return
  // time are plain variables and are read after the join; the flag is atomic because it is read
  // earlier.
  std::thread caller([&] {
    result = branch_list(runtime.path(), "me", ctx);
    returned = std::chrono::steady_clock::now();
    done = true;
  });
  while (service.accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The call must still be waiting 50 ms after it connected; otherwise an early failure could pass
  // for the time-out tested here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  // Taken before the cancel, so the measured span covers the whole grace.
  const auto cancelled_at = std::chrono::steady_clock::now();
  ctx.token.cancel();
  caller.join();
  // 10 ms below the grace of 300 ms, which leaves room for timer inaccuracy while still ruling out
  // an immediate return.
  EXPECT_GE(returned - cancelled_at, std::chrono::milliseconds(290));
  ASSERT_TRUE(result && !*result);
  EXPECT_FALSE(result->error().is<vcs::VcsErrorKind::Cancelled>());
  EXPECT_NE(vcs::display_vcs_error(result->error())
                .find("Vorn service timed out: it did not end the cancelled call within 300 ms"),
            std::string::npos)
      << vcs::display_vcs_error(result->error());
  EXPECT_FALSE(receiver.try_recv());

  std::optional<std::string> outcome;
  // The captured events were drained before the call, so the end record found here belongs to this
  // run.
  for (const auto& e : testing_support::take_captured_events()) {
    if (e.target == "vorn" && e.text("ev") == "end" && e.text("cmd") == "branch-list")
      outcome = e.text("outcome");
  }
  ASSERT_TRUE(outcome);
  // The log has to agree with the returned error: a run answered as a time-out must not be
  // recorded as cancelled.
  EXPECT_NE(*outcome, "cancelled");
}

// The same service as the page meets it, with the grace and quiet wait a call has by default:
// nothing comes after the cancel, so the call is answered as a time-out of the service after
// the quiet wait, not after the whole grace.
TEST(RunBackendOp, CancelAgainstAServiceThatNeverAnswersEndsAfterTheQuietWait) {
  TempDir runtime("run");
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  ScopedEnv use("VORN_USE_SERVICE", "1");
  HeldService service(runtime.path() / "vorn_service");
  auto [sender, receiver] = vcs::new_progress_relay();
  OpContext ctx{vcs::CancelToken{}, sender, nullptr};
  std::optional<std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind>> result;
  std::thread caller([&] { result = branch_list(runtime.path(), "me", ctx); });
  while (service.accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ctx.token.cancel();
  caller.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_FALSE(result->error().is<vcs::VcsErrorKind::Cancelled>());
  // No shorter times are set here, so the test really lasts about 10 seconds. The text differs
  // from that of an expired grace, which shows which of the two waits ended the call.
  EXPECT_NE(vcs::display_vcs_error(result->error())
                .find("Vorn service timed out: it sent nothing within 10 s of the cancel"),
            std::string::npos)
      << vcs::display_vcs_error(result->error());
}

// A call that ran to its end and returned after the cancel was seen: its result, with its
// events, is the answer (finished wins); one that failed after the cancel is cancelled.
TEST(RunBackendOp, ACallThatFinishesAfterTheCancelIsItsResult) {
  for (const std::uint32_t status : {0u, 1u}) {
    SCOPED_TRACE(status);
    // Shared, because the stub captures by value and may be copied; the test and the copies must
    // see the same flag.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const BackendCall slow = [cancelled, status](vorn::EventHandler handler, vorn::VornCallGlobals,
                                                 vorn::CallRequest,
                                                 const vorn::CallRunOptions& options) {
      // Returning is tied to the cancel having been seen, so the status is certain to come after
      // it.
      while (!options.cancel.is_cancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cancelled->store(true);
      // Sent after the cancel, yet it must be in the list when the status is 0.
      handler(ev("revisionSyncTarget", "{}"));
      return status;
    };
    OpContext ctx = fresh_op_context();
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ctx.token.cancel();
    });
    auto run =
        run_backend_op("slow", vorn::VornCallGlobals{}, vorn::VornBranchListArgs{}, ctx, slow);
    canceller.join();
    // Shows that the stub itself ran on to its end, so the answer was not given over its head.
    EXPECT_TRUE(cancelled->load());
    if (status == 0) {
      ASSERT_TRUE(run) << vcs::display_vcs_error(run.error());
      ASSERT_EQ(run->size(), 1u);
      EXPECT_EQ((*run)[0].name, "revisionSyncTarget");
    } else {
      // The same event was sent, but status 1 turns the run into a cancellation and not into a
      // command failure.
      ASSERT_FALSE(run);
      EXPECT_TRUE(run.error().is<vcs::VcsErrorKind::Cancelled>());
    }
  }
}

TEST(RunBackendOp, NoServiceListeningFailsWithStatusOneAndTheCause) {
  TempDir runtime("run");
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  // Both values must fail on the connection: setting the variable to 0 does not make this call run
  // without the service.
  for (const char* value : {"1", "0"}) {
    SCOPED_TRACE(value);
    ScopedEnv use("VORN_USE_SERVICE", value);
    const auto listed = branch_list(runtime.path(), "me", fresh_op_context());
    ASSERT_FALSE(listed);
    const auto& failed = std::get<vcs::VcsErrorKind::CommandFailed>(listed.error().value);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.stderr_text.find("failed to connect"), std::string::npos)
        << failed.stderr_text;
  }
}

TEST(RunBackendOp, ASuccessfulCallWithoutEventsGivesAnEmptyList) {
  const BackendCall quiet = [](vorn::EventHandler, vorn::VornCallGlobals, vorn::CallRequest,
                               const vorn::CallRunOptions&) { return 0u; };
  auto run = run_backend_op("quiet", vorn::VornCallGlobals{}, vorn::VornBranchListArgs{},
                            fresh_op_context(), quiet);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->empty());
}

TEST(RunBackendOp, ProgressStopsWhenTheRunEnds) {
  // The call goes on emitting after it returned its status: nothing reaches the relay then.
  std::shared_ptr<vorn::EventHandler> kept = std::make_shared<vorn::EventHandler>();
  // Keeps a copy of the handler beyond the run, so whatever the handler refers to must stay valid
  // after run_backend_op has returned.
  const BackendCall call = [kept](vorn::EventHandler handler, vorn::VornCallGlobals,
                                  vorn::CallRequest, const vorn::CallRunOptions&) {
    handler(ev("fileStageProgress", R"({"count":{"totalCount":1}})"));
    *kept = handler;
    return 0u;
  };
  auto [sender, receiver] = vcs::new_progress_relay();
  auto run = run_backend_op("stage", {}, vorn::VornBranchListArgs{},
                            OpContext{vcs::CancelToken{}, sender, nullptr}, call);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->size(), 1u);
  (*kept)(ev("fileStageProgress", R"({"count":{"totalCount":2}})"));
  std::vector<std::string> texts;
  while (auto u = receiver.try_recv())
    if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value)) texts.push_back(m->text);
  // The late event would have added "Staging 2 items"; its absence shows that the relay was cut
  // off when the run ended.
  EXPECT_EQ(texts, std::vector<std::string>{"Staging 1 items"});
}

TEST(RunBackendOp, ATakerConsumesItsEventsAsTheyComeAndTheRestStayInOrder) {
  struct Row {
    std::uint32_t status;
    std::vector<std::string> kept;  // the names left in the list of a success
    std::string message;            // the failure's text
  };
  // With status 0 an error event is an ordinary entry of the list; with status 3 the same event
  // supplies the failure's text.
  const Row rows[] = {{0, {"a", "error", "b"}, ""}, {3, {}, "from the kept error"}};
  for (const auto& row : rows) {
    const ScopedBackendCall scoped([&](vorn::EventHandler handler, vorn::VornCallGlobals,
                                       vorn::CallRequest, const vorn::CallRunOptions&) {
      handler(ev("a", "{}"));
      handler(ev("take", "1"));
      handler(ev("error", R"({"errorType":1,"errorInner":"from the kept error"})"));
      handler(ev("take", "2"));
      // A taken event still moves the progress.
      handler(ev("fileStageProgress", R"({"count":{"totalCount":4}})"));
      handler(ev("b", "{}"));
      return row.status;
    });
    auto taken = std::make_shared<std::vector<std::string>>();
    auto [sender, receiver] = vcs::new_progress_relay();
    auto run = run_backend_op_taking("take", {}, vorn::VornBranchListArgs{},
                                     OpContext{vcs::CancelToken{}, sender, nullptr},
                                     [taken](const CollectedEvent& e) {
                                       // Returning true consumes the event and false leaves it for
                                       // the list. Taking the progress event as well shows that
                                       // progress is read whether or not the event is consumed.
                                       if (e.name != "take" && !e.name.ends_with("Progress"))
                                         return false;
                                       taken->push_back(e.payload);
                                       return true;
                                     });
    // The taker sees its events in order of arrival, and it gets them even when the call fails in
    // the end.
    EXPECT_EQ(*taken, (std::vector<std::string>{"1", "2", R"({"count":{"totalCount":4}})"}));
    std::vector<std::string> texts;
    while (auto u = receiver.try_recv())
      if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value)) texts.push_back(m->text);
    EXPECT_EQ(texts, std::vector<std::string>{"Staging 4 items"});
    if (row.status == 0) {
      ASSERT_TRUE(run);
      std::vector<std::string> kept;
      for (const auto& e : *run) kept.push_back(e.name);
      EXPECT_EQ(kept, row.kept);
    } else {
      ASSERT_FALSE(run);
      // The taker let the error event pass, so it was still there to build the message from.
      EXPECT_EQ(message_of(run.error()), row.message);
    }
  }
}

}  // namespace
}  // namespace qm2::vorn_backend
