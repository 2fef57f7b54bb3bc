#pragma once

#include <string>

namespace vorn::base {

// The calling thread's call stack as text, innermost frame first, one line per frame:
// "  <index>: 0x<address> <symbol>+0x<offset>"; for a symbol that is not exported the
// module file name and the offset into it; "?" when even that is unknown. Allocates; not for
// signal handlers. Thread-safe.
std::string capture_call_stack();

}  // namespace vorn::base
