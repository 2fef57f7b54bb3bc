// Revision sync beside git pull, in one run: a working copy syncs the art tree another copy
// pushed to the loopback remote, then syncs again after a 1% edit of it, against a git clone
// pulling the same edit with git-lfs over file:// (seconds and bytes fetched). And a status
// with the working-tree scan and the dirty check over 100,000 unchanged files against a warm
// `git status`. `--short` uses a 256 MiB art tree and 10,000 files.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "bench_support.hpp"
#include "short_flag.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/revision_commit.hpp"
#include "vorn/revision_sync.hpp"

namespace {

namespace fs = std::filesystem;
namespace vr = vorn::revision;

// Ends in a space so that a subcommand can follow directly. The identity goes in on the command
// line because main points HOME at a fresh folder, where git finds no user name or email and would
// refuse to commit.
constexpr const char* kGitIdentity = "git -c user.name=bench -c user.email=bench@example.com ";
// Every working copy is created with this same id, so the two copies of the art tree, created with
// one url, name one repository.
constexpr const char* kRepositoryId = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";

bool g_short = false;
fs::path g_root;
// Keys are a step and a side, such as "first ours", "edit git" or "status ours". The benchmarks
// write them and main rebuilds the same strings to read them, so both must be spelled alike. A
// missing key means that the benchmark did not run.
std::map<std::string, double> g_seconds;
std::map<std::string, std::uint64_t> g_bytes;

// std::exit does not return to main, so a failed step prints no summary: a figure is reported only
// when everything before it succeeded.
void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Each call gets an execution context of its own, bound to one worktree, so calls on copies A and
// B can alternate in one process. Only push and sync pass local as false, as they have to reach
// the remote. The result of body is handed back to the caller.
template <class F>
auto call_on(const fs::path& worktree, bool local, F&& body) {
  auto ctx = std::make_shared<vr::ExecutionContext>();
  ctx->globals.repository_path = worktree.string();
  ctx->globals.local = local ? 1 : 0;
  ctx->working_folder = worktree;
  return vr::with_execution_context(ctx, std::forward<F>(body));
}

void expect_ok(const vorn::CallStatus& status, const std::string& what) {
  if (status.code != 0) fail(what + ": " + status.message.value_or(""));
}

void create(const fs::path& worktree, const std::string& url) {
  vorn::VornRepositoryCreateArgs args;
  args.repository_url = url;
  args.id = kRepositoryId;
  expect_ok(call_on(worktree, true, [&] { return vorn::repository_create(args); }), "create");
}

// Stages and commits in two separate calls. The repository handle r ends with the first lambda, so
// revision_commit starts without a write handle still held here.
void commit_all(const fs::path& worktree, const std::vector<std::string>& paths) {
  call_on(worktree, true, [&] {
    auto r = vr::open_repository_instance(vr::repository_acquire_write_token(worktree), worktree,
                                          vr::OpenAccess::Write);
    if (!r) fail("open: " + r.error().to_string());
    // The files were written straight to disk by the generator or write_small_files, without going
    // through the library, so staging has to look for them itself.
    vr::StageOptions scan;
    scan.scan = true;
    if (auto staged = vr::stage_files(*r, paths, scan); !staged)
      fail("stage: " + staged.error().to_string());
    (void)vr::flush_call_stores(**r, false);
  });
  vorn::VornRevisionCommitArgs args;
  args.message = "bench";
  expect_ok(call_on(worktree, true, [&] { return vorn::revision_commit(args); }), "commit");
}

void push(const fs::path& worktree) {
  expect_ok(call_on(worktree, false, [&] { return vorn::branch::push({"", 0}); }), "push");
}

void sync(const fs::path& worktree) {
  expect_ok(call_on(worktree, false, [&] { return vorn::revision_sync({}); }), "sync");
}

// Returns the start of a shell command; callers append the folder, the size and, for the edit,
// --mutate 1. The path is quoted so that spaces in it survive the shell.
std::string art_tree_tool() {
  const fs::path tool = fs::path(QM_SHARED_DIR) / "tools" / "art-tree";
  if (!fs::is_regular_file(tool)) fail("art-tree generator not found at " + tool.string());
  return "python3 '" + tool.string() + "'";
}

// Text and not a number, since it is spliced into the generator's command line as well as printed.
// Both sides use it, so they get trees of equal size.
const char* art_mib() { return g_short ? "256" : "2048"; }

// Ours: A commits and pushes the art tree, B syncs it; A edits 1% and pushes, B syncs again.
void BM_SyncArtTreeOurs(benchmark::State& state) {
  vorn::start_library();
  // Served from this process and destroyed on return. The connections registered by push and sync
  // are taken and dropped after the loop, while the remote still exists.
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/art";
  const fs::path a = g_root / "ours-a";
  const fs::path b = g_root / "ours-b";
  fs::create_directories(a);
  fs::create_directories(b);
  const std::string tool = art_tree_tool();
  // The library's own time for this benchmark spans the whole body, with the generator, commits
  // and pushes. The summary uses g_seconds instead, which holds the syncs alone.
  for (auto _ : state) {
    create(a, url);
    create(b, url);
    bench::sh(tool + " " + a.string() + " " + art_mib(), g_root, "art tree generator failed");
    commit_all(a, {"textures", "meshes", "scenes"});
    push(a);
    // Read after create, so what an empty repository already stores is not counted. The bytes are
    // growth on disk, not traffic: 1 MiB before and 301 MiB after give 300 MiB.
    std::uint64_t before = bench::folder_bytes(b / ".vorn");
    g_seconds["first ours"] = bench::timed([&] { sync(b); });
    g_bytes["first ours"] = bench::folder_bytes(b / ".vorn") - before;
    // Edits A's tree in place. B already holds the first revision, so the next sync measures only
    // what the edit adds.
    bench::sh(tool + " " + a.string() + " " + art_mib() + " --mutate 1", g_root);
    commit_all(a, {"textures", "meshes", "scenes"});
    push(a);
    // The first sync enlarged the store, so the baseline has to be read again.
    before = bench::folder_bytes(b / ".vorn");
    g_seconds["edit ours"] = bench::timed([&] { sync(b); });
    g_bytes["edit ours"] = bench::folder_bytes(b / ".vorn") - before;
  }
  (void)vorn::transport::take_registered_connections();
  std::error_code ec;
  fs::remove_all(a, ec);
  fs::remove_all(b, ec);
}

// Git: a writer clone commits and pushes the art tree (git-lfs over file://), a reader clone
// pulls it; then the 1% edit, pulled again.
void BM_SyncArtTreeGit(benchmark::State& state) {
  const fs::path origin = g_root / "git-origin.git";
  const fs::path writer = g_root / "git-writer";
  const fs::path reader = g_root / "git-reader";
  const std::string tool = art_tree_tool();
  for (auto _ : state) {
    bench::sh("git init -q --bare -b main '" + origin.string() + "'", g_root);
    // The origin is still empty, and git warns about cloning an empty repository; the redirection
    // hides that.
    bench::sh("git clone -q 'file://" + origin.string() + "' '" + writer.string() + "' 2>/dev/null",
              g_root);
    // Must come before git add: the patterns land in .gitattributes, which is committed with the
    // tree and sends the matching files through git-lfs, in the reader's clone too. Files under
    // scenes match neither pattern and stay plain git objects.
    bench::sh("git lfs track 'textures/*.bin' 'meshes/*.bin' >/dev/null", writer);
    bench::sh(tool + " " + writer.string() + " " + art_mib(), g_root);
    bench::sh("git add -A && " + std::string(kGitIdentity) +
                  "commit -q -m first && git push -q origin main 2>/dev/null",
              writer);
    // The clone is git's counterpart of the first sync. It also sets up the reader's repository,
    // which on our side create did before the clock started.
    const double first = bench::timed([&] {
      bench::sh(
          "git clone -q 'file://" + origin.string() + "' '" + reader.string() + "' 2>/dev/null",
          g_root);
    });
    g_seconds["first git"] = first;
    // No baseline to subtract, as the reader did not exist before the clone.
    g_bytes["first git"] = bench::folder_bytes(reader / ".git");
    bench::sh(tool + " " + writer.string() + " " + art_mib() + " --mutate 1", g_root);
    bench::sh("git add -A && " + std::string(kGitIdentity) +
                  "commit -q -m edit && git push -q origin main 2>/dev/null",
              writer);
    const std::uint64_t before = bench::folder_bytes(reader / ".git");
    g_seconds["edit git"] = bench::timed([&] { bench::sh("git pull -q 2>/dev/null", reader); });
    g_bytes["edit git"] = bench::folder_bytes(reader / ".git") - before;
  }
  std::error_code ec;
  fs::remove_all(origin, ec);
  fs::remove_all(writer, ec);
  fs::remove_all(reader, ec);
}

// Spreads the files over 1,000 folders by remainder: file 1234 becomes dir234/f1234. That makes
// 100 files a folder in the full run and 10 with --short.
void write_small_files(const fs::path& root, int files) {
  for (int f = 0; f < files; ++f) {
    const fs::path p = root / ("dir" + std::to_string(f % 1000)) / ("f" + std::to_string(f));
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "file " << f << "\n";
  }
}

int status_files() { return g_short ? 10'000 : 100'000; }

// Ours: a status with the scan and the dirty check over the committed, unchanged files.
void BM_StatusUnchangedOurs(benchmark::State& state) {
  vorn::start_library();
  const fs::path w = g_root / "status-ours";
  fs::create_directories(w);
  // No remote is contacted in this benchmark: create, commit and status all run as local calls.
  create(w, "project");
  write_small_files(w, status_files());
  std::vector<std::string> folders;
  // The count must match the 1000 in write_small_files, or folders would be left uncommitted or
  // named without existing.
  for (int d = 0; d < 1000; ++d) folders.push_back("dir" + std::to_string(d));
  commit_all(w, folders);
  // Zero stands for no pass yet; after that the smallest time wins, so passes of 120, 80 and 95 ms
  // report 80.
  double fastest = 0;
  for (auto _ : state) {
    const double s = bench::timed([&] {
      call_on(w, true, [&] {
        // Opened anew in each pass, so the time includes opening the repository. Reading needs no
        // write token.
        auto r = vr::open_repository_instance(std::nullopt, w, vr::OpenAccess::Read);
        if (!r) fail("open: " + r.error().to_string());
        vr::RepositoryStatusArgs args;
        args.scan = true;
        args.check_dirty = true;
        if (auto done = vr::repository_status(*r, args); !done)
          fail("status: " + done.error().to_string());
      });
    });
    if (fastest == 0 || s < fastest) fastest = s;
  }
  g_seconds["status ours"] = fastest;
}

void BM_StatusUnchangedGit(benchmark::State& state) {
  const fs::path w = g_root / "status-git";
  fs::create_directories(w);
  write_small_files(w, status_files());
  // The last git status refreshes the index after the commit, so the timed passes below find it
  // warm.
  bench::sh("git init -q -b main . && git add -A && " + std::string(kGitIdentity) +
                "commit -q -m files && git status --porcelain >/dev/null",
            w);
  double fastest = 0;
  for (auto _ : state) {
    const double s = bench::timed([&] { bench::sh("git status --porcelain >/dev/null", w); });
    if (fastest == 0 || s < fastest) fastest = s;
  }
  g_seconds["status git"] = fastest;
}

// One iteration only: the folders are removed after the loop, so a second pass would create and
// clone into folders already filled. The status benchmarks change nothing in their trees and can
// repeat.
BENCHMARK(BM_SyncArtTreeOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncArtTreeGit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusUnchangedOurs)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusUnchangedGit)->Iterations(3)->Unit(benchmark::kMillisecond);

// Asked before the maps are read with operator[], which would insert a zero for a missing key and
// spoil the ratios.
bool ran(std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (!g_seconds.contains(k)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the benchmarks run, since they choose their tree sizes from it. The environment
  // below likewise has to be in place before the first git command, which inherits it.
  g_short = bench::take_short_flag(argc, argv);
  g_root = bench::temp_work_root("sync-bench-");
  // Registrations and git's and git-lfs's settings stay in this run's folder.
  fs::create_directories(g_root / "home");
  ::setenv("HOME", (g_root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_root / "home" / ".config").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("VORN_GLOBAL_PATH", (g_root / "global").c_str(), 1);
  // git-lfs's filters for every clone of this run (in this run's HOME), the reader's included.
  bench::sh("git lfs install --skip-repo >/dev/null", g_root, "git lfs install failed");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The figures are already in the maps, so the trees can go before the summary is printed.
  std::error_code ec;
  fs::remove_all(g_root, ec);
  const double mib = 1024.0 * 1024.0;
  for (const char* step : {"first", "edit"}) {
    const std::string ours = std::string(step) + " ours";
    const std::string git = std::string(step) + " git";
    const char* what = std::string(step) == "first" ? "first sync" : "sync after a 1% edit";
    // A benchmark filter can leave out either side; a ratio needs both.
    if (!ran({ours.c_str(), git.c_str()})) {
      std::printf("Art tree (%s MiB) %s: not run\n", art_mib(), what);
      continue;
    }
    // A ratio below 1 means ours was faster: 3 s against 6 s prints 0.500.
    std::printf(
        "Art tree (%s MiB) %s: ours %.2f s, git %s (git-lfs, file://) %.2f s, ratio ours/git "
        "%.3f; bytes fetched: ours %.1f MiB, git %.1f MiB\n",
        art_mib(), what, g_seconds[ours], step == std::string("first") ? "clone" : "pull",
        g_seconds[git], g_seconds[ours] / g_seconds[git], static_cast<double>(g_bytes[ours]) / mib,
        static_cast<double>(g_bytes[git]) / mib);
  }
  // Needs only our side, so it prints even when git was filtered out. With 300 MiB first and 6 MiB
  // after the edit it shows 2.00%; the size check prevents a division by zero.
  if (ran({"edit ours", "first ours"}) && g_bytes["first ours"] > 0)
    std::printf("  after the edit ours fetched %.2f%% of the first sync's bytes\n",
                100.0 * static_cast<double>(g_bytes["edit ours"]) /
                    static_cast<double>(g_bytes["first ours"]));
  if (ran({"status ours", "status git"}))
    std::printf(
        "Status of %d unchanged files (scan and dirty check, fastest): ours %.1f ms, warm git "
        "status %.1f ms, ratio ours/git %.3f\n",
        status_files(), g_seconds["status ours"] * 1e3, g_seconds["status git"] * 1e3,
        g_seconds["status ours"] / g_seconds["status git"]);
  else
    std::printf("Status of %d unchanged files: not run\n", status_files());
  return 0;
}
