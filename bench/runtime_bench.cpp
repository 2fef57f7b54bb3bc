// Spawn/join throughput on the fixed and elastic pools, and MPMC channel throughput
// (bounded and unbounded, one and several producers and consumers).
#include <benchmark/benchmark.h>

#include "short_flag.hpp"

#include <cstring>
#include <thread>
#include <vector>

#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/task_set.hpp"
#include "facilities/runtime/thread_pool.hpp"

namespace rt = facilities::runtime;

namespace {

// Times how fast small tasks are spawned and joined on two thread pools, and how fast integers
// pass through a channel. The sizes of the work come from a short flag that main sets before the
// benchmarks run. The spawn benchmarks reuse pools built on first use, while the channel benchmark
// makes a new channel and new threads in each iteration.
bool g_short = false;

int batch() { return g_short ? 1'000 : 10'000; }
int messages() { return g_short ? 20'000 : 200'000; }

// hardware_concurrency() may return 0 when the count is unknown, and the floor of 2 covers that
// too: 16 gives 8 threads, 0 or 2 gives 2.
std::size_t pool_threads() { return std::max(2u, std::thread::hardware_concurrency() / 2); }

rt::PoolHandle fixed_pool() {
  // Built once and never deleted, so repeated calls of a benchmark share one pool and no static
  // destructor has to tear it down at exit.
  static auto* pool = new rt::ThreadPool(rt::ThreadPool::fixed("bench-fixed", pool_threads()));
  return pool->handle();
}

rt::PoolHandle elastic_pool() {
  static auto* pool = new rt::ThreadPool(
      rt::ThreadPool::elastic("bench-elastic", pool_threads(), std::chrono::seconds(5)));
  return pool->handle();
}

// Spawns a batch of trivial tasks and joins every handle.
void spawn_join(benchmark::State& state, const rt::PoolHandle& pool) {
  const int n = batch();
  std::vector<rt::JoinHandle<int>> handles;
  // Reserved before timing starts; clear() keeps the capacity, so later iterations do not allocate
  // for the vector either.
  handles.reserve(static_cast<std::size_t>(n));
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) handles.push_back(rt::spawn(pool, [i] { return i; }));
    long sum = 0;
    for (auto& h : handles) sum += *h.join();
    benchmark::DoNotOptimize(sum);
    handles.clear();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_SpawnJoinFixed(benchmark::State& state) { spawn_join(state, fixed_pool()); }
void BM_SpawnJoinElastic(benchmark::State& state) { spawn_join(state, elastic_pool()); }

// One task on the pool fans out a batch and joins it from inside (help-while-wait path).
void BM_NestedSpawnJoinFixed(benchmark::State& state) {
  const int n = batch();
  for (auto _ : state) {
    auto outer = rt::spawn(fixed_pool(), [n] {
      rt::TaskSet<int> set;
      for (int i = 0; i < n; ++i) set.spawn([i] { return i; });
      long sum = 0;
      while (auto r = set.join_next()) sum += **r;
      return sum;
    });
    // Joining here makes each iteration cover the whole fan-out. The outer task itself is not
    // counted among the n items.
    benchmark::DoNotOptimize(outer.join());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Arguments: capacity (0 = unbounded), producers, consumers.
void BM_Channel(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  const int producers = static_cast<int>(state.range(1));
  const int consumers = static_cast<int>(state.range(2));
  // The division drops any remainder, so the item count below multiplies this figure back instead
  // of using messages(): 200,000 over 4 producers is 50,000 each.
  const int per_producer = messages() / producers;
  for (auto _ : state) {
    auto [tx, rx] =
        capacity == 0 ? rt::unbounded_channel<int>() : rt::bounded_channel<int>(capacity);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([tx = tx, per_producer] {
        for (int i = 0; i < per_producer; ++i) (void)tx.send(i);
      });
    }
    for (int c = 0; c < consumers; ++c) {
      threads.emplace_back([rx = rx] {
        long sum = 0;
        while (auto v = rx.recv()) sum += *v;
        benchmark::DoNotOptimize(sum);
      });
    }
    { auto drop = std::move(tx); }
    { auto drop = std::move(rx); }
    // The consumers leave their loops only when recv() yields nothing, so this thread gives up its
    // own sender before it waits for them.
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * per_producer * producers);
}

BENCHMARK(BM_SpawnJoinFixed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpawnJoinElastic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NestedSpawnJoinFixed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Channel)
    ->ArgNames({"cap", "prod", "cons"})
    ->Args({1024, 1, 1})
    ->Args({1024, 4, 4})
    ->Args({16, 4, 4})
    ->Args({0, 1, 1})
    ->Args({0, 4, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Must come before the argument check below, which would reject --short and end the program.
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
