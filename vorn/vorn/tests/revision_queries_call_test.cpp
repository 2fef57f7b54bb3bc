/*
 * Checks the revision calls from two sides: request structs are turned into JSON and read back,
 * and the calls themselves run in-process against a fresh repository. The fixture creates that
 * repository in its setup, then runs each call under an execution context whose emit callback
 * collects events. A test makes one call, checks its status, and reads the collected payloads
 * before making the next, because a new call discards them.
 */
#include "vorn/revision_queries.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn/call_table.hpp"
#include "vorn/json_writer.hpp"
#include "vorn/repository_create.hpp"

// The revision info, history and diff calls on a repository the create call made: their
// requests on the wire and their frames.
namespace vorn {
namespace {

using nlohmann::json;
using testing_support::TempDir;
namespace rev = vorn::revision;

class RevisionQueriesCall : public ::testing::Test {
 protected:
  // A failed create is a fatal assertion here, so the test body does not run without a repository.
  void SetUp() override {
    rev::set_branch_services(rev::record_branch_services());
    VornRepositoryCreateArgs create;
    create.repository_url = "project";
    auto created = call([&] { return repository_create(create); });
    ASSERT_EQ(created.code, 0u) << created.message.value_or("");
  }
  template <class F>
  CallStatus call(F&& body) {
    {
      // The lock is confined to this block: emit takes the same non-recursive mutex while the body
      // runs, so holding it longer would deadlock.
      std::lock_guard l(mu_);
      events_.clear();
    }
    auto ctx = std::make_shared<rev::ExecutionContext>();
    ctx->globals.repository_path = work_.path().string();
    ctx->globals.local = 1;
    ctx->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard l(mu_);
      // The views are copied into strings, as the event is read after the callback has returned.
      events_.emplace_back(std::string(name), std::string(payload));
    };
    return rev::with_execution_context(ctx, std::forward<F>(body));
  }
  // Gives the matching payloads in the order they were emitted. A payload that is not valid JSON
  // throws and fails the test.
  std::vector<json> payloads(std::string_view name) {
    std::lock_guard l(mu_);
    std::vector<json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(json::parse(p));
    return out;
  }

  TempDir work_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(RevisionQueriesCall, TheRequestsTravelWithTheirFields) {
  const std::vector<std::pair<CallRequest, std::string>> rows = {
      {VornRevisionInfoArgs{"main@latest", true, false},
       R"({"RevisionInfo":{"revision":"main@latest","delta":1,"metadata":0}})"},
      {VornRevisionDiffArgs{"a", "", {"x"}},
       R"({"RevisionDiff":{"revision_source":"a","revision_target":"","paths":["x"]}})"},
      {VornRevisionHistoryArgs{"", "main", 7, 3, 1},
       R"({"RevisionHistory":{"revision":"","branch":"main","date":7,"length":3,"only_branch":1}})"},
  };
  // Flags travel as numbers: true, false in the first row become delta 1, metadata 0. Reading back
  // compares only which request type came out, not its fields.
  for (const auto& [request, wire] : rows) {
    JsonWriter out;
    ASSERT_TRUE(write_command(out, request));
    EXPECT_EQ(out.text(), wire);
    auto read = read_command(wire);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->index(), request.index());
  }
  std::map<std::string, int> tags;
  // A variant absent from the table reads as 0 below, which fails its check.
  for (const CallRow& row : call_table()) tags[std::string(row.variant)] = row.tag;
  EXPECT_EQ(tags["RevisionInfo"], 85);
  EXPECT_EQ(tags["RevisionDiff"], 86);
  EXPECT_EQ(tags["RevisionHistory"], 88);
  EXPECT_EQ(tags["BranchMergeResolve"], 17);
  EXPECT_EQ(tags["BranchMergeUnresolve"], 15);
  EXPECT_EQ(tags["RevisionRevertAbort"], 98);
}

TEST_F(RevisionQueriesCall, EachCallAnswersWithEventsAndAStatus) {
  testing_support::LogCapture logs;
  const CallStatus info = call([] { return revision::info(VornRevisionInfoArgs{}); });
  EXPECT_EQ(info.code, 0u) << info.message.value_or("");
  EXPECT_EQ(payloads("revisionInfo").size(), 1u);
  EXPECT_EQ(logs.count("Command arguments: VornRevisionInfoArgs { revision: \"\", delta: 0, "
                       "metadata: 0 }"),
            1u);

  const CallStatus unknown = call([] { return revision::info(VornRevisionInfoArgs{"zzz"}); });
  EXPECT_NE(unknown.code, 0u);
  EXPECT_EQ(unknown.message, "revision not found: zzz");
  // Empty although the first call emitted one, since the second call cleared the list.
  EXPECT_TRUE(payloads("revisionInfo").empty());

  const CallStatus both = call([] {
    return revision::history(VornRevisionHistoryArgs{"a", "main"});
  });
  // The value is -1 as an unsigned 32-bit number.
  EXPECT_EQ(both.code, 4294967295u);
  EXPECT_EQ(both.message, "cannot specify both revision and branch in history options");

  const CallStatus diff = call([] { return revision::diff(VornRevisionDiffArgs{}); });
  EXPECT_NE(diff.code, 0u);
  EXPECT_TRUE(payloads("revisionDiffFile").empty());
}

}  // namespace
}  // namespace vorn
