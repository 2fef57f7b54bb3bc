#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace facilities::process {

// The fields of a process's /proc/<pid>/stat line that callers look at.
struct ProcStat {
  pid_t pid = 0;
  char state = '?';  // 'R', 'S', ...; 'Z' and 'X' for a process that has ended
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  std::uint64_t start_ticks = 0;  // the start time, in clock ticks since boot
};

// The process's stat line, none when it cannot be read (no such process).
std::optional<ProcStat> read_proc_stat(pid_t pid);

// Whether a stat line's state is that of a running process (not a zombie, not dead).
bool proc_state_alive(char state);

}  // namespace facilities::process
