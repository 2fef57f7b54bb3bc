#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace {
// A sharded CTest entry gives this process its part of the tests through GoogleTest's shard
// variables, read once the tests are chosen and before any runs. A test that runs its own
// program as a child names the one test it wants there: inherited, the variables would give
// the child another part, which may not hold that test. A repeat count set in the
// environment would likewise run the child's one-shot work again in the same process.
class ShardVariablesStayHere : public ::testing::Environment {
 public:
  void SetUp() override {
    unsetenv("GTEST_TOTAL_SHARDS");
    unsetenv("GTEST_SHARD_INDEX");
    unsetenv("GTEST_SHARD_STATUS_FILE");
    unsetenv("GTEST_REPEAT");
  }
};

// Removes the process's temporary root when the tests end, unless asked to keep it.
class RootCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (getenv("QM_KEEP_TEST_ROOT")) return;
    std::error_code ec;
    std::filesystem::remove_all(testing_support::test_root(), ec);
  }
};

// The test programs run with --gtest_brief, so a hung test would end as a bare ctest
// time-out that names nothing. The watchdog names the test first, with the processes it
// started and where our threads wait, then aborts.
class HangWatchdog : public ::testing::EmptyTestEventListener {
 public:
  // The watching thread runs until the process ends, after gtest has deleted its listeners,
  // so what it reads is never freed.
  explicit HangWatchdog(std::chrono::seconds limit) : state_(new State{limit, {}, {}, {}}) {
    std::thread([state = state_] { watch(*state); }).detach();
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lock(state_->mutex);
    state_->name = std::string(info.test_suite_name()) + "." + info.name();
    state_->started = std::chrono::steady_clock::now();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(state_->mutex);
    state_->name.clear();
  }

 private:
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Every process below this one, with its command line.
  static void print_descendants() {
    std::vector<pid_t> parents{getpid()};
    std::error_code ec;
    for (std::size_t i = 0; i < parents.size() && i < 256; ++i) {
      for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        fields >> state >> ppid;
        if (ppid != parents[i]) continue;
        auto cmdline = read_file(entry.path() / "cmdline");
        for (auto& c : cmdline)
          if (c == '\0') c = ' ';
        std::fprintf(stderr, "  process %s (parent %ld, state %c): %s\n", name.c_str(), ppid, state,
                     cmdline.c_str());
        parents.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
  }

  static void print_threads() {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      auto comm = read_file(task.path() / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      std::fprintf(stderr, "  thread %s (%s) waits in %s\n", task.path().filename().c_str(),
                   comm.c_str(), read_file(task.path() / "wchan").c_str());
    }
  }

  static constexpr std::chrono::seconds kReportDeadline{20};

  struct State {
    std::chrono::seconds limit;
    std::mutex mutex;
    std::string name;
    std::chrono::steady_clock::time_point started;
  };

  [[noreturn]] static void watch(State& state) {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::lock_guard lock(state.mutex);
      if (state.name.empty() || std::chrono::steady_clock::now() - state.started < state.limit)
        continue;
      std::fprintf(stderr, "\n%s has run for more than %lld s: aborting the test program\n",
                   state.name.c_str(), static_cast<long long>(state.limit.count()));
      std::fflush(stderr);
      // Reading another process's /proc files can block (under memory starvation, or on a
      // process stuck in the kernel): the report gets a deadline of its own, so a stopped test
      // never runs on to ctest's limit.
      std::thread([] {
        std::this_thread::sleep_for(kReportDeadline);
        std::fputs("  (the report did not finish in time)\n", stderr);
        std::abort();
      }).detach();
      print_descendants();
      print_threads();
      std::fflush(stderr);
      std::abort();
    }
  }

  State* state_;
};

// Below ctest's 300 s per program, so the watchdog speaks first; QM_TEST_HANG_SECONDS
// changes it (0 turns it off, e.g. under a debugger).
std::chrono::seconds hang_limit() {
  if (const char* text = getenv("QM_TEST_HANG_SECONDS")) return std::chrono::seconds(atoi(text));
  return std::chrono::seconds(200);
}
}  // namespace

int main(int argc, char** argv) {
  testing_support::install_test_environment();
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ShardVariablesStayHere);
  ::testing::AddGlobalTestEnvironment(new RootCleanup);
  if (const auto limit = hang_limit(); limit.count() > 0)
    ::testing::UnitTest::GetInstance()->listeners().Append(new HangWatchdog(limit));
  return RUN_ALL_TESTS();
}
