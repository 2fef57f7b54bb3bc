/*
 * Checks how a failed call is turned into the status its caller gets, and how the end of a call
 * notices a repository that is still in use. An error becomes a code, a text and a trace of the
 * places it passed. The release looks through a weak reference, so it can report a remaining
 * holder without being one.
 */
#include "vorn/call_release.hpp"

#include <gtest/gtest.h>

#include <future>
#include <source_location>
#include <thread>

#include "testing/vorn_log_capture.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-error-set/with_context.hpp"

namespace vorn {
namespace {

namespace es = error_set;

constexpr std::string_view kRemaining =
    "Repository has strong reference remaining after completion";

TEST(CallStatus, CodeTextAndTraceOldestFirst) {
  // Made at one site and passed on through another with its context.
  const auto made_at = std::source_location::current();
  auto made = es::RepositoryError::from_message("Repository not found", made_at);
  auto passed = es::with_context<es::RepositoryError>(
      std::expected<void, es::RepositoryError>(std::unexpect, std::move(made)), "opening");
  ASSERT_FALSE(passed);
  const auto status = error_to_call_status(passed.error());
  EXPECT_EQ(status.code, 0xFFFFFFFFu);  // the traced kind
  EXPECT_EQ(status.message, passed.error().to_string());
  ASSERT_EQ(status.trace.size(), 2u);
  EXPECT_EQ(status.trace.front().line, made_at.line());
  EXPECT_EQ(status.trace.back().message, std::optional<std::string>("opening"));
}

TEST(CallRelease, LogsOnceWhileATaskStillHoldsTheHandle) {
  testing_support::LogCapture logs;
  auto handle = std::make_shared<const revision::Repository>();
  std::weak_ptr<const revision::Repository> weak = handle;
  std::promise<void> release_task;
  // The thread owns a copy of the handle until the promise is set, so the reset below leaves one
  // strong reference.
  std::thread held([clone = handle, wait = release_task.get_future().share()] { wait.wait(); });
  handle.reset();
  release_call_repository(weak);
  EXPECT_EQ(logs.count(kRemaining), 1u);
  release_task.set_value();
  // The join must come before the next release, because the thread's copy is sure to be gone only
  // once it has ended.
  held.join();
  // Nobody holds it any more: nothing is logged; an empty reference is ignored.
  release_call_repository(weak);
  release_call_repository({});
  EXPECT_EQ(logs.count(kRemaining), 1u);
  for (const auto& r : logs.records()) {
    if (r.message == kRemaining) {
      EXPECT_EQ(r.level, base::kLogError);
      EXPECT_EQ(r.target, "vorn::call");
    }
  }
}

}  // namespace
}  // namespace vorn
