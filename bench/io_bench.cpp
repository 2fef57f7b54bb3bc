// Random positional reads of one large file through the two I/O back ends: blocking
// pread jobs on the syscall pool against io_uring requests completed by a reaper thread.
// Each round keeps `depth` reads in flight and waits for all of them. The file is
// written just before the runs, so reads are served from the page cache: the figures
// compare the back ends' own cost, not the disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include "short_flag.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vorn-io/io_driver.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-io/syscall_pool.hpp"

namespace {

using vorn::io::IoBackend;

std::uint64_t g_file_size = 1ull << 30;
std::filesystem::path g_path;
std::map<IoBackend, std::shared_ptr<vorn::io::IoDriver>> g_drivers;
std::map<IoBackend, vorn::io::IoFile> g_files;
struct Cell {
  double pread = 0;  // bytes per second, median of the rounds
  double uring = 0;
  double ratio = 0;  // median of the rounds' io_uring/pread ratios
  double low = 0;    // their quartiles
  double high = 0;
};
std::map<std::pair<std::size_t, int>, Cell> g_results;
int g_rounds = 21;
double g_round_seconds = 0.02;

bool make_file() {
  const char* tmp = std::getenv("TMPDIR");
  g_path = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
           ("qm-io-bench-" + std::to_string(::getpid()) + ".dat");
  int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<std::uint8_t> chunk(8 << 20);
  std::mt19937_64 rng(42);
  for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
  for (std::uint64_t off = 0; off < g_file_size; off += chunk.size()) {
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), g_file_size - off));
    chunk[0] = static_cast<std::uint8_t>(off >> 23);
    if (::pwrite(fd, chunk.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

// Runs `iterations` rounds of `depth` reads in flight; returns bytes per second, or a
// negative value after a read error (reported through `state`).
double timed_reads(benchmark::State& state, IoBackend backend, std::size_t size, int depth,
                   std::uint64_t iterations, std::mt19937_64& rng) {
  const vorn::io::IoFile& file = g_files.at(backend);
  const std::uint64_t slots = g_file_size / size;
  std::vector<vorn::io::PendingRead> reads(static_cast<std::size_t>(depth));
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t it = 0; it < iterations; ++it) {
    for (int i = 0; i < depth; ++i)
      reads[i] = file.submit_read_exact_at((rng() % slots) * size, size);
    for (int i = 0; i < depth; ++i) {
      auto r = reads[i].wait();
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return -1;
      }
      benchmark::DoNotOptimize(r->data());
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return secs > 0 ? static_cast<double>(iterations * depth * size) / secs : 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One cell: short rounds of the two back ends, alternating which goes first, and the median
// of the per-round ratios. On a shared machine the load drifts within a second; two runs a
// few milliseconds apart see the same load, so their ratio is steady where separate runs of
// each back end are not.
void paired_reads(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  std::mt19937_64 rng(7);
  // Calibrate a round to about g_round_seconds on the positional back end.
  std::uint64_t iterations = 1;
  for (;;) {
    auto t0 = std::chrono::steady_clock::now();
    if (timed_reads(state, IoBackend::Psync, size, depth, iterations, rng) < 0) return;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (secs >= g_round_seconds / 4 || iterations >= (1u << 20)) {
      iterations = std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(static_cast<double>(iterations) * g_round_seconds /
                                        std::max(secs, 1e-9)));
      break;
    }
    iterations *= 4;
  }
  std::vector<double> pread_rates, uring_rates, ratios;
  for (auto _ : state) {
    for (int round = 0; round < g_rounds; ++round) {
      double p, u;
      if (round % 2 == 0) {
        p = timed_reads(state, IoBackend::Psync, size, depth, iterations, rng);
        u = timed_reads(state, IoBackend::Iocp, size, depth, iterations, rng);
      } else {
        u = timed_reads(state, IoBackend::Iocp, size, depth, iterations, rng);
        p = timed_reads(state, IoBackend::Psync, size, depth, iterations, rng);
      }
      if (p < 0 || u < 0) return;
      pread_rates.push_back(p);
      uring_rates.push_back(u);
      if (p > 0) ratios.push_back(u / p);
    }
  }
  Cell& cell = g_results[{size, depth}];
  cell.pread = median(pread_rates);
  cell.uring = median(uring_rates);
  cell.ratio = median(ratios);
  std::sort(ratios.begin(), ratios.end());
  cell.low = ratios.empty() ? 0 : ratios[ratios.size() / 4];
  cell.high = ratios.empty() ? 0 : ratios[ratios.size() * 3 / 4];
  state.counters["pread_MiBps"] = cell.pread / 1048576.0;
  state.counters["uring_MiBps"] = cell.uring / 1048576.0;
  state.counters["ratio"] = cell.ratio;
}

void register_all() {
  for (std::int64_t size : {4096, 65536, 262144}) {
    for (std::int64_t depth : {1, 16, 64}) {
      benchmark::RegisterBenchmark("RandomRead/paired", paired_reads)
          ->Args({size, depth})
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

void print_side_by_side() {
  std::printf(
      "\nrandom reads of a %llu MiB file, pool ceiling %zu threads, 1 reaper; medians of %d "
      "paired rounds of about %.0f ms each\n",
      static_cast<unsigned long long>(g_file_size >> 20), vorn::io::io_pool().stats().max_threads,
      g_rounds, g_round_seconds * 1000);
  std::printf("%8s %6s %14s %14s %16s %18s\n", "size", "depth", "pread MiB/s", "io_uring MiB/s",
              "io_uring/pread", "quartiles of ratio");
  for (std::size_t size : {4096u, 65536u, 262144u}) {
    for (int depth : {1, 16, 64}) {
      auto c = g_results.find({size, depth});
      if (c == g_results.end()) continue;
      std::printf("%7zuK %6d %14.1f %14.1f %15.2fx %8.2f..%.2f\n", size / 1024, depth,
                  c->second.pread / 1048576.0, c->second.uring / 1048576.0, c->second.ratio,
                  c->second.low, c->second.high);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (bench::take_short_flag(argc, argv)) {
    g_file_size = 64ull << 20;
    g_rounds = 7;
    g_round_seconds = 0.005;
  }
  benchmark::Initialize(&argc, argv);

  for (IoBackend backend : {IoBackend::Psync, IoBackend::Iocp}) {
    vorn::io::IoDriverOptions options;
    options.backend = backend;
    auto d = vorn::io::IoDriver::create(options);
    if (!d) {
      std::fprintf(stderr, "cannot create the %s back end: %s\n",
                   std::string(vorn::io::io_backend_name(backend)).c_str(),
                   d.error().to_string().c_str());
      return 1;
    }
    g_drivers[backend] = *d;
  }
  if (!make_file()) {
    std::fprintf(stderr, "cannot write the test file %s\n", g_path.c_str());
    return 1;
  }
  for (auto& [backend, driver] : g_drivers) {
    auto f = vorn::io::io_open_file(driver, g_path, vorn::io::IoOpenOptions::read_only());
    if (!f) {
      std::fprintf(stderr, "cannot open %s: %s\n", g_path.c_str(), f.error().to_string().c_str());
      return 1;
    }
    g_files[backend] = *f;
  }
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_side_by_side();
  g_files.clear();
  std::filesystem::remove(g_path);
  return 0;
}
