#pragma once

#include <cstdint>

namespace vorn::base {

// The number of hardware threads: the larger of the configured processor count (1 when the
// system reports 0 or fails) and the processors this process may run on. At least 1.
// Thread-safe.
std::uint64_t processor_count();

}  // namespace vorn::base
