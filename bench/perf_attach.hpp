#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {

// The control and acknowledgement fifos of a `perf record` that runs this program (empty: none).
struct PerfControl {
  std::string control, ack;
};
inline PerfControl& perf_control() {
  static PerfControl fifos;
  return fifos;
}

// Takes our own "--perf-control=CTL,ACK" flag out of argv before Google Benchmark parses the
// rest. Run as
//   mkfifo ctl ack
//   perf record -g -D -1 --control fifo:ctl,ack -o out.data -- <bench> --perf-control=ctl,ack
// perf starts with its events off, and only the phases wrapped in `PerfPhase` (the timed
// parts, after their set-up) are recorded, in every thread: a set-up that takes minutes stays
// out of the profile.
inline void take_perf_flag(int& argc, char** argv) {
  constexpr std::string_view kFlag = "--perf-control=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) {
      const std::string_view fifos = arg.substr(kFlag.size());
      const auto comma = fifos.find(',');
      if (comma != std::string_view::npos) {
        perf_control().control = std::string(fifos.substr(0, comma));
        perf_control().ack = std::string(fifos.substr(comma + 1));
      }
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
}

// perf's events on while it lives, when the program runs under a controlling perf; each turn
// waits for perf's acknowledgement, so the phase starts and ends inside the record.
class PerfPhase {
 public:
  PerfPhase() { send("enable"); }
  ~PerfPhase() { send("disable"); }
  PerfPhase(const PerfPhase&) = delete;
  PerfPhase& operator=(const PerfPhase&) = delete;

 private:
  static void send(std::string_view command) {
    const PerfControl& fifos = perf_control();
    if (fifos.control.empty()) return;
    const int control = ::open(fifos.control.c_str(), O_WRONLY);
    const int ack = ::open(fifos.ack.c_str(), O_RDONLY);
    const std::string line = std::string(command) + "\n";
    char reply[16] = {};
    if (control < 0 || ack < 0 || ::write(control, line.data(), line.size()) <= 0 ||
        ::read(ack, reply, sizeof reply - 1) <= 0)
      std::fprintf(stderr, "perf control: %s not acknowledged\n", line.c_str());
    if (control >= 0) ::close(control);
    if (ack >= 0) ::close(ack);
  }
};

}  // namespace bench
