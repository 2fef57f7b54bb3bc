// The client API's call paths, each beside its floor or its peer, in one run:
// - an empty call (storage flush of an unknown handle) in process, through the real vorn-service
//   process, and a raw frame round trip over a socketpair: what the service path adds;
// - a repository dump of one event per file, in process and through the service (events/s);
// - storage get-file of 1,000 contents of 64 KiB into an empty folder against
//   `git checkout-index -a -f` of the same blobs.
// Prints the ratios at the end. --short shrinks the inputs.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "facilities/process/child.hpp"
#include "short_flag.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/store_selection.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/local_service.hpp"
#include "vorn/storage_get_file.hpp"
#include "vorn/storage_handles.hpp"
#include "vorn_service_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = facilities::process;
namespace rev = vorn::revision;

// main sets this before any benchmark runs. dump_repository builds its tree once from it, so a
// later change would not reach that tree.
bool g_short = false;
// The keys are the exact strings main passes to figure(), so a label changed in a benchmark must
// change there too. BM_Dump also stores event counts here, under keys ending in " events".
std::map<std::string, double> g_seconds;  // the fastest iteration of each figure
fs::path g_root;

// For calls where only the returned code matters.
void no_events(const rev::RelayEvent&) {}

vorn::VornCallGlobals globals_for(const fs::path& repository) {
  vorn::VornCallGlobals g;
  g.repository_path = repository.string();
  g.working_directory = repository.string();
  g.local = 1;
  return g;
}

// Stopped at the end of main, before the run's root goes.
std::optional<bench::VornServiceProcess> g_service;
// Starts the process on the first request and hands back the same one afterwards. It needs g_root
// set, and benchmarks call it ahead of their loop so that the start is not timed.
bench::VornServiceProcess& service() {
  if (!g_service) g_service.emplace(g_root);
  return *g_service;
}

// Both empty-call benchmarks send this same request, so the difference between their figures comes
// from the path taken and not from the work asked for.
const vorn::CallRequest kEmptyCall = vorn::VornStorageFlushArgs{99};

void BM_EmptyCallInProcess(benchmark::State& state) {
  for (auto _ : state) {
    const double s = bench::timed(
        [] { benchmark::DoNotOptimize(vorn::run_in_process(no_events, {}, kEmptyCall)); });
    bench::keep_fastest(g_seconds, "empty in process", s);
  }
}

void BM_EmptyCallThroughService(benchmark::State& state) {
  service();
  for (auto _ : state) {
    const double s = bench::timed(
        [] { benchmark::DoNotOptimize(vorn::run_service_call(no_events, {}, kEmptyCall)); });
    bench::keep_fastest(g_seconds, "empty through service", s);
  }
}

// The floor of any exchange: a request frame and a reply frame over a connected socket pair,
// answered by a thread that only echoes.
void BM_RawFrameRoundTrip(benchmark::State& state) {
  // fds[0] is the benchmark's end, fds[1] the echo thread's.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::exit(1);
  // The length 6 is given because the literal holds zero bytes: built from a plain C string, it
  // would end at the first one and be empty. With the 32 'x' the request is 38 bytes.
  const std::string request = std::string("\0\x20\0\0\0\x01", 6) + std::string(32, 'x');
  // The descriptor and the size are captured by value, so the thread shares no local variable with
  // the timed loop.
  std::thread echo([fd = fds[1], n = request.size()] {
    std::string buffer(n, '\0');
    for (;;) {
      std::size_t got = 0;
      // A stream socket may deliver a frame in pieces, so reads are added up until all n bytes are
      // there. A result of 0 means the other end was closed, which is how the thread ends.
      while (got < n) {
        const ssize_t r = ::read(fd, buffer.data() + got, n - got);
        if (r <= 0) return;
        got += static_cast<std::size_t>(r);
      }
      if (::write(fd, buffer.data(), n) != static_cast<ssize_t>(n)) return;
    }
  });
  std::string reply(request.size(), '\0');
  for (auto _ : state) {
    const double s = bench::timed([&] {
      (void)!::write(fds[0], request.data(), request.size());
      // The reply has the request's size because the thread returns the same bytes. It is
      // collected in pieces for the same reason as in the thread.
      std::size_t got = 0;
      while (got < reply.size()) {
        const ssize_t r = ::read(fds[0], reply.data() + got, reply.size() - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
    });
    bench::keep_fastest(g_seconds, "raw round trip", s);
  }
  ::close(fds[0]);
  // Joining works only after fds[0] is closed: until then the thread waits in read and join would
  // never return. fds[1] is closed last because the thread uses it until it ends.
  echo.join();
  ::close(fds[1]);
}

// A committed repository of `files` small files.
fs::path dump_repository() {
  // A function-local static, so the tree is built on the first call and both BM_Dump variants
  // share it. Setup has no benchmark state to report through, so a failure ends the process.
  static const fs::path made = [] {
    const fs::path work = g_root / "dump";
    fs::create_directories(work);
    vorn::VornRepositoryCreateArgs create;
    create.repository_url = "bench";
    if (vorn::run_in_process(no_events, globals_for(work), create) != 0) {
      std::fprintf(stderr, "repository create failed\n");
      std::exit(1);
    }
    const int files = g_short ? 5000 : 100000;
    for (int i = 0; i < files; ++i) {
      // The remainder spreads the files over 250 folders: file 251 becomes art/1/251.txt. A full
      // run has 400 files in each folder, a short one 20.
      const fs::path file = work / "art" / std::to_string(i % 250) / (std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "file " << i;
    }
    // Staging here uses the library directly and not a call, so the execution context is made by
    // hand, with the same globals and folder as the calls around it.
    auto ctx = std::make_shared<rev::ExecutionContext>();
    ctx->globals = globals_for(work);
    ctx->working_folder = work;
    const bool staged = rev::with_execution_context(ctx, [&] {
      auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(work),
                                                      work, rev::OpenAccess::Write);
      if (!repository) return false;
      rev::StageOptions scan;
      scan.scan = true;
      // The flush runs only if staging succeeded, and it precedes the commit, which is a separate
      // call on the same folder.
      return rev::stage_files(*repository, {"art"}, scan).has_value() &&
             rev::flush_call_stores(**repository, false).has_value();
    });
    vorn::VornRevisionCommitArgs commit;
    commit.message = "all";
    // The commit is not tried when staging failed.
    if (!staged || vorn::run_in_process(no_events, globals_for(work), commit) != 0) {
      std::fprintf(stderr, "stage or commit failed\n");
      std::exit(1);
    }
    return work;
  }();
  return made;
}

template <bool kThroughService>
void BM_Dump(benchmark::State& state) {
  const fs::path work = dump_repository();
  if (kThroughService) service();
  const char* key = kThroughService ? "dump through service" : "dump in process";
  std::size_t events = 0;
  for (auto _ : state) {
    // Counted afresh in each iteration, so the total kept below is that of one dump and not the
    // sum of all of them.
    std::size_t seen = 0;
    const auto count = [&seen](const rev::RelayEvent&) { ++seen; };
    const vorn::CallRequest dump = vorn::VornRepositoryDumpArgs{"", "", 0};
    const double s = bench::timed([&] {
      const auto code = kThroughService ? vorn::run_service_call(count, globals_for(work), dump)
                                        : vorn::run_in_process(count, globals_for(work), dump);
      if (code != 0) state.SkipWithError("dump failed");
    });
    bench::keep_fastest(g_seconds, key, s);
    events = seen;
  }
  // This is a count and not a time, so it is assigned directly and does not go through
  // keep_fastest.
  g_seconds[std::string(key) + " events"] = static_cast<double>(events);
  // The library derives items per second from the total over all iterations: 3 iterations of 1,000
  // events would be 3,000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
}

constexpr std::size_t kContentBytes = 64 * 1024;

std::size_t content_count() { return g_short ? 100 : 1000; }

// The index is the seed, so BM_GetFile and BM_GitCheckoutIndex get identical bytes for the same i
// without keeping them anywhere. Each character is the low byte of one generator value.
std::string content(std::size_t i) {
  std::mt19937_64 rng(i);
  std::string s(kContentBytes, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_GetFile(benchmark::State& state) {
  auto stores = rev::create_in_memory_stores();
  if (!stores) std::exit(1);
  // The handle and the repository below hold the same pair of stores. Contents written through the
  // repository can therefore be read by the call, which knows only the handle.
  auto handle = std::make_shared<vorn::StorageHandle>();
  handle->immutable_store = stores->first;
  handle->mutable_store = stores->second;
  rev::Repository repository;
  repository.immutable_store = stores->first;
  repository.mutable_store = stores->second;
  // Each item copies this id as its partition, so writing and reading name the same one.
  repository.repository_id.fill(0x44);
  const fs::path out = g_root / "get_file";
  vorn::VornStorageGetFileArgs args;
  for (std::size_t i = 0; i < content_count(); ++i) {
    const std::string c = content(i);
    auto written = rev::write_immutable_content(
        repository, {reinterpret_cast<const std::uint8_t*>(c.data()), c.size()}, 0);
    if (!written) std::exit(1);
    vorn::VornStorageGetFileItem item;
    item.id = i;
    item.partition = repository.repository_id;
    item.address = *written;
    item.path = (out / ("f" + std::to_string(i))).string();
    args.items.push_back(item);
  }
  // The request is completed once and reused by every iteration. The handle must stay registered
  // until the loop is over.
  args.handle = vorn::register_storage_handle(handle);
  for (auto _ : state) {
    // Pausing keeps the cleanup out of the library's own report. The figure main prints comes from
    // bench::timed, which encloses the call alone. Without the cleanup, later iterations would
    // meet the files of the previous one.
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    const double s = bench::timed([&] {
      if (vorn::run_in_process(no_events, {}, args) != 0) state.SkipWithError("get_file failed");
    });
    bench::keep_fastest(g_seconds, "get_file", s);
  }
  (void)vorn::close_storage_handle(args.handle);
}

void BM_GitCheckoutIndex(benchmark::State& state) {
  const fs::path work = g_root / "git";
  fs::create_directories(work);
  bench::sh("git init -q .", work);
  for (std::size_t i = 0; i < content_count(); ++i) {
    std::ofstream(work / ("f" + std::to_string(i)), std::ios::binary) << content(i);
  }
  // Adding stores the blobs and fills the index, from which checkout-index restores the files.
  bench::sh("git add -A", work);
  for (auto _ : state) {
    state.PauseTiming();
    // Deletes the files but leaves .git, so the index still lists everything to be written again.
    bench::sh("find . -maxdepth 1 -name 'f*' -delete", work);
    state.ResumeTiming();
    // The time includes starting git, a cost the in-process get_file does not have.
    const double s = bench::timed([&] { bench::sh("git checkout-index -a -f", work); });
    bench::keep_fastest(g_seconds, "git checkout-index", s);
  }
}

// Iteration counts are fixed, so the library does not choose its own, and each time figure is the
// best of that many.
BENCHMARK(BM_EmptyCallInProcess)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyCallThroughService)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawFrameRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dump<false>)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump<true>)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFile)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitCheckoutIndex)->Iterations(5)->Unit(benchmark::kMillisecond);

// Gives 0 for a figure that was never recorded, for instance when a filter left its benchmark out.
// main tests for this before it divides.
double figure(const char* key) {
  auto it = g_seconds.find(key);
  return it == g_seconds.end() ? 0 : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before the library sees the arguments, since the run stops below on any it does not
  // recognize.
  g_short = bench::take_short_flag(argc, argv);
  g_root = bench::temp_work_root("client-api-bench-");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double in_process = figure("empty in process"), through = figure("empty through service"),
               raw = figure("raw round trip");
  if (in_process > 0 && through > 0 && raw > 0) {
    // Times are held in seconds. With 50 us in process and 250 us through the service, the line
    // reports 0.200 ms added.
    std::printf(
        "empty call: in process %.1f us, through the service %.1f us (adds %.3f ms), raw "
        "socketpair round trip %.1f us\n",
        in_process * 1e6, through * 1e6, (through - in_process) * 1e3, raw * 1e6);
  }
  const double dump_here = figure("dump in process"), dump_there = figure("dump through service");
  const double events = figure("dump in process events");
  if (dump_here > 0 && dump_there > 0) {
    // The ratio is one of rates, in which the event count cancels out: 2 s in process against 4 s
    // through the service gives 0.50, so below 1 means the service is slower.
    std::printf(
        "dump of %.0f events: in process %.0f events/s, through the service %.0f events/s "
        "(ratio %.2f)\n",
        events, events / dump_here, events / dump_there, dump_here / dump_there);
  }
  // Here the ratio is one of times, so below 1 means get_file was faster than git.
  const double ours = figure("get_file"), git = figure("git checkout-index");
  if (ours > 0 && git > 0) {
    std::printf(
        "get_file of %zu x 64 KiB: %.1f ms, git checkout-index -a -f %.1f ms (ratio %.2f)\n",
        content_count(), ours * 1e3, git * 1e3, ours / git);
  }
  g_service.reset();
  // With an error code passed in, a failed removal does not throw and leaves the exit code at 0.
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
  return 0;
}
