// pthread_create is replaced in this executable so that a test can make the system refuse
// threads after a number of starts, as it does when a process reaches its thread limit.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "vorn-base/runtime.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_THREAD_FAULTS 0  // the sanitizers own pthread_create
#else
#define QM_THREAD_FAULTS 1
#endif

namespace {
// Starts still allowed; negative: no fault.
std::atomic<int> g_starts_left{-1};
}  // namespace

#if QM_THREAD_FAULTS
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  int left = g_starts_left.load();
  while (left >= 0) {
    if (left == 0) return EAGAIN;
    if (g_starts_left.compare_exchange_weak(left, left - 1)) break;
  }
  return real(thread, attr, start, arg);
}
#endif

namespace vorn::base {
namespace {

namespace rt = facilities::runtime;

TEST(ThreadStartFailure, APoolThatCannotStartEveryThreadSaysWhy) {
  if (!QM_THREAD_FAULTS) GTEST_SKIP() << "pthread_create belongs to the sanitizer here";
  g_starts_left = 2;
  auto pool = rt::ThreadPool::try_fixed({"partial", "partial", 4});
  g_starts_left = -1;
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error(),
            "cannot start thread 3 of 4 of pool \"partial\": Resource temporarily unavailable");

  g_starts_left = 0;
  auto runtime = Runtime::try_create({"none-", 3, 1, std::chrono::seconds(10)});
  g_starts_left = -1;
  ASSERT_FALSE(runtime.has_value());
  EXPECT_NE(runtime.error().find("cannot start thread 1 of 3"), std::string::npos)
      << runtime.error();
}

// The runtimes are created once per process, so each case runs in a re-executed child.
TEST(ThreadStartFailureDeathTest, RuntimesThatCannotStartTheirWorkersEndTheProcess) {
  if (!QM_THREAD_FAULTS) GTEST_SKIP() << "pthread_create belongs to the sanitizer here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int allowed : {0, 1, 3}) {
    SCOPED_TRACE(allowed);
    EXPECT_DEATH(
        {
          ::setenv("VORN_NET_THREADS", "4", 1);
          g_starts_left = allowed;
          net_runtime_handle();
        },
        "Failed to create net runtime: cannot start thread " + std::to_string(allowed + 1) +
            " of 4 ");
    // The main runtime has at least two workers on any machine.
    if (allowed >= 2) continue;
    EXPECT_DEATH(
        {
          g_starts_left = allowed;
          main_runtime_handle();
        },
        "Failed to create runtime: cannot start thread " + std::to_string(allowed + 1) + " of ");
  }
}

}  // namespace
}  // namespace vorn::base
