// The Vorn service's refresh and changes load, one run, each beside its Git peer on the same
// tree, as ratios of the fastest of a few runs (the machine is shared): the four loaders of a
// refresh of a working copy with 20,000 files (200 changed, 1,000 revisions, 100 branches) beside
// the Git service's refresh of the same tree, and the changes load of 10,000 changed files beside
// `git status --porcelain`. Besides, the drain of a burst of 20,000 branch-pushed notifications
// through the project's notification loop, queued before it reads them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bench_calls.hpp"
#include "git_bench_context.hpp"
#include "git_bench_repo.hpp"
#include "perf_attach.hpp"
#include "qm2-git-service/state.hpp"
#include "qm2-git/command.hpp"
#include "qm2-vorn-service/notifications.hpp"
#include "qm2-vorn-service/refresh.hpp"
#include "qm2-vorn-service/service.hpp"
#include "short_flag.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/library_start.hpp"

namespace {

namespace fs = std::filesystem;
namespace vs = qm2::vorn_service;
using S = qm2::git_service::VcsStateSection;

bool g_short = false;
std::map<std::string, double> g_seconds;

int files() { return g_short ? 2000 : 20000; }
// Every revision is a real commit through the library (a third of a second each): setting up
// the full size takes minutes. The refresh reads the newest 50 of them.
int revisions() { return g_short ? 20 : 1000; }
int branches() { return g_short ? 10 : 100; }
int changed() { return g_short ? 20 : 200; }
int many_changed() { return g_short ? 1000 : 10000; }

const fs::path& work_root() { return bench::git_bench_root("qm-vorn-refresh-bench"); }

// The same shape as the Git peer: one revision of every file, then one file changed per
// revision, branches, then the working-copy edits.
const fs::path& vorn_repo() {
  static const fs::path dir = [] {
    const fs::path d = work_root() / "vorn";
    bench::create_repository(d, "bench", true);
    std::vector<std::string> folders;
    for (int f = 0; f < files(); ++f) {
      fs::create_directories((d / bench::bench_file_path(f)).parent_path());
      std::ofstream(d / bench::bench_file_path(f)) << "base\n";
    }
    for (int i = 0; i < 100; ++i) folders.push_back("dir" + std::to_string(i));
    bench::stage_and_commit(d, folders, "commit 1");
    for (int c = 2; c <= revisions(); ++c) {
      const std::string path = bench::bench_file_path(c % files());
      std::ofstream(d / path) << "change " << c << "\n";
      bench::stage_and_commit(d, {path}, "commit " + std::to_string(c));
    }
    for (int b = 0; b < branches(); ++b) {
      vorn::VornBranchCreateArgs args;
      args.branch = "branch" + std::to_string(b);
      bench::check(bench::in_call(d, true, [&] { return vorn::branch::create(args); }), "branch");
    }
    for (int f = 0; f < changed(); ++f)
      std::ofstream(d / bench::bench_file_path(f * 7)) << "edit\n";
    return d;
  }();
  return dir;
}

const fs::path& git_repo() {
  static const fs::path dir = [] {
    const auto d = work_root() / "git";
    bench::make_git_bench_repo(d, files(), revisions(), branches());
    for (int f = 0; f < changed(); ++f)
      std::ofstream(d / bench::bench_file_path(f * 7)) << "edit\n";
    return d;
  }();
  return dir;
}

qm2::git::GitRepoHandles git_handles() {
  return {bench::git_bench_context(work_root()), qm2::git::GitRunLock(), git_repo()};
}

void measure(benchmark::State& state, const std::string& key, const std::function<void()>& f) {
  bench::measure_best(g_seconds, state, key, f);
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
    for (int f = 0; f < many_changed(); ++f)
      std::ofstream(root / bench::bench_file_path(f)) << "many\n";
}
void BM_ChangesOurs(benchmark::State& state) {
  edit_many();
  bench::PerfPhase perf;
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

// The loop takes the pushes in one or a few batches; each push moves one of 100 branches on.
void BM_NotificationDrain(benchmark::State& state) {
  static const fs::path repo = [] {
    const fs::path d = work_root() / "notify";
    bench::create_repository(d, "bench", true);
    std::ofstream(d / "a.txt") << "a\n";
    bench::stage_and_commit(d, {"a.txt"}, "commit 1");
    return d;
  }();
  const int pushes = g_short ? 2000 : 20000;
  auto branch = [](int i) {
    std::string b = std::to_string(i % 100);
    return std::string(32 - b.size(), 'b') + b;
  };
  // Each run pushes revisions of its own: the heads a run recorded are where the next starts.
  static int run = 0;
  auto revision = [](int i) {
    std::string r = std::to_string(run) + "r" + std::to_string(i + 1);
    return std::string(64 - r.size(), 'c') + r;
  };
  measure(state, "notification drain", [&] {
    ++run;
    auto service = vs::open_vorn_service(repo);
    facilities::runtime::CancellationToken cancel;
    vs::NotificationLoopSeams seams;
    seams.remote_url = [](const fs::path&) { return std::optional<std::string>(); };
    seams.subscribe = [&](std::string, qm2::vorn_backend::NotificationSender items,
                          facilities::runtime::CancellationToken) {
      for (int i = 0; i < pushes; ++i)
        if (!items.try_send(qm2::vorn_backend::BranchPushed{"other", branch(i), revision(i),
                                                            static_cast<std::uint64_t>(i)}))
          std::abort();
    };
    std::thread loop(
        [&] { vs::run_notification_loop(service, nullptr, cancel, std::move(seams)); });
    const std::string last = revision(pushes - 1);
    while (service->state()->remote_head(branch(pushes - 1)) != last) std::this_thread::yield();
    cancel.cancel();
    loop.join();
  });
}

#define QM_BENCH(f) BENCHMARK(f)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()
QM_BENCH(BM_RefreshOurs);
QM_BENCH(BM_RefreshGit);
QM_BENCH(BM_ChangesOurs);
QM_BENCH(BM_ChangesGit);
QM_BENCH(BM_NotificationDrain);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  bench::take_perf_flag(argc, argv);
  vorn::start_library();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::print_git_ratio(g_seconds, "refresh (tree, changes, history, branches)", "refresh ours",
                         "refresh git");
  bench::print_git_ratio(g_seconds, "changes load of the edited files", "changes ours",
                         "changes git");
  if (auto drain = g_seconds.find("notification drain"); drain != g_seconds.end())
    std::printf("drain of %d branch-pushed notifications: %.3f s\n", g_short ? 2000 : 20000,
                drain->second);
  fs::remove_all(work_root());
  return 0;
}
