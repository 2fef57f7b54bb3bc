// The provider's three busiest queries on a generated repository, each beside the bare git
// command it wraps, run in one program so the ratios come from one machine state.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "facilities/process/run.hpp"
#include "git_bench_context.hpp"
#include "git_bench_repo.hpp"
#include "qm2-git/command.hpp"
#include "qm2-git/parsers.hpp"
#include "qm2-git/provider/queries.hpp"
#include "short_flag.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = facilities::process;
using namespace qm2::git;

// Set once in main before the benchmarks run; the repository is built at the size it gives then.
bool g_short = false;
std::map<std::string, double> g_seconds;

// Keep this a multiple of 100 and above 1900. make_git_bench_repo puts change c into folder c %
// 100 and file c % files, which is an existing path only if files divides by 100, and it edits
// files 0, 100 and so on up to 1900.
int files() { return g_short ? 2000 : 20000; }
int commits() { return g_short ? 500 : 5000; }
// Branch b starts at commit 1 + b * commits / branches. Both sizes have five commits per branch,
// so the branches sit at commits 1, 6, 11 and so on.
int branches() { return g_short ? 100 : 1000; }

const fs::path& work_root() { return bench::git_bench_root("qm-git-provider-bench"); }
using bench::sh;

// The shared generated repository.
const fs::path& repo() {
  static const fs::path dir = [] {
    const auto d = work_root() / "repo";
    bench::make_git_bench_repo(d, files(), commits(), branches());
    return d;
  }();
  return dir;
}

GitRepoHandles handles() {
  auto ctx = bench::git_bench_context(work_root());
  return {ctx, GitRunLock(), repo()};
}

void measure(benchmark::State& state, const std::string& key, const std::function<void()>& f) {
  // Builds the repository before the warm-up run, also when a filter selects just the git side,
  // which makes no handles beforehand.
  repo();
  bench::measure_best(g_seconds, state, key, f);
}

void BM_StatusOurs(benchmark::State& state) {
  const auto h = handles();
  measure(state, "status ours", [&] {
    auto s = git_status(h, {});
    if (!s) std::abort();
    benchmark::DoNotOptimize(s->entries.size());
  });
}
void BM_StatusGit(benchmark::State& state) {
  measure(state, "status git", [] {
    // The same command line and read-only mode as the query's run.
    sh("GIT_OPTIONAL_LOCKS=0 git -c core.quotepath=false status --porcelain=v2 -z "
       "--untracked-files=all --ignore-submodules=none --branch "
       ">/dev/null",
       repo());
  });
}
void BM_LogOurs(benchmark::State& state) {
  const auto h = handles();
  measure(state, "log ours", [&] {
    auto page = log_commits(h, "HEAD", {static_cast<std::uint32_t>(commits()), 0u, false}, {});
    // The history on main has exactly commits() commits, so a full page from offset 0 must hold
    // that many.
    if (!page || page->size() != static_cast<std::size_t>(commits())) std::abort();
  });
}
void BM_LogGit(benchmark::State& state) {
  measure(state, "log git", [] {
    // The format stands in single quotes so that the shell passes its % codes and any special
    // characters on unchanged.
    sh("git log --topo-order --format='" + std::string(COMMIT_LOG_FORMAT) +
           "' HEAD --max-count=" + std::to_string(commits()) + " --skip=0 >/dev/null",
       repo());
  });
}
void BM_BranchesOurs(benchmark::State& state) {
  const auto h = handles();
  measure(state, "branches ours", [&] {
    auto b = list_git_branches(h);
    // A lower bound, because main is listed besides the generated branches.
    if (!b || b->size() < static_cast<std::size_t>(branches())) std::abort();
  });
}
void BM_BranchesGit(benchmark::State& state) {
  measure(state, "branches git", [] {
    // The two listings run side by side, and wait ends the script when the first is done too, so
    // the time is that of the slower one.
    sh("git for-each-ref '--format=" + std::string(BRANCH_FORMAT) +
           "' --sort=-committerdate refs/heads/ refs/remotes/ >/dev/null & "
           "git for-each-ref --format='%(refname:short)' --merged=HEAD refs/heads/ refs/remotes/ "
           ">/dev/null; wait",
       repo());
  });
}

// Five timed iterations, after the untimed one that measure_best runs first.
#define QM_BENCH(f) BENCHMARK(f)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime()
QM_BENCH(BM_StatusOurs);
QM_BENCH(BM_StatusGit);
QM_BENCH(BM_LogOurs);
QM_BENCH(BM_LogGit);
QM_BENCH(BM_BranchesOurs);
QM_BENCH(BM_BranchesGit);

void ratio(const std::string& what, const std::string& ours, const std::string& peer) {
  bench::print_git_ratio(g_seconds, what, ours, peer);
}

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string shape = " (" + std::to_string(files()) + " files, " +
                            std::to_string(commits()) + " commits, " + std::to_string(branches()) +
                            " branches)";
  ratio("git_status beside git status" + shape, "status ours", "status git");
  ratio("log_commits page of " + std::to_string(commits()) + " beside git log" + shape, "log ours",
        "log git");
  ratio("list_git_branches beside its two for-each-ref runs" + shape, "branches ours",
        "branches git");
  // The error_code form keeps a failed clean-up from ending the program with an exception.
  std::error_code ec;
  fs::remove_all(work_root(), ec);
  return 0;
}
