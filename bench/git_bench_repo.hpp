#pragma once

// The generated repository the Git benchmarks share, and their small helpers.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "bench_support.hpp"
#include "facilities/process/run.hpp"

namespace bench {

// A folder of this process below $TMPDIR (or /tmp), made once.
inline const std::filesystem::path& git_bench_root(const std::string& name) {
  static const std::filesystem::path root = temp_work_root(name + "-");
  return root;
}

// The path of file `f` of a generated repository: "dir<f % 100>/file<f>.txt".
inline std::string bench_file_path(int f) {
  return "dir" + std::to_string(f % 100) + "/file" + std::to_string(f) + ".txt";
}

// One commit adding `files` files in 100 folders, then one commit per changed file up to
// `commits`, `branches` branches spread over the history; the working tree checked out with 20
// files edited.
inline void make_git_bench_repo(const std::filesystem::path& d, int files, int commits,
                                int branches) {
  std::filesystem::create_directories(d);
  sh("git init -q -b main", d);
  std::ofstream s(d / "stream");
  auto commit = [&](int mark, const std::string& body) {
    const std::string msg = "commit " + std::to_string(mark) + "\n";
    s << "commit refs/heads/main\nmark :" << mark << "\ncommitter A <a@a> " << 1'600'000'000 + mark
      << " +0000\ndata " << msg.size() << "\n"
      << msg << body;
  };
  std::string body;
  for (int f = 0; f < files; ++f)
    body += "M 100644 inline " + bench_file_path(f) + "\ndata 6\nbase\n\n";
  commit(1, body);
  for (int c = 2; c <= commits; ++c) {
    const std::string text = "change " + std::to_string(c) + "\n";
    commit(c, "M 100644 inline dir" + std::to_string(c % 100) + "/file" +
                  std::to_string(c % files) + ".txt\ndata " + std::to_string(text.size()) + "\n" +
                  text + "\n");
  }
  for (int b = 0; b < branches; ++b)
    s << "reset refs/heads/branch" << b << "\nfrom :" << 1 + (b * commits) / branches << "\n\n";
  s.close();
  sh("git fast-import --quiet < stream && rm stream && git checkout -q -f main", d);
  for (int f = 0; f < 20; ++f) std::ofstream(d / bench_file_path(f * 100)) << "edit\n";
}

// Runs `f` once (warming the file-system cache for both sides alike), then keeps the best of
// the state's runs under `key`: the machine is shared, and the slowest runs measure its other
// load.
template <class State>
inline void measure_best(std::map<std::string, double>& seconds, State& state,
                         const std::string& key, const std::function<void()>& f) {
  f();
  double best = 1e300;
  for (auto _ : state) best = std::min(best, timed(f));
  seconds[key] = best;
}

// One line comparing two measured cells, when both ran.
inline void print_git_ratio(const std::map<std::string, double>& seconds, const std::string& what,
                            const std::string& ours, const std::string& peer, int digits = 3,
                            const char* ours_name = "ours", const char* peer_name = "git") {
  const auto o = seconds.find(ours);
  const auto p = seconds.find(peer);
  if (o == seconds.end() || p == seconds.end()) return;
  std::printf("%s: %s %.*f s, %s %.*f s, ratio %s/%s %.2f\n", what.c_str(), ours_name, digits,
              o->second, peer_name, digits, p->second, ours_name, peer_name, o->second / p->second);
}

}  // namespace bench
