// Runtime-base costs against their plain peers, side by side in one run: taking a main
// runtime handle against copying a shared pointer, and the paged vector against std::vector
// for appends and for the sorted inserts the mutable buckets make.

#include <benchmark/benchmark.h>

#include "short_flag.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vorn-base/grow_vec.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/runtime.hpp"

namespace {

// Times three operations twice, once on the vorn-base type and once on its standard library
// counterpart, with both sides doing the same work. The benchmarks are paired by name alone:
// "append/vorn" and "append/std" become the two sides of the case "append". RatioReporter collects
// the times as the runs are reported and divides them once all runs have ended. A new case needs
// both names, or it gets no ratio.
bool g_short = false;

// 8 bytes of key and 72 of payload make 80 without padding; only the key takes part in the
// ordering.
struct Entry80 {
  std::uint64_t key;
  std::uint8_t rest[72];
};

// One call is made ahead of the loop, so whatever only the first call costs stays out of the
// timing.
void BM_HandleVorn(benchmark::State& state) {
  (void)vorn::base::main_runtime_handle();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::base::main_runtime_handle());
}
BENCHMARK(BM_HandleVorn)->Name("handle/vorn");

void BM_HandlePeer(benchmark::State& state) {
  auto shared = std::make_shared<int>(1);
  for (auto _ : state) {
    // The copy dies at the end of each iteration, so the time covers both taking and dropping a
    // reference.
    std::shared_ptr<int> copy = shared;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_HandlePeer)->Name("handle/std");

std::size_t append_count() { return g_short ? 10'000 : 1'000'000; }

void BM_AppendVorn(benchmark::State& state) {
  for (auto _ : state) {
    // Built inside the timed loop, so growth from empty and the release of the memory count too;
    // the std side likewise reserves nothing.
    vorn::base::GrowVec<std::uint32_t, vorn::base::kImmutableIndexPage> v;
    for (std::uint32_t i = 0; i < append_count(); ++i) v.push_back(i);
    benchmark::DoNotOptimize(v[v.size() - 1]);
  }
  state.SetItemsProcessed(state.iterations() * append_count());
}
BENCHMARK(BM_AppendVorn)->Name("append/vorn");

void BM_AppendPeer(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = 0; i < append_count(); ++i) v.push_back(i);
    benchmark::DoNotOptimize(v.back());
  }
  state.SetItemsProcessed(state.iterations() * append_count());
}
BENCHMARK(BM_AppendPeer)->Name("append/std");

std::size_t insert_count() { return g_short ? 500 : 5'000; }

template <class Vec>
void sorted_inserts(Vec& v, std::size_t n) {
  // The fixed seed gives both containers the same keys in the same order.
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < n; ++i) {
    Entry80 e{};
    e.key = rng();
    std::size_t lo = 0, hi = v.size();
    // Finds the first index whose key is not below the new one. With keys 10, 20, 30 and a new 20,
    // hi drops to 1, then lo rises to 1, so it goes in before its equal.
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (v[mid].key < e.key)
        lo = mid + 1;
      else
        hi = mid;
    }
    // Picks insertion by index where the container offers it; std::vector takes an iterator
    // instead.
    if constexpr (requires { v.insert(lo, e); }) {
      v.insert(lo, e);
    } else {
      v.insert(v.begin() + static_cast<std::ptrdiff_t>(lo), e);
    }
  }
}

void BM_InsertVorn(benchmark::State& state) {
  for (auto _ : state) {
    vorn::base::GrowVec<Entry80, vorn::base::kMutableEntryPage> v;
    sorted_inserts(v, insert_count());
    benchmark::DoNotOptimize(v[0]);
  }
  state.SetItemsProcessed(state.iterations() * insert_count());
}
BENCHMARK(BM_InsertVorn)->Name("sorted_insert/vorn");

void BM_InsertPeer(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Entry80> v;
    sorted_inserts(v, insert_count());
    benchmark::DoNotOptimize(v[0]);
  }
  state.SetItemsProcessed(state.iterations() * insert_count());
}
BENCHMARK(BM_InsertPeer)->Name("sorted_insert/std");

// Collects the "<case>/vorn" and "<case>/std" times and prints their ratio after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      // A later run of the same name replaces the earlier time.
      times_[name.substr(0, slash)][name.substr(slash + 1)] = run.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nvorn-base against its peers (ratio below 1 means vorn-base is faster):\n");
    for (const auto& [name, sides] : times_) {
      auto vorn = sides.find("vorn");
      auto peer = sides.find("std");
      // A filtered run may leave a case with one side only, and a zero peer time cannot be a
      // divisor.
      if (vorn == sides.end() || peer == sides.end() || peer->second <= 0) continue;
      std::printf("  %-16s %.2f\n", name.c_str(), vorn->second / peer->second);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Must come before the run, because the benchmark bodies read the flag through append_count and
  // insert_count.
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
