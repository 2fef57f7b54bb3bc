#include "facilities/process/proc_stat.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace facilities::process {

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses: the fields follow the
  // last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcStat stat;
  stat.pid = pid;
  if (!(rest >> stat.state >> stat.ppid >> stat.pgrp >> stat.session)) return std::nullopt;
  // Fields 7 to 21 lie between the session (6) and the start time (22).
  std::string skipped;
  for (int field = 7; field <= 21; ++field)
    if (!(rest >> skipped)) return stat;
  rest >> stat.start_ticks;
  return stat;
}

bool proc_state_alive(char state) { return state != 'Z' && state != 'X' && state != 'x'; }

}  // namespace facilities::process
