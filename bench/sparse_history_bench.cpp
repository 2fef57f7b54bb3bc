// The sparse commands and the push on a generated working copy, each beside the bare git
// commands a user would type for the same change, on the same copy, in one program.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "git_bench_context.hpp"
#include "git_bench_repo.hpp"
#include "qm2-git-service/actions/operations.hpp"
#include "qm2-git-service/actions/sparse.hpp"
#include "qm2-git-service/state.hpp"
#include "qm2-git/command.hpp"
#include "short_flag.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm2;

bool g_short = false;
std::map<std::string, double> g_seconds;

int folders() { return g_short ? 100 : 1000; }
constexpr int kFilesPerFolder = 100;
constexpr int kTargets = 10;

const fs::path& work_root() { return bench::git_bench_root("qm-sparse-history-bench"); }

using bench::sh;
using bench::timed;

git::GitRepoHandles handles(const fs::path& dir) {
  auto ctx = bench::git_bench_context(work_root());
  ctx->extra_config = {{"user.name", "B"}, {"user.email", "b@b"}};
  return {ctx, git::GitRunLock(), dir};
}

std::string folder(int i) { return "dir" + std::to_string(i); }

// A service as the program holds it once a project is open: the opening's refresh has loaded
// the working-tree model, the changes and the repository record before any command runs.
void open_like_the_program(git_service::GitService& service) {
  if (!git_service::refresh_git_state(service, git_service::open_refresh_sections(), {}))
    std::abort();
}

// One commit of folders() folders of 100 files, pushed to a bare remote, cloned for each run.
const fs::path& template_bare() {
  static const fs::path bare = [] {
    const auto d = work_root() / "seed";
    fs::create_directories(d);
    sh("git init -q -b main", d);
    std::ofstream s(d / "stream");
    std::string body;
    for (int f = 0; f < folders(); ++f)
      for (int n = 0; n < kFilesPerFolder; ++n)
        body +=
            "M 100644 inline " + folder(f) + "/file" + std::to_string(n) + ".txt\ndata 6\nbase\n\n";
    s << "commit refs/heads/main\nmark :1\ncommitter A <a@a> 1600000000 +0000\ndata 5\nseed\n"
      << body;
    s.close();
    sh("git fast-import --quiet < stream && rm stream", d);
    const auto b = work_root() / "origin.git";
    sh("git clone -q --bare seed origin.git", work_root());
    return b;
  }();
  return bare;
}

// A clone of `bare` (the shared one unless given) named `name`, made afresh.
fs::path fresh_clone(const std::string& name, const fs::path& bare = template_bare()) {
  const auto d = work_root() / name;
  fs::remove_all(d);
  sh("git clone -q '" + bare.string() + "' " + name, work_root());
  sh("git config user.name B && git config user.email b@b", d);
  return d;
}

// A bare remote of its own, copied from the shared one, for one push.
fs::path own_bare(const std::string& name) {
  const auto b = work_root() / name;
  fs::remove_all(b);
  sh("git clone -q --bare '" + template_bare().string() + "' " + name, work_root());
  return b;
}

std::vector<std::filesystem::path> targets() {
  std::vector<std::filesystem::path> out;
  for (int i = 0; i < kTargets; ++i) out.emplace_back(folder(i * (folders() / kTargets)));
  return out;
}

std::string target_words() {
  std::string out;
  for (const auto& t : targets()) out += " " + t.string();
  return out;
}

std::string kept_words() {
  std::string out;
  for (int f = 0; f < folders(); ++f)
    if (f % (folders() / kTargets) != 0) out += " " + folder(f);
  return out;
}

void BM_SparseOurs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_clone("ours");
    git_service::GitService service(handles(dir),
                                    std::make_shared<git_service::GitServiceState>(dir.string()));
    open_like_the_program(service);
    state.ResumeTiming();
    vcs::OperationContext control;
    g_seconds["make_sparse ours"] = timed([&] {
      if (!git_service::make_sparse_action(service, targets(), false, control)) std::abort();
    });
    g_seconds["download ours"] = timed([&] {
      if (!git_service::download_sparse_action(service, targets(), false, control)) std::abort();
    });
    g_seconds["disable ours"] = timed([&] {
      if (!git_service::disable_sparse_action(service, control)) std::abort();
    });
  }
}
BENCHMARK(BM_SparseOurs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SparseGit(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_clone("peer");
    state.ResumeTiming();
    g_seconds["make_sparse git"] =
        timed([&] { sh("git sparse-checkout set --cone" + kept_words(), dir); });
    g_seconds["download git"] = timed([&] { sh("git sparse-checkout add" + target_words(), dir); });
    g_seconds["disable git"] = timed([&] { sh("git sparse-checkout disable", dir); });
  }
}
BENCHMARK(BM_SparseGit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The git runs download and disable are made of, in their order, from one shell: git-lfs's
// version, the pre-fetch (this git-lfs is not the program's own build, so it fetches for the
// whole of HEAD), the sparse-checkout change and the refresh's status. make_sparse runs no
// pre-fetch, so its floor is the peer's own run.
const std::string kRefreshStatus =
    "git -c core.quotepath=false status --porcelain=v2 -z --untracked-files=all "
    "--ignore-submodules=none --branch >/dev/null";
const std::string kPrefetch = "git lfs version >/dev/null && git lfs fetch >/dev/null 2>&1";

void BM_SparseFloor(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_clone("floor");
    sh("git sparse-checkout set --cone" + kept_words(), dir);
    state.ResumeTiming();
    g_seconds["download floor"] = timed([&] {
      sh(kPrefetch + " && git sparse-checkout add" + target_words() + " && " + kRefreshStatus, dir);
    });
    g_seconds["disable floor"] =
        timed([&] { sh(kPrefetch + " && git sparse-checkout disable && " + kRefreshStatus, dir); });
  }
}
BENCHMARK(BM_SparseFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PushOurs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_clone("push-ours", own_bare("push-ours.git"));
    sh("echo one > one.txt && git add one.txt && git commit -qm one", dir);
    git_service::GitService service(handles(dir),
                                    std::make_shared<git_service::GitServiceState>(dir.string()));
    open_like_the_program(service);
    state.ResumeTiming();
    g_seconds["push ours"] = timed([&] {
      if (!git_service::push_operation(service, std::nullopt, std::nullopt, false, false, {}))
        std::abort();
    });
  }
}
BENCHMARK(BM_PushOurs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PushGit(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_clone("push-git", own_bare("push-git.git"));
    sh("echo one > one.txt && git add one.txt && git commit -qm one", dir);
    state.ResumeTiming();
    g_seconds["push git"] = timed([&] { sh("git push -q origin", dir); });
  }
}
BENCHMARK(BM_PushGit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The push's own git runs from one shell: the readiness status, the submodule check, the push
// and the closing refresh's status.
void BM_PushFloor(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_clone("push-floor", own_bare("push-floor.git"));
    sh("echo one > one.txt && git add one.txt && git commit -qm one", dir);
    sh(kRefreshStatus, dir);
    state.ResumeTiming();
    const std::string ready =
        "git -c core.quotepath=false status --porcelain=v2 -z "
        "--untracked-files=no --ignore-submodules=none --branch >/dev/null";
    g_seconds["push floor"] = timed([&] {
      sh(ready + " && git submodule foreach 'git log --oneline @{u}..HEAD' >/dev/null" +
             " && git push -q origin && " + ready,
         dir);
    });
  }
}
BENCHMARK(BM_PushFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string size = std::to_string(folders() * kFilesPerFolder) + " files in " +
                           std::to_string(folders()) + " folders, " + std::to_string(kTargets) +
                           " folders";
  bench::print_git_ratio(g_seconds, "make_sparse of " + size + " beside sparse-checkout set",
                         "make_sparse ours", "make_sparse git");
  bench::print_git_ratio(g_seconds, "download of " + size + " beside sparse-checkout add",
                         "download ours", "download git");
  bench::print_git_ratio(g_seconds, "disable after " + size + " beside sparse-checkout disable",
                         "disable ours", "disable git");
  bench::print_git_ratio(g_seconds, "push of one commit to a local bare remote beside git push",
                         "push ours", "push git");
  // What the prescribed runs alone cost beside the peer, and what the commands add to them.
  bench::print_git_ratio(g_seconds,
                         "download's own git runs from a shell beside sparse-checkout add",
                         "download floor", "download git", 3, "runs", "git");
  bench::print_git_ratio(g_seconds, "download beside its own git runs", "download ours",
                         "download floor", 3, "ours", "runs");
  bench::print_git_ratio(g_seconds,
                         "disable's own git runs from a shell beside sparse-checkout disable",
                         "disable floor", "disable git", 3, "runs", "git");
  bench::print_git_ratio(g_seconds, "disable beside its own git runs", "disable ours",
                         "disable floor", 3, "ours", "runs");
  bench::print_git_ratio(g_seconds, "push's own git runs from a shell beside git push",
                         "push floor", "push git", 3, "runs", "git");
  bench::print_git_ratio(g_seconds, "push beside its own git runs", "push ours", "push floor", 3,
                         "ours", "runs");
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(work_root(), ec);
  return 0;
}
