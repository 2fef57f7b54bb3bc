#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fresh_process.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/runtime.hpp"

// These run only under the CTest entries that set VORN_ENV_CASE together with the variables
// each case is about; the runtimes are created once per process from the environment, so each
// run of a case does its work in a new process.
namespace vorn::base {
namespace {

std::string env_case() {
  const char* c = std::getenv("VORN_ENV_CASE");
  return c ? c : "";
}

std::vector<std::string>* g_lines = nullptr;

void collect(std::uint32_t level, std::string_view target, std::string_view message, void*) {
  if (g_lines)
    g_lines->push_back(std::to_string(level) + " " + std::string(target) + " " +
                       std::string(message));
}

TEST(RuntimeEnv, LimitNetThreadsAndRetiredVariableFromTheEnvironment) {
  if (env_case() != "limit") GTEST_SKIP() << "needs the environment of its CTest entry";
  if (testing_support::ran_in_fresh_process()) return;
  const RuntimeInputs in = runtime_inputs_from_env();
  EXPECT_EQ(in.max_threads, 1000u);  // "+1000", above any sum here, so nothing is scaled
  EXPECT_EQ(in.net_threads, 1u);
  EXPECT_EQ(in.retired_variables_present, std::vector<std::string>{"VORN_COMPUTE_THREADS"});

  std::vector<std::string> lines;
  g_lines = &lines;
  set_log_callback(collect, nullptr);
  RuntimeHandle net = net_runtime_handle();
  EXPECT_TRUE(lines.empty());  // the net runtime reports nothing
  EXPECT_EQ(net.workers().max_threads(), 1u);
  RuntimeHandle main = main_runtime_handle();
  set_log_callback(nullptr, nullptr);
  g_lines = nullptr;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "4 vorn_base::runtime VORN_COMPUTE_THREADS: is no longer used, size the runtime "
            "with VORN_MAX_THREADS");
  EXPECT_EQ(main.workers().max_threads(),
            plan_main_runtime(runtime_inputs_from_env()).options.workers);
}

TEST(RuntimeEnv, BadValuesMeanNoLimitAndDefaultNetThreads) {
  if (env_case() != "bad") GTEST_SKIP() << "needs the environment of its CTest entry";
  if (testing_support::ran_in_fresh_process()) return;
  const RuntimeInputs in = runtime_inputs_from_env();
  EXPECT_FALSE(in.max_threads);
  EXPECT_FALSE(in.net_threads);
  EXPECT_EQ(in.retired_variables_present,
            (std::vector<std::string>{"VORN_WORKER_THREADS", "VORN_BLOCKING_THREADS"}));
  std::vector<std::string> lines;
  g_lines = &lines;
  set_log_callback(collect, nullptr);
  set_max_log_level(kLogOff);  // logging off: the retired variables stay silent
  RuntimeHandle main = main_runtime_handle();
  set_log_callback(nullptr, nullptr);
  g_lines = nullptr;
  set_max_log_level(kLogInfo);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(net_runtime_handle().workers().max_threads(), 2u);
}

}  // namespace
}  // namespace vorn::base
