// with_context on the success path against a plain return of the same result. The program
// prints the ratio of the two and the heap allocations and formatting calls made on the
// success path (both must be zero).
#include <benchmark/benchmark.h>

#include "short_flag.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-error-set/with_context.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_formats{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Out of line so that the compiler does not pair the free with the new expression it inlined.
[[gnu::noinline]] static void release_block(void* p) noexcept { std::free(p); }
void operator delete(void* p) noexcept { release_block(p); }
void operator delete(void* p, std::size_t) noexcept { release_block(p); }

namespace {

namespace es = vorn::error_set;

struct CountedArg {
  std::string to_string() const {
    g_formats.fetch_add(1, std::memory_order_relaxed);
    return "arg";
  }
};

inline constexpr es::ContextTemplate<1> kTemplate{{"Failed to sync file ", ""}};

[[gnu::noinline]] std::expected<std::uint64_t, es::StateError> callee(std::uint64_t v) {
  benchmark::DoNotOptimize(v);
  return v + 1;
}

[[gnu::noinline]] std::expected<std::uint64_t, es::RealizeError> plain_return(std::uint64_t v) {
  auto r = callee(v);
  if (!r) return std::unexpected(es::convert<es::RealizeError>(std::move(r.error())));
  return *r;
}

[[gnu::noinline]] std::expected<std::uint64_t, es::RealizeError> static_context(std::uint64_t v) {
  return es::with_context<es::RealizeError>(callee(v), "Failed to stage change");
}

[[gnu::noinline]] std::expected<std::uint64_t, es::RealizeError> template_context(std::uint64_t v) {
  CountedArg arg;
  return es::with_context<es::RealizeError>(callee(v), kTemplate(arg));
}

template <auto Fn>
void run(benchmark::State& state) {
  std::uint64_t v = 0;
  std::uint64_t allocations = g_allocations.load();
  std::uint64_t formats = g_formats.load();
  for (auto _ : state) {
    auto r = Fn(v);
    benchmark::DoNotOptimize(r);
    v = *r;
  }
  state.counters["allocs"] = static_cast<double>(g_allocations.load() - allocations);
  state.counters["formats"] = static_cast<double>(g_formats.load() - formats);
}

void BM_PlainReturn(benchmark::State& state) { run<plain_return>(state); }
void BM_WithContextStatic(benchmark::State& state) { run<static_context>(state); }
void BM_WithContextTemplate(benchmark::State& state) { run<template_context>(state); }

BENCHMARK(BM_PlainReturn);
BENCHMARK(BM_WithContextStatic);
BENCHMARK(BM_WithContextTemplate);

// The failure path, for scale: build, convert with a context, drop.
void BM_FailurePath(benchmark::State& state) {
  for (auto _ : state) {
    auto r = es::with_context<es::RealizeError>(
        std::expected<void, es::StateError>(std::unexpect,
                                            es::StateError::make(es::kinds::NodeNotFound{})),
        "Failed to stage change");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FailurePath);

// Console output plus the ratio of each with_context run to the plain return.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double plain = times_["BM_PlainReturn"];
    if (plain <= 0) return;
    for (const char* name : {"BM_WithContextStatic", "BM_WithContextTemplate"}) {
      std::printf("%s / BM_PlainReturn: %.2f\n", name, times_[name] / plain);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The inputs here are already minimal: --short changes nothing.
  bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
