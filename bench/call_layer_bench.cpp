// The branch calls as the application makes them, through the real vorn-service process beside
// the same call in process, in one run:
// - 1,000 branch info calls of the current branch;
// - the list of a repository of 10,000 branches (one call, every entry an event).
// Prints service time against in-process time for each (target: at most 1.5x). --short makes
// 100 info calls and 1,000 branches.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "bench_calls.hpp"
#include "bench_support.hpp"
#include "short_flag.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_update.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn_service_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;

bool g_short = false;
std::map<std::string, double> g_seconds;  // the fastest iteration of each figure
fs::path g_root;

int info_calls() { return g_short ? 100 : 1000; }
int branch_count() { return g_short ? 1000 : 10000; }

vorn::VornCallGlobals globals_for(const fs::path& repository) {
  vorn::VornCallGlobals g;
  g.repository_path = repository.string();
  g.working_directory = repository.string();
  g.local = 1;
  return g;
}

// Started by the first figure that needs it, ended before the run's folder is removed.
std::optional<bench::VornServiceProcess> g_service;
void service() {
  if (!g_service) g_service.emplace(g_root);
}

// A committed working copy on its first branch, with branch_count() - 1 more branches made
// from it in its branch records.
const fs::path& repository() {
  static const fs::path made = [] {
    const fs::path work = g_root / "work";
    bench::create_repository(work, "bench", true);
    std::ofstream(work / "a.txt") << "a\n";
    bench::stage_and_commit(work, {"a.txt"}, "one");
    bench::in_call(work, true, [&] {
      auto r = rev::open_repository_instance(rev::repository_acquire_write_token(work), work,
                                             rev::OpenAccess::Write);
      if (!r) bench::fail("open failed");
      auto anchor = rev::load_current_anchor(**r);
      if (!anchor) bench::fail("no current branch");
      for (int n = 1; n < branch_count(); ++n) {
        rev::BranchUpdateRequest q;
        q.name = "feature-" + std::to_string(n);
        q.category = "feature";
        q.creator = "bench";
        q.id[0] = 0x0B;
        for (int i = 0; i < 4; ++i) q.id[12 + i] = static_cast<std::uint8_t>(n >> (8 * i));
        q.created = 1700000000000 + n;
        q.stack = {rev::BranchParent{anchor->branch, anchor->revision}};
        if (!rev::update_branch(**r, q)) bench::fail("branch update failed");
      }
      if (!rev::flush_call_stores(**r, false)) bench::fail("flush failed");
    });
    return work;
  }();
  return made;
}

std::uint32_t run(bool through_service, vorn::EventHandler handler, vorn::CallRequest request) {
  return through_service ? vorn::run_service_call(std::move(handler), globals_for(repository()),
                                                  std::move(request))
                         : vorn::run_in_process(std::move(handler), globals_for(repository()),
                                                std::move(request));
}

template <bool kThroughService>
void BM_BranchInfo(benchmark::State& state) {
  repository();
  if (kThroughService) service();
  const vorn::CallRequest info = vorn::VornBranchInfoArgs{std::nullopt, std::nullopt};
  for (auto _ : state) {
    std::atomic<int> infos{0};
    auto count = [&](const rev::RelayEvent& e) {
      if (e.name == "branchInfo") ++infos;
    };
    const double s = bench::timed([&] {
      for (int i = 0; i < info_calls(); ++i)
        if (run(kThroughService, count, info) != 0) return state.SkipWithError("info failed");
    });
    if (infos.load() != info_calls()) state.SkipWithError("an info call sent no branch");
    bench::keep_fastest(g_seconds, kThroughService ? "info service" : "info in process", s);
  }
}

template <bool kThroughService>
void BM_BranchList(benchmark::State& state) {
  repository();
  if (kThroughService) service();
  const vorn::CallRequest list = vorn::VornBranchListArgs{0};
  for (auto _ : state) {
    std::atomic<int> entries{0};
    auto count = [&](const rev::RelayEvent& e) {
      if (e.name == "branchListEntry") ++entries;
    };
    const double s = bench::timed([&] {
      if (run(kThroughService, count, list) != 0) state.SkipWithError("list failed");
    });
    // The local listing, then the remote one (none: the repository has no server).
    if (entries.load() < branch_count()) state.SkipWithError("the list missed branches");
    bench::keep_fastest(g_seconds, kThroughService ? "list service" : "list in process", s);
  }
}

BENCHMARK(BM_BranchInfo<false>)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BranchInfo<true>)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BranchList<false>)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BranchList<true>)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  g_root = bench::temp_work_root("call-layer-bench-");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const std::string info = std::to_string(info_calls()) + " branch info calls";
  const std::string list = "list of " + std::to_string(branch_count()) + " branches";
  bench::print_target_ratio(g_seconds, info.c_str(), "info service", "info in process", 1.5);
  bench::print_target_ratio(g_seconds, list.c_str(), "list service", "list in process", 1.5);
  g_service.reset();
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
  return 0;
}
