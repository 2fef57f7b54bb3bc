// The Vorn service's refresh and changes load, one run, each beside its Git peer on the same
// tree, as ratios of the fastest of a few runs (the machine is shared): the four loaders of a
// refresh of a working copy with 20,000 files (200 changed, a history and branches) beside the
// Git service's refresh of the same tree, and the changes load of 10,000 changed files beside
// `git status --porcelain`.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "git_bench_repo.hpp"
#include "qm2-git-service/state.hpp"
#include "qm2-git/command.hpp"
#include "qm2-vorn-service/refresh.hpp"
#include "qm2-vorn-service/service.hpp"
#include "short_flag.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/revision_commit.hpp"

namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
namespace vs = qm2::vorn_service;
using S = qm2::git_service::VcsStateSection;

bool g_short = false;
std::map<std::string, double> g_seconds;

int files() { return g_short ? 2000 : 20000; }
// Every revision is a real commit through the library (a third of a second each), so the
// history is shorter than the refresh's peer figure asks; the refresh reads 50 of it anyway.
int revisions() { return g_short ? 20 : 100; }
int branches() { return g_short ? 10 : 100; }
int changed() { return g_short ? 20 : 200; }
int many_changed() { return g_short ? 1000 : 10000; }

const fs::path& work_root() { return bench::git_bench_root("qm-vorn-refresh-bench"); }

void fail(const std::string& what) {
  std::fprintf(stderr, "set-up failed: %s\n", what.c_str());
  std::exit(1);
}

template <class F>
auto in_call(const fs::path& worktree, F&& body) {
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->globals.repository_path = worktree.string();
  ctx->globals.local = 1;
  ctx->working_folder = worktree;
  return rev::with_execution_context(ctx, std::forward<F>(body));
}

std::string file_name(int f) {
  return "dir" + std::to_string(f % 100) + "/file" + std::to_string(f) + ".txt";
}

void stage_and_commit(const fs::path& root, const std::vector<std::string>& paths,
                      const std::string& message) {
  in_call(root, [&] {
    auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(root), root,
                                                    rev::OpenAccess::Write);
    if (!repository) fail("open");
    rev::StageOptions scan;
    scan.scan = true;
    if (!rev::stage_files(*repository, paths, scan)) fail("stage");
    if (!rev::flush_call_stores(**repository, false)) fail("flush");
  });
  vorn::VornRevisionCommitArgs args;
  args.message = message;
  if (in_call(root, [&] { return vorn::revision_commit(std::move(args)); }).code != 0)
    fail("commit");
}

// The same shape as the Git peer: one revision of every file, then one file changed per
// revision, branches, then the working-copy edits.
const fs::path& vorn_repo() {
  static const fs::path dir = [] {
    const fs::path d = work_root() / "vorn";
    fs::create_directories(d);
    vorn::VornRepositoryCreateArgs create;
    create.repository_url = "bench";
    if (in_call(d, [&] { return vorn::repository_create(create); }).code != 0) fail("create");
    std::vector<std::string> folders;
    for (int f = 0; f < files(); ++f) {
      fs::create_directories((d / file_name(f)).parent_path());
      std::ofstream(d / file_name(f)) << "base\n";
    }
    for (int i = 0; i < 100; ++i) folders.push_back("dir" + std::to_string(i));
    stage_and_commit(d, folders, "commit 1");
    for (int c = 2; c <= revisions(); ++c) {
      const std::string path = file_name(c % files());
      std::ofstream(d / path) << "change " << c << "\n";
      stage_and_commit(d, {path}, "commit " + std::to_string(c));
    }
    for (int b = 0; b < branches(); ++b) {
      vorn::VornBranchCreateArgs args;
      args.branch = "branch" + std::to_string(b);
      if (in_call(d, [&] { return vorn::branch::create(args); }).code != 0) fail("branch");
    }
    for (int f = 0; f < changed(); ++f) std::ofstream(d / file_name(f * 7)) << "edit\n";
    return d;
  }();
  return dir;
}

const fs::path& git_repo() {
  static const fs::path dir = [] {
    const auto d = work_root() / "git";
    bench::make_git_bench_repo(d, files(), revisions(), branches());
    for (int f = 0; f < changed(); ++f) std::ofstream(d / file_name(f * 7)) << "edit\n";
    return d;
  }();
  return dir;
}

qm2::git::GitRepoHandles git_handles() {
  auto ctx = std::make_shared<qm2::git::GitContext>();
  ctx->git_executable = qm2::git::find_git_on_path().value();
  auto exec = bench::sh("git --exec-path", work_root());
  exec.pop_back();
  ctx->exec_path = exec;
  return {ctx, qm2::git::GitRunLock(), git_repo()};
}

void measure(benchmark::State& state, const std::string& key, const std::function<void()>& f) {
  f();  // warm the file-system cache for both sides alike
  double best = 1e300;
  for (auto _ : state) best = std::min(best, bench::timed(f));
  g_seconds[key] = best;
}

void BM_RefreshOurs(benchmark::State& state) {
  vorn_repo();
  measure(state, "refresh ours", [&] {
    // A new service each round: every cell loads and is stored.
    auto service = vs::open_vorn_service(vorn_repo());
    if (!vs::judge_refresh(vs::run_refresh(*service, vs::RefreshPlan{}), "")) std::abort();
  });
}
void BM_RefreshGit(benchmark::State& state) {
  auto h = git_handles();
  measure(state, "refresh git", [&] {
    auto fresh = std::make_shared<qm2::git_service::GitServiceState>(h.repo_dir.string());
    qm2::git_service::GitService s(h, fresh);
    if (!qm2::git_service::refresh_git_state(
            s, {S::history, S::changes, S::branches, S::tree, S::repo_info, S::pull_state}, {}))
      std::abort();
  });
}

void edit_many() {
  static bool done = false;
  if (done) return;
  done = true;
  for (const fs::path& root : {vorn_repo(), git_repo()})
    for (int f = 0; f < many_changed(); ++f) std::ofstream(root / file_name(f)) << "many\n";
}
void BM_ChangesOurs(benchmark::State& state) {
  edit_many();
  measure(state, "changes ours", [&] {
    auto service = vs::open_vorn_service(vorn_repo());
    if (!service->load_changes(true)) std::abort();
  });
}
void BM_ChangesGit(benchmark::State& state) {
  edit_many();
  measure(state, "changes git",
          [&] { bench::sh("git status --porcelain >/dev/null", git_repo()); });
}

#define QM_BENCH(f) BENCHMARK(f)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()
QM_BENCH(BM_RefreshOurs);
QM_BENCH(BM_RefreshGit);
QM_BENCH(BM_ChangesOurs);
QM_BENCH(BM_ChangesGit);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  vorn::start_library();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::print_git_ratio(g_seconds, "refresh (tree, changes, history, branches)", "refresh ours",
                         "refresh git");
  bench::print_git_ratio(g_seconds, "changes load of the edited files", "changes ours",
                         "changes git");
  fs::remove_all(work_root());
  return 0;
}
