/*
 * Checks how a failed result is swapped for another error and what is logged about the error that
 * gets dropped. The fixture installs a log callback and a probe that says whether an error was
 * already seen, both backed by globals the tests read and set. Each test passes a result and a
 * replacement, then looks at the returned value and at the captured records. The hooks and the log
 * level are process-wide, so they are reset around each test.
 */
#include "vorn-error-set/replace_error.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "vorn-base/log.hpp"
#include "vorn-error-set/error_sets.hpp"

namespace vorn::error_set {
namespace {

// Owns copies of the texts, because the callback receives views that need not outlive the call.
struct Logged {
  std::uint32_t level;
  std::string target;
  std::string message;
};
// Global because the callback and the probe capture nothing and so cannot reach fixture members.
std::vector<Logged> g_logged;
bool g_seen = false;

void capture(std::uint32_t level, std::string_view target, std::string_view message, void*) {
  g_logged.push_back({level, std::string(target), std::string(message)});
}

class ReplaceErrorTest : public ::testing::Test {
 protected:
  // Clears what an earlier test left before the hooks go in, so record counts start from zero.
  void SetUp() override {
    g_logged.clear();
    g_seen = false;
    base::set_log_callback(&capture, nullptr);
    set_error_seen_probe([] { return g_seen; });
  }
  // Puts the level back to info, since some tests change it, and removes the hooks so that later
  // tests do not write into these globals.
  void TearDown() override {
    base::set_log_callback(nullptr, nullptr);
    base::set_max_log_level(base::kLogInfo);
    set_error_seen_probe(nullptr);
  }
};

std::expected<int, BranchError> failed_lookup() {
  return std::unexpected(BranchError::from_message("no such record"));
}

TEST_F(ReplaceErrorTest, SuccessPassesAndLogsNothing) {
  auto r = replace_error(std::expected<int, BranchError>(7),
                         BranchError::make(kinds::BranchNotFound{"main"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_TRUE(g_logged.empty());
}

TEST_F(ReplaceErrorTest, FailureIsReplacedAndLoggedUncheckedAtLevelFive) {
  // With logging off, a record can arrive only if this path ignores the level filter, which is
  // what the test requires.
  base::set_max_log_level(base::kLogOff);
  auto r = replace_error(failed_lookup(), BranchError::make(kinds::BranchNotFound{"main"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::BranchNotFound);
  EXPECT_EQ(r.error().to_string(), "branch not found: main");
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0].level, 5u);
  EXPECT_EQ(g_logged[0].target, "vorn_revision::error");
  const std::string& m = g_logged[0].message;
  // The record joins the replacement's text, the dropped error's text and, after a bar, the
  // dropped error's debug form. Only the start is compared, because the trace that follows holds
  // source positions.
  EXPECT_TRUE(m.starts_with("branch not found: main: no such record | Internal(Traced {")) << m;
}

TEST_F(ReplaceErrorTest, CallThatAlreadyMetAnErrorLogsNothing) {
  // The probe now answers true: the error is still replaced, but no record is written.
  g_seen = true;
  auto r = replace_error(failed_lookup(), BranchError::make(kinds::BranchNotFound{"main"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::BranchNotFound);
  EXPECT_TRUE(g_logged.empty());
}

TEST_F(ReplaceErrorTest, InfoVariantHonoursTheFilter) {
  // Lambdas give each call below its own fresh failure and replacement.
  auto step = [] {
    return std::expected<void, BranchError>(std::unexpect, BranchError::from_message("gone"));
  };
  auto replacement = [] {
    return BranchCreateError::from_message("Failed to delete existing local branch");
  };
  // Warn shuts out info records, yet the failure must still come back to the caller.
  base::set_max_log_level(base::kLogWarn);
  auto quiet = replace_error_info(step(), replacement());
  ASSERT_FALSE(quiet.has_value());
  EXPECT_TRUE(g_logged.empty());
  base::set_max_log_level(base::kLogInfo);
  auto loud = replace_error_info(step(), replacement());
  EXPECT_EQ(loud.error().to_string(), "Failed to delete existing local branch");
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0].level, base::kLogInfo);
  EXPECT_TRUE(g_logged[0].message.starts_with("Failed to delete existing local branch: gone | "))
      << g_logged[0].message;
  // A void success stays a success even though a replacement was supplied.
  EXPECT_TRUE(replace_error_info(std::expected<void, BranchError>{}, replacement()).has_value());
}

}  // namespace
}  // namespace vorn::error_set
