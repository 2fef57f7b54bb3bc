#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace testing_support {

// Runs `work` on a thread of its own and returns its result; when it has not finished within
// `bound` the process aborts naming `what`, so a deadlock fails the run at once instead of
// hanging until the harness gives up.
template <class F>
std::invoke_result_t<F> finishes_within(std::chrono::seconds bound, const std::string& what,
                                        F&& work) {
  std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(work));
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %lld s: deadlock, aborting\n", what.c_str(),
                 static_cast<long long>(bound.count()));
    std::fflush(stderr);
    std::abort();
  }
  runner.join();
  return done.get();
}

}  // namespace testing_support
