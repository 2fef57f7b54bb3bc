/*
 * Checks how the commit calls turn their arguments into a pipeline run, a status and log records.
 * The fixture replaces the commit pipeline with a recorder that copies what it is handed and can
 * be told to fail, and creates a repository for the calls to open. Each call goes through a fresh
 * execution context, after which the test reads the recorded runs. The recorder and the branch
 * services outlive a single test, so both are put back at the end. The last test does without the
 * fixture and commits through the library itself.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "../../vorn-revision/tests/log_records.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn/event/envelope.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/revision_commit.hpp"
#include "vorn/revision_queries.hpp"
#include "working_copy_calls.hpp"

namespace vorn {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;
namespace rev = vorn::revision;
namespace es = vorn::error_set;

// What the pipeline was handed, one entry per run.
struct PipelineRun {
  // Copies, because the pipeline gets references that need not live beyond its run.
  rev::CommitOptions options;
  rev::CommitMetadataLists metadata;
  std::string operation;
  // Read while the pipeline runs, so it tells what the flag was at that moment and not after the
  // call.
  bool clone_mode = false;
};

class RevisionCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the repository is created, so that branch updates made during the create already
    // reach the stub.
    rev::BranchServices s;
    s.update_branch = [](const rev::Repository&,
                         const rev::BranchUpdate&) -> rev::RepositoryResult<void> { return {}; };
    rev::set_branch_services(s);
    rev::set_commit_pipeline(
        [this](const rev::CommitOptions& o, const rev::SharedRepository& r,
               const rev::CommitCallFrame& f,
               const rev::CommitMetadataLists& m) -> std::expected<void, es::CommitError> {
          // Guards the list against pipeline runs on other threads. The tests read it without the
          // lock, which relies on the call having returned first.
          std::lock_guard l(mu_);
          // Recorded before the failure check, so a run that is told to fail is still counted.
          runs_.push_back({o, m, f.operation, r->clone_mode.get()});
          if (fail_with_) return std::unexpected(es::CommitError::from_message(*fail_with_));
          return {};
        });
    VornRepositoryCreateArgs create;
    create.repository_url = "project";
    auto created = in_call([&](VornCallGlobals& g) { g.local = 1; },
                           [&] { return repository_create(create); });
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // repository.
    ASSERT_EQ(created.code, 0u) << created.message.value_or("");
  }
  void TearDown() override {
    // The recorder holds a pointer to this fixture and must be gone before the fixture is
    // destroyed. An empty function brings back the library's commit driver.
    rev::set_commit_pipeline({});
    // The services the library installs, for the tests that follow.
    rev::set_branch_services(rev::record_branch_services());
  }

  // Runs a body in a new context, so globals set for one call do not carry over to the next. `set`
  // may be empty, and calling an empty std::function throws, hence the check.
  template <class F>
  CallStatus in_call(std::function<void(VornCallGlobals&)> set, F&& body) {
    auto ctx = std::make_shared<rev::ExecutionContext>();
    // Filled in before `set` runs, so that a test can replace the path, as the one with the failed
    // open does.
    ctx->globals.repository_path = work_.path().string();
    if (set) set(ctx->globals);
    return rev::with_execution_context(ctx, std::forward<F>(body));
  }
  CallStatus commit(VornRevisionCommitArgs args, std::function<void(VornCallGlobals&)> set = {}) {
    // The arguments are moved out inside the body, which is therefore good for a single run.
    return in_call(set, [&] { return revision_commit(std::move(args)); });
  }

  TempDir work_;
  std::mutex mu_;
  std::vector<PipelineRun> runs_;
  // When set, the recorder answers with an error of this text; when empty, it succeeds.
  std::optional<std::string> fail_with_;
};

TEST_F(RevisionCommitTest, ArgumentsBecomeThePipelineOptions) {
  // Stands before the call because it has to be there when the records are written.
  rev::test::LogRecords logs;
  VornRevisionCommitArgs args;
  // The byte 0xFF never occurs in valid UTF-8, so it has to be replaced. The space after it also
  // ends the hex escape in the literal.
  args.message = "fix \xff sky";
  // The path lib/a is listed twice with different messages, to show which one stays.
  args.link_paths = {"lib/a", "lib/b", "lib/a"};
  args.link_messages = {"first", "bee", "second"};
  args.layer = "art";
  // Three paths against two messages: this mismatch must drop the messages without failing the
  // commit.
  args.layer_paths = {"x", "y", "z"};
  args.layer_messages = {"m1", "m2"};
  // Shows that a number other than 1 also switches the option on.
  args.stats = 7;
  const CallStatus status = commit(args);
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
  EXPECT_FALSE(status.message.has_value());
  EXPECT_TRUE(status.trace.empty());

  ASSERT_EQ(runs_.size(), 1u);
  const PipelineRun& run = runs_[0];
  // The invalid byte has become U+FFFD, which is the three bytes EF BF BD in UTF-8.
  EXPECT_EQ(run.options.message, "fix \xEF\xBF\xBD sky");
  EXPECT_FALSE(run.options.link.has_value());  // empty link: none, the map still built
  // The pairs go in by position: lib/a with first, lib/b with bee, then lib/a with second, which
  // replaces the earlier entry. Three pairs leave two keys.
  EXPECT_EQ(run.options.link_messages,
            (std::map<std::string, std::string>{{"lib/a", "second"}, {"lib/b", "bee"}}));
  EXPECT_EQ(run.options.layer, std::optional<std::string>("art"));
  EXPECT_TRUE(run.options.layer_messages.empty());
  EXPECT_TRUE(run.options.stats);
  EXPECT_EQ(run.metadata, rev::CommitMetadataLists{});
  EXPECT_EQ(run.operation, "vorn::revision::commit");

  // One record, since the link lists are both three long and only the layer lists differ. It is
  // logged as an error although the call returns 0.
  const auto mismatch = logs.with("does not match");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0].level, base::kLogError);
  EXPECT_EQ(mismatch[0].target, "vorn::revision");
  EXPECT_EQ(mismatch[0].message,
            "layer_paths length (3) does not match layer_messages length (2), ignoring "
            "per-layer messages");
  // The record shows the arguments as passed, apart from the repaired message: the repeated path,
  // the dropped layer messages and the 7 are all still there.
  const auto arguments = logs.with("Command arguments: ");
  ASSERT_EQ(arguments.size(), 1u);
  EXPECT_EQ(arguments[0].message,
            "Command arguments: VornRevisionCommitArgs { message: \"fix \xEF\xBF\xBD sky\", link: "
            "\"\", link_paths: [\"lib/a\", \"lib/b\", \"lib/a\"], link_messages: [\"first\", "
            "\"bee\", \"second\"], layer: \"art\", layer_paths: [\"x\", \"y\", \"z\"], "
            "layer_messages: [\"m1\", \"m2\"], stats: 7 }");
  // The search text stops at the parenthesis, so what the record writes after it is not compared.
  EXPECT_EQ(logs.with("Finished command: vorn::revision::commit (").size(), 1u);
}

TEST_F(RevisionCommitTest, LinkMessagesOfUnequalLengthAreDropped) {
  rev::test::LogRecords logs;
  VornRevisionCommitArgs args;
  // No messages are given, so the lengths are 1 and 0: an empty message list is a mismatch like
  // others and is logged. The link itself still reaches the options.
  args.message = "m";
  args.link = "lib";
  args.link_paths = {"lib"};
  const CallStatus status = commit(args);
  ASSERT_EQ(status.code, 0u);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].options.link, std::optional<std::string>("lib"));
  EXPECT_TRUE(runs_[0].options.link_messages.empty());
  EXPECT_FALSE(runs_[0].options.stats);
  const auto mismatch = logs.with("does not match");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0].message,
            "link_paths length (1) does not match link_messages length (0), ignoring "
            "per-link messages");
}

TEST_F(RevisionCommitTest, OnlyACallThatReachesTheServerClearsCloneMode) {
  struct Case {
    std::uint8_t local, offline;
    bool clone_mode_after;
  };
  // Either flag is enough to keep clone mode, so of the four combinations the one with both at
  // zero clears it.
  const Case cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, true}, {1, 1, true}};
  for (const Case& c : cases) {
    // The test opens the repository itself and passes it in, because it needs the same instance to
    // set the flag before the call and read it afterwards.
    auto repository =
        rev::open_repository_instance(std::nullopt, work_.path(), rev::OpenAccess::Write);
    ASSERT_TRUE(repository.has_value()) << repository.error().to_string();
    (*repository)->clone_mode.set(true);
    // Each row expects exactly one run, so those of the row before have to go.
    runs_.clear();
    const CallStatus status = in_call(
        [&](VornCallGlobals& g) {
          g.local = c.local;
          g.offline = c.offline;
        },
        [&] { return revision_commit_in(VornRevisionCommitArgs{}, *repository); });
    ASSERT_EQ(status.code, 0u);
    ASSERT_EQ(runs_.size(), 1u);
    // The pipeline already sees the flag as it is left.
    EXPECT_EQ(runs_[0].clone_mode, c.clone_mode_after) << int(c.local) << int(c.offline);
    EXPECT_EQ((*repository)->clone_mode.get(), c.clone_mode_after);
  }
}

TEST_F(RevisionCommitTest, PipelineFailureBecomesTheStatus) {
  fail_with_ = "Nothing staged for commit";
  const CallStatus status = commit(VornRevisionCommitArgs{});
  // This is the 32-bit pattern of -1, the code for an error made from a bare message; the refusal
  // of unequal metadata lists uses 1 instead.
  EXPECT_EQ(status.code, 4294967295u);
  EXPECT_EQ(status.message, std::optional<std::string>("Nothing staged for commit"));
  ASSERT_FALSE(status.trace.empty());
  // The first trace entry names where the error was made, which is the recorder in this file.
  EXPECT_NE(status.trace[0].file.find("revision_commit_test"), std::string::npos);

  // Without a recording pipeline the commit driver runs: a new repository has nothing staged.
  rev::set_commit_pipeline({});
  // fail_with_ is still set, but the recorder that reads it is gone, so the same text now comes
  // from the commit driver.
  const CallStatus nothing = commit(VornRevisionCommitArgs{});
  EXPECT_EQ(nothing.message, std::optional<std::string>("Nothing staged for commit"));
}

TEST_F(RevisionCommitTest, FailedOpenRunsNothingAndStillWritesTheFrameRecords) {
  rev::test::LogRecords logs;
  // The path names a directory that was never created below the temporary one, so the open fails
  // before a pipeline could run.
  const CallStatus status = in_call(
      [&](VornCallGlobals& g) { g.repository_path = (work_.path() / "elsewhere").string(); },
      [&] {
        return revision_commit(VornRevisionCommitArgs{.message = "m",
                                                      .link = {},
                                                      .link_paths = {},
                                                      .link_messages = {},
                                                      .layer = {},
                                                      .layer_paths = {},
                                                      .layer_messages = {},
                                                      .stats = 0});
      });
  EXPECT_NE(status.code, 0u);
  EXPECT_TRUE(status.message.has_value());
  EXPECT_TRUE(runs_.empty());
  // Both records must appear, so the start and the end of a command stay paired in the log even
  // when the call fails.
  EXPECT_EQ(logs.with("Executing command: vorn::revision::commit").size(), 1u);
  EXPECT_EQ(logs.with("Finished command: vorn::revision::commit").size(), 1u);
}

TEST_F(RevisionCommitTest, MetadataEntriesGoToTheCommitInListOrder) {
  rev::test::LogRecords logs;
  // Entry i is made of the i-th key, value and format. The format -1 is there to show how a
  // negative number travels: converted to unsigned 32 bits it is 0xFFFFFFFF.
  VornRevisionCommitWithMetadataArgs args{
      "merge \xff done", {"created-by", "ticket", "weight"}, {"me", "QM-7", "12"}, {6, 6, -1}};
  const CallStatus status =
      in_call({}, [&] { return revision_commit_with_metadata(std::move(args)); });
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].metadata,
            (rev::CommitMetadataLists{
                {"created-by", "ticket", "weight"}, {"me", "QM-7", "12"}, {6u, 6u, 0xFFFFFFFFu}}));
  // Comparing whole option sets shows that nothing besides the message was filled in.
  rev::CommitOptions message_only;
  message_only.message = "merge \xEF\xBF\xBD done";
  EXPECT_EQ(runs_[0].options, message_only);
  EXPECT_EQ(runs_[0].operation, "vorn::revision::commit_with_metadata");
  // The log writes formats by name, so 6 appears as String and -1 as Binary, while the pipeline
  // above received the plain numbers.
  const auto arguments = logs.with("Command arguments: ");
  ASSERT_EQ(arguments.size(), 1u);
  EXPECT_EQ(arguments[0].message,
            "Command arguments: VornRevisionCommitWithMetadataArgs { message: \"merge "
            "\xEF\xBF\xBD done\", keys: [\"created-by\", \"ticket\", \"weight\"], values: "
            "[\"me\", \"QM-7\", \"12\"], formats: [String, String, Binary] }");
  EXPECT_EQ(logs.with("Executing command: vorn::revision::commit_with_metadata").size(), 1u);
  EXPECT_EQ(logs.with("Finished command: vorn::revision::commit_with_metadata (").size(), 1u);
  EXPECT_EQ(debug_arguments(VornRevisionCommitWithMetadataArgs{}),
            "VornRevisionCommitWithMetadataArgs { message: \"\", keys: [], values: [], formats: "
            "[] }");
}

TEST_F(RevisionCommitTest, MetadataListsOfUnequalLengthAreRefusedBeforeTheCommit) {
  struct Row {
    std::vector<std::string> keys, values;
    std::vector<std::int32_t> formats;
    const char* counts;
  };
  // The counts stand in the order keys, values, formats. The last row has a value but no key, so
  // an empty key list does not excuse the others.
  const Row rows[] = {{{"a", "b"}, {"1", "2"}, {6}, "(2, 2, 1)"},
                      {{"a"}, {}, {6}, "(1, 0, 1)"},
                      {{}, {"x"}, {}, "(0, 1, 0)"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.counts);
    const CallStatus status = in_call({}, [&] {
      return revision_commit_with_metadata({"m", row.keys, row.values, row.formats});
    });
    EXPECT_EQ(status.code, 1u);
    EXPECT_EQ(status.message, "invalid arguments: keys, values and formats differ in length " +
                                  std::string(row.counts));
    // The list is not cleared between rows: a run caused by an earlier row would still show here.
    EXPECT_TRUE(runs_.empty());
  }
}

// On a real repository with the library's own commit: the call runs in this process even with
// the service chosen (and none listening), the entries are the revision's metadata, and every
// event it sent decodes by its row.
TEST(CommitWithMetadataCall, InProcessWhateverTheServiceSaysAndTheEntriesAreStored) {
  // No fixture prepares this test, so the library's own services and commit steps are installed
  // here.
  start_library();
  rev::set_branch_services(rev::record_branch_services());
  rev::install_commit_core_steps();
  TempDir work("commit-meta");
  test::create_repository(work.path(), "project", "");
  // Something has to be staged, or the commit driver answers that there is nothing to commit.
  std::ofstream(work.path() / "a.txt") << "alpha";
  test::stage_paths(work.path(), {"a.txt"});

  // Declared before the two variables below, so it is destroyed after them and the environment is
  // restored while the directory still exists.
  TempDir runtime("run");
  testing_support::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  testing_support::ScopedEnv use("VORN_USE_SERVICE", "1");
  // The relay's end marker may reach the handler after the call returned, and after this test
  // ended: what it writes into must outlive the test.
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
  };
  auto seen = std::make_shared<Seen>();
  EventHandler handler = [seen](const rev::RelayEvent& e) {
    std::lock_guard l(seen->mu);
    seen->events.emplace_back(e.name, e.payload);
  };
  VornCallGlobals globals;
  globals.repository_path = work.path().string();
  globals.local = 1;
  // The formats 6, 5 and 2 go with the three values in order; the checks at the end show what each
  // one reads back as.
  const std::uint32_t code = call_commit_with_metadata(
      handler, globals,
      {"with metadata", {"ticket", "weight", "reviewed"}, {"QM-7", "12", "1"}, {6, 5, 2}});
  ASSERT_EQ(code, 0u);
  // Held until the test ends, so a late end marker waits and cannot change the list during the
  // loops. The metadata query below collects through an emit function of its own and does not need
  // this lock.
  std::lock_guard l(seen->mu);
  auto& events = seen->events;
  ASSERT_FALSE(events.empty());
  // The relay's own end marker may follow the call's last event.
  std::erase_if(events, [](const auto& e) { return e.first == rev::kEndEventName; });
  // Checked again because removing the markers may have emptied the list, and back() needs an
  // element.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "complete") << events.back().first;
  for (const auto& [name, payload] : events) {
    if (name == rev::kEndEventName) continue;
    SCOPED_TRACE(name + " " + payload);
    // An event name without a row has no index, so it stops the test before the payload is
    // decoded.
    const auto index = event::event_index(name);
    ASSERT_TRUE(index);
    auto decoded =
        event::decode_service_message("{\"Event\":" + event::event_envelope(*index, payload) + "}");
    EXPECT_TRUE(decoded) << decoded.error().message;
  }
  EXPECT_NE(std::find_if(events.begin(), events.end(),
                         [](const auto& e) { return e.first == "revisionCommitRevision"; }),
            events.end());

  // The revision's metadata, read back by the revision info of the current revision.
  std::map<std::string, std::string> metadata;
  // Runs in a new context whose emit function is replaced before the query starts, so its events
  // land in the map and not in the list above.
  test::in_call(
      work.path(), true,
      [&] {
        return revision::info(VornRevisionInfoArgs{"", false, true});
      },
      [&](rev::ExecutionContext& ctx) {
        ctx.emit = [&](std::string_view name, std::string_view payload) {
          if (name != "metadata") return;
          const auto record = nlohmann::json::parse(payload, nullptr, false);
          metadata[record.value("key", std::string())] = record["value"].dump();
        };
      });
  // Values were stored as dumped JSON, so text, numbers and booleans can all be searched as
  // strings. A key that never arrived yields an empty string and fails the search.
  EXPECT_NE(metadata["ticket"].find("QM-7"), std::string::npos) << metadata["ticket"];
  EXPECT_NE(metadata["weight"].find("12"), std::string::npos) << metadata["weight"];
  // The value went in as the text 1 with format 2 and comes back as a boolean.
  EXPECT_NE(metadata["reviewed"].find("true"), std::string::npos) << metadata["reviewed"];
  // The commit message was not among the entries, yet it is stored beside them as metadata.
  EXPECT_NE(metadata["message"].find("with metadata"), std::string::npos) << metadata["message"];
}

}  // namespace
}  // namespace vorn
