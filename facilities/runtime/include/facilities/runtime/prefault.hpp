#pragma once

#include <cstddef>

namespace facilities::runtime {

// Has the kernel map in every whole page of [data, data + size) for writing now, in one call,
// without changing their bytes: a large buffer about to be filled then takes no page fault per
// page, and several threads can each map in their own part at once. Best effort: false when the
// kernel cannot (the pages then come in on first touch as usual).
bool prefault_for_writing(void* data, std::size_t size);

}  // namespace facilities::runtime
