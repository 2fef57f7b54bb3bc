// The local immutable store on disk: put and get rates for 4 KiB, 64 KiB and 256 KiB
// payloads on 1 and 16 threads, the open time of a store with all 256 groups in use and
// the latency of a durable flush; beside them, in the same run, the same corpus written as
// one file per fragment into a plain folder and into `git hash-object -w --stdin`.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "facilities/codec/blake3.hpp"
#include "facilities/process/run.hpp"
#include "short_flag.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-storage/immutable_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = vorn::storage;
using Clock = std::chrono::steady_clock;

bool g_short = false;

// mkdtemp fills in the X's of the template in place, so each object gets a folder of its own; if
// that fails, `path` stays empty. The destructor removes the tree through the error code overload,
// so a failed removal does not throw.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "packstore_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Payload {
  storage::Address address;
  std::vector<std::uint8_t> bytes;
};

// Distinct random payloads, `total` bytes in all.
std::vector<Payload> corpus(std::size_t size, std::size_t total, std::uint64_t seed) {
  // At least one payload comes out, even when `total` is smaller than `size`. Otherwise the
  // division rounds down: 8 MiB in 4 KiB payloads gives 2,048.
  std::vector<Payload> out(std::max<std::size_t>(1, total / size));
  // A xorshift generator never leaves a state of zero, so the added 1 keeps a seed of zero usable.
  // The same seed gives the same bytes in each run, and the state runs on from one payload to the
  // next, which makes them differ.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& p : out) {
    p.bytes.resize(size);
    for (auto& b : p.bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    p.address.hash = storage::content_hash(p.bytes);
  }
  return out;
}

std::size_t corpus_bytes() { return g_short ? (std::size_t{8} << 20) : (std::size_t{128} << 20); }

// Holds sums over the iterations, divided only when read. Zero seconds, as in a figure whose
// benchmark did not run, gives a rate of 0. A MB is 1,000,000 bytes here: 134,217,728 bytes in
// half a second is 268.4 MB/s.
struct Rate {
  double ops = 0;
  double bytes = 0;
  double seconds = 0;
  double ops_per_s() const { return seconds > 0 ? ops / seconds : 0; }
  double mb_per_s() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
};

// Figures by (payload size, threads).
std::map<std::pair<std::size_t, int>, Rate> g_put, g_get, g_dir;
Rate g_git;
double g_open_ms = 0;
double g_flush_ms = 0;

// Threads draw indexes from one shared counter, so each index below `n` goes to exactly one thread
// and a slow item does not hold up the others. `body` runs on several threads at once and must
// guard what it shares. The result is wall time in seconds, from before the first thread starts
// until the last one is joined.
template <class F>
double run_threads(int threads, std::size_t n, F&& body) {
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) body(i);
    });
  }
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One small payload in each of the 256 groups, flushed.
void warm_up(storage::LocalImmutableStore& s) {
  std::vector<bool> used(256);
  std::size_t n = 0;
  // The group is the first byte of the content hash, which cannot be chosen, so seeds are tried
  // until all 256 values have turned up. That takes roughly 1,570 tries on average; a payload for
  // a group already used is dropped.
  for (std::uint64_t seed = 1; n < 256; ++seed) {
    auto p = corpus(1024, 1024, seed)[0];
    const auto g = p.address.hash.bytes[0];
    if (used[g]) continue;
    used[g] = true;
    ++n;
    (void)s.put({}, p.address, storage::Fragment{0, 1024, 1024},
                storage::IoBytes::copy_of(std::span(p.bytes)), false);
  }
  (void)s.flush(true);
}

storage::ImmutableStoreOptions bench_options() {
  storage::ImmutableStoreOptions o;
  o.write_behind_delay = 3600;  // flushes are what is measured, not the write-back
  return o;
}

// One store for every put and get figure. Every group's folders and first pack file exist
// before the clock runs: what is measured is the steady state, not a store's first use.
storage::LocalImmutableStore* shared_store() {
  // The folder is declared before the store, so at exit the store is destroyed first, while its
  // folder still exists.
  static TempFolder dir;
  static auto store = [] {
    auto s = storage::LocalImmutableStore::open({}, bench_options(), dir.path);
    if (s) warm_up(**s);
    return s ? *s : nullptr;
  }();
  return store.get();
}

void BM_PutGet(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  // The seed depends on size and thread count, 409,601 for 4 KiB on 1 thread and 409,616 on 16, so
  // each case puts content that the shared store does not hold yet.
  const auto data = corpus(size, corpus_bytes(), size * 100 + static_cast<std::size_t>(threads));
  Rate put, get;
  for (auto _ : state) {
    auto* shared = shared_store();
    if (!shared) {
      state.SkipWithError("open failed");
      return;
    }
    auto& s = *shared;
    // Workers only clear this flag; the error is reported after the join, from the benchmark's own
    // thread.
    std::atomic<bool> ok{true};
    put.seconds += run_threads(threads, data.size(), [&](std::size_t i) {
      const auto& p = data[i];
      storage::Fragment h{0, static_cast<std::uint32_t>(size), size};
      if (!s.put({}, p.address, h, storage::IoBytes::copy_of(std::span(p.bytes)), false))
        ok = false;
    });
    // The flush lies between the two timed parts, so it counts for neither, and the gets come
    // after the entries have been flushed.
    if (!s.flush(true)) ok = false;
    get.seconds += run_threads(threads, data.size(), [&](std::size_t i) {
      auto g = s.get({}, data[i].address);
      if (!g || !g->payload || g->payload->size() != size) ok = false;
    });
    if (!ok) state.SkipWithError("a put or get failed");
    put.ops += static_cast<double>(data.size());
    get.ops += static_cast<double>(data.size());
    put.bytes += static_cast<double>(data.size() * size);
    get.bytes += static_cast<double>(data.size() * size);
  }
  g_put[{size, threads}] = put;
  g_get[{size, threads}] = get;
  state.counters["put/s"] = put.ops_per_s();
  state.counters["get/s"] = get.ops_per_s();
}

// The same corpus, one file per fragment named by its hash, in one folder.
void BM_PlainFolder(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const auto data = corpus(size, corpus_bytes(), size + 1);
  Rate r;
  for (auto _ : state) {
    // A new folder for each iteration, so the writes create files instead of replacing them.
    TempFolder dir;
    std::atomic<bool> ok{true};
    r.seconds += run_threads(threads, data.size(), [&](std::size_t i) {
      const auto name = storage::content_hash(data[i].bytes);
      // Two digits for each of 32 bytes and a terminator make 65. Each snprintf writes its own
      // terminator, which the next pair overwrites; the last one lands at index 64.
      char hex[65];
      for (int b = 0; b < 32; ++b) std::snprintf(hex + 2 * b, 3, "%02x", name.bytes[b]);
      if (!vorn::io::io_write_file(dir.path / hex, data[i].bytes)) ok = false;
    });
    if (!ok) state.SkipWithError("a write failed");
    r.ops += static_cast<double>(data.size());
    r.bytes += static_cast<double>(data.size() * size);
  }
  g_dir[{size, threads}] = r;
}

// One `git hash-object -w --stdin` per fragment into a fresh repository: 64 KiB payloads.
void BM_GitHashObject(benchmark::State& state) {
  const std::size_t size = 65536;
  // 400 payloads of 64 KiB (25 MiB), or 40 with --short, as each of them costs a process of its
  // own.
  const auto data = corpus(size, (g_short ? 40 : 400) * size, 77);
  for (auto _ : state) {
    TempFolder dir;
    facilities::process::Command init("git");
    init.arg("init").arg("-q").arg(dir.path.string());
    if (auto r = facilities::process::run(init); !r || !r->status.success()) {
      state.SkipWithError("git init failed");
      return;
    }
    const auto start = Clock::now();
    for (const auto& p : data) {
      facilities::process::Command cmd("git");
      cmd.arg("-C").arg(dir.path.string()).arg("hash-object").arg("-w").arg("--stdin");
      cmd.stdin_mode = facilities::process::Stdio::Pipe;
      // The length goes along with the pointer, so zero bytes in the random payload do not cut it
      // short.
      auto r = facilities::process::run(
          cmd, std::string_view(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size()));
      if (!r || !r->status.success()) {
        state.SkipWithError("git hash-object failed");
        return;
      }
    }
    g_git.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    g_git.ops += static_cast<double>(data.size());
    g_git.bytes += static_cast<double>(data.size() * size);
  }
}

// Open of a store whose 256 groups all hold bucket files and pack files.
void BM_OpenAllGroups(benchmark::State& state) {
  TempFolder dir;
  {
    auto store = storage::LocalImmutableStore::open({}, bench_options(), dir.path);
    if (!store) {
      state.SkipWithError("open failed");
      return;
    }
    // This handle is released at the end of the block, before the timed opens of the same folder
    // begin.
    warm_up(**store);
  }
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto store = storage::LocalImmutableStore::open({}, bench_options(), dir.path);
    // Open and read every group's buckets: what a first maintenance pass needs.
    if (!store || !(*store)->load_all_buckets()) state.SkipWithError("open failed");
    // Taken before `store` goes out of scope, so closing the store is not part of the figure.
    total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  g_open_ms = total / static_cast<double>(state.iterations());
}

// A durable flush after 100 puts of 4 KiB into a store that holds 10,000 entries.
void BM_FlushLatency(benchmark::State& state) {
  TempFolder dir;
  auto store = storage::LocalImmutableStore::open({}, bench_options(), dir.path);
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  auto& s = **store;
  warm_up(s);
  const auto base = corpus(4096, (g_short ? 2000 : 10000) * 4096, 91);
  for (const auto& p : base)
    (void)s.put({}, p.address, storage::Fragment{0, 4096, 4096},
                storage::IoBytes::copy_of(std::span(p.bytes)), false);
  (void)s.flush(true);
  // Raised before each batch, so the five passes use seeds 1001 to 1005 and each puts 100 new
  // entries.
  std::uint64_t seed = 1000;
  double total = 0;
  for (auto _ : state) {
    // Making and putting the batch is left out of both clocks: the library's is paused, and the
    // one read here starts just before the flush.
    state.PauseTiming();
    for (const auto& p : corpus(4096, 100 * 4096, ++seed))
      (void)s.put({}, p.address, storage::Fragment{0, 4096, 4096},
                  storage::IoBytes::copy_of(std::span(p.bytes)), false);
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!s.flush(true)) state.SkipWithError("flush failed");
    total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  g_flush_ms = total / static_cast<double>(state.iterations());
}

// Both benchmarks that apply this list get the same six cases, so a full run has a plain-folder
// figure for every put figure.
void size_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {4096, 65536, 262144})
    for (std::int64_t threads : {1, 16}) b->Args({size, threads});
}

// Real time is used because the work happens in worker threads, which the main thread's CPU time
// would not show. A second iteration would put the same payloads into the shared store again, so
// there is one.
BENCHMARK(BM_PutGet)->Apply(size_args)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PlainFolder)
    ->Apply(size_args)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_GitHashObject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OpenAllGroups)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FlushLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "\nLocal immutable store (puts, then a durable flush, then gets), beside a plain\n"
      "folder of one file per fragment; ratio = ours / plain folder (higher is ours faster)\n");
  // A case missing from g_get or g_dir, through a benchmark filter, is created here with zeros and
  // prints as 0.
  for (const auto& [key, put] : g_put) {
    const auto& get = g_get[key];
    const auto& dir = g_dir[key];
    std::printf(
        "  %4zu KiB x %2d threads  put %9.0f/s %8.1f MB/s   get %9.0f/s %8.1f MB/s   "
        "folder %9.0f/s %8.1f MB/s (put ratio %.2f)\n",
        key.first / 1024, key.second, put.ops_per_s(), put.mb_per_s(), get.ops_per_s(),
        get.mb_per_s(), dir.ops_per_s(), dir.mb_per_s(),
        dir.ops_per_s() > 0 ? put.ops_per_s() / dir.ops_per_s() : 0.0);
  }
  // The git processes run one after another with 64 KiB payloads, so the figure to compare is the
  // one for that size on 1 thread.
  const auto ours64 = g_put[{65536, 1}];
  std::printf(
      "  git hash-object -w --stdin, one process per 64 KiB fragment: %.0f/s %.1f MB/s "
      "(ours on 1 thread %.0f/s: ratio %.1f)\n",
      g_git.ops_per_s(), g_git.mb_per_s(), ours64.ops_per_s(),
      g_git.ops_per_s() > 0 ? ours64.ops_per_s() / g_git.ops_per_s() : 0.0);
  std::printf("  open of a store with 256 groups in use (and loading its buckets): %.1f ms\n",
              g_open_ms);
  std::printf("  durable flush of 100 new 4 KiB entries: %.2f ms\n", g_flush_ms);
  return 0;
}
