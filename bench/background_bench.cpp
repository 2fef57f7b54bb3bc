// The file statistics pass of an opened project's background load over a tree of 100,000
// files in 1,000 folders, beside `find . -type f -printf '%s %T@\n'` on the same folder, both
// with a warm cache. The pass is timed whole: the requests made under the read lock, the
// parallel reads, and the write-back of every size and time with the folder roll-up (each run
// starts from a tree without statistics, so every node is written). A second figure shows the
// pass over a tree that is already current (reads and compares, nothing written). `--short`
// shrinks the tree to 10,000 files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <qm2-vcs/arena_tree.hpp>
#include <qm2-vcs/file_stats.hpp>
#include <qm2-vcs/watched_cell.hpp>

#include "bench_support.hpp"
#include "short_flag.hpp"

namespace {

namespace fs = std::filesystem;

bool g_short = false;
fs::path g_root;
std::map<std::string, double> g_seconds;
constexpr int kFolders = 1000;
constexpr int kRuns = 5;

int tree_files() { return g_short ? 10000 : 100000; }

// The project folder and its tree model as a listing gives it: paths, no statistics.
struct Project {
  fs::path dir;
  qm2::vcs::ArenaTree bare;
};

const Project& project() {
  static const Project p = [] {
    Project out;
    out.dir = g_root / "tree";
    std::vector<qm2::vcs::TreeEntry> entries;
    entries.reserve(static_cast<std::size_t>(tree_files()));
    for (int i = 0; i < tree_files(); ++i) {
      const std::string rel =
          "dir" + std::to_string(i % kFolders) + "/file" + std::to_string(i) + ".txt";
      const fs::path file = out.dir / rel;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "content " << i << "\n";
      qm2::vcs::TreeEntry e;
      e.path = rel;
      e.name = file.filename().string();
      entries.push_back(std::move(e));
    }
    out.bare = qm2::vcs::from_entries(std::move(entries));
    return out;
  }();
  return p;
}

void best_of(const std::string& key, const std::function<void()>& before,
             const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    before();
    best = std::min(best, bench::timed(f));
  }
  g_seconds[key] = best;
}

void BM_StatPass(benchmark::State& state) {
  const Project& p = project();
  qm2::vcs::WatchedCell<qm2::vcs::ArenaTree> cell;
  // Warms the file-system cache for both sides alike.
  bench::sh("find . -type f -printf '%s %T@\\n' > /dev/null", p.dir);
  cell.replace(p.bare);
  bool wrote = false;
  best_of(
      "pass", [&] { cell.replace(p.bare); },
      [&] { wrote = qm2::vcs::refresh_tree_file_stats(cell, p.dir); });
  if (!wrote) state.SkipWithError("the pass wrote nothing");
  bool again = true;
  best_of(
      "pass current", [] {}, [&] { again = qm2::vcs::refresh_tree_file_stats(cell, p.dir); });
  if (again) state.SkipWithError("a current tree changed");
  best_of(
      "find", [] {}, [&] { bench::sh("find . -type f -printf '%s %T@\\n' > /dev/null", p.dir); });
  for (auto _ : state) {
  }
}

BENCHMARK(BM_StatPass)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  g_root = bench::temp_work_root("background-bench-");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  if (!g_seconds.contains("pass") || !g_seconds.contains("find")) {
    std::printf("stat pass: not run\n");
    return 0;
  }
  std::printf("Stat pass over %d files in %d folders, tree write-back included (best of %d)\n",
              tree_files(), kFolders, kRuns);
  std::printf(
      "  ours %.1f ms, find -printf '%%s %%T@' %.1f ms, ratio ours/find %.2f "
      "(target <= 1.00: %s)\n",
      g_seconds["pass"] * 1e3, g_seconds["find"] * 1e3, g_seconds["pass"] / g_seconds["find"],
      g_seconds["pass"] <= g_seconds["find"] ? "met" : "missed");
  std::printf("  the same pass over a current tree (nothing written) %.1f ms\n",
              g_seconds["pass current"] * 1e3);
  return 0;
}
