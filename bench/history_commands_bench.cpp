// The history, branch and conflict commands' bodies on generated repositories, each beside the
// git commands it stands on run by sh: a commit of 100 of 20,000 files with its refresh beside
// "git add", "git commit" and "git status --porcelain=v2"; the merge preview beside its git runs
// in sequence; keeping one side of 500 conflicted paths beside a shell loop of the same runs and
// one status; the cached branch list of 5,000 branches, taken to the text the page receives,
// beside "git for-each-ref".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "facilities/json/lossy_dump.hpp"
#include "git_bench_context.hpp"
#include "git_bench_repo.hpp"
#include "qm2-git-service/actions/branches.hpp"
#include "qm2-git-service/actions/commit.hpp"
#include "qm2-git-service/actions/conflicts.hpp"
#include "qm2-git-service/state.hpp"
#include "qm2-git/command.hpp"
#include "qm2-vcs/result_records.hpp"
#include "short_flag.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm2;
using bench::sh;
using bench::timed;
using S = git_service::VcsStateSection;

bool g_short = false;
std::map<std::string, double> g_seconds;

int files() { return g_short ? 2000 : 20000; }
int branches() { return g_short ? 500 : 5000; }
constexpr int kCommitted = 100;
int conflicts() { return g_short ? 50 : 500; }

const fs::path& work_root() { return bench::git_bench_root("qm-history-commands-bench"); }

// The big repository: `files()` files in 100 folders, 200 commits, `branches()` branches.
const fs::path& big_repo() {
  static const fs::path dir = [] {
    const auto d = work_root() / "big";
    bench::make_git_bench_repo(d, files(), 200, branches());
    sh("git config user.name B && git config user.email b@b && git config commit.gpgsign false", d);
    return d;
  }();
  return dir;
}

git::GitRepoHandles handles(const fs::path& dir) {
  auto ctx = bench::git_bench_context(work_root());
  return {ctx, git::GitRunLock(), dir};
}

std::shared_ptr<git_service::GitService> service(const fs::path& dir) {
  auto h = handles(dir);
  auto state = std::make_shared<git_service::GitServiceState>(h.repo_dir.string());
  return std::make_shared<git_service::GitService>(h, state);
}

// Five rounds of `prepare` (untimed) then `f` (timed); the fastest round is kept.
void rounds(benchmark::State& state, const std::string& key, const std::function<void()>& prepare,
            const std::function<void()>& f) {
  double best = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    state.ResumeTiming();
    best = std::min(best, timed(f));
  }
  g_seconds[key] = best;
}

// The 100 files a commit takes, rewritten with a new text each round.
std::vector<std::string> committed_paths() {
  std::vector<std::string> out;
  for (int i = 0; i < kCommitted; ++i)
    out.push_back("dir" + std::to_string(i % 100) + "/file" + std::to_string(i + 100) + ".txt");
  return out;
}
void edit_committed(int round) {
  for (const auto& p : committed_paths())
    std::ofstream(big_repo() / p) << "round " << round << "\n";
}

void BM_CommitOurs(benchmark::State& state) {
  auto svc = service(big_repo());
  (void)git_service::refresh_git_state(*svc, {S::changes, S::tree}, {});
  const auto paths = committed_paths();
  const std::vector<fs::path> chosen(paths.begin(), paths.end());
  int round = 0;
  rounds(
      state, "commit ours", [&] { edit_committed(++round); },
      [&] {
        if (!git_service::commit_with_lfs_tracking(*svc, {}, "bench commit", chosen)) std::abort();
      });
}
void BM_CommitGit(benchmark::State& state) {
  std::string add = "git add --";
  for (const auto& p : committed_paths()) add += " " + p;
  int round = 1000;
  rounds(
      state, "commit git", [&] { edit_committed(++round); },
      [&] {
        sh(add +
               " && git commit -q -m 'bench commit' && git status --porcelain=v2 -z "
               "--untracked-files=all >/dev/null",
           big_repo());
      });
}

// The git runs the commit command is made of, in their order, from one shell: the readiness
// status, the staging of the chosen paths, the status before the commit, the commit of only
// those paths and the refresh's status. What the command costs beyond them is its own.
void BM_CommitFloor(benchmark::State& state) {
  const auto list = big_repo() / ".git" / "bench_commit_paths";
  {
    std::ofstream out(list, std::ios::binary);
    for (const auto& p : committed_paths()) out << p << '\0';
  }
  const std::string q = "git -c core.quotepath=false ";
  const std::string from = " --pathspec-from-file='" + list.string() + "' --pathspec-file-nul";
  const std::string status =
      "status --porcelain=v2 -z --untracked-files=no "
      "--ignore-submodules=none --branch >/dev/null";
  const std::string script = q + status + " && " + q + "add --verbose --sparse" + from +
                             " >/dev/null && " + q + status + " && " + q +
                             "commit -q -m 'bench commit' --only" + from + " && " + q +
                             "status --porcelain=v2 -z --untracked-files=all >/dev/null";
  int round = 2000;
  rounds(
      state, "commit floor", [&] { edit_committed(++round); }, [&] { sh(script, big_repo()); });
}

// The merge preview: the source "branch7" ends in the history's first part, so the two sides
// changed files on both of them.
void BM_MergePreviewOurs(benchmark::State& state) {
  auto h = handles(big_repo());
  rounds(
      state, "merge preview ours", [] {},
      [&] {
        const auto target = git_service::resolve_merge_source(h, "branch7");
        if (!git_service::merge_preview_body(h, target)) std::abort();
      });
}
void BM_MergePreviewGit(benchmark::State& state) {
  const std::string q = "git -c core.quotepath=false ";
  const std::string script =
      "( " + q + "rev-parse --verify branch7@{upstream}; " + q +
      "diff --name-status --find-renames HEAD...branch7; " + q +
      "diff --name-only branch7...HEAD; " + q +
      "merge-tree --write-tree --name-only HEAD branch7; " + q +
      "status --porcelain=v2 -z --untracked-files=all ) >/dev/null 2>&1; true";
  rounds(
      state, "merge preview git", [] {}, [&] { sh(script, big_repo()); });
}

// A repository with `conflicts()` files changed on both sides, merged to a stop.
const fs::path& conflict_repo() {
  static const fs::path dir = [] {
    const auto d = work_root() / "conflicts";
    fs::create_directories(d);
    sh("git init -q -b main && git config user.name B && git config user.email b@b", d);
    auto write_all = [&](const std::string& text) {
      for (int i = 0; i < conflicts(); ++i)
        std::ofstream(d / ("f" + std::to_string(i) + ".txt")) << text << "\n";
    };
    write_all("base");
    sh("git add -A && git commit -qm base && git checkout -qb topic", d);
    write_all("topic");
    sh("git commit -qam topic && git checkout -q main", d);
    write_all("main");
    sh("git commit -qam main", d);
    return d;
  }();
  return dir;
}
std::vector<std::string> conflicted_paths() {
  std::vector<std::string> out;
  for (int i = 0; i < conflicts(); ++i) out.push_back("f" + std::to_string(i) + ".txt");
  return out;
}
void remerge() {
  sh("git reset -q --hard main && (git merge -q topic >/dev/null 2>&1; true)", conflict_repo());
}

void BM_TakeSideOurs(benchmark::State& state) {
  auto svc = service(conflict_repo());
  const auto paths = conflicted_paths();
  rounds(state, "take_side ours", remerge, [&] {
    if (!git_service::take_side(*svc, paths, git::ConflictSide::Current, nullptr)) std::abort();
  });
}
void BM_TakeSideGit(benchmark::State& state) {
  const std::string script =
      "for p in $(ls f*.txt); do git rev-parse --git-dir >/dev/null; git ls-files --stage -- "
      "\"$p\" "
      ">/dev/null; git checkout --ours -- \"$p\"; git add -- \"$p\"; done; git status "
      "--porcelain=v2 -z --untracked-files=all >/dev/null";
  rounds(state, "take_side git", remerge, [&] { sh(script, conflict_repo()); });
}

void BM_ListBranchesOurs(benchmark::State& state) {
  auto svc = service(big_repo());
  if (!git_service::load_branches(*svc)) std::abort();
  rounds(
      state, "list_branches ours", [] {},
      [&] {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        if (auto cached = svc->cached_branch_list()) {
          out.get_ref<nlohmann::ordered_json::array_t&>().reserve(cached->size());
          for (auto& b : *cached) out.push_back(vcs::to_json(std::move(b)));
        }
        // The dispatcher checks the answer can be encoded, then the shell writes its text.
        benchmark::DoNotOptimize(facilities::json::holds_invalid_utf8(out));
        benchmark::DoNotOptimize(facilities::json::dump_lossy(out, true).size());
      });
}
void BM_ForEachRefGit(benchmark::State& state) {
  rounds(
      state, "for-each-ref git", [] {},
      [] {
        sh("git for-each-ref --format='%(refname:short)' refs/heads/ refs/remotes/ >/dev/null",
           big_repo());
      });
}

#define QM_BENCH(f) BENCHMARK(f)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime()
QM_BENCH(BM_CommitOurs);
QM_BENCH(BM_CommitGit);
QM_BENCH(BM_CommitFloor);
QM_BENCH(BM_MergePreviewOurs);
QM_BENCH(BM_MergePreviewGit);
QM_BENCH(BM_TakeSideOurs);
QM_BENCH(BM_TakeSideGit);
QM_BENCH(BM_ListBranchesOurs);
QM_BENCH(BM_ForEachRefGit);

void ratio(const std::string& what, const std::string& ours, const std::string& peer,
           const char* ours_name = "ours", const char* peer_name = "git") {
  bench::print_git_ratio(g_seconds, what, ours, peer, 4, ours_name, peer_name);
}

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string n = std::to_string(files());
  ratio("commit of 100 of " + n + " files with its refresh beside git add, commit, status",
        "commit ours", "commit git");
  ratio("commit's own git runs from a shell beside git add, commit, status", "commit floor",
        "commit git", "runs");
  ratio("commit beside its own git runs from a shell", "commit ours", "commit floor", "ours",
        "runs");
  ratio("merge preview beside its git runs in sequence (" + n + " files)", "merge preview ours",
        "merge preview git");
  ratio("take side of " + std::to_string(conflicts()) + " paths beside a shell loop and one status",
        "take_side ours", "take_side git");
  ratio("cached list_branches of " + std::to_string(branches()) + " beside git for-each-ref",
        "list_branches ours", "for-each-ref git");
  std::error_code ec;
  fs::remove_all(work_root(), ec);
  return 0;
}
