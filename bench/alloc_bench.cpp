// The process allocator against glibc malloc, each figure side by side in one run: small
// blocks on one thread, 16 threads freeing each other's blocks, realloc growth, and the
// resident memory left after freeing everything.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>
#include "short_flag.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vorn-alloc/allocator_select.hpp"
#include "vorn-alloc/global_alloc.hpp"

namespace {

bool g_short = false;

struct Vorn {
  static void* alloc(std::size_t size) { return vorn::alloc::global_alloc(16, size); }
  static void release(void* block, std::size_t size) {
    vorn::alloc::global_dealloc(block, 16, size);
  }
  static void* grow(void* block, std::size_t old_size, std::size_t new_size) {
    return vorn::alloc::global_realloc(block, 16, old_size, new_size);
  }
};

struct Glibc {
  static void* alloc(std::size_t size) { return std::malloc(size); }
  static void release(void* block, std::size_t) { std::free(block); }
  static void* grow(void* block, std::size_t, std::size_t new_size) {
    return std::realloc(block, new_size);
  }
};

// Random sizes up to 512 bytes with a live working set, replaced one block at a time.
template <class A>
void small_single_thread(benchmark::State& state) {
  const std::size_t live = g_short ? 1024 : 8192;
  std::mt19937 rng(7);
  std::vector<std::size_t> sizes(4096);
  for (auto& size : sizes) size = 8 + rng() % 505;
  std::vector<std::pair<void*, std::size_t>> slots(live);
  for (std::size_t i = 0; i < live; ++i) {
    slots[i] = {A::alloc(sizes[i % sizes.size()]), sizes[i % sizes.size()]};
  }
  std::size_t next = 0;
  for (auto _ : state) {
    std::size_t slot = (next * 2654435761u) % live;
    A::release(slots[slot].first, slots[slot].second);
    std::size_t size = sizes[next % sizes.size()];
    void* block = A::alloc(size);
    static_cast<char*>(block)[0] = 1;
    slots[slot] = {block, size};
    ++next;
  }
  for (auto& [block, size] : slots) A::release(block, size);
  state.SetItemsProcessed(state.iterations());
}

// A bounded single-producer single-consumer ring of block pointers.
class Ring {
 public:
  bool push(void* block) {
    std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == kSize) return false;
    slots_[head % kSize] = block;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  void* pop() {
    std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return nullptr;
    void* block = slots_[tail % kSize];
    tail_.store(tail + 1, std::memory_order_release);
    return block;
  }

 private:
  static constexpr std::size_t kSize = 1024;
  void* slots_[kSize];
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

// Every thread allocates blocks and hands each to its neighbour, which frees it.
template <class A>
void cross_thread_frees(benchmark::State& state) {
  constexpr int kThreads = 16;
  const std::size_t per_thread = g_short ? 20000 : 200000;
  for (auto _ : state) {
    std::vector<Ring> rings(kThreads);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Ring& out = rings[(t + 1) % kThreads];
        Ring& in = rings[t];
        std::mt19937 rng(t);
        auto drain = [&] {
          while (void* block = in.pop()) A::release(block, 0);
        };
        for (std::size_t i = 0; i < per_thread; ++i) {
          std::size_t size = 16 + rng() % 1009;
          void* block = A::alloc(size);
          static_cast<char*>(block)[0] = 1;
          while (!out.push(block)) drain();
          if ((i & 15) == 0) drain();
        }
        done.fetch_add(1);
        while (done.load() < kThreads) {
          drain();
          std::this_thread::yield();
        }
        drain();
      });
    }
    for (auto& thread : threads) thread.join();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * per_thread);
}

// Grows one block by small steps to a few MiB, as a growing buffer does.
template <class A>
void realloc_growth(benchmark::State& state) {
  const std::size_t limit = g_short ? (std::size_t{1} << 20) : (std::size_t{8} << 20);
  std::size_t steps = 0;
  for (auto _ : state) {
    std::size_t size = 16;
    void* block = A::alloc(size);
    while (size < limit) {
      std::size_t next = size + 64 + size / 64;
      block = A::grow(block, size, next);
      static_cast<char*>(block)[next - 1] = 1;
      size = next;
      ++steps;
    }
    A::release(block, size);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(steps));
}

long resident_kib() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Allocates a mix of sizes, frees everything and reports resident memory at the peak and
// after the frees. Each side runs in a child process of its own so neither sees the
// other's memory.
template <class A>
void rss_after_free(benchmark::State& state) {
  const std::size_t total = g_short ? (std::size_t{64} << 20) : (std::size_t{512} << 20);
  long live = 0;
  long after = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      long before = resident_kib();
      std::mt19937 rng(3);
      std::vector<std::pair<void*, std::size_t>> blocks;
      std::size_t used = 0;
      while (used < total) {
        std::size_t roll = rng() % 100;
        std::size_t size = roll < 90   ? 16 + rng() % 1024
                           : roll < 99 ? 4096 + rng() % 60000
                                       : 3u << 20;
        void* block = A::alloc(size);
        std::memset(block, 0x5a, size);
        blocks.push_back({block, size});
        used += size;
      }
      long values[2];
      values[0] = resident_kib() - before;
      for (auto& [block, size] : blocks) A::release(block, size);
      values[1] = resident_kib() - before;
      ssize_t ignored = write(fds[1], values, sizeof(values));
      (void)ignored;
      _exit(0);
    }
    close(fds[1]);
    long values[2] = {0, 0};
    ssize_t got = read(fds[0], values, sizeof(values));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != sizeof(values)) {
      state.SkipWithError("child failed");
      return;
    }
    live = values[0];
    after = values[1];
  }
  state.counters["live_MiB"] = static_cast<double>(live) / 1024;
  state.counters["after_free_MiB"] = static_cast<double>(after) / 1024;
}

BENCHMARK(small_single_thread<Vorn>)->Name("small_single_thread/vorn");
BENCHMARK(small_single_thread<Glibc>)->Name("small_single_thread/glibc");
BENCHMARK(cross_thread_frees<Vorn>)
    ->Name("cross_thread_frees_16/vorn")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(cross_thread_frees<Glibc>)
    ->Name("cross_thread_frees_16/glibc")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(realloc_growth<Vorn>)->Name("realloc_growth/vorn")->Unit(benchmark::kMicrosecond);
BENCHMARK(realloc_growth<Glibc>)->Name("realloc_growth/glibc")->Unit(benchmark::kMicrosecond);
BENCHMARK(rss_after_free<Vorn>)
    ->Name("rss_after_free/vorn")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(rss_after_free<Glibc>)
    ->Name("rss_after_free/glibc")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Prints each run as usual, then one line per pair: vorn time over glibc time, and the
// resident memory figures side by side.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.benchmark_name();
      Figures& figures = figures_[name];
      figures.time = run.GetAdjustedRealTime();
      if (auto it = run.counters.find("live_MiB"); it != run.counters.end()) {
        figures.live = it->second.value;
      }
      if (auto it = run.counters.find("after_free_MiB"); it != run.counters.end()) {
        figures.after = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Summarise() const {
    std::printf("\nvorn against glibc malloc (time ratio below 1 means vorn is faster):\n");
    for (const auto& [name, vorn] : figures_) {
      auto slash = name.find("/vorn");
      if (slash == std::string::npos) continue;
      std::string peer = name.substr(0, slash) + "/glibc" + name.substr(slash + 5);
      auto it = figures_.find(peer);
      if (it == figures_.end()) continue;
      const Figures& glibc = it->second;
      std::string label = name.substr(0, slash);
      if (vorn.live >= 0) {
        std::printf("  %-24s resident live %.1f MiB vs %.1f MiB, after free %.1f MiB vs %.1f MiB\n",
                    label.c_str(), vorn.live, glibc.live, vorn.after, glibc.after);
      } else if (glibc.time > 0) {
        std::printf("  %-24s time ratio %.2f\n", label.c_str(), vorn.time / glibc.time);
      }
    }
  }

 private:
  struct Figures {
    double time = 0;
    double live = -1;
    double after = -1;
  };
  std::map<std::string, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  vorn::alloc::AllocatorChoice choice = vorn::alloc::select_allocator();
  std::printf(
      "vorn backend: %s%s\n",
      choice.backend == vorn::alloc::BackendKind::SystemHeap ? "system heap" : "thread-caching",
      choice.tracking ? " with tracking" : "");
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summarise();
  benchmark::Shutdown();
  return 0;
}
