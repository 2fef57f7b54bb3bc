// The fragment engine on 1 GiB of mixed data (text-like and random runs), with the named
// peers on the same bytes in the same run: chunking per core, BLAKE3 beside b3sum, zstd
// level 6 on 256 KiB pieces beside `zstd -6`, and whole-file writes into the in-memory store
// on 1 and 16 worker threads with the peak resident memory of each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "facilities/codec/blake3.hpp"
#include "facilities/process/run.hpp"
#include "short_flag.hpp"
#include "storage_fakes/memory_store.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-storage/chunker.hpp"
#include "vorn-storage/compress.hpp"
#include "vorn-storage/fragment_engine.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = vorn::storage;
using Clock = std::chrono::steady_clock;

// main sets this before any benchmark runs; Input reads it once, when it is first built.
bool g_short = false;

// 67,108,864 bytes in short runs and 1,073,741,824 in full ones, both whole multiples of kPiece.
std::size_t input_size() { return g_short ? (std::size_t{64} << 20) : (std::size_t{1} << 30); }

// Alternating 128 KiB runs of words and of random bytes.
void fill_mixed(std::uint8_t* p, std::size_t n) {
  static constexpr std::string_view kWords = "fragment list entry window content offset hash ";
  // The constant seed makes the input identical in each run, so figures from different runs can be
  // compared.
  std::uint64_t x = 88172645463325252ULL;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // i >> 17 numbers the 128 KiB runs: bytes 0 to 131,071 are run 0 and come from kWords, byte
    // 131,072 starts run 1 and is random. The word index moves about 7 places per byte with a
    // jitter of 0 to 3, so these runs are not readable text but draw on few distinct letters and
    // compress well.
    p[i] = ((i >> 17) & 1) ? static_cast<std::uint8_t>(x)
                           : static_cast<std::uint8_t>(kWords[(i * 7 + (x & 3)) % kWords.size()]);
  }
}

// Holds the same data twice: in memory for the in-process benchmarks, and on disk for the
// command-line tools and the whole-file writes.
struct Input {
  fs::path dir;
  fs::path file;
  storage::IoBytes bytes;
  // Built by the first benchmark that asks, ahead of its timed loop, and destroyed at program
  // exit, which removes the directory.
  static Input& get() {
    static Input in;
    return in;
  }
  // An empty dir means none was created, so there is nothing to remove. The error code keeps
  // remove_all from throwing out of a destructor.
  ~Input() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

 private:
  Input() {
    std::string tmpl = (fs::temp_directory_path() / "fragment_bench_XXXXXX").string();
    // mkdtemp writes the final name into tmpl, which is why dir is set only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    file = dir / "input.bin";
    // The buffer starts with undefined contents, so fill_mixed has to write all of it before
    // anything reads it.
    bytes = storage::IoBytes::uninitialized(input_size());
    fill_mixed(bytes.writable_data(), bytes.size());
    // The temporary stream closes at the end of this statement, so the tools see the complete
    // file.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
};

// Sums bytes and time over the passes, so the rate is total bytes over total time and not a mean
// of separate rates.
struct Figure {
  double bytes = 0;
  double seconds = 0;
  void add(std::size_t n, Clock::duration d) {
    bytes += static_cast<double>(n);
    seconds += std::chrono::duration<double>(d).count();
  }
  // Megabytes are decimal: 1 GiB in 0.5 s gives 1073.7 / 0.5 = 2147.5. A benchmark that was
  // filtered out or failed before adding anything gives 0 instead of dividing by zero.
  double mb_per_s() const { return seconds > 0 ? bytes / 1e6 / seconds : 0; }
};

// The benchmarks add to g and main prints it after they finish. There is no locking, which holds
// as long as none of them is registered with several benchmark threads.
struct Figures {
  Figure chunk, blake3, b3sum, b3sum_one, zstd_c, zstd_d, tool_c, tool_d;
  Figure write1, write16;
  // Growth of resident memory in KiB, the largest over the passes; main converts it to MiB.
  std::uint64_t peak1 = 0, peak16 = 0;
} g;

bool run_tool(const std::vector<std::string>& argv, const fs::path& out_path = {}) {
  facilities::process::Command cmd(argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
  auto r = facilities::process::run(cmd);
  // A tool that could not start and one that exited with an error look the same to the caller.
  if (!r || !r->status.success()) return false;
  if (!out_path.empty()) std::ofstream(out_path, std::ios::binary) << r->out;
  return true;
}

void BM_ChunkOneCore(benchmark::State& state) {
  const auto& in = Input::get();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto cuts = storage::chunk_ranges(in.bytes.span(), storage::ChunkerKind{0});
    // The clock is read by hand next to the library's own timing because main's table needs totals
    // it can combine into ratios.
    g.chunk.add(in.bytes.size(), Clock::now() - t0);
    benchmark::DoNotOptimize(cuts.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes.size()));
}

void BM_Blake3(benchmark::State& state) {
  const auto& in = Input::get();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Nothing else uses the hash, so without DoNotOptimize the compiler could drop the work. This
    // hashes memory, while b3sum below also pays for process start and file reading.
    benchmark::DoNotOptimize(facilities::codec::blake3(in.bytes.span()));
    g.blake3.add(in.bytes.size(), Clock::now() - t0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes.size()));
}

void b3sum(benchmark::State& state, bool one_thread, Figure* f) {
  const auto& in = Input::get();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<std::string> argv{"b3sum", "--no-names"};
    // b3sum spreads over the cores by default; one thread is the closer match for BM_Blake3.
    if (one_thread) argv.insert(argv.end(), {"--num-threads", "1"});
    argv.push_back(in.file.string());
    // Returning here leaves the failed pass out of the figure, so main prints 0 for the tool and
    // for its ratio.
    if (!run_tool(argv)) return state.SkipWithError("b3sum could not be run");
    f->add(in.bytes.size(), Clock::now() - t0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes.size()));
}
void BM_B3sum(benchmark::State& state) { b3sum(state, false, &g.b3sum); }
void BM_B3sumOneThread(benchmark::State& state) { b3sum(state, true, &g.b3sum_one); }

// Equal to the -B262144 given to the zstd tool; change both together or the comparison no longer
// uses equal blocks.
constexpr std::size_t kPiece = 262144;

// Our fragment compression at level 6 (VORN_COMPRESSION_LEVEL unset), piece by piece.
void BM_ZstdFragments(benchmark::State& state) {
  const auto& in = Input::get();
  // Lives outside the loop so that the decoding half can use it and the last pass can be counted
  // after the loop.
  std::vector<storage::LoadedFragment> packed;
  for (auto _ : state) {
    // Freeing the previous pass's fragments happens before the clock starts.
    packed.clear();
    const auto t0 = Clock::now();
    for (std::size_t at = 0; at < in.bytes.size(); at += kPiece) {
      // A full run has 4,096 pieces and a short one 256. Each starts on an even run, so it holds
      // 128 KiB of word bytes followed by 128 KiB of random ones.
      const auto piece = in.bytes.slice(at, kPiece);
      const storage::Fragment h{0, static_cast<std::uint32_t>(piece.size()), piece.size()};
      auto out = storage::compress_fragment(h, piece, storage::CompressionMode::Zstd);
      // Only pieces that come back as a LoadedFragment are kept for decoding; any other outcome
      // still counts towards the compression time.
      if (auto* f = std::get_if<storage::LoadedFragment>(&out)) packed.push_back(std::move(*f));
    }
    const auto t1 = Clock::now();
    for (const auto& f : packed) {
      benchmark::DoNotOptimize(storage::decompress_fragment(f.header, f.payload.span()));
    }
    const auto t2 = Clock::now();
    g.zstd_c.add(in.bytes.size(), t1 - t0);
    std::size_t decoded = 0;
    // Decoding is credited only with the content of the kept pieces; using the input size would
    // overstate the speed whenever some were not kept.
    for (const auto& f : packed) decoded += f.header.size_content;
    g.zstd_d.add(decoded, t2 - t1);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes.size()));
  state.counters["compressed_pieces"] = static_cast<double>(packed.size());
}

// The zstd tool at level 6 on one thread with 256 KiB blocks, then decoding its frame.
void BM_ZstdTool(benchmark::State& state) {
  const auto& in = Input::get();
  // Inside the input directory, so it is removed together with it.
  const fs::path packed = in.dir / "input.zst";
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // -f lets a later pass overwrite the previous output without a prompt.
    if (!run_tool({"zstd", "-q", "-f", "-6", "-T1", "-B262144", in.file.string(), "-o",
                   packed.string()})) {
      return state.SkipWithError("zstd could not be run");
    }
    const auto t1 = Clock::now();
    if (!run_tool({"zstd", "-q", "-d", "-f", packed.string(), "-o", "/dev/null"})) {
      return state.SkipWithError("zstd could not decode");
    }
    const auto t2 = Clock::now();
    // Both directions count uncompressed bytes, as the fragment figures do.
    g.tool_c.add(in.bytes.size(), t1 - t0);
    g.tool_d.add(in.bytes.size(), t2 - t1);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes.size()));
}

// Expects the field with its colon, as in "VmRSS:", and matches it only at the start of a line.
// stoull skips the padding and stops at the unit, so "VmRSS:   2048 kB" gives 2048. A field that
// is not found gives 0.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

void write_file(benchmark::State& state, std::size_t threads, Figure* f, std::uint64_t* peak) {
  const auto& in = Input::get();
  vorn::base::RuntimeOptions options;
  options.thread_prefix = "fbench-";
  options.workers = threads;
  options.max_blocking = 4;
  // Created once ahead of the loop, so starting the worker threads is not timed.
  vorn::base::Runtime runtime = vorn::base::Runtime::create(options);
  for (auto _ : state) {
    // A new store for each pass, so no pass finds content left by an earlier one.
    auto store = std::make_shared<storage_fakes::MemoryStore>();
    storage::WriteRequest request;
    request.target.local = store;
    // Writing 5 resets the kernel's peak resident size to the current one; otherwise VmHWM would
    // still show the highest point of earlier benchmarks. It must come before the baseline is read
    // and the write starts. The peak includes what the in-memory store itself holds.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_kib("VmRSS:");
    const auto t0 = Clock::now();
    // The lambda can capture by reference because block_on waits for it. Opening the file is part
    // of the timed work.
    auto r = runtime.handle().block_on([&] {
      auto file = vorn::io::io_open_file(in.file, vorn::io::IoOpenOptions::read_only());
      return storage::write_file_content(*file, in.bytes.size(), request);
    });
    f->add(in.bytes.size(), Clock::now() - t0);
    // There are two results to check: the one from block_on and the one from the write inside it.
    if (!r || !*r) return state.SkipWithError("the write failed");
    *peak = std::max(*peak, status_kib("VmHWM:") - before);
    state.counters["stored_MiB"] = static_cast<double>(store->stored_payload_bytes()) / 1048576;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes.size()));
}
void BM_WriteFileOneThread(benchmark::State& state) { write_file(state, 1, &g.write1, &g.peak1); }
void BM_WriteFileSixteenThreads(benchmark::State& state) {
  write_file(state, 16, &g.write16, &g.peak16);
}

// The pass counts are fixed because one pass already covers the whole input. Real time is needed
// throughout the list, since child processes and worker threads do work that the calling thread's
// CPU time does not show.
BENCHMARK(BM_ChunkOneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Blake3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_B3sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_B3sumOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ZstdFragments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ZstdTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_WriteFileOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_WriteFileSixteenThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the benchmarks run, because the first of them builds the input at the size
  // chosen here.
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nfragment engine on %zu MiB of mixed data\n", input_size() >> 20);
  std::printf("  chunking, one core        %8.2f GB/s\n", g.chunk.mb_per_s() / 1000);
  // Ratios are ours over the tool's, so above 1 means ours is faster; 0 means the tool produced no
  // figure.
  std::printf(
      "  BLAKE3 ours (one thread)  %8.2f GB/s   b3sum %8.2f GB/s (ratio %.2f)   b3sum -1 thread "
      "%8.2f GB/s (ratio %.2f)\n",
      g.blake3.mb_per_s() / 1000, g.b3sum.mb_per_s() / 1000,
      g.b3sum.mb_per_s() > 0 ? g.blake3.mb_per_s() / g.b3sum.mb_per_s() : 0,
      g.b3sum_one.mb_per_s() / 1000,
      g.b3sum_one.mb_per_s() > 0 ? g.blake3.mb_per_s() / g.b3sum_one.mb_per_s() : 0);
  std::printf(
      "  zstd -6, 256 KiB pieces   compress %8.1f MB/s   zstd -6 tool %8.1f MB/s (ratio %.2f)\n",
      g.zstd_c.mb_per_s(), g.tool_c.mb_per_s(),
      g.tool_c.mb_per_s() > 0 ? g.zstd_c.mb_per_s() / g.tool_c.mb_per_s() : 0);
  std::printf(
      "                            decompress %6.1f MB/s   zstd -d tool %8.1f MB/s (ratio %.2f)\n",
      g.zstd_d.mb_per_s(), g.tool_d.mb_per_s(),
      g.tool_d.mb_per_s() > 0 ? g.zstd_d.mb_per_s() / g.tool_d.mb_per_s() : 0);
  // The peaks are divided from KiB to whole MiB, rounding down.
  std::printf("  write_file_content, 1 thread    %8.1f MB/s   peak RSS +%llu MiB\n",
              g.write1.mb_per_s(), static_cast<unsigned long long>(g.peak1 / 1024));
  std::printf("  write_file_content, 16 threads  %8.1f MB/s   peak RSS +%llu MiB\n",
              g.write16.mb_per_s(), static_cast<unsigned long long>(g.peak16 / 1024));
  return 0;
}
