#pragma once

#include <cstdio>
#include <string>

namespace testing_support {

// What `/bin/sh -c command` prints on standard output, with trailing line ends removed, for
// tests that read a peer tool's answer (identify, sqlite3, python3).
inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// ImageMagick's "<width> x <height>" of a picture file.
inline std::string identified_size(const std::string& path) {
  return shell_output("identify -format '%w x %h' '" + path + "' 2>&1");
}

}  // namespace testing_support
