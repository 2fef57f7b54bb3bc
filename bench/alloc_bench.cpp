// The process allocator against glibc malloc, jemalloc, mimalloc and tcmalloc, every figure
// side by side in one run: small blocks on one thread, 16 threads freeing each other's
// blocks, realloc growth, a cycle of 64 buffers of 256 KiB, and the resident memory left
// after freeing everything. Ours and glibc's run here; each other allocator runs in a
// program of its own (alloc_peer_<name>, linked against it) that this one starts as a child.

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "alloc_workloads.hpp"
#include "short_flag.hpp"
#include "vorn-alloc/allocator_select.hpp"
#include "vorn-alloc/global_alloc.hpp"

namespace {

using alloc_bench::FigureMap;
using alloc_bench::Figures;

struct Vorn {
  static void* alloc(std::size_t size) { return vorn::alloc::global_alloc(16, size); }
  static void release(void* block, std::size_t size) {
    vorn::alloc::global_dealloc(block, 16, size);
  }
  static void* grow(void* block, std::size_t old_size, std::size_t new_size) {
    return vorn::alloc::global_realloc(block, 16, old_size, new_size);
  }
};

const char* const kPeers[] = {"jemalloc", "mimalloc", "tcmalloc"};

std::string own_folder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string quoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs one peer program with our arguments, echoes its output and takes its figure lines.
// Returns false when it could not run or failed.
bool run_peer(const char* peer, const std::vector<std::string>& args, FigureMap& figures) {
  std::string command = quoted(own_folder() + "/alloc_peer_" + peer);
  for (const std::string& arg : args) command += " " + quoted(arg);
  std::fflush(stdout);
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return false;
  char line[4096];
  while (std::fgets(line, sizeof(line), out) != nullptr) {
    if (!alloc_bench::parse_figure_line(line, figures)) std::fputs(line, stdout);
  }
  int status = pclose(out);
  return status == 0;
}

// A time in seconds with a unit that suits it, or a MiB figure; "-" when missing.
void print_cell(double value, bool time) {
  if (value < 0) {
    std::printf(" %12s", "-");
  } else if (!time) {
    std::printf(" %8.1f MiB", value);
  } else if (value < 1e-6) {
    std::printf(" %9.1f ns", value * 1e9);
  } else if (value < 1e-3) {
    std::printf(" %9.1f us", value * 1e6);
  } else {
    std::printf(" %9.1f ms", value * 1e3);
  }
}

// One row per figure: each allocator's value, then ours over each peer's.
void print_table(const FigureMap& figures, const std::vector<std::string>& peers) {
  std::printf("\nvorn against its peers (ratio = vorn / peer; below 1 means vorn is better)\n");
  std::printf("%-28s %12s", "figure", "vorn");
  for (const std::string& peer : peers) std::printf(" %12s", peer.c_str());
  for (const std::string& peer : peers) std::printf(" %10s", ("/" + peer).c_str());
  std::printf("\n");
  for (const char* workload : alloc_bench::kWorkloads) {
    auto found = figures.find(workload);
    if (found == figures.end()) continue;
    const auto& by_label = found->second;
    auto vorn = by_label.find("vorn");
    if (vorn == by_label.end()) continue;
    struct Row {
      std::string label;
      double (*pick)(const Figures&);
      bool time;
    };
    std::vector<Row> rows;
    if (vorn->second.live >= 0) {
      rows.push_back(
          {std::string(workload) + " live", +[](const Figures& f) { return f.live; }, false});
      rows.push_back({std::string(workload) + " after free",
                      +[](const Figures& f) { return f.after; }, false});
    } else {
      rows.push_back(
          {std::string(workload) + " time", +[](const Figures& f) { return f.seconds; }, true});
    }
    for (const Row& row : rows) {
      std::printf("%-28s", row.label.c_str());
      double ours = row.pick(vorn->second);
      print_cell(ours, row.time);
      std::vector<double> theirs;
      for (const std::string& peer : peers) {
        auto it = by_label.find(peer);
        double value = it == by_label.end() ? -1 : row.pick(it->second);
        theirs.push_back(value);
        print_cell(value, row.time);
      }
      for (double value : theirs) {
        if (value > 0) {
          std::printf(" %9.2fx", ours / value);
        } else {
          std::printf(" %10s", "-");
        }
      }
      std::printf("\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> peer_args;
  for (int i = 1; i < argc; ++i) peer_args.emplace_back(argv[i]);
  alloc_bench::g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  vorn::alloc::AllocatorChoice choice = vorn::alloc::select_allocator();
  std::printf(
      "vorn backend: %s%s\n",
      choice.backend == vorn::alloc::BackendKind::SystemHeap ? "system heap" : "thread-caching",
      choice.tracking ? " with tracking" : "");
  alloc_bench::register_workloads<Vorn>("vorn");
  alloc_bench::register_workloads<alloc_bench::Malloc>("glibc");
  alloc_bench::FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  FigureMap figures = reporter.figures();
  std::vector<std::string> peers = {"glibc"};
  for (const char* peer : kPeers) {
    std::printf("\n== peer %s\n", peer);
    if (!run_peer(peer, peer_args, figures)) {
      std::printf("peer %s did not run to the end; its figures are missing\n", peer);
    }
    peers.emplace_back(peer);
  }
  print_table(figures, peers);
  benchmark::Shutdown();
  return 0;
}
