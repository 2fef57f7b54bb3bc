// Clone and file reset on real trees beside git. Clones from the loopback remote into an empty
// folder beside `git clone file://` of the same tree: an art tree of 2,048 MiB (--short: 256
// MiB; the shared folder's generator; git-lfs tracks its textures and meshes on the git side),
// and 20,000 files of 4 KiB (--short: 2,000). Each clone runs in a process of its own (this
// program started again in a child mode) while this process serves the remote, so the peak
// resident size is the clone's own (git's: its largest process). Then, on 100,000 committed
// files of 4 KiB (--short: 10,000) with 1% of them edited, the reset of the whole tree beside
// `git reset --hard`. MB/s, files/s, the ratios against their targets and the peak resident
// sizes are printed at the end. `--perf-control=CTL,ACK` (perf_attach.hpp) records the timed
// parts alone, the clone children included.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_calls.hpp"
#include "bench_support.hpp"
#include "facilities/process/child.hpp"
#include "git_bench_repo.hpp"
#include "perf_attach.hpp"
#include "short_flag.hpp"
#include "vorn-base/shutdown.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/file_reset.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_clone.hpp"

namespace {

namespace fs = std::filesystem;
namespace fp = facilities::process;

bool g_short = false;
std::map<std::string, double> g_seconds;
std::map<std::string, long> g_peak_kib;  // of the process that ran the row
constexpr std::size_t kFileBytes = 4096;
constexpr const char* kGitIdentity = "git -c user.name=b -c user.email=b@example.invalid ";

int clone_files() { return g_short ? 2'000 : 20'000; }
int reset_files() { return g_short ? 10'000 : 100'000; }
int art_mib() { return g_short ? 256 : 2048; }
fs::path root() {
  static const fs::path r = bench::temp_work_root("qm-clone-bench-");
  return r;
}
std::string sh(const std::string& script) { return bench::sh(script, root(), "failed"); }
using bench::check;
using bench::fail;
using bench::in_call;

std::string rel(int i) {
  return "folder" + std::to_string(i % 200) + "/asset_" + std::to_string(i) + ".bin";
}
void write_tree(const fs::path& at, int count) {
  for (int i = 0; i < count; ++i) {
    fs::create_directories((at / rel(i)).parent_path());
    std::string s(kFileBytes, static_cast<char>('a' + i % 26));
    std::memcpy(s.data(), &i, sizeof i);
    std::ofstream(at / rel(i), std::ios::binary) << s;
  }
}

// The files and their bytes in a tree, its repository folders left out.
struct TreeSize {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
TreeSize tree_size(const fs::path& at) {
  TreeSize n;
  for (auto it = fs::recursive_directory_iterator(at); it != fs::end(it); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".vorn" || name == ".git")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || name == ".gitattributes") continue;
    ++n.files;
    n.bytes += it->file_size();
  }
  return n;
}

void git_commit(const fs::path& tree) {
  bench::sh("git add -A && " + std::string(kGitIdentity) + "commit -q -m tree", tree,
            "git commit failed");
}

// ---- The child modes: each prints one line "child SECONDS PEAK_KIB" at its end. ----

constexpr const char* kCloneChild = "--clone-child";  // URL DEST
constexpr const char* kShChild = "--sh-child";        // CWD SCRIPT

int clone_child(const std::string& url, const fs::path& dest) {
  vorn::start_library();
  const double t = bench::timed([&] {
    vorn::VornRepositoryCloneArgs args;
    args.repository_url = url;
    check(in_call(dest, false, [&] { return vorn::repository_clone(std::move(args)); }), "clone");
  });
  std::printf("child %.6f %ld\n", t, bench::peak_rss_kib());
  std::fflush(stdout);
  vorn::base::runtime_shutdown();
  return 0;
}

// A script's seconds and the peak resident size of the largest process it ran.
int sh_child(const fs::path& cwd, const std::string& script) {
  const double t = bench::timed([&] { bench::sh(script, cwd, "script failed"); });
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  std::printf("child %.6f %ld\n", t, usage.ru_maxrss);
  return 0;
}

// Runs this program again in a child mode; keeps its seconds (the fastest) and its peak
// resident size under `key`.
void run_child(const std::string& key, std::vector<std::string> args) {
  fp::Command child(fs::read_symlink("/proc/self/exe"));
  child.args = std::move(args);
  child.stderr_mode = fp::Stdio::Inherit;
  auto r = fp::run(child);
  if (!r) fail(key + ": child failed to run: " + r.error().message);
  double seconds = 0;
  long peak = 0;
  const auto at = r->out.rfind("child ");
  if (at == std::string::npos ||
      std::sscanf(r->out.c_str() + at, "child %lf %ld", &seconds, &peak) != 2)
    fail(key + ": child failed (" + std::to_string(r->status.shell_code()) + "): " + r->out);
  if (!r->status.success())
    std::fprintf(stderr, "%s: the child ended with %d after its report (library shutdown)\n",
                 key.c_str(), r->status.shell_code());
  bench::keep_fastest(g_seconds, key, seconds);
  g_peak_kib[key] = std::max(g_peak_kib[key], peak);
}

// ---- Clone rows ----

vorn::testing::LoopbackRemote& remote() {
  static auto* r = [] {
    vorn::start_library();
    return new vorn::testing::LoopbackRemote;
  }();
  return *r;
}

// One tree on both sides: ours committed and pushed to the remote at `url`, git's in `origin`.
struct CloneSource {
  std::string url;
  std::string origin;  // file:// URL
  TreeSize size;
};
std::map<std::string, TreeSize> g_sizes;

const CloneSource& files_source() {
  static CloneSource* s = [] {
    auto* made = new CloneSource;
    made->url = remote().address() + "/team/files";
    const fs::path ours = root() / "files-source";
    bench::create_repository(ours, made->url, false);
    write_tree(ours, clone_files());
    bench::stage_and_commit(ours, {""}, "tree");
    check(in_call(ours, false,
                  [&] {
                    return vorn::branch::push(vorn::VornBranchPushArgs{"", 0});
                  }),
          "push");
    const fs::path peer = root() / "files-git";
    fs::create_directories(peer);
    write_tree(peer, clone_files());
    bench::sh("git init -q", peer);
    git_commit(peer);
    made->origin = "file://" + peer.string();
    made->size = tree_size(peer);
    return made;
  }();
  return *s;
}

const CloneSource& art_source() {
  static CloneSource* s = [] {
    auto* made = new CloneSource;
    const fs::path tools = fs::path(QM_SHARED_DIR) / "tools";
    made->url = remote().address() + "/team/art";
    const fs::path ours = root() / "art-source";
    bench::create_repository(ours, made->url, false);
    bench::art_tree(tools, ours, art_mib(), "", root());
    bench::stage_and_commit(ours, {""}, "art");
    check(in_call(ours, false,
                  [&] {
                    return vorn::branch::push(vorn::VornBranchPushArgs{"", 0});
                  }),
          "push");
    // git: a bare origin, filled from a writer whose textures and meshes git-lfs tracks.
    const fs::path origin = root() / "art-origin.git";
    const fs::path writer = root() / "art-writer";
    sh("git init -q --bare -b main '" + origin.string() + "'");
    sh("git clone -q 'file://" + origin.string() + "' '" + writer.string() + "' 2>/dev/null");
    bench::sh("git lfs track 'textures/*.bin' 'meshes/*.bin' >/dev/null", writer);
    bench::art_tree(tools, writer, art_mib(), "", root());
    git_commit(writer);
    bench::sh("git push -q origin main 2>/dev/null", writer, "git push failed");
    made->origin = "file://" + origin.string();
    made->size = tree_size(writer);
    // The sources stay for the remote's and git's origin only: their working trees go.
    fs::remove_all(writer);
    return made;
  }();
  return *s;
}

// Each clone starts on a settled disk: what the set-up and the rows before wrote (gigabytes
// for the art tree) is flushed first, untimed, or the first clone that flushes anything pays
// for writing all of it.
void settle_disk() { ::sync(); }

void clone_ours(benchmark::State& state, const CloneSource& source, const std::string& key) {
  static int n = 0;
  for (auto _ : state) {
    const fs::path dest = root() / ("ours" + std::to_string(n++));
    settle_disk();
    {
      bench::PerfPhase perf;
      run_child(key, {kCloneChild, source.url, dest.string()});
    }
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  g_sizes[key] = source.size;
}

void clone_git(benchmark::State& state, const CloneSource& source, const std::string& key) {
  static int n = 0;
  for (auto _ : state) {
    const std::string dest = "git" + std::to_string(n++);
    settle_disk();
    {
      bench::PerfPhase perf;
      run_child(key,
                {kShChild, root().string(),
                 "git clone -q --no-hardlinks " + source.origin + " " + dest + " 2>/dev/null"});
    }
    state.PauseTiming();
    fs::remove_all(root() / dest);
    state.ResumeTiming();
  }
  g_sizes[key] = source.size;
}

void BM_CloneArtOurs(benchmark::State& state) { clone_ours(state, art_source(), "art ours"); }
void BM_CloneArtGit(benchmark::State& state) { clone_git(state, art_source(), "art git-lfs"); }
void BM_CloneFilesOurs(benchmark::State& state) { clone_ours(state, files_source(), "files ours"); }
void BM_CloneFilesGit(benchmark::State& state) { clone_git(state, files_source(), "files git"); }

// ---- Reset rows ----

struct ResetTrees {
  fs::path ours = root() / "reset-ours";
  fs::path git = root() / "reset-git";
};

const ResetTrees& reset_trees() {
  static ResetTrees* s = [] {
    auto* made = new ResetTrees;
    vorn::start_library();
    bench::create_repository(made->ours, "reset", true);
    write_tree(made->ours, reset_files());
    bench::stage_and_commit(made->ours, {""}, "tree");
    fs::create_directories(made->git);
    write_tree(made->git, reset_files());
    bench::sh("git init -q", made->git);
    git_commit(made->git);
    return made;
  }();
  return *s;
}

void edit_one_percent(const fs::path& at) {
  for (int i = 0; i < reset_files(); i += 100)
    std::ofstream(at / rel(i), std::ios::binary) << "edited";
}

void BM_ResetOurs(benchmark::State& state) {
  const fs::path tree = reset_trees().ours;
  for (auto _ : state) {
    state.PauseTiming();
    edit_one_percent(tree);
    state.ResumeTiming();
    bench::PerfPhase perf;
    const double t = bench::timed([&] {
      vorn::VornFileResetArgs args;
      args.paths = {tree.string()};
      check(in_call(tree, true, [&] { return vorn::file::reset(args); }), "reset");
    });
    bench::keep_fastest(g_seconds, "reset ours", t);
  }
}

void BM_ResetGit(benchmark::State& state) {
  const fs::path tree = reset_trees().git;
  for (auto _ : state) {
    state.PauseTiming();
    edit_one_percent(tree);
    state.ResumeTiming();
    bench::PerfPhase perf;
    const double t = bench::timed([&] { bench::sh("git reset -q --hard", tree, "git reset"); });
    bench::keep_fastest(g_seconds, "reset git", t);
  }
}

BENCHMARK(BM_CloneArtOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneArtGit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneFilesOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneFilesGit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResetOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResetGit)->Iterations(1)->Unit(benchmark::kMillisecond);

// One clone beside its peer: seconds, MB/s, files/s, peak resident sizes, and the ratio
// against its target (`by` is "MB/s" or "files/s"; ours / peer >= target).
void print_clone(const char* what, const std::string& ours, const std::string& peer, const char* by,
                 double target) {
  if (!g_seconds.count(ours) || !g_seconds.count(peer)) {
    std::printf("%s: not run\n", what);
    return;
  }
  auto rate = [&](const std::string& key, bool bytes) {
    const TreeSize& n = g_sizes[key];
    return (bytes ? static_cast<double>(n.bytes) / 1e6 : static_cast<double>(n.files)) /
           g_seconds[key];
  };
  const TreeSize& n = g_sizes[ours];
  std::printf("%s (%llu files, %.1f MiB):\n", what, static_cast<unsigned long long>(n.files),
              static_cast<double>(n.bytes) / 1048576.0);
  for (const std::string* key : {&ours, &peer})
    std::printf("  %-12s %8.2f s %9.1f MB/s %9.0f files/s  peak resident %ld MiB\n", key->c_str(),
                g_seconds[*key], rate(*key, true), rate(*key, false), g_peak_kib[*key] / 1024);
  const bool bytes = std::strcmp(by, "MB/s") == 0;
  const double r = rate(ours, bytes) / rate(peer, bytes);
  std::printf("  %s ours / %s = %.2fx (target >= %.2fx: %s)\n", by, peer.c_str(), r, target,
              r >= target ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kCloneChild) == 0) return clone_child(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], kShChild) == 0) return sh_child(argv[2], argv[3]);
  g_short = bench::take_short_flag(argc, argv);
  bench::take_perf_flag(argc, argv);
  // git's and git-lfs's settings and the library's registrations stay in this run's folder
  // (the clone children inherit them).
  fs::create_directories(root() / "home");
  ::setenv("HOME", (root() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root() / "home" / ".config").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("VORN_GLOBAL_PATH", (root() / "global").c_str(), 1);
  sh("git lfs install --skip-repo >/dev/null");
  // No background repack after the set-up's commits, on either side's time.
  sh("git config --global gc.auto 0");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_clone("art tree clone vs git clone file:// (git-lfs)", "art ours", "art git-lfs", "MB/s",
              1.5);
  if (g_peak_kib.count("art ours")) {
    const long mib = g_peak_kib["art ours"] / 1024;
    std::printf("  art ours peak resident %ld MiB (target <= 230 MiB: %s)\n", mib,
                mib <= 230 ? "met" : "missed");
  }
  print_clone("small-file clone vs git clone file://", "files ours", "files git", "files/s", 1.25);
  if (g_seconds.count("reset ours") && g_seconds.count("reset git")) {
    std::printf("reset of %d files after 1%% edits: ", reset_files());
    bench::print_target_ratio(g_seconds, "ours vs git reset --hard", "reset ours", "reset git",
                              1.05);
  }
  // This process commits the trees and serves the remote, whose store holds every push.
  std::printf("bench process (commit, remote) peak resident size: %ld MiB\n",
              bench::peak_rss_kib() / 1024);
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
