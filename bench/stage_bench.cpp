// File stage and unstage on a real tree (100k files in 1k folders; --short: 10k in 100) beside
// git on the same tree: the first stage of every file beside `git add -A` into an empty index,
// a restage after 1,000 edits with and without the working-tree walk (the dirty marks made
// beforehand, as the file operations make them) beside `git add -A`, and the unstage of
// everything beside `git reset -q`. Ratios are printed at the end of a run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "bench_repository.hpp"
#include "git_bench_repo.hpp"
#include "short_flag.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/file/dirty.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/file/unstage_files.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/store_selection.hpp"
#include "vorn-revision/write_token.hpp"

namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;

// Set once in main before the benchmarks run. folders() and edits() read it, so it also fixes the
// size of the tree that prepare() builds.
bool g_short = false;
std::map<std::string, double> g_seconds;

int folders() { return g_short ? 100 : 1000; }
constexpr int kFilesPerFolder = 100;
// One file in a hundred: 1000 * 100 / 100 = 1,000 edits, or 100 with --short.
int edits() { return folders() * kFilesPerFolder / 100; }

fs::path work_root() {
  static const fs::path root = bench::temp_work_root("qm-stage-bench-");
  return root;
}
fs::path tree() { return work_root() / "tree"; }
std::string run(const std::string& script) { return bench::sh(script, tree(), "failed"); }
// The printed ratios come from these values. The library's own figures cover the whole loop body,
// edits and resets included, because these benchmarks do not set manual time.
void keep(const std::string& key, double s) { bench::keep_fastest(g_seconds, key, s); }
using bench::timed;

[[noreturn]] void fail(const char* what, const vorn::error_set::StateError& e) {
  std::fprintf(stderr, "%s failed: %s\n", what, e.to_string().c_str());
  std::exit(5);
}

std::string rel(int f, int i) {
  return "folder" + std::to_string(f) + "/asset_" + std::to_string(i) + ".psd";
}

void write_file(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Opened once and shared by the benchmarks. The tree and its .vornignore must be on disk by then,
// because the filters are loaded here and not again.
std::shared_ptr<rev::Repository> repository() {
  static std::shared_ptr<rev::Repository> repo = [] {
    auto r = bench::open_bench_repository(work_root() / "vorn", tree(), 7);
    r->write_token = rev::repository_acquire_write_token(work_root() / "lock");
    r->filters = rev::load_repository_filters(tree());
    rev::RepositoryId branch{};
    branch.fill(9);
    if (!rev::store_current_branch_anchor(*r, branch)) std::exit(1);
    // An empty revision becomes the current one, so the files of the tree count as new to the
    // first stage and can be unstaged as a whole later.
    auto empty = rev::write_revision_state(*rev::new_empty_state(), *r);
    if (!empty || !rev::store_current_anchor(*r, *empty)) std::exit(1);
    return r;
  }();
  return repo;
}

// Each benchmark calls this first, so one picked by a filter still finds its tree; the flag makes
// later calls return at once.
void prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  fs::create_directories(tree());
  // Both tools work in the same folder, so git's own data has to be kept out of our walk.
  write_file(tree() / ".vornignore", ".git/\n");
  for (int f = 0; f < folders(); ++f) {
    fs::create_directories(tree() / ("folder" + std::to_string(f)));
    for (int i = 0; i < kFilesPerFolder; ++i)
      write_file(tree() / rel(f, i), "payload-" + std::to_string(f) + "-" + std::to_string(i));
  }
  // With fsmonitor off, git has to look through the tree itself on each add, which is the work our
  // walking stage is measured against.
  run("git init -q -b main && git config core.fsmonitor false");
  (void)repository();
}

void stage(bool scan) {
  rev::StageOptions options;
  options.scan = scan;
  auto done = rev::stage_files(repository(), {""}, options);
  if (!done) fail("stage", done.error());
}

void BM_FirstStageOurs(benchmark::State& st) {
  prepare();
  for (auto _ : st) {
    // Dropping the staged anchor before the clock starts makes this a first stage even when the
    // tree was staged before.
    if (!rev::clear_staged_anchor(*repository())) std::exit(1);
    keep("first ours", timed([] { stage(true); }));
  }
}

void BM_FirstStageGit(benchmark::State& st) {
  prepare();
  for (auto _ : st) {
    // Without an index git has to hash and list the whole tree again. The removal stays outside
    // the timing.
    run("rm -f .git/index");
    keep("first git", timed([] { run("git add -A"); }));
  }
}

// Counts up across the benchmarks, so each round writes text that differs from the rounds before
// and a restage finds real changes.
int g_round = 0;
std::vector<std::string> edit_files() {
  ++g_round;
  std::vector<std::string> out;
  for (int k = 0; k < edits(); ++k) {
    // 7 shares no factor with 1000 or 100, so k visits each folder once and no file is edited
    // twice in a round. For k = 150, f = 1050 % 1000 = 50 and i = 1950 % 100 = 50.
    int f = (k * 7) % folders(), i = (k * 13) % kFilesPerFolder;
    write_file(tree() / rel(f, i), "edited-" + std::to_string(g_round) + "-" + std::to_string(k));
    out.push_back(rel(f, i));
  }
  return out;
}

// The dirty marks the file operations would have left for the edits.
void mark_dirty(const std::vector<std::string>& paths) {
  auto anchor = rev::load_staged_anchor(*repository());
  // A stage must have come before this: with no staged anchor there is no state to put marks on,
  // and the run ends.
  if (!anchor || !*anchor) std::exit(6);
  auto base = rev::read_state_data(rev::state_content_address(**anchor), *repository());
  auto target = rev::read_state_data(rev::state_content_address(**anchor), *repository());
  if (!base || !target) std::exit(6);
  std::vector<rev::SharedPath> list;
  for (const auto& p : paths) list.push_back(rev::SharedPath::from_str(p));
  auto marked = rev::apply_dirty_paths(list, *repository(), **base, **target);
  if (!marked) fail("dirty", marked.error());
  // The marked state has its own address. Unless it is stored as the staged anchor, the stage
  // without a walk would start from the unmarked one.
  if (!rev::store_staged_anchor(*repository(), *marked)) std::exit(6);
}

void BM_RestageScanOurs(benchmark::State& st) {
  prepare();
  for (auto _ : st) {
    edit_files();
    keep("restage scan ours", timed([] { stage(true); }));
  }
}

void BM_RestageDirtyOurs(benchmark::State& st) {
  prepare();
  for (auto _ : st) {
    mark_dirty(edit_files());
    keep("restage dirty ours", timed([] { stage(false); }));
  }
}

void BM_RestageGit(benchmark::State& st) {
  prepare();
  // Fills the index first, so the loop times the restage of the edits and not the first add of the
  // whole tree.
  run("git add -A");
  for (auto _ : st) {
    edit_files();
    keep("restage git", timed([] { run("git add -A"); }));
  }
}

void BM_UnstageAllOurs(benchmark::State& st) {
  prepare();
  for (auto _ : st) {
    // Staged outside the timing so that there is something to take back; the current revision is
    // still the empty one from repository().
    stage(true);
    keep("unstage ours", timed([] {
           auto done = rev::unstage_files(repository(), {""}, {});
           if (!done) fail("unstage", done.error());
         }));
  }
}

void BM_UnstageAllGit(benchmark::State& st) {
  prepare();
  // The commit gives `git reset` a HEAD to go back to. It fails when nothing is new since an
  // earlier commit, which `|| true` accepts.
  run("git add -A && git -c user.name=b -c user.email=b@example.invalid commit -q -m base || true");
  for (auto _ : st) {
    edit_files();
    run("git add -A");
    keep("unstage git", timed([] { run("git reset -q"); }));
  }
}

// Benchmarks run in the order they are registered. This one leaves the staged anchor that
// BM_RestageDirtyOurs needs, so it has to stay ahead of it.
BENCHMARK(BM_FirstStageOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstStageGit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestageScanOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestageDirtyOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestageGit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnstageAllOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnstageAllGit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The last two arguments must match the keys passed to keep() letter for letter.
  bench::print_git_ratio(g_seconds, "first stage vs git add -A", "first ours", "first git");
  bench::print_git_ratio(g_seconds, "restage after 1% edits, walking, vs git add -A",
                         "restage scan ours", "restage git");
  bench::print_git_ratio(g_seconds, "restage after 1% edits, dirty marks, vs git add -A",
                         "restage dirty ours", "restage git");
  bench::print_git_ratio(g_seconds, "unstage all vs git reset -q", "unstage ours", "unstage git");
  std::error_code ec;
  // The error_code form does not throw, so a folder that cannot be removed leaves the exit code at
  // 0.
  fs::remove_all(work_root(), ec);
  return 0;
}
