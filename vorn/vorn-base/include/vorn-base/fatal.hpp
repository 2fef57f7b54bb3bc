#pragma once

#include <string_view>

namespace vorn::base {

// Ends the process for a broken invariant: writes `message` and a newline to standard error,
// then aborts (so a crash handler sees it). Never returns.
[[noreturn]] void fatal_error(std::string_view message) noexcept;

}  // namespace vorn::base
