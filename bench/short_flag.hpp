#pragma once

#include <cstring>

namespace bench {

// Takes our own "--short" flag out of argv before Google Benchmark parses the rest, so
// `tools/run.sh --short` can shrink every program's inputs. Returns whether it was given.
inline bool take_short_flag(int& argc, char** argv) {
  bool found = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--short") == 0) {
      found = true;
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return found;
}

}  // namespace bench
