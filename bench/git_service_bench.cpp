// The Git service's heavy paths on the provider benchmark's generated repository, each beside
// the bare git commands it stands on, run in one program so the ratios come from one machine
// state: a full refresh of every section beside its git commands run by sh (in the same four
// side-by-side groups), the tree load and the stored tree's decode beside git's listing, and
// the sparse marking beside git's own reapply.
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
#include "qm2-git-service/state.hpp"
#include "qm2-git/command.hpp"
#include "qm2-git/parsers.hpp"
#include "qm2-vcs/snapshot_codec.hpp"
#include "qm2-vcs/sparse_match.hpp"
#include "short_flag.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = facilities::process;
using namespace qm2;
using S = git_service::VcsStateSection;

// Main sets this before the first benchmark runs. The repository is generated once from the sizes
// below, and the report prints the same sizes, so the flag must not change after that.
bool g_short = false;
// Keys such as "refresh ours" are written by measure and looked up again by ratio in main, so both
// places must spell them alike.
std::map<std::string, double> g_seconds;

// A short run uses a tenth of each size: 2000 files instead of 20000, 500 commits instead of 5000,
// 100 branches instead of 1000.
int files() { return g_short ? 2000 : 20000; }
int commits() { return g_short ? 500 : 5000; }
int branches() { return g_short ? 100 : 1000; }

// The generated repository lives under this directory and the git context is made from it. Main
// deletes it whole at the end.
const fs::path& work_root() { return bench::git_bench_root("qm-git-service-bench"); }
using bench::sh;

// The shared generated repository.
const fs::path& repo() {
  // The static initialiser runs on the first call only, so all benchmarks work on one repository
  // and later calls just return its path.
  static const fs::path dir = [] {
    const auto d = work_root() / "repo";
    bench::make_git_bench_repo(d, files(), commits(), branches());
    return d;
  }();
  return dir;
}

// Calling repo() here means that asking for handles also generates the repository if it does not
// exist yet.
git::GitRepoHandles handles() {
  auto ctx = bench::git_bench_context(work_root());
  return {ctx, git::GitRunLock(), repo()};
}

// The repository is built before timing starts. A git benchmark selected on its own would
// otherwise generate it inside its first timed round.
void measure(benchmark::State& state, const std::string& key, const std::function<void()>& f) {
  repo();
  bench::measure_best(g_seconds, state, key, f);
}

// Each call pairs the handles with a new state, so no benchmark starts with sections that another
// one has loaded.
std::shared_ptr<git_service::GitService> service() {
  auto h = handles();
  auto state = std::make_shared<git_service::GitServiceState>(h.repo_dir.string());
  return std::make_shared<git_service::GitService>(h, state);
}

// The outer service only supplies the handles, and the timed work runs on a new service over a new
// state.
void BM_RefreshOurs(benchmark::State& state) {
  auto svc = service();
  measure(state, "refresh ours", [&] {
    // A fresh state each round: every section loads and is stored.
    auto fresh = std::make_shared<git_service::GitServiceState>(svc->repo().repo_dir.string());
    git_service::GitService s(svc->repo(), fresh);
    // A failed refresh aborts the program, because a round that stopped early would otherwise
    // count as a fast one.
    if (!git_service::refresh_git_state(
            s,
            {S::history, S::changes, S::branches, S::tree, S::repo_info, S::pull_state, S::sparse},
            {}))
      std::abort();
  });
}
void BM_RefreshGit(benchmark::State& state) {
  // With core.quotepath=false git prints non-ASCII path bytes as they are instead of escaping
  // them.
  const std::string q = "git -c core.quotepath=false ";
  // The string ends after the closing quote and a space, so the revision and the limits can be
  // appended directly.
  const std::string log =
      q + "log --topo-order --format='" + std::string(git::COMMIT_LOG_FORMAT) + "' ";
  // The four groups side by side, each group's commands one after another as the loads run them.
  const std::string script =
      "( " + q + "rev-parse --git-dir; " + q + "rev-parse --verify @{upstream}; " + q +
      "tag --list --format='" + std::string(git::TAG_FORMAT) + "'; " + q +
      "for-each-ref --format='%(refname:short)' refs/heads/ refs/remotes/; " + log +
      "HEAD --first-parent --max-count=50 --skip=0 ) >/dev/null 2>&1 & "
      "( GIT_OPTIONAL_LOCKS=0 " +
      q + "status --porcelain=v2 -z --untracked-files=all --ignore-submodules=none --branch; " + q +
      "remote get-url origin ) >/dev/null 2>&1 & "
      "( " +
      q + "for-each-ref '--format=" + std::string(git::BRANCH_FORMAT) +
      "' --sort=-committerdate refs/heads/ refs/remotes/; " + q +
      "for-each-ref --format='%(refname:short)' --merged=HEAD refs/heads/ refs/remotes/ ) "
      ">/dev/null 2>&1 & "
      "( " +
      q + "config --get core.sparseCheckout; " + q +
      "ls-tree -r -t -l --full-tree HEAD ) >/dev/null 2>&1 & wait";
  // Commands inside a group are joined by semicolons, so one that exits with an error does not
  // stop the next. The closing wait holds the shell until all four background groups end, so the
  // time is that of the slowest group.
  measure(state, "refresh git", [&] { sh(script, repo()); });
}
void BM_LoadTreeOurs(benchmark::State& state) {
  auto svc = service();
  measure(state, "load_tree ours", [&] {
    // Clearing the stored tree makes every round begin without the result of the round before.
    svc->state()->tree.replace(std::nullopt);
    if (!git_service::load_tree(*svc, {})) std::abort();
  });
}
// Loading and encoding happen once, outside the timing; a round only reads the bytes back into a
// tree.
void BM_DecodeTree(benchmark::State& state) {
  auto svc = service();
  if (!git_service::load_tree(*svc, {})) std::abort();
  const std::string bytes = *vcs::encode_record(*svc->state()->tree.get());
  measure(state, "decode ours", [&] {
    // The reader is made anew for each round so that decoding starts at the first byte again.
    vcs::SnapshotReader r(bytes);
    auto t = vcs::read_arena_tree(r);
    if (!t) std::abort();
    benchmark::DoNotOptimize(t->nodes.size());
  });
}
// The options recurse, list the directories themselves and add blob sizes. This one figure is the
// peer for both load_tree and the decode.
void BM_LsTreeGit(benchmark::State& state) {
  measure(state, "ls-tree git", [] {
    sh("git -c core.quotepath=false ls-tree -r -t -l --full-tree HEAD >/dev/null", repo());
  });
}
void BM_MarkSparseOurs(benchmark::State& state) {
  auto svc = service();
  if (!git_service::load_tree(*svc, {})) std::abort();
  // Loading the tree and copying it out of the state stay outside the timing.
  auto tree = *svc->state()->tree.get();
  // These are the three directories that the git benchmark below passes to sparse-checkout set.
  const vcs::SparseState sparse{vcs::SparseMode::cone, {"dir1", "dir2/", "dir30"}};
  measure(state, "mark_sparse ours", [&] { vcs::mark_sparse(tree.nodes, sparse); });
}
// Only the reapply is timed. The cone is set beforehand, and disable afterwards brings back the
// full checkout, because the repository is shared with the other benchmarks.
void BM_SparseReapplyGit(benchmark::State& state) {
  sh("git sparse-checkout set --cone dir1 dir2 dir30", repo());
  measure(state, "reapply git", [] { sh("git sparse-checkout reapply", repo()); });
  sh("git sparse-checkout disable", repo());
}

// Wall time is used because the git work runs in child processes, whose CPU time would not show in
// this process's own.
#define QM_BENCH(f) BENCHMARK(f)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime()
QM_BENCH(BM_RefreshOurs);
QM_BENCH(BM_RefreshGit);
QM_BENCH(BM_LoadTreeOurs);
QM_BENCH(BM_DecodeTree);
QM_BENCH(BM_LsTreeGit);
QM_BENCH(BM_MarkSparseOurs);
QM_BENCH(BM_SparseReapplyGit);

void ratio(const std::string& what, const std::string& ours, const std::string& peer) {
  bench::print_git_ratio(g_seconds, what, ours, peer, 4);
}

}  // namespace

int main(int argc, char** argv) {
  // The flag comes first because files(), commits() and branches() all depend on it.
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string shape = " (" + std::to_string(files()) + " files, " +
                            std::to_string(commits()) + " commits, " + std::to_string(branches()) +
                            " branches)";
  ratio("full refresh of every section beside its git commands run by sh" + shape, "refresh ours",
        "refresh git");
  ratio("load_tree beside git ls-tree -r -t -l --full-tree HEAD" + shape, "load_tree ours",
        "ls-tree git");
  ratio("stored tree decode beside git ls-tree" + shape, "decode ours", "ls-tree git");
  ratio("mark_sparse beside git sparse-checkout reapply" + shape, "mark_sparse ours",
        "reapply git");
  // With an error code, a failed removal does not throw, and the program still returns 0.
  std::error_code ec;
  fs::remove_all(work_root(), ec);
  return 0;
}
