// The Vorn service's local changing operations, one run, each beside its git peer on the same
// files, as ratios of the fastest of a few runs (the machine is shared): the undo plan of 10
// revisions that each changed 10,000 paths beside `git diff --name-status` of the same 10
// ranges, and the keep-original restore of an art tree (200 files of 256 KiB, every one
// edited) beside `git restore --source` of the same files, and the branch create with checkout
// on the undo plan's tree beside `git switch -c` on its mirror. The peak resident size of each
// of ours is printed. `--perf-control=CTL,ACK` (perf_attach.hpp) records our timed runs only.
// git's background housekeeping is off in its mirrors, so it runs beside no timed phase.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_calls.hpp"
#include "git_bench_repo.hpp"
#include "perf_attach.hpp"
#include "qm2-vcs/vcs_kind.hpp"
#include "qm2-vorn-service/actions/branches.hpp"
#include "qm2-vorn-service/actions/restore.hpp"
#include "qm2-vorn-service/actions/undo.hpp"
#include "qm2-vorn-service/service.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "short_flag.hpp"
#include "vorn/library_start.hpp"

namespace {

namespace fs = std::filesystem;
namespace vs = qm2::vorn_service;

bool g_short = false;
std::map<std::string, double> g_seconds;
std::map<std::string, long> g_peak_kib;

std::map<std::string, long> g_start_kib;

// The resident size now (VmRSS), in KiB.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Starts the peak resident size anew from what the process holds now (VmHWM reset), which
// is kept as the operation's starting point.
void reset_peak(const std::string& what) {
  std::ofstream("/proc/self/clear_refs") << "5";
  g_start_kib[what] = rss_kib();
}

constexpr int kRevisions = 10;
int paths() { return g_short ? 1000 : 10000; }
int art_files() { return g_short ? 20 : 200; }
constexpr std::size_t kArtBytes = 256 * 1024;

const fs::path& work_root() { return bench::git_bench_root("qm-vorn-local-ops-bench"); }

void fail(const std::string& what) {
  std::fprintf(stderr, "set-up failed: %s\n", what.c_str());
  std::exit(1);
}

std::string commit_vorn(const fs::path& root, const std::vector<std::string>& stage,
                        const std::string& message) {
  bench::stage_and_commit(root, stage, message);
  auto status =
      qm2::vorn_backend::branch_info(root, "", qm2::vorn_backend::fresh_op_context(), false);
  if (!status) fail("branch info");
  return status->revision;
}

std::vector<std::string> folders() {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) out.push_back("dir" + std::to_string(i));
  return out;
}

void git_commit(const fs::path& d, const std::string& message) {
  bench::sh("git add -A && git -c user.name=b -c user.email=b@b commit -qm '" + message + "'", d);
}

// The same files in a Vorn working copy and a git mirror: every path written once, then
// rewritten by each of 10 revisions.
struct UndoTrees {
  fs::path vorn = work_root() / "undo-vorn";
  fs::path git = work_root() / "undo-git";
  std::vector<std::string> revisions;    // the 10 changing revisions
  std::vector<std::string> git_commits;  // base, then the 10
  UndoTrees() {
    bench::create_repository(vorn, "bench", true);
    fs::create_directories(git);
    bench::sh(std::string("git init -q && ") + bench::kGitNoHousekeeping, git);
    for (int r = 0; r <= kRevisions; ++r) {
      for (const fs::path& root : {vorn, git})
        for (int f = 0; f < paths(); ++f) {
          fs::create_directories((root / bench::bench_file_path(f)).parent_path());
          std::ofstream(root / bench::bench_file_path(f))
              << "revision " << r << " of " << f << "\n";
        }
      const std::string id = commit_vorn(vorn, folders(), "r" + std::to_string(r));
      if (r > 0) revisions.push_back(id);
      git_commit(git, "r" + std::to_string(r));
      auto head = bench::sh("git rev-parse HEAD", git);
      head.pop_back();
      git_commits.push_back(head);
    }
  }
};
UndoTrees& undo_trees() {
  static UndoTrees t;
  return t;
}

// An art tree of binary files committed once, then every file edited in the working copy.
struct ArtTrees {
  fs::path vorn = work_root() / "art-vorn";
  fs::path git = work_root() / "art-git";
  std::string commit;
  std::string git_commit_id;
  std::vector<std::string> files;
  ArtTrees() {
    bench::create_repository(vorn, "bench", true);
    fs::create_directories(git);
    bench::sh(std::string("git init -q && ") + bench::kGitNoHousekeeping, git);
    for (int f = 0; f < art_files(); ++f) {
      files.push_back("Art/set" + std::to_string(f % 10) + "/tex" + std::to_string(f) + ".png");
      std::string bytes(kArtBytes, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(f) * 7) & 0xff);
      for (const fs::path& root : {vorn, git}) {
        fs::create_directories((root / files.back()).parent_path());
        std::ofstream(root / files.back(), std::ios::binary) << bytes;
      }
    }
    commit = commit_vorn(vorn, {"Art"}, "art");
    git_commit(git, "art");
    git_commit_id = bench::sh("git rev-parse HEAD", git);
    git_commit_id.pop_back();
    edit();
  }
  void edit() const {
    for (const fs::path& root : {vorn, git})
      for (const auto& f : files) std::ofstream(root / f, std::ios::binary) << "edited";
  }
  void drop_copies() const {
    for (const auto& f : files) fs::remove(vorn / qm2::vcs::restored_copy_path(f));
  }
};
ArtTrees& art_trees() {
  static ArtTrees t;
  return t;
}

void measure(benchmark::State& state, const std::string& key, const std::function<void()>& before,
             const std::function<void()>& f) {
  before();
  f();  // warm the file-system cache for both sides alike
  for (auto _ : state) {
    before();
    // Only our side is recorded: git runs in a child process of its own.
    std::optional<bench::PerfPhase> perf;
    if (key.ends_with(" ours")) perf.emplace();
    bench::keep_fastest(g_seconds, key, bench::timed(f));
  }
}

void BM_UndoPlanOurs(benchmark::State& state) {
  auto& t = undo_trees();
  auto service = vs::open_vorn_service(t.vorn);
  reset_peak("undo plan");
  measure(
      state, "undo plan ours", [] {},
      [&] {
        auto plan = vs::plan_undo(*service, t.revisions, qm2::vorn_backend::fresh_op_context());
        if (!plan || plan->restore_groups.size() != 1) std::abort();
      });
  g_peak_kib["undo plan"] = bench::peak_rss_kib();
}
void BM_UndoPlanGit(benchmark::State& state) {
  auto& t = undo_trees();
  std::string script;
  for (int r = 1; r <= kRevisions; ++r)
    script += "git diff --name-status " + t.git_commits[r - 1] + " " + t.git_commits[r] +
              " >/dev/null && ";
  script += "true";
  measure(
      state, "undo plan git", [] {}, [&] { bench::sh(script, t.git); });
}
void BM_RestoreOurs(benchmark::State& state) {
  auto& t = art_trees();
  auto service = vs::open_vorn_service(t.vorn);
  reset_peak("restore");
  measure(
      state, "restore ours", [&] { t.drop_copies(); },
      [&] {
        auto out = vs::run_restore(*service, t.commit, t.files, true,
                                   qm2::vorn_backend::fresh_op_context());
        if (!out || out->restored != t.files.size()) std::abort();
      });
  g_peak_kib["restore"] = bench::peak_rss_kib();
}
void BM_RestoreGit(benchmark::State& state) {
  auto& t = art_trees();
  std::string script = "git restore --source=" + t.git_commit_id + " --";
  for (const auto& f : t.files) script += " '" + f + "'";
  measure(
      state, "restore git", [&] { t.edit(); }, [&] { bench::sh(script, t.git); });
}

// A new branch each run (from the current one, which it leaves the working copy on), with the
// service's caches reloaded as the operation does; the plan's runs above are done by then.
void BM_BranchCreateOurs(benchmark::State& state) {
  auto& t = undo_trees();
  auto service = vs::open_vorn_service(t.vorn);
  if (!service->load_tree() || !service->load_changes(true)) fail("service load");
  reset_peak("branch create");
  static int n = 0;  // the names go on across repeated runs of the row
  measure(
      state, "branch create ours", [] {},
      [&] {
        if (!vs::branch_create_op(*service, qm2::vorn_backend::fresh_op_context(),
                                  "bench" + std::to_string(++n), true))
          std::abort();
      });
  g_peak_kib["branch create"] = bench::peak_rss_kib();
}
void BM_BranchCreateGit(benchmark::State& state) {
  auto& t = undo_trees();
  static int n = 0;
  measure(
      state, "branch create git", [] {},
      [&] { bench::sh("git switch -q -c bench" + std::to_string(++n), t.git); });
}

#define QM_BENCH(f) BENCHMARK(f)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()
QM_BENCH(BM_UndoPlanOurs);
QM_BENCH(BM_UndoPlanGit);
QM_BENCH(BM_BranchCreateOurs);
QM_BENCH(BM_BranchCreateGit);
QM_BENCH(BM_RestoreOurs);
QM_BENCH(BM_RestoreGit);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  bench::take_perf_flag(argc, argv);
  vorn::start_library();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::print_git_ratio(g_seconds, "undo plan of 10 revisions", "undo plan ours", "undo plan git");
  bench::print_git_ratio(g_seconds, "branch create with checkout", "branch create ours",
                         "branch create git");
  bench::print_git_ratio(g_seconds, "keep-original restore of the art tree", "restore ours",
                         "restore git");
  for (const auto& [what, kib] : g_peak_kib)
    std::printf("peak resident size during the %s: %ld KiB (%ld KiB at its start)\n", what.c_str(),
                kib, g_start_kib[what]);
  fs::remove_all(work_root());
  return 0;
}
