// BLAKE3 throughput of our wrapper against b3sum on the same file in the same run, plus
// XXH3, zstd and LZ4 throughput on 256 KiB blocks.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "short_flag.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "facilities/codec/blake3.hpp"
#include "facilities/codec/lz4.hpp"
#include "facilities/codec/xxh3.hpp"
#include "facilities/codec/zstd.hpp"
#include "facilities/process/run.hpp"

namespace {

namespace codec = facilities::codec;
namespace fs = std::filesystem;

// main sets this before any benchmark runs. It must not change afterwards, because file_size() is
// read both when the input file is made and when main prints its size.
bool g_short = false;

// 64 MiB with the short flag, else 1 GiB.
std::size_t file_size() { return g_short ? (std::size_t{64} << 20) : (std::size_t{1} << 30); }

// Fast deterministic filler; the content only has to defeat any shortcut for zero pages.
void fill(std::uint8_t* p, std::size_t n, std::uint64_t seed) {
  // Xorshift stays at zero once it is zero. The seeds passed in are multiples of 8 MiB, so the
  // product is even and adding 1 makes the state odd; seed 0 gives 1.
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(p + i, &x, 8);
  }
  // A tail of under 8 bytes reuses the last state, lowest byte first. The 8 MiB chunks divide
  // evenly by 8, so they never get here.
  for (; i < n; ++i) p[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
}

std::string to_hex(const codec::Blake3Hash& h) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto b : h) {
    // High half first and in lower case, as b3sum prints it, since b3sum_bench compares the two as
    // strings: 0xaf becomes "af".
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

// The benchmark's input file, made once in a private temp folder and removed at exit.
class HashInput {
 public:
  // The file is made on the first call, which comes after main has read the short flag, and not at
  // all when the chosen benchmarks don't need it.
  static HashInput& get() {
    static HashInput input;
    return input;
  }

  const fs::path& path() const { return path_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // The constructor sets data_ as its last step, so a non-null pointer means that the file was
  // written and mapped in full. Check this before using bytes(), which would otherwise pair a null
  // pointer with the full size.
  bool ok() const { return data_ != nullptr; }

  // Also runs after a constructor that returned early: each step is undone only if it was reached.
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~HashInput() {
    if (data_ != nullptr) munmap(const_cast<std::uint8_t*>(data_), size_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

 private:
  // Any failing step returns with data_ still null; the benchmarks see that through ok() and skip
  // themselves with an error.
  HashInput() : size_(file_size()) {
    std::string tmpl = (fs::temp_directory_path() / "blake3_bench_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and dir_ takes
    // the name only afterwards. Setting dir_ before the file is written lets the destructor remove
    // a partly written one.
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    path_ = dir_ / "input.bin";
    {
      // Leaving this block closes the stream, which flushes it, before the file is opened again
      // for mapping.
      std::vector<std::uint8_t> chunk(std::size_t{8} << 20);
      std::ofstream out(path_, std::ios::binary);
      for (std::size_t done = 0; done < size_; done += chunk.size()) {
        // The offset serves as the seed, so the chunks differ from one another: 8 of them for 64
        // MiB, 128 for 1 GiB.
        fill(chunk.data(), chunk.size(), done);
        out.write(reinterpret_cast<const char*>(chunk.data()),
                  static_cast<std::streamsize>(std::min(chunk.size(), size_ - done)));
      }
      if (!out) return;
    }
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // MAP_POPULATE faults the whole file in now, so both sides start with a warm page cache.
    void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    // The mapping stays valid without the descriptor. MAP_FAILED is not a null pointer, so it has
    // to be filtered out here for ok() to work.
    close(fd);
    if (p != MAP_FAILED) data_ = static_cast<const std::uint8_t*>(p);
  }

  fs::path dir_;
  fs::path path_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_;
};

// Runs b3sum on the input file and returns its printed hash, or "" on failure.
std::string run_b3sum(const HashInput& in, const char* threads) {
  facilities::process::Command cmd("b3sum");
  cmd.arg("--no-names");
  // A null `threads` leaves b3sum at its default, which is to use all cores.
  if (threads != nullptr) cmd.arg("--num-threads").arg(threads);
  cmd.arg(in.path().string());
  auto r = facilities::process::run(cmd);
  if (!r || !r->status.success()) return "";
  std::istringstream out(r->out);
  std::string hash;
  // Reading one word drops the newline after the hash; empty output gives "", the same as a failed
  // run.
  out >> hash;
  return hash;
}

// Bytes and wall-clock time over all iterations of one side, for the printed ratio.
struct Throughput {
  double bytes = 0;
  double seconds = 0;
  void add(std::size_t n, std::chrono::steady_clock::duration d) {
    bytes += static_cast<double>(n);
    seconds += std::chrono::duration<double>(d).count();
  }
  double gib_per_s() const { return seconds > 0 ? bytes / (1 << 30) / seconds : 0; }
};

// `ours` is fed by BM_Blake3OursFile alone; the in-memory benchmark stays out of the printed
// ratios.
struct Figures {
  Throughput ours;
  Throughput b3sum;
  Throughput b3sum_one_thread;
};
Figures g_figures;

// Hashes the file the way b3sum does, mapping it afresh on every run, so that the two
// sides pay the same page-mapping cost.
void BM_Blake3OursFile(benchmark::State& state) {
  HashInput& in = HashInput::get();
  if (!in.ok()) return state.SkipWithError("could not create the input file");
  const std::size_t size = in.bytes().size();
  std::string hash;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    int fd = open(in.path().c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open is turned into MAP_FAILED, so the one check below covers both calls, and the
    // descriptor is closed on either path.
    void* p = fd < 0 ? MAP_FAILED : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (fd >= 0) close(fd);
    if (p == MAP_FAILED) return state.SkipWithError("could not map the input file");
    madvise(p, size, MADV_SEQUENTIAL);
    const auto h = codec::blake3({static_cast<const std::uint8_t*>(p), size});
    munmap(p, size);
    // The clock stops after munmap, because b3sum's time, taken over its whole process, also
    // includes giving its pages back. Formatting the hash is left out.
    const auto t1 = std::chrono::steady_clock::now();
    g_figures.ours.add(size, t1 - t0);
    hash = to_hex(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(hash.substr(0, 16));
}

// The hash function alone, on bytes already mapped and resident.
void BM_Blake3OursMemory(benchmark::State& state) {
  HashInput& in = HashInput::get();
  if (!in.ok()) return state.SkipWithError("could not create the input file");
  // DoNotOptimize keeps the compiler from dropping a hash whose result is not used.
  for (auto _ : state) benchmark::DoNotOptimize(codec::blake3(in.bytes()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes().size()));
}

// Shared body of the two b3sum benchmarks. The time covers starting the process and reading its
// output as well as hashing. An iteration is added to `figure` only after its hash matched ours,
// so a failed or wrong run never enters the ratio.
void b3sum_bench(benchmark::State& state, const char* threads, Throughput* figure) {
  HashInput& in = HashInput::get();
  if (!in.ok()) return state.SkipWithError("could not create the input file");
  // Computed once ahead of the loop, so our own hashing is not in b3sum's time.
  const std::string expected = to_hex(codec::blake3(in.bytes()));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string got = run_b3sum(in, threads);
    const auto t1 = std::chrono::steady_clock::now();
    if (got.empty()) return state.SkipWithError("b3sum could not be run");
    if (got != expected) return state.SkipWithError("b3sum printed a different hash");
    figure->add(in.bytes().size(), t1 - t0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes().size()));
}

void BM_Blake3B3sum(benchmark::State& state) { b3sum_bench(state, nullptr, &g_figures.b3sum); }

void BM_Blake3B3sumOneThread(benchmark::State& state) {
  b3sum_bench(state, "1", &g_figures.b3sum_one_thread);
}

// Real time is needed because b3sum works in a child process, whose CPU time the library would not
// count for this one.
BENCHMARK(BM_Blake3OursFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Blake3OursMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Blake3B3sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Blake3B3sumOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kBlock = 256 * 1024;
// Eight blocks make 2 MiB of input, and the benchmarks cycle through them, so that successive
// iterations work on different data.
constexpr std::size_t kBlocks = 8;

// Text-like blocks (words from a small vocabulary with random numbers) that compress about
// as well as source files, so the codecs do real work in both directions.
const std::vector<std::vector<std::uint8_t>>& blocks() {
  static const auto made = [] {
    static constexpr const char* kWords[] = {"fragment", "address ", "commit ", "tree ",
                                             "branch ",  "remote ",  "{\n",     "}\n",
                                             "return ",  "size ",    "0x",      "path/"};
    std::vector<std::vector<std::uint8_t>> out;
    // A fixed start value gives the same blocks in every run, which keeps compression ratios
    // comparable. The state carries on from block to block, so the blocks differ.
    std::uint64_t x = 88172645463325252ULL;
    for (std::size_t b = 0; b < kBlocks; ++b) {
      std::vector<std::uint8_t> block;
      while (block.size() < kBlock) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The word comes from the whole state modulo 12, the number from the state shifted by 8
        // bits, giving 0 to 99999.
        const std::string w = kWords[x % 12];
        block.insert(block.end(), w.begin(), w.end());
        const std::string n = std::to_string((x >> 8) % 100000) + " ";
        block.insert(block.end(), n.begin(), n.end());
      }
      // The last word or number may run past the end; cutting to exactly kBlock is what lets the
      // decompressors check for that size.
      block.resize(kBlock);
      out.push_back(std::move(block));
    }
    return out;
  }();
  return made;
}

void BM_Xxh3Block(benchmark::State& state) {
  const auto& in = blocks();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(codec::xxh3_64(in[i++ % kBlocks]));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void BM_Blake3Block(benchmark::State& state) {
  const auto& in = blocks();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(codec::blake3(in[i++ % kBlocks]));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void BM_ZstdCompressLevel3(benchmark::State& state) {
  const auto& in = blocks();
  // Sized for the worst case and allocated once, so neither a short buffer nor allocation affects
  // the figure. The LZ4 compressor below returns a new buffer each time instead.
  std::vector<std::uint8_t> out(codec::zstd_compress_bound(kBlock));
  std::size_t i = 0, packed = 0;
  for (auto _ : state) {
    auto n = codec::zstd_compress_into(in[i++ % kBlocks], out, 3);
    if (!n) return state.SkipWithError(n.error().message.c_str());
    packed += *n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
  // Original size over packed size, so higher is better: 4 means the output is a quarter of the
  // input.
  state.counters["ratio"] = static_cast<double>(state.iterations() * kBlock) / packed;
}

void BM_ZstdDecompress(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> packed;
  // Packed before the loop, so only decompression is timed.
  for (const auto& b : blocks()) packed.push_back(*codec::zstd_compress(b, 3));
  std::vector<std::uint8_t> out(kBlock);
  std::size_t i = 0;
  for (auto _ : state) {
    auto n = codec::zstd_decompress_into(packed[i++ % kBlocks], out);
    if (!n || *n != kBlock) return state.SkipWithError("zstd round trip failed");
  }
  // Counts unpacked bytes, so the speed can be set beside that of compression.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void BM_Lz4Compress(benchmark::State& state) {
  const auto& in = blocks();
  std::size_t i = 0, packed = 0;
  for (auto _ : state) {
    auto r = codec::lz4_compress(in[i++ % kBlocks]);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    packed += r->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
  state.counters["ratio"] = static_cast<double>(state.iterations() * kBlock) / packed;
}

void BM_Lz4Decompress(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> packed;
  for (const auto& b : blocks()) packed.push_back(*codec::lz4_compress(b));
  std::vector<std::uint8_t> out(kBlock);
  std::size_t i = 0;
  for (auto _ : state) {
    auto n = codec::lz4_decompress_into(packed[i++ % kBlocks], out);
    if (!n || *n != kBlock) return state.SkipWithError("lz4 round trip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

BENCHMARK(BM_Xxh3Block);
BENCHMARK(BM_Blake3Block);
BENCHMARK(BM_ZstdCompressLevel3);
BENCHMARK(BM_ZstdDecompress);
BENCHMARK(BM_Lz4Compress);
BENCHMARK(BM_Lz4Decompress);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the argument check below, which ends the program on any flag the library does
  // not know.
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double ours = g_figures.ours.gib_per_s();
  const double all = g_figures.b3sum.gib_per_s();
  const double one = g_figures.b3sum_one_thread.gib_per_s();
  const std::size_t mib = file_size() >> 20;
  // Both rates are above zero only if both sides ran, so a filtered run prints no ratio and
  // nothing is divided by zero.
  if (ours > 0 && all > 0) {
    std::printf(
        "BLAKE3 on a %zu MiB file: ours %.2f GiB/s (one thread), b3sum %.2f GiB/s (all "
        "threads), ratio ours/b3sum %.2f\n",
        mib, ours, all, ours / all);
  }
  if (ours > 0 && one > 0) {
    std::printf(
        "BLAKE3 on a %zu MiB file: ours %.2f GiB/s, b3sum --num-threads 1 %.2f GiB/s, "
        "ratio ours/b3sum %.2f\n",
        mib, ours, one, ours / one);
  }
  return 0;
}
