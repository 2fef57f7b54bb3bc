#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorn::io::detail {

// "<prefix><n>", cut to the 15 characters a Linux thread name holds.
std::string thread_name(std::string_view prefix, std::uint64_t n);

// Starts a detached thread with the default stack size that names itself `name` and runs
// `body`. Returns 0 or the errno of pthread_create.
int start_detached_thread(const std::string& name, std::function<void()> body);

// As above but joinable; `*handle` receives the thread.
int start_joinable_thread(const std::string& name, std::function<void()> body,
                          unsigned long* handle);

}  // namespace vorn::io::detail
