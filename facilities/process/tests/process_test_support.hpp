#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "facilities/process/command.hpp"
#include "testing/temp_dir.hpp"

namespace facilities::process::test {

// `sh -c script`.
inline Command sh(const std::string& script) {
  Command c("sh");
  c.arg("-c").arg(script);
  return c;
}

// True while `pid` is a process that has not terminated (a zombie counts as ended).
inline bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// A FIFO nobody writes to: a child that opens it for reading blocks until the test opens it
// for writing (release()).
struct Fifo {
  explicit Fifo(const std::filesystem::path& p) : path(p) { ::mkfifo(p.c_str(), 0600); }
  // Lets a reader past its open and to the end of the stream; waits for the reader's open.
  void release() const {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  }
  std::filesystem::path path;
};

// Reads `count` newline-ended lines from `fd`, blocking.
inline std::vector<std::string> read_lines(int fd, std::size_t count) {
  std::vector<std::string> lines;
  std::string current;
  char c;
  while (lines.size() < count && ::read(fd, &c, 1) == 1) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return lines;
}

}  // namespace facilities::process::test
