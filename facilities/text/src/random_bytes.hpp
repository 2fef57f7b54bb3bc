#pragma once

#include <cstddef>

namespace facilities::text::detail {

// Fills `out` with bytes from the kernel's random source (getrandom(2), retried on EINTR
// and short reads). Aborts the process if the source fails: callers derive ids that must
// not be predictable, and every supported kernel provides the call.
void fill_random(void* out, std::size_t size);

}  // namespace facilities::text::detail
