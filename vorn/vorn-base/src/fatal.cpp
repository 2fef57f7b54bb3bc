#include "vorn-base/fatal.hpp"

#include <unistd.h>

#include <cstdlib>

namespace vorn::base {

void fatal_error(std::string_view message) noexcept {
  // write(2) directly: the allocator or stdio may be what is broken.
  const char* p = message.data();
  std::size_t left = message.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

}  // namespace vorn::base
