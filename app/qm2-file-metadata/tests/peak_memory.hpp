#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace qm2::file_metadata::test {

// A line of /proc/self/status in bytes ("VmRSS:" now, "VmHWM:" the peak since the last reset).
inline std::uint64_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stoull(line.substr(std::strlen(key))) * 1024;
  return 0;
}

// Brings the peak ("VmHWM:") down to the current size, so that it measures from here on and
// not what an earlier test of the same process held.
inline bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace qm2::file_metadata::test
