// The timeline's read commands on a generated 10,000-commit repository whose branch has an
// upstream (and the commit-graph file git's maintenance keeps), each beside the git runs it stands
// for, in one program so the ratios come from one machine state: an uncached page (five git runs)
// beside one log of 50, a cached page, and a filtered section that matches nothing (20 chunks of
// 256) beside one first-parent log of 5,120.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "git_bench_context.hpp"
#include "git_bench_repo.hpp"
#include "qm2-git-service/read_views.hpp"
#include "qm2-git-service/state.hpp"
#include "qm2-git/command.hpp"
#include "qm2-git/parsers.hpp"
#include "short_flag.hpp"

namespace {

namespace fs = std::filesystem;
namespace gs = qm2::git_service;
using namespace qm2::git;

bool g_short = false;
std::map<std::string, double> g_seconds;

int commits() { return g_short ? 1000 : 10000; }

const fs::path& work_root() { return bench::git_bench_root("qm-timeline-bench"); }
using bench::sh;
using bench::timed;

// The generated repository; main's upstream is the local branch "base", five commits behind.
const fs::path& repo() {
  static const fs::path dir = [] {
    const auto d = work_root() / "repo";
    bench::make_git_bench_repo(d, 200, commits(), 4);
    // A commit-graph file, as git's own maintenance writes one, lets a topological log stop
    // after the commits it prints instead of ordering the whole history first.
    sh("git branch -q base main~5 && git config branch.main.remote . && "
       "git config branch.main.merge refs/heads/base && git commit-graph write --reachable",
       d);
    return d;
  }();
  return dir;
}

std::shared_ptr<gs::GitService> service() {
  auto ctx = bench::git_bench_context(work_root());
  GitRepoHandles handles{ctx, GitRunLock(), repo()};
  return std::make_shared<gs::GitService>(handles,
                                          std::make_shared<gs::GitServiceState>(repo().string()));
}

void measure(benchmark::State& state, const std::string& key, const std::function<void()>& f) {
  repo();
  bench::measure_best(g_seconds, state, key, f);
}

void BM_PageOurs(benchmark::State& state) {
  const auto s = service();
  measure(state, "page ours", [&] {
    auto page = gs::timeline_commits_page(*s, 0);
    if (!page || page->size() != 50) std::abort();
  });
}
void BM_PageGit(benchmark::State& state) {
  measure(state, "page git", [] {
    sh("git log --topo-order -50 '--format=" + std::string(COMMIT_LOG_FORMAT) +
           "' HEAD @{upstream} >/dev/null",
       repo());
  });
}
void BM_CachedPage(benchmark::State& state) {
  const auto s = service();
  auto page = gs::timeline_commits_page(*s, 0);
  s->state()->history.set(*page);
  measure(state, "cached page", [&] {
    auto again = gs::timeline_commits_page(*s, 0);
    if (!again || again->size() != 50) std::abort();
  });
}
void BM_FilteredOurs(benchmark::State& state) {
  const auto s = service();
  measure(state, "filtered ours", [&] {
    auto page = gs::timeline_section(*s, gs::Lane::Remote, "no commit says this", 0, 50);
    if (!page || !page->empty()) std::abort();
  });
}
void BM_FilteredGit(benchmark::State& state) {
  measure(state, "filtered git", [] {
    sh("git log --topo-order --first-parent --max-count=5120 '--format=" +
           std::string(COMMIT_LOG_FORMAT) + "' @{upstream} >/dev/null",
       repo());
  });
}

#define QM_BENCH(f) BENCHMARK(f)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime()
QM_BENCH(BM_PageOurs);
QM_BENCH(BM_PageGit);
QM_BENCH(BM_CachedPage);
QM_BENCH(BM_FilteredOurs);
QM_BENCH(BM_FilteredGit);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string shape = " (" + std::to_string(commits()) + " commits, upstream 5 behind)";
  bench::print_git_ratio(g_seconds, "uncached timeline page beside one git log -50" + shape,
                         "page ours", "page git");
  if (auto it = g_seconds.find("cached page"); it != g_seconds.end())
    std::printf("cached timeline page: %.6f s\n", it->second);
  bench::print_git_ratio(g_seconds,
                         "filtered section (20 chunks) beside one git log --max-count=5120" + shape,
                         "filtered ours", "filtered git");
  std::error_code ec;
  fs::remove_all(work_root(), ec);
  return 0;
}
