/*
 * Replaces the held descriptor, closing the old one unless both are equal.
 */
#include "facilities/process/unique_fd.hpp"

#include <unistd.h>

namespace facilities::process {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace facilities::process
