#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace desktop {

// Every thread of the program's runtime runs with this much stack, and so does the thread
// that builds the shell's configuration.
inline constexpr std::size_t kThreadStackSize = 8 * 1024 * 1024;

// From now on, every thread started without a stack size of its own (the runtime's pools and
// std::thread among them) gets `bytes` of stack. Call before the first pool thread starts.
// The error is the system's reason.
std::expected<void, std::string> set_default_thread_stack(std::size_t bytes);

// The stack size the calling thread was given.
std::size_t current_thread_stack_size();

// Runs `fn` on a new thread of `bytes` stack named `name` (cut to 15 bytes) and waits for it.
// The error is the system's reason when the thread cannot be created.
std::expected<void, std::string> run_on_new_thread(const std::string& name, std::size_t bytes,
                                                   std::function<void()> fn);

}  // namespace desktop
