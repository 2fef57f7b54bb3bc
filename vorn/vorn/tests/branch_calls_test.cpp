/*
 * Exercises branch listing, info, creation and archiving on a repository that the fixture makes
 * anew for each of its tests. Every call goes through one helper, which empties the event list,
 * runs the call in a fresh context and collects what it emits. The tests then read the events back
 * as parsed JSON. Because the next call clears the list, events have to be checked or copied
 * before it.
 */
#include "vorn/branch_calls.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/branch_archive.hpp"
#include "vorn/event/envelope.hpp"
#include "vorn/repository_create.hpp"

namespace vorn {
namespace {

using nlohmann::json;
using testing_support::TempDir;
namespace rev = vorn::revision;

// The three branch calls on a repository the create call made, with the library's own branch
// records.
class BranchCalls : public ::testing::Test {
 protected:
  // The branch services go in before the create call, which makes the first branch. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    rev::set_branch_services(rev::record_branch_services());
    VornRepositoryCreateArgs create;
    create.repository_url = "project";
    auto created = call([&] { return repository_create(create); });
    ASSERT_EQ(created.code, 0u) << created.message.value_or("");
  }

  template <class F>
  CallStatus call(F&& body, bool force = false) {
    // Held for the whole call, so calls of one fixture run one at a time. The mutex is not
    // recursive: a body must not use this helper again.
    std::lock_guard l(mu_);
    {
      // A lock of its own, released before the body runs, since emit takes the same mutex for each
      // event.
      std::lock_guard e(events_mu_);
      events_.clear();
    }
    auto ctx = std::make_shared<rev::ExecutionContext>();
    ctx->globals.repository_path = work_.path().string();
    ctx->globals.local = 1;
    ctx->globals.force = force;
    // The call's tasks share its context, and any of them may send an event.
    ctx->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard e(events_mu_);
      events_.emplace_back(std::string(name), std::string(payload));
    };
    return rev::with_execution_context(ctx, std::forward<F>(body));
  }
  // As if a commit had been made: the instance's current revision.
  void stand_at_a_revision() {
    auto r = rev::open_repository_instance(rev::repository_acquire_write_token(work_.path()),
                                           work_.path(), rev::OpenAccess::Write);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    error_set::Hash revision;
    revision.bytes.fill(0x5A);
    // Only the anchor is written. No state is stored under this made-up hash, so it suits calls
    // that need a current revision but not its content.
    ASSERT_TRUE(rev::store_current_anchor(**r, revision));
    ASSERT_TRUE(rev::flush_stores(**r));
  }
  // Matches come in the order they were sent. With no match the result is empty, so a test should
  // check the size before indexing, or use at(), which throws.
  std::vector<json> payloads(std::string_view name) {
    std::vector<json> out;
    for (const auto& [n, p] : events())
      if (n == name) out.push_back(json::parse(p));
    return out;
  }

  TempDir work_;
  std::mutex mu_;
  using Events = std::vector<std::pair<std::string, std::string>>;
  // Returns a copy made under the lock, so a caller can loop over it without holding the mutex.
  Events events() {
    std::lock_guard e(events_mu_);
    return events_;
  }
  std::mutex events_mu_;
  Events events_;
};

TEST_F(BranchCalls, ListAndInfoReportTheFirstBranch) {
  auto listed = call([] { return branch::list({}); });
  ASSERT_EQ(listed.code, 0u) << listed.message.value_or("");
  // These are parsed copies, so the id is still there to compare after the info call has cleared
  // the events.
  const auto entries = payloads("branchListEntry");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["name"], "main");
  EXPECT_TRUE(entries[0]["isCurrent"].get<bool>());
  EXPECT_EQ(payloads("branchListEnd").at(0)["count"], 1);

  auto info = call([] { return branch::info({}); });
  ASSERT_EQ(info.code, 0u) << info.message.value_or("");
  ASSERT_EQ(payloads("branchInfo").size(), 1u);
  EXPECT_EQ(payloads("branchInfo")[0]["name"], "main");
  EXPECT_EQ(payloads("branchInfo")[0]["id"], entries[0]["id"]);

  auto unknown = call([] { return branch::info({std::string("nope"), std::nullopt}); });
  EXPECT_NE(unknown.code, 0u);
  EXPECT_EQ(unknown.message.value_or(""), "Not found");
}

TEST_F(BranchCalls, CreateSwitchesTheInstanceToTheNewBranch) {
  // Without a current revision there is nothing to branch from, and the call fails. The same name
  // works below, so the failed attempt did not take it.
  auto early = call([] { return branch::create({"topic", "", ""}); });
  EXPECT_NE(early.code, 0u);
  stand_at_a_revision();
  auto made = call([] { return branch::create({"topic", "art", ""}); });
  ASSERT_EQ(made.code, 0u) << made.message.value_or("");
  ASSERT_EQ(payloads("branchCreate").size(), 1u);
  EXPECT_EQ(payloads("branchCreate")[0]["name"], "topic");

  auto taken = call([] { return branch::create({"main", "", ""}); });
  EXPECT_NE(taken.code, 0u);
  EXPECT_EQ(taken.message.value_or(""), "Branch main already exists, use switch instead");

  ASSERT_EQ(call([] { return branch::list({}); }).code, 0u);
  // Keyed by name, so the comparison does not depend on the order of the listing.
  std::map<std::string, bool> current;
  for (const auto& e : payloads("branchListEntry"))
    current[e["name"].get<std::string>()] = e["isCurrent"].get<bool>();
  EXPECT_EQ(current, (std::map<std::string, bool>{{"main", false}, {"topic", true}}));
}

// Every event of the branch calls decodes by its record's row, as a service's reply would carry
// it: create, both listings, info and archive on a real repository.
TEST_F(BranchCalls, EveryEventTheBranchCallsSendDecodes) {
  std::size_t decoded = 0;
  auto check = [&](const char* what) {
    for (const auto& [name, payload] : events()) {
      SCOPED_TRACE(std::string(what) + " " + name + " " + payload);
      const auto index = event::event_index(name);
      // Names without an index are passed over, which is why the count at the end matters: if all
      // were skipped, the loop alone would still pass.
      if (!index) continue;  // the relay's own end marker
      auto message = event::decode_service_message(
          "{\"Event\":" + event::event_envelope(*index, payload) + "}");
      EXPECT_TRUE(message) << message.error().message;
      // An event may have an index but no row. It must still decode, but it is not counted.
      if (event::event_row(*index) != nullptr) ++decoded;
    }
  };
  stand_at_a_revision();
  ASSERT_EQ(call([] { return branch::create({"topic", "art", ""}); }).code, 0u);
  check("create");
  ASSERT_EQ(call([] { return branch::list({true}); }).code, 0u);
  check("list");
  EXPECT_EQ(payloads("branchListBegin").size(), 2u);
  ASSERT_EQ(call([] { return branch::info({std::string("topic"), std::nullopt}); }).code, 0u);
  check("info");
  // Creating "side" moves the instance off "topic", because the current branch cannot be archived.
  ASSERT_EQ(call([] { return branch::create({"side", "", ""}); }).code, 0u);
  ASSERT_EQ(call([] { return branch_archive({"topic", "", 0, "", 0}); }).code, 0u);
  check("archive");
  EXPECT_EQ(payloads("branchArchive").size(), 1u);
  // create, list begin/entries/end, info, archive and complete records were decoded by rows.
  EXPECT_GE(decoded, 10u);
}

TEST(BranchCallArguments, DebugTexts) {
  EXPECT_EQ(debug_arguments(VornBranchListArgs{true}), "VornBranchListArgs { archived: 1 }");
  EXPECT_EQ(debug_arguments(VornBranchInfoArgs{std::string("dev"), std::nullopt}),
            "VornBranchInfoArgs { branch: Some(\"dev\"), link: None }");
  // The fourth field is not given here and prints as 0.
  EXPECT_EQ(debug_arguments(VornBranchCreateArgs{"a", "b", "c"}),
            "VornBranchCreateArgs { branch: a, category: b, id: c, listed_on_server: 0 }");
}

}  // namespace
}  // namespace vorn
