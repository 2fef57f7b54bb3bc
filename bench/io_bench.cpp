// Random positional reads of one large file through the two I/O back ends: blocking
// pread jobs on the syscall pool against io_uring requests completed by a reaper thread.
// Each iteration keeps `depth` reads in flight and waits for all of them. The file is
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
#include <tuple>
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
// (size, depth, backend) -> the best bytes per second of its runs
std::map<std::tuple<std::size_t, int, IoBackend>, double> g_results;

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

void random_reads(benchmark::State& state, IoBackend backend) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  const vorn::io::IoFile& file = g_files.at(backend);
  const std::uint64_t slots = g_file_size / size;
  std::mt19937_64 rng(7);
  std::vector<vorn::io::PendingRead> reads(static_cast<std::size_t>(depth));
  std::uint64_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < depth; ++i)
      reads[i] = file.submit_read_exact_at((rng() % slots) * size, size);
    for (int i = 0; i < depth; ++i) {
      auto r = reads[i].wait();
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(r->data());
    }
    bytes += static_cast<std::uint64_t>(depth) * size;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  if (secs > 0) {
    double& best = g_results[{size, depth, backend}];
    best = std::max(best, static_cast<double>(bytes) / secs);
  }
}

// The two back ends of each cell run one after the other, several times over, and each keeps
// its best run: on a shared machine a burst of other load then spoils neither side alone.
void register_all() {
  for (std::int64_t size : {4096, 65536, 262144}) {
    for (std::int64_t depth : {1, 16, 64}) {
      for (IoBackend backend : {IoBackend::Psync, IoBackend::Iocp}) {
        std::string name =
            std::string("RandomRead/") + std::string(vorn::io::io_backend_name(backend));
        benchmark::RegisterBenchmark(name.c_str(), random_reads, backend)
            ->Args({size, depth})
            ->Repetitions(3)
            ->ReportAggregatesOnly(true)
            ->UseRealTime();
      }
    }
  }
}

void print_side_by_side() {
  std::printf("\nrandom reads of a %llu MiB file, pool ceiling %zu threads, 1 reaper (best of 3)\n",
              static_cast<unsigned long long>(g_file_size >> 20),
              vorn::io::io_pool().stats().max_threads);
  std::printf("%8s %6s %14s %14s %16s\n", "size", "depth", "pread MiB/s", "io_uring MiB/s",
              "io_uring/pread");
  for (std::size_t size : {4096u, 65536u, 262144u}) {
    for (int depth : {1, 16, 64}) {
      auto p = g_results.find({size, depth, IoBackend::Psync});
      auto u = g_results.find({size, depth, IoBackend::Iocp});
      if (p == g_results.end() || u == g_results.end()) continue;
      std::printf("%7zuK %6d %14.1f %14.1f %15.2fx\n", size / 1024, depth, p->second / 1048576.0,
                  u->second / 1048576.0, u->second / p->second);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (bench::take_short_flag(argc, argv)) g_file_size = 64ull << 20;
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
