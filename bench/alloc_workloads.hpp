#pragma once

// The allocator benchmark's workloads, shared by alloc_bench (ours and the C library's malloc)
// and the peer programs alloc_peer_<name>, each linked against one other malloc. Every
// workload is a template over an allocator type with alloc, release and grow.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace alloc_bench {

inline bool g_short = false;

// Whatever malloc the program is linked with: glibc's in alloc_bench, a peer's in its program.
struct Malloc {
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

// 64 buffers of 256 KiB taken, written on every page and returned, again and again: the
// pattern of a read loop with 64 requests in flight. Memory handed back to the system after
// each round has to be faulted in again on the next.
template <class A>
void block_cycle_256k_x64(benchmark::State& state) {
  constexpr std::size_t kBlock = std::size_t{256} << 10;
  constexpr int kBlocks = 64;
  void* blocks[kBlocks];
  for (auto _ : state) {
    for (void*& block : blocks) {
      block = A::alloc(kBlock);
      for (std::size_t at = 0; at < kBlock; at += 4096) static_cast<char*>(block)[at] = 1;
    }
    for (void* block : blocks) A::release(block, kBlock);
  }
  state.SetBytesProcessed(state.iterations() * kBlocks * static_cast<std::int64_t>(kBlock));
}

inline long resident_kib() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Allocates a mix of sizes, frees everything and reports resident memory at the peak and
// after the frees. Each allocator runs in a child process of its own so none sees the
// others' memory.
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
      blocks.reserve(total / 1024);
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
      // Memory resident before the run (inherited from the parent) may go back as well.
      values[1] = std::max(0L, resident_kib() - before);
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

// The workloads in table order.
inline const char* const kWorkloads[] = {"small_single_thread", "cross_thread_frees_16",
                                         "realloc_growth", "block_cycle_256k_x64",
                                         "rss_after_free"};

// Registers every workload for allocator A as "<workload>/<label>".
template <class A>
void register_workloads(const std::string& label) {
  auto name = [&](const char* workload) { return std::string(workload) + "/" + label; };
  benchmark::RegisterBenchmark(name("small_single_thread").c_str(), small_single_thread<A>);
  benchmark::RegisterBenchmark(name("cross_thread_frees_16").c_str(), cross_thread_frees<A>)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(name("realloc_growth").c_str(), realloc_growth<A>)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(name("block_cycle_256k_x64").c_str(), block_cycle_256k_x64<A>)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(name("rss_after_free").c_str(), rss_after_free<A>)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

// What one run measured: seconds per iteration, and the resident figures (negative when the
// workload has none).
struct Figures {
  double seconds = 0;
  double live = -1;
  double after = -1;
};

// Keys of the figure map: workload, then allocator label.
using FigureMap = std::map<std::string, std::map<std::string, Figures>>;

// Prints runs as the console reporter does and keeps their figures.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      std::string name = run.run_name.function_name;
      auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      Figures& figures = figures_[name.substr(0, slash)][name.substr(slash + 1)];
      figures.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      if (auto it = run.counters.find("live_MiB"); it != run.counters.end()) {
        figures.live = it->second.value;
      }
      if (auto it = run.counters.find("after_free_MiB"); it != run.counters.end()) {
        figures.after = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  FigureMap& figures() { return figures_; }

 private:
  FigureMap figures_;
};

// The line form in which a peer program hands its figures to alloc_bench.
inline constexpr const char* kFigureTag = "@figure";

inline void print_figure_lines(const FigureMap& figures) {
  for (const auto& [workload, by_label] : figures) {
    for (const auto& [label, f] : by_label) {
      std::printf("%s %s %s %.9g %.6g %.6g\n", kFigureTag, workload.c_str(), label.c_str(),
                  f.seconds, f.live, f.after);
    }
  }
}

// Reads one figure line; false for any other line.
inline bool parse_figure_line(const char* line, FigureMap& figures) {
  // The console reporter may leave a colour reset in front of the tag.
  line = std::strstr(line, kFigureTag);
  if (line == nullptr) return false;
  char workload[128];
  char label[64];
  Figures f;
  std::string format = std::string(kFigureTag) + " %127s %63s %lf %lf %lf";
  if (std::sscanf(line, format.c_str(), workload, label, &f.seconds, &f.live, &f.after) != 5) {
    return false;
  }
  figures[workload][label] = f;
  return true;
}

}  // namespace alloc_bench
