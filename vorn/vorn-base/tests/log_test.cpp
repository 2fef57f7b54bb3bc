/*
 * Checks callback delivery and the level filter of the logger. Callback and filter are
 * process-wide, so tests that change them set them again before ending; a callback left registered
 * would keep pointing at a Seen object that no longer exists.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "vorn-base/log.hpp"

namespace vorn::base {
namespace {

struct Seen {
  std::vector<std::tuple<std::uint32_t, std::string, std::string>> records;
};

void record(std::uint32_t level, std::string_view target, std::string_view message, void* user) {
  // user is the Seen registered with the callback; the views are copied so that the records
  // outlast the call.
  static_cast<Seen*>(user)->records.emplace_back(level, std::string(target), std::string(message));
}

TEST(VornLog, DropsWithoutCallbackAndForwardsWithOne) {
  set_log_callback(nullptr, nullptr);
  vorn_log(kLogError, "vorn", "dropped");
  Seen seen;
  set_log_callback(record, &seen);
  vorn_log(kLogWarn, "vorn_base::runtime", "hello");
  set_log_callback(nullptr, nullptr);
  vorn_log(kLogError, "vorn", "dropped too");
  ASSERT_EQ(seen.records.size(), 1u);
  EXPECT_EQ(seen.records[0],
            std::make_tuple(kLogWarn, std::string("vorn_base::runtime"), std::string("hello")));
}

// The size check limits the re-entry: the nested message arrives here as the second record and
// goes no deeper.
void log_again(std::uint32_t level, std::string_view target, std::string_view message, void* user) {
  auto* seen = static_cast<Seen*>(user);
  seen->records.emplace_back(level, std::string(target), std::string(message));
  // A host callback that logs through the library again, or swaps the callback, must not
  // deadlock on the registration lock.
  if (seen->records.size() == 1) {
    vorn_log(level, target, "nested");
    set_log_callback(record, user);
  }
}

TEST(VornLog, CallbackMayLogAgainAndReRegister) {
  Seen seen;
  set_log_callback(log_again, &seen);
  vorn_log(kLogInfo, "vorn", "outer");
  vorn_log(kLogInfo, "vorn", "after");
  set_log_callback(nullptr, nullptr);
  // "outer" and "nested" pass through log_again, "after" through record, which the first call had
  // swapped in.
  ASSERT_EQ(seen.records.size(), 3u);
  EXPECT_EQ(std::get<2>(seen.records[1]), "nested");
  EXPECT_EQ(std::get<2>(seen.records[2]), "after");
}

TEST(VornLog, LevelFilterTable) {
  struct Case {
    std::uint32_t filter;
    std::uint32_t level;
    bool enabled;
  };
  // A level is enabled when it is at least the filter; filter 9 behaves like 5.
  const Case cases[] = {
      {0, 0, true}, {2, 1, false}, {2, 2, true}, {3, 2, false}, {3, 3, true}, {4, 3, false},
      {4, 4, true}, {5, 4, false}, {5, 5, true}, {9, 4, false}, {9, 5, true}, {0, 5, true},
  };
  for (const Case& c : cases) {
    set_max_log_level(c.filter);
    EXPECT_EQ(log_level_enabled(c.level), c.enabled) << c.filter << " " << c.level;
  }
  set_max_log_level(9);
  // A filter above the range is clamped, not stored as given.
  EXPECT_EQ(max_log_level(), kLogOff);
  set_max_log_level(kLogInfo);
}

}  // namespace
}  // namespace vorn::base
