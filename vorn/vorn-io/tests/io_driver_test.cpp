/*
 * Checks how the text of environment settings becomes a backend, a reaper count and a running
 * driver. The first tests give fixed strings to the two parsers; the next ones give such strings
 * to choose_io_driver, where a rejected value shows up as a line in a vector while a usable driver
 * still comes back. Reaper threads are observed from outside, by their names under /proc, so these
 * tests need Linux and a process in which no other driver with reapers is alive. The last test
 * reads the real environment instead and compares the process-wide driver and pool with expected
 * values.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "testing/fresh_process.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/thread_budget.hpp"
#include "vorn-io/io_driver.hpp"
#include "vorn-io/syscall_pool.hpp"

namespace vorn::io {
namespace {

// Each entry of /proc/self/task is one thread, and its comm file holds the name, which Linux
// limits to 15 characters; "vorn-io-iocp-0" has 14 and fits. A multiset keeps duplicates, so two
// threads with the same name do not pass for one.
std::multiset<std::string> thread_names_with_prefix(const std::string& prefix) {
  std::multiset<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between readdir and this open. The read then leaves the name empty, which
    // matches no non-empty prefix, so the entry drops out.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) names.insert(name);
  }
  closedir(dir);
  return names;
}

// A joined thread can linger in /proc for a moment after pthread_join returns.
bool eventually_names(const std::string& prefix, const std::multiset<std::string>& want) {
  // The whole set must be equal, so an empty want waits until no thread with the prefix is left.
  // With 5000 sleeps of 1 ms, a failure takes at least five seconds to show.
  for (int i = 0; i < 5000; ++i) {
    if (thread_names_with_prefix(prefix) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Unset and empty both mean auto, and letter case is ignored, but spaces are not trimmed: " iocp"
// is refused. The error quotes the lower-cased value, so "IoUring" is reported as "iouring".
TEST(IoBackendChoice, ValuesSelectBackends) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<IoBackend> backend;
    std::string error;
  } cases[] = {
      {std::nullopt, IoBackend::Auto, ""},
      {"", IoBackend::Auto, ""},
      {"AUTO", IoBackend::Auto, ""},
      {"Psync", IoBackend::Psync, ""},
      {"IOCP", IoBackend::Iocp, ""},
      {"io_uring", std::nullopt,
       "unsupported VORN_IO_BACKEND \"io_uring\" (supported: auto, psync, iocp)"},
      {"IoUring", std::nullopt,
       "unsupported VORN_IO_BACKEND \"iouring\" (supported: auto, psync, iocp)"},
      {" iocp", std::nullopt,
       "unsupported VORN_IO_BACKEND \" iocp\" (supported: auto, psync, iocp)"},
  };
  for (const auto& c : cases) {
    auto r = parse_io_backend(c.value);
    if (c.backend) {
      ASSERT_TRUE(r) << c.value.value_or("unset");
      EXPECT_EQ(*r, *c.backend);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// Unlike the backend name, a count may have spaces around it: " 8 " gives 8. The range is 1 to 64
// inclusive, and 65 falls back to 1 rather than to 64. An empty value is reported as unsupported,
// while an unset one gives 1 silently.
TEST(IoBackendChoice, ReaperCounts) {
  struct Case {
    std::optional<std::string_view> value;
    unsigned count;
    bool diagnostic;
  } cases[] = {
      {std::nullopt, 1, false}, {"4", 4, false}, {" 8 ", 8, false}, {"+2", 2, false},
      {"64", 64, false},        {"0", 1, true},  {"65", 1, true},   {"-1", 1, true},
      {"two", 1, true},         {"", 1, true},
  };
  for (const auto& c : cases) {
    std::string line;
    EXPECT_EQ(parse_reaper_count(c.value, &line), c.count) << c.value.value_or("unset");
    EXPECT_EQ(!line.empty(), c.diagnostic);
    // Only cases with a value expect a diagnostic, which is what allows the dereference of c.value
    // below.
    if (c.diagnostic) {
      EXPECT_EQ(line, "vorn-io: unsupported VORN_IO_IOCP_REAPERS \"" + std::string(*c.value) +
                          "\" (expected 1 to 64); using the default reaper count instead");
    }
  }
}

TEST(IoBackendChoice, UnsupportedValueFallsBackWithOneLine) {
  std::vector<std::string> lines;
  auto driver = choose_io_driver("io_uring", std::nullopt, &lines);
  EXPECT_FALSE(driver->has_port());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "vorn-io: unsupported VORN_IO_BACKEND \"io_uring\" (supported: auto, psync, iocp); "
            "using the probed backend instead");
}

TEST(IoBackendChoice, AutoBuildsNoPortAndNoReapers) {
  std::vector<std::string> lines;
  auto driver = choose_io_driver(std::nullopt, "4", &lines);
  EXPECT_FALSE(driver->has_port());
  // The four reapers asked for are dropped without a line, since a driver without a port has none
  // to run.
  EXPECT_EQ(driver->reaper_count(), 0u);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(eventually_names("vorn-io-iocp-", {}));
}

struct Captured {
  std::vector<std::string> messages;
  static void callback(std::uint32_t, std::string_view target, std::string_view message,
                       void* user) {
    // The message is copied into an owned string, so it can be compared after the logging call has
    // returned.
    if (target == "vorn_io::driver") static_cast<Captured*>(user)->messages.emplace_back(message);
  }
};

TEST(IoBackendChoice, RingThatCannotBeCreatedFallsBackAndLogs) {
  Captured captured;
  base::set_log_callback(&Captured::callback, &captured);
  std::vector<std::string> lines;
  // Zero ring entries make the creation fail, so the fallback is reached even where the iocp
  // backend works.
  auto driver = choose_io_driver("iocp", std::nullopt, &lines, /*ring_entries=*/0);
  // The callback holds a pointer to a local, so it is taken out before the test can return.
  base::set_log_callback(nullptr, nullptr);
  EXPECT_FALSE(driver->has_port());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("vorn-io: ", 0), 0u);
  EXPECT_NE(lines[0].find("; using the probed backend instead"), std::string::npos);
  // The line handed to the caller and the one logged must be the same, each exactly once.
  EXPECT_EQ(captured.messages, lines);
}

TEST(IoBackendChoice, ReapersAreNamedAndJoinedOnRelease) {
  {
    // The inner scope ends the driver's life before the last check, which then waits for all four
    // reapers to be gone.
    std::vector<std::string> lines;
    auto driver = choose_io_driver("iocp", "4", &lines);
    ASSERT_TRUE(driver->has_port());
    EXPECT_EQ(driver->reaper_count(), 4u);
    EXPECT_TRUE(eventually_names(
        "vorn-io-iocp-", {"vorn-io-iocp-0", "vorn-io-iocp-1", "vorn-io-iocp-2", "vorn-io-iocp-3"}));
  }
  EXPECT_TRUE(eventually_names("vorn-io-iocp-", {}));
}

TEST(IoBackendChoice, DefaultReaperCountIsOne) {
  std::vector<std::string> lines;
  auto driver = choose_io_driver("iocp", std::nullopt, &lines);
  ASSERT_TRUE(driver->has_port());
  EXPECT_TRUE(eventually_names("vorn-io-iocp-", {"vorn-io-iocp-0"}));
  EXPECT_TRUE(lines.empty());
}

// Run by the CTest entries that set VORN_IO_BACKEND and friends for the whole process; the
// expected outcome comes in QM_EXPECT_* variables. The driver and the pool are made once per
// process, so each run does its work in a new one.
TEST(ProcessEnvironment, DriverAndPoolFollowTheVariables) {
  const char* backend = std::getenv("QM_EXPECT_BACKEND");
  const char* pool = std::getenv("QM_EXPECT_POOL_THREADS");
  const char* reapers = std::getenv("QM_EXPECT_REAPERS");
  // An expected reaper count alone does not start the test; a backend or a pool size must be
  // expected too.
  if (!backend && !pool) GTEST_SKIP() << "run by the environment CTest entries";
  // A true result means another process has done the checks, so this one returns before it creates
  // the driver or the pool.
  if (testing_support::ran_in_fresh_process()) return;
  // Stands in for the runtime set-up, which fixes the ceiling before the pool exists.
  if (const char* ceiling = std::getenv("QM_SET_POOL_CEILING")) {
    EXPECT_TRUE(set_io_pool_ceiling(std::stoul(ceiling)));
  }
  if (backend) {
    EXPECT_EQ(io_backend_name(io_driver()->backend()), backend);
    EXPECT_EQ(io_driver()->has_port(), std::string_view(backend) == "iocp");
  }
  if (reapers) {
    EXPECT_EQ(io_driver()->reaper_count(), std::stoul(reapers));
  }
  if (pool) {
    EXPECT_EQ(io_pool().stats().max_threads, std::stoul(pool));
  }
}

}  // namespace
}  // namespace vorn::io
