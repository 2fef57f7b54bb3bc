/*
 * Asks the kernel to fault in a buffer's whole pages for writing, reporting false where that is
 * unsupported or fails.
 */
#include "facilities/runtime/prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace facilities::runtime {

bool prefault_for_writing(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // With 4096-byte pages, address 5000 and size 10000 give first 8192 and end 12288: one page.
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + size) & ~(page - 1);
  if (end <= first) return true;
  return ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0;
#else
  (void)data;
  (void)size;
  return false;
#endif
}

}  // namespace facilities::runtime
