// Opening a project over a large working tree (100,000 files in 1,000 folders, committed in a
// Vorn repository): the state read back from its snapshot file beside the live listing of the
// same tree and beside `git status --porcelain=v2` on a Git copy of it, the watcher's set-up
// beside `find -type d`, and a burst of 50,000 changes against the callbacks it gives (at most
// one per 2 s, plus the last). Each peer runs in the same run on the same tree and the ratio
// is printed. git's background housekeeping is off in its copy, so it runs beside no timed phase.
#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <desktop/lifecycle_commands.hpp>
#include <qm2-vcs/project_watcher.hpp>
#include <qm2-vcs/snapshot_codec.hpp>
#include <qm2-vorn-service/service.hpp>
#include <qm2-vorn-service/snapshot.hpp>

#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/revision_commit.hpp"

#include "bench_support.hpp"
#include "perf_attach.hpp"
#include "short_flag.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int g_files = 100'000;
int g_folders = 1'000;
int g_burst = 50'000;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs `body` as a local call of the library on `worktree`.
template <class F>
auto in_call(const fs::path& worktree, F&& body) {
  auto ctx = std::make_shared<vorn::revision::ExecutionContext>();
  ctx->globals.repository_path = worktree.string();
  ctx->globals.local = 1;
  ctx->working_folder = worktree;
  return vorn::revision::with_execution_context(ctx, std::forward<F>(body));
}

// The tree's folder, removed at exit also when a set-up step ends the program before the tree is
// made (its destructor then never runs): no 200,000 files are left behind.
fs::path g_root;
void remove_root() {
  std::error_code ec;
  if (!g_root.empty()) fs::remove_all(g_root, ec);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "set-up failed: %s\n", what.c_str());
  std::exit(1);
}

// The tree, made once: folders d0000..., each with its share of small files, created, staged
// and committed as a Vorn repository; a Git copy of it committed in "git"; the snapshot file
// of its service's state after a live listing.
struct Tree {
  fs::path root = bench::temp_work_root("qm-project-open-");
  fs::path work = root / "work";
  fs::path snapshot = root / "tree.snap";
  Tree() {
    g_root = root;
    std::atexit(remove_root);
    vorn::start_library();
    fs::create_directories(work);
    vorn::VornRepositoryCreateArgs create;
    create.repository_url = "bench";
    if (auto made = in_call(work, [&] { return vorn::repository_create(create); }); made.code)
      fail("repository create: " + made.message.value_or(""));
    const int per = g_files / g_folders;
    for (int d = 0; d < g_folders; ++d) {
      char folder[32];
      std::snprintf(folder, sizeof folder, "d%04d", d);
      fs::create_directories(work / folder);
      for (int f = 0; f < per; ++f) {
        const std::string rel = std::string(folder) + "/f" + std::to_string(f) + ".txt";
        std::ofstream(work / rel) << rel;
      }
    }
    in_call(work, [&] {
      namespace rev = vorn::revision;
      auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(work),
                                                      work, rev::OpenAccess::Write);
      if (!repository) fail("open: " + repository.error().to_string());
      rev::StageOptions scan;
      scan.scan = true;
      if (auto staged = rev::stage_files(*repository, {""}, scan); !staged)
        fail("stage: " + staged.error().to_string());
      if (!rev::flush_call_stores(**repository, false)) fail("flush");
    });
    vorn::VornRevisionCommitArgs commit;
    commit.message = "tree";
    if (auto done = in_call(work, [&] { return vorn::revision_commit(std::move(commit)); });
        done.code)
      fail("commit: " + done.message.value_or(""));

    auto service = qm2::vorn_service::open_vorn_service(work);
    if (auto loaded = service->load_tree(); !loaded) fail("live listing");
    std::string bytes(4, '\0');
    const std::uint32_t version = qm2::vorn_service::kVornSnapshotVersion;
    std::memcpy(bytes.data(), &version, 4);
    bytes +=
        *qm2::vcs::encode_record(qm2::vorn_service::copy_vorn_snapshot_items(*service->state()));
    std::ofstream(snapshot, std::ios::binary) << bytes;
    bench::sh(std::string("git init -q git && cd git && ") + bench::kGitNoHousekeeping +
                  " && cp -r ../work/d* . && git add -A && "
                  "git -c user.name=b -c user.email=b@e commit -q -m tree",
              root);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

double g_status_s = 0, g_find_s = 0, g_live_s = 0;

void BM_OpenLive(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto service = qm2::vorn_service::open_vorn_service(tree().work);
    if (auto loaded = service->load_tree(); !loaded) {
      state.SkipWithError("live listing failed");
      return;
    }
    g_live_s = seconds_since(t0);
  }
}
BENCHMARK(BM_OpenLive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatusPeer(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bench::sh("git status --porcelain=v2 > /dev/null", tree().root / "git");
    g_status_s = seconds_since(t0);
  }
}
BENCHMARK(BM_GitStatusPeer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenFromSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<qm2::vorn_service::VornServiceState> cells;
    double s = 0;
    {
      bench::PerfPhase perf;
      const auto t0 = Clock::now();
      auto items = qm2::vorn_service::read_vorn_snapshot(tree().snapshot);
      if (!items) {
        state.SkipWithError(items.error().c_str());
        return;
      }
      cells.emplace(tree().work);
      qm2::vorn_service::restore_vorn_snapshot(*cells, std::move(*items));
      s = seconds_since(t0);
    }
    if (!cells->tree.is_loaded()) {
      state.SkipWithError("the snapshot held no tree");
      return;
    }
    state.counters["files"] = g_files;
    // The bytes the open reads and decodes, beside the memory its nodes fill.
    state.counters["snapshot_MB"] = static_cast<double>(fs::file_size(tree().snapshot)) / 1e6;
    state.counters["nodes_MB"] =
        static_cast<double>((*cells->tree.read())->nodes.size() * sizeof(qm2::vcs::TreeNode)) / 1e6;
    if (g_status_s > 0 && g_live_s > 0) {
      state.counters["x_git_status"] = s / g_status_s;
      state.counters["x_live"] = s / g_live_s;
      std::printf(
          "open from snapshot: %.3f s, live listing: %.3f s (%.1fx faster), git status "
          "--porcelain=v2: %.3f s, ratio %.2f\n",
          s, g_live_s, g_live_s / s, g_status_s, s / g_status_s);
    }
  }
}
BENCHMARK(BM_OpenFromSnapshot)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindFoldersPeer(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bench::sh("find . -type d > /dev/null", tree().work);
    g_find_s = seconds_since(t0);
  }
}
BENCHMARK(BM_FindFoldersPeer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WatchSetUp(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto w = desktop::start_vorn_project_watcher(
        tree().work, [] {}, nullptr);
    const double s = seconds_since(t0);
    if (!w) {
      state.SkipWithError(w.error().c_str());
      return;
    }
    state.counters["folders"] = static_cast<double>(w->watch_count());
    if (g_find_s > 0) {
      state.counters["x_find"] = s / g_find_s;
      std::printf("watch set-up: %.3f s, find -type d: %.3f s, ratio %.2f\n", s, g_find_s,
                  s / g_find_s);
    }
  }
}
BENCHMARK(BM_WatchSetUp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChangeBurst(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<int> calls{0};
    auto w = desktop::start_vorn_project_watcher(
        tree().work, [&] { ++calls; }, nullptr);
    if (!w) {
      state.SkipWithError(w.error().c_str());
      return;
    }
    const auto t0 = Clock::now();
    const int per = g_files / g_folders;
    for (int i = 0; i < g_burst; ++i) {
      char rel[64];
      std::snprintf(rel, sizeof rel, "d%04d/f%d.txt", i % g_folders, (i / g_folders) % per);
      ::utimes((tree().work / rel).c_str(), nullptr);
    }
    const double burst_s = seconds_since(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const int limit = static_cast<int>(burst_s / 2) + 1 + 1;  // the hard limit's, then the last
    state.counters["callbacks"] = calls.load();
    state.counters["burst_s"] = burst_s;
    std::printf("burst of %d changes over %.2f s: %d callbacks (at most %d)\n", g_burst, burst_s,
                calls.load(), limit);
  }
}
BENCHMARK(BM_ChangeBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::take_perf_flag(argc, argv);
  if (bench::take_short_flag(argc, argv)) {
    g_files = 10'000;
    g_folders = 100;
    g_burst = 5'000;
  }
  benchmark::Initialize(&argc, argv);
  tree();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
