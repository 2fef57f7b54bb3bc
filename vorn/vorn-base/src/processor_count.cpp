/*
 * Returns the larger of the online processor count and the calling thread's affinity count, and at
 * least 1 even when both queries fail.
 */
#include "vorn-base/processor_count.hpp"

#include <sched.h>
#include <unistd.h>

namespace vorn::base {

std::uint64_t processor_count() {
  long configured = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::uint64_t system = configured > 0 ? static_cast<std::uint64_t>(configured) : 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::uint64_t active = 0;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) active = CPU_COUNT(&set);
  return system > active ? system : active;
}

}  // namespace vorn::base
