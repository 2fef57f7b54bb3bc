#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {

// Whether a thread of this process bears `name` (as the kernel holds it, cut to 15 bytes).
inline bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

}  // namespace testing_support
