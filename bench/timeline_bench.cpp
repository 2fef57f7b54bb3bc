// The timeline's read commands on a generated 10,000-commit repository whose branch has an
// upstream (and the commit-graph file git's maintenance keeps), each beside the git runs it stands
// for, in one program so the ratios come from one machine state: an uncached page (five git runs)
// beside one log of 50, a cached page, and a filtered section that matches nothing (20 chunks of
// 256) beside one first-parent log of 5,120. Then the Vorn timeline through the command table:
// on a library-made repository of 5,100 revisions, the uncached page at skip 5,000 beside the
// uncached first page. `--short` shrinks both histories.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "bench_calls.hpp"
#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "desktop/vorn_service_access.hpp"
#include "facilities/text/uuid.hpp"
#include "git_bench_context.hpp"
#include "git_bench_repo.hpp"
#include "qm2-git-service/read_views.hpp"
#include "qm2-git-service/state.hpp"
#include "qm2-git/command.hpp"
#include "qm2-git/parsers.hpp"
#include "qm2-vorn-service/service.hpp"
#include "short_flag.hpp"
#include "vorn/library_start.hpp"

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

// A Vorn repository of one file changed in every revision, made through the library.
int vorn_revisions() { return g_short ? 1100 : 5100; }
std::uint32_t vorn_skip() { return g_short ? 1000 : 5000; }

const fs::path& vorn_repo() {
  static const fs::path dir = [] {
    const auto d = work_root() / "vorn";
    vorn::start_library();
    bench::create_repository(d, "bench", true);
    for (int i = 1; i <= vorn_revisions(); ++i) {
      std::ofstream(d / "f.txt") << i << "\n";
      bench::stage_and_commit(d, {"f.txt"}, "revision " + std::to_string(i));
    }
    return d;
  }();
  return dir;
}

const auto kVornProject = *facilities::text::parse_uuid("48484848-4848-4848-8848-484848484848");

// The repository open as the desktop keeps a Vorn project, with nothing cached: every page is
// the backend's history.
std::shared_ptr<desktop::AppState> vorn_app() {
  auto app = std::make_shared<desktop::AppState>();
  app->data_dir = work_root() / "data";
  auto project = std::make_shared<desktop::ProjectService>();
  project->kind = desktop::ProjectKind::Vorn;
  project->vorn = std::make_shared<desktop::VornServiceAdapter>(
      qm2::vorn_service::open_vorn_service(vorn_repo()));
  project->root = vorn_repo();
  app->open_projects.write()->insert_or_assign(kVornProject, project);
  return app;
}

void vorn_page(const std::shared_ptr<desktop::AppState>& app, std::uint32_t skip) {
  desktop::Call c(*desktop::find_command("get_timeline_commits"));
  c.args = {{"projectId", facilities::text::uuid_to_string(kVornProject)}, {"skip", skip}};
  c.state = app;
  auto page = c.spec().body(c);
  if (!page || page->size() != 50) {
    std::fprintf(stderr, "vorn page at %u: %s\n", skip,
                 page ? page->dump().c_str() : page.error().c_str());
    std::abort();
  }
}

void BM_VornFirstPage(benchmark::State& state) {
  const auto app = vorn_app();
  bench::measure_best(g_seconds, state, "vorn page 0", [&] { vorn_page(app, 0); });
}
void BM_VornFarPage(benchmark::State& state) {
  const auto app = vorn_app();
  bench::measure_best(g_seconds, state, "vorn far page", [&] { vorn_page(app, vorn_skip()); });
}

#define QM_BENCH(f) BENCHMARK(f)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime()
QM_BENCH(BM_PageOurs);
QM_BENCH(BM_PageGit);
QM_BENCH(BM_CachedPage);
QM_BENCH(BM_FilteredOurs);
QM_BENCH(BM_FilteredGit);
QM_BENCH(BM_VornFirstPage);
QM_BENCH(BM_VornFarPage);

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
  const auto first = g_seconds.find("vorn page 0"), far = g_seconds.find("vorn far page");
  if (first != g_seconds.end() && far != g_seconds.end())
    std::printf(
        "vorn timeline page at skip %u beside the first page (%d revisions): %.2f ms, "
        "%.2f ms, ratio %.2f\n",
        vorn_skip(), vorn_revisions(), far->second * 1e3, first->second * 1e3,
        far->second / first->second);
  std::error_code ec;
  fs::remove_all(work_root(), ec);
  return 0;
}
