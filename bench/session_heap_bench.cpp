// The heap in use over many read calls on a repository whose remote is the loopback server in
// this process (the C library's allocator, read with mallinfo2): 300 waves of 50 calls (--short:
// 40 waves), history pages of 50 and revision infos in turn, as the timeline and its commit views
// ask. Printed: the heap after the first 20 waves and after the last, the growth per call
// between the two, and the storage sessions the connection holds at the end. A call that left
// something behind on the shared connection shows here as a steady growth per call.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_calls.hpp"
#include "bench_support.hpp"
#include "facilities/text/hex.hpp"
#include "short_flag.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/call_table.hpp"
#include "vorn/library_start.hpp"
#include "vorn/revision_queries.hpp"

namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
using vorn::testing::LoopbackRemote;

bool g_short = false;
constexpr int kWave = 50;
constexpr int kFirstWaves = 20;
int waves() { return g_short ? 40 : 300; }

struct Figures {
  std::size_t first = 0, last = 0, sessions = 0;
  int calls = 0;
  double seconds = 0;
} g_figures;

std::size_t heap_in_use() { return ::mallinfo2().uordblks; }

fs::path root() {
  static const fs::path r = bench::temp_work_root("qm-session-heap-bench-");
  return r;
}

// The entries of the session tables of every connection the calls used (they leave the
// registry).
std::size_t registered_sessions() {
  std::size_t n = 0;
  if (auto taken = vorn::transport::take_registered_connections())
    for (const auto& [key, connection] : *taken)
      if (auto storage = connection->storage_client()) n += storage->registered_sessions();
  return n;
}

void BM_ReadCallsHeap(benchmark::State& state) {
  vorn::start_library();
  LoopbackRemote remote;
  const std::string url = remote.address() + "/team/heap";
  const fs::path tree = root() / "tree";
  bench::create_repository(tree, url, false);
  std::ofstream(tree / "f.txt") << "one";
  bench::stage_and_commit(tree, {""}, "one");
  bench::check(bench::in_call(tree, false,
                              [] {
                                return vorn::branch::push(vorn::VornBranchPushArgs{"", 0});
                              }),
               "push");
  std::string revision;
  bench::in_call(tree, true, [&] {
    auto r = rev::open_repository_instance(std::nullopt, tree, rev::OpenAccess::Read);
    if (!r) bench::fail("open failed");
    auto anchor = rev::load_current_anchor(**r);
    if (!anchor) bench::fail("anchor failed");
    auto head = rev::load_branch_head(**r, anchor->branch);
    if (!head) bench::fail("head failed");
    revision = facilities::text::hex_encode(head->bytes);
  });

  // Each read a call of its own through the call layer the application uses (its own
  // correlation text, as every call of the application has).
  vorn::VornCallGlobals globals;
  globals.repository_path = tree.string();
  globals.working_directory = tree.string();
  vorn::VornRevisionHistoryArgs history;
  history.length = 50;
  vorn::VornRevisionInfoArgs info;
  info.revision = revision;
  const vorn::CallRequest reads[] = {history, info};
  for (auto _ : state) {
    const double t = bench::timed([&] {
      for (int wave = 0; wave < waves(); ++wave) {
        for (int i = 0; i < kWave; ++i) {
          if (vorn::run_in_process({}, globals, reads[i % 2]) != 0) bench::fail("read failed");
        }
        rev::wait_background_store_flushes();
        if (wave + 1 == kFirstWaves) g_figures.first = heap_in_use();
      }
    });
    g_figures.last = heap_in_use();
    g_figures.calls = (waves() - kFirstWaves) * kWave;
    g_figures.seconds = t;
    g_figures.sessions = registered_sessions();
  }
}
BENCHMARK(BM_ReadCallsHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& f = g_figures;
  const double growth =
      f.calls > 0 ? (static_cast<double>(f.last) - static_cast<double>(f.first)) / f.calls : 0;
  std::printf("read calls: %d waves of %d (%.2f s, %.0f calls/s)\n", waves(), kWave, f.seconds,
              f.seconds > 0 ? waves() * kWave / f.seconds : 0.0);
  std::printf("heap in use after wave %d: %.1f MB; after wave %d: %.1f MB\n", kFirstWaves,
              f.first / 1e6, waves(), f.last / 1e6);
  std::printf("growth per call over the last %d calls: %.0f bytes\n", f.calls, growth);
  std::printf("storage sessions on the connection at the end: %zu\n", f.sessions);
  return 0;
}
