// Revision operations on a repository on disk: the history of a line of N commits (every
// entry and its metadata events made) beside `git log --format='%H %P'` over the same line,
// and the diff of its first and last revisions (a tree of F files, 1% of them changed in each
// commit's file) beside `git diff-tree -r` of the same two commits. Each figure is the fastest
// of its iterations; the ratio is printed at the end.
// git's background housekeeping is off in its repositories, so it runs beside no timed phase.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "bench_repository.hpp"
#include "bench_support.hpp"
#include "perf_attach.hpp"
#include "short_flag.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/merge/conflict_resolve.hpp"
#include "vorn-revision/branch/merge/merge_abort.hpp"
#include "vorn-revision/branch/merge/merge_start.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/revision/revision_compare.hpp"
#include "vorn-revision/revision/revision_history.hpp"
#include "vorn-revision/revision/sync/merge_files.hpp"
#include "vorn-revision/write_token.hpp"

namespace {

namespace fs = std::filesystem;
namespace vr = vorn::revision;

// Sizes of the full run. main lowers them for a short run, which must happen before line(), wide()
// or merged() is first called, because each builds its data once from these values.
int g_commits = 10'000;
int g_conflicts = 1'000;
int g_added = 10'000;
int g_files = 100'000;
fs::path g_root;
// Fastest time in seconds under each label. The benchmarks write it and print_ratio reads it, so a
// label must be spelled the same in both places.
std::map<std::string, double> g_seconds;

// Stages what a scan of the working tree finds, commits it and returns the new revision's hash.
// The commit lands on whatever branch and revision are current, which merged() uses to build two
// sides. A failure exits, so callers use the hash unchecked.
vorn::error_set::Hash commit_tree(const std::shared_ptr<vr::Repository>& r) {
  r->filters = vr::load_repository_filters(r->worktree);
  vr::StageOptions scan;
  scan.scan = true;
  auto context = std::make_shared<vr::ExecutionContext>();
  return vr::with_execution_context(context, [&] {
    auto staged = vr::stage_files(r, {""}, scan);
    if (!staged) {
      std::fprintf(stderr, "stage failed: %s\n", staged.error().to_string().c_str());
      std::exit(1);
    }
    vr::CommitOptions options;
    options.message = "c";
    auto out = vr::commit_staged(options, r, vr::CommitMetadataLists{}, vr::commit_steps());
    if (!out) {
      std::fprintf(stderr, "commit failed: %s\n", out.error().to_string().c_str());
      std::exit(1);
    }
    return *out;
  });
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // commit reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Identity comes from the command line because main points HOME at an empty folder and turns
// system config off. The trailing space lets a subcommand be appended directly.
const char* kGit = "git -c user.name=b -c user.email=b@example.com -c core.fsmonitor=false ";

// The line of commits: one file rewritten per commit.
struct Line {
  std::shared_ptr<vr::Repository> repository;
  fs::path git;
};
// Built on the first call and kept for the process, so a run filtered to other benchmarks does not
// pay for it. The history benchmarks of both sides share it.
Line& line() {
  static Line l = [] {
    Line out;
    const fs::path work = g_root / "line";
    out.repository = bench::created_repository(work);
    out.git = g_root / "line-git";
    fs::create_directories(out.git);
    bench::sh(std::string(kGit) + "init -q && " + bench::kGitNoHousekeeping, out.git);
    std::string import;
    for (int i = 0; i < g_commits; ++i) {
      write(work / "f.txt", std::to_string(i) + "\n");
      commit_tree(out.repository);
      // The same text that was just committed on our side, so both lines hold equal content. The
      // byte count must match it exactly: commit 12 has the body "12" and a newline, giving "data
      // 3".
      const std::string body = std::to_string(i) + "\n";
      import += "commit refs/heads/main\ncommitter b <b@example.com> " + std::to_string(1000 + i) +
                " +0000\ndata 1\nc\nM 100644 inline f.txt\ndata " + std::to_string(body.size()) +
                "\n" + body + "\n";
    }
    std::ofstream(g_root / "line.import") << import;
    bench::sh(std::string(kGit) + "fast-import --quiet < " + (g_root / "line.import").string(),
              out.git);
    return out;
  }();
  return l;
}

// The wide tree: F files, then 1% of them changed.
struct Wide {
  std::shared_ptr<vr::Repository> repository;
  fs::path git;
  vorn::error_set::Hash first, last;
};
Wide& wide() {
  static Wide w = [] {
    Wide out;
    const fs::path work = g_root / "wide";
    out.repository = bench::created_repository(work);
    // git keeps its folder outside the working tree, which the repository stages whole.
    out.git = g_root / "wide.git";
    const std::string git = std::string(kGit) + "--git-dir=" + out.git.string() + " --work-tree=. ";
    // A thousand files go into each folder, so file 2500 is d2/f2500.
    for (int i = 0; i < g_files; ++i)
      write(work / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i)), "x\n");
    out.first = commit_tree(out.repository);
    bench::sh(git + "init -q", work);
    // This command runs inside the git folder itself, hence GIT_DIR is the current directory.
    bench::sh(std::string("export GIT_DIR=. && ") + bench::kGitNoHousekeeping, out.git);
    // The exclude must be written before add -A, or git would also record our .vorn folder and the
    // two trees would differ.
    bench::sh("echo .vorn > " + (out.git / "info" / "exclude").string() + " && " + git +
                  "add -A && " + git + "commit -qm a",
              work);
    // Every hundredth file changes: 1,000 of 100,000, or 50 of 5,000 in a short run.
    for (int i = 0; i < g_files; i += 100)
      write(work / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i)), "y\n");
    out.last = commit_tree(out.repository);
    bench::sh(git + "commit -qam b", work);
    return out;
  }();
  return w;
}

// A merge of a branch that rewrote the same line of each of C files as the target did (C
// conflicts, their marker lines left in) and added A files; git merges the same trees.
struct Merged {
  std::shared_ptr<vr::Repository> repository;
  fs::path work, git;
};
// Only the middle line depends on the side. Base, target and source therefore differ in that one
// line, and merging target with source conflicts in each file under c. The files under n belong to
// the source side alone.
void files(const fs::path& root, const std::string& side, bool added) {
  for (int i = 0; i < g_conflicts; ++i)
    write(root / "c" / ("f" + std::to_string(i)), "a\n" + side + "\nc\n");
  if (added)
    for (int i = 0; i < g_added; ++i) write(root / "n" / ("g" + std::to_string(i)), "n\n");
}
void branch_record(const vr::Repository& r, const vr::RepositoryId& branch,
                   std::span<const vr::BranchParent> stack) {
  // The name comes from the first byte of the id, so source, 0x51, becomes "b81" and main, 0x07,
  // becomes "b7".
  vr::MetadataBytes m;
  (void)vr::populate_branch_metadata(m, branch, "b" + std::to_string(branch[0]), "", "t", 1, stack);
  (void)vr::serialize_branch_metadata(r, branch, m);
}
// Builds one history with a fork: base, then target on main, then source starting from base again.
// The order of commits and anchor moves decides the parents, so the steps cannot be swapped
// freely.
Merged& merged() {
  static Merged m = [] {
    Merged out;
    out.work = g_root / "merge";
    out.repository = bench::created_repository(out.work);
    const vr::RepositoryId main{0x07}, source{0x51};
    files(out.work, "base", false);
    const auto base = commit_tree(out.repository);
    branch_record(*out.repository, main, {});
    // Records that source left main at the base revision, which gives the two branches a common
    // ancestor.
    const vr::BranchParent point{main, base};
    branch_record(*out.repository, source, {&point, 1});
    files(out.work, "target", false);
    const auto target = commit_tree(out.repository);
    (void)vr::store_current_branch_anchor(*out.repository, source);
    (void)vr::store_current_anchor(*out.repository, base);
    // The branch anchor now names source and the revision anchor names base, so this commit
    // becomes a sibling of target rather than its child.
    files(out.work, "source", true);
    commit_tree(out.repository);
    (void)vr::store_current_branch_anchor(*out.repository, main);
    (void)vr::store_current_anchor(*out.repository, target);
    // With the anchors back on main and target, the working tree has to follow. The source side's
    // added files are removed and the conflict files rewritten, so the tree matches the target
    // commit.
    fs::remove_all(out.work / "n");
    files(out.work, "target", false);

    out.git = g_root / "merge-git";
    fs::create_directories(out.git);
    const std::string git = std::string(kGit);
    bench::sh(git + "init -q -b main && " + bench::kGitNoHousekeeping, out.git);
    files(out.git, "base", false);
    // The source branch is created here, at base, before target is committed on main.
    bench::sh(git + "add -A && " + git + "commit -qm base && " + git + "branch source", out.git);
    files(out.git, "target", false);
    bench::sh(git + "commit -qam target && " + git + "checkout -q source", out.git);
    files(out.git, "source", true);
    // The added files are untracked, so this commit needs add -A, where the target commit got by
    // with -a.
    bench::sh(git + "add -A && " + git + "commit -qm source && " + git + "checkout -q main",
              out.git);
    return out;
  }();
  return m;
}
// Starts the merge when none is pending: the resolve runs on it, each abort ends it.
bool g_merge_pending = false;
void start_vorn_merge(Merged& m) {
  if (g_merge_pending) return;
  // Set before the merge runs; a failed start exits the process, so the flag is not left set for a
  // merge that never began.
  g_merge_pending = true;
  vr::MergeStartOptions options;
  options.repository = m.repository;
  options.source_branch = vr::RepositoryId{0x51};
  auto context = std::make_shared<vr::ExecutionContext>();
  context->globals.offline = 1;
  auto done = vr::with_execution_context(context, [&] { return vr::start_merge(options); });
  if (!done) {
    std::fprintf(stderr, "merge failed: %s\n", done.error().to_string().c_str());
    std::exit(1);
  }
}

void BM_ResolveOurs(benchmark::State& state) {
  Merged& m = merged();
  // Started before the profile and the timed loop, so only the resolve is measured. All three
  // iterations work on the same pending merge.
  start_vorn_merge(m);
  bench::PerfPhase perf;
  for (auto _ : state) {
    auto context = std::make_shared<vr::ExecutionContext>();
    const double s = bench::timed([&] {
      auto done = vr::with_execution_context(
          context, [&] { return vr::resolve_conflicts(m.repository, {}, vr::MergeKind::Merge); });
      if (!done) state.SkipWithError(done.error().to_string().c_str());
    });
    bench::keep_fastest(g_seconds, "resolve ours", s);
  }
}
BENCHMARK(BM_ResolveOurs)->Unit(benchmark::kMillisecond)->Iterations(3);

// The yardstick for the resolve is a plain text search for conflict markers over the same files.
// It starts no merge itself and relies on the one left pending by the resolve benchmark,
// registered just before it. Counting makes grep read each file to its end.
void BM_ResolveGrep(benchmark::State& state) {
  Merged& m = merged();
  bench::PerfPhase perf;
  for (auto _ : state) {
    const double s = bench::timed([&] {
      facilities::process::Command c("sh");
      c.args = {"-c", "grep -rc '^<<<<<<< ' c > /dev/null"};
      c.cwd = m.work;
      benchmark::DoNotOptimize(facilities::process::run(c));
    });
    bench::keep_fastest(g_seconds, "resolve grep", s);
  }
}
BENCHMARK(BM_ResolveGrep)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each iteration aborts a merge started again before it (untimed, out of the profile).
void BM_AbortOurs(benchmark::State& state) {
  Merged& m = merged();
  for (auto _ : state) {
    state.PauseTiming();
    // The first iteration may take over the merge the resolve benchmark left pending; later ones
    // start a new one, since an abort uses up its merge.
    start_vorn_merge(m);
    state.ResumeTiming();
    auto context = std::make_shared<vr::ExecutionContext>();
    bench::PerfPhase perf;
    const double s = bench::timed([&] {
      auto done = vr::with_execution_context(
          context, [&] { return vr::abort_merge(m.repository, vr::MergeKind::Merge); });
      if (!done) state.SkipWithError(done.error().to_string().c_str());
    });
    // Without this reset the next iteration would skip the start and have no merge to abort.
    g_merge_pending = false;
    bench::keep_fastest(g_seconds, "abort ours", s);
  }
}
BENCHMARK(BM_AbortOurs)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AbortGit(benchmark::State& state) {
  Merged& m = merged();
  for (auto _ : state) {
    state.PauseTiming();
    facilities::process::Command merge("sh");
    // Conflicts make git merge exit non-zero, which is the expected outcome here; the final true
    // hides that. The merge must be in progress for the timed abort below.
    merge.args = {"-c", std::string(kGit) + "merge -q source > /dev/null 2>&1; true"};
    merge.cwd = m.git;
    (void)facilities::process::run(merge);
    state.ResumeTiming();
    bench::PerfPhase perf;
    const double s = bench::timed([&] { bench::sh(std::string(kGit) + "merge --abort", m.git); });
    bench::keep_fastest(g_seconds, "abort git", s);
  }
}
BENCHMARK(BM_AbortGit)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HistoryOurs(benchmark::State& state) {
  Line& l = line();
  std::size_t entries = 0;
  bench::PerfPhase perf;
  for (auto _ : state) {
    auto context = std::make_shared<vr::ExecutionContext>();
    // Reset in each iteration, so the counter reports the entries of the last run and not the sum
    // of three.
    entries = 0;
    context->emit = [&](std::string_view name, std::string_view) {
      // The comparison adds 1 for a history entry and 0 for any other event, so metadata events
      // are made but not counted.
      entries += name == "revisionHistoryEntry";
    };
    const double s = bench::timed([&] {
      auto done = vr::with_execution_context(context, [&] {
        return vr::revision_history(
            l.repository, vr::RevisionHistoryArgs{std::nullopt, std::nullopt, 0,
                                                  static_cast<std::uint32_t>(g_commits), false});
      });
      if (!done) state.SkipWithError(done.error().to_string().c_str());
    });
    bench::keep_fastest(g_seconds, "history ours", s);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_HistoryOurs)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HistoryGit(benchmark::State& state) {
  Line& l = line();
  bench::PerfPhase perf;
  for (auto _ : state) {
    // Names main because the import wrote that branch, while HEAD after a plain init may point to
    // a different default name. The output is captured, so reading it is part of the time.
    const double s = bench::timed(
        [&] { benchmark::DoNotOptimize(bench::sh("git log --format='%H %P' main", l.git)); });
    bench::keep_fastest(g_seconds, "history git", s);
  }
}
BENCHMARK(BM_HistoryGit)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DiffOurs(benchmark::State& state) {
  Wide& w = wide();
  std::size_t files = 0;
  bench::PerfPhase perf;
  for (auto _ : state) {
    auto context = std::make_shared<vr::ExecutionContext>();
    files = 0;
    context->emit = [&](std::string_view name, std::string_view) {
      files += name == "revisionDiffFile";
    };
    // The arguments take revisions as text, so turning both hashes into text falls inside the
    // measured time.
    const double s = bench::timed([&] {
      auto done = vr::with_execution_context(context, [&] {
        return vr::compare_revisions(
            w.repository,
            vr::RevisionCompareArgs{
                vorn::error_set::hash_to_text(w.first), vorn::error_set::hash_to_text(w.last), {}});
      });
      if (!done) state.SkipWithError(done.error().to_string().c_str());
    });
    bench::keep_fastest(g_seconds, "diff ours", s);
  }
  state.counters["changes"] = static_cast<double>(files);
}
BENCHMARK(BM_DiffOurs)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DiffGit(benchmark::State& state) {
  Wide& w = wide();
  bench::PerfPhase perf;
  for (auto _ : state) {
    const double s = bench::timed([&] {
      // Runs inside the git folder, so no working tree is involved. HEAD~1 is the full tree and
      // HEAD the one with 1% changed, the same pair as first and last.
      benchmark::DoNotOptimize(bench::sh("git --git-dir=. diff-tree -r HEAD~1 HEAD", w.git));
    });
    bench::keep_fastest(g_seconds, "diff git", s);
  }
}
BENCHMARK(BM_DiffGit)->Unit(benchmark::kMillisecond)->Iterations(3);

void print_ratio(const char* what, const std::string& ours, const std::string& git) {
  // A benchmark filter can leave either side without a time. Checking first matters because
  // operator[] would insert a zero for the missing label and the ratio would be meaningless.
  if (!g_seconds.contains(ours) || !g_seconds.contains(git)) {
    std::printf("%s: not run\n", what);
    return;
  }
  std::printf("%s (fastest): ours %.2f ms, git %.2f ms, ratio ours/git %.3f\n", what,
              g_seconds[ours] * 1e3, g_seconds[git] * 1e3, g_seconds[ours] / g_seconds[git]);
}

}  // namespace

int main(int argc, char** argv) {
  // Our own flags are handled before the benchmark library sees the arguments, because
  // ReportUnrecognizedArguments below ends the run on any it does not know.
  bench::take_perf_flag(argc, argv);
  if (bench::take_short_flag(argc, argv)) {
    g_commits = 300;
    g_files = 5'000;
    g_conflicts = 100;
    g_added = 1'000;
  }
  g_root = bench::temp_work_root("revision-ops-bench-");
  // An empty home keeps the user's git settings out of the figures. The variables set below are
  // inherited by child processes, so they must be in place before the first git command.
  fs::create_directories(g_root / "home");
  ::setenv("HOME", (g_root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_root / "home" / ".config").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("VORN_GLOBAL_PATH", (g_root / "global").c_str(), 1);
  // These installs come before any benchmark runs, since the fixtures already commit and the merge
  // benchmarks follow.
  vr::install_commit_core_steps();
  vr::install_three_way_diff();
  vr::install_working_tree_realization();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratio(("History of " + std::to_string(g_commits) + " revisions").c_str(), "history ours",
              "history git");
  print_ratio(("Diff of " + std::to_string(g_files) + " files, 1% changed").c_str(), "diff ours",
              "diff git");
  print_ratio(("Resolve of " + std::to_string(g_conflicts) + " conflicts").c_str(), "resolve ours",
              "resolve grep");
  // The abort has both kinds of change to undo: 1,000 conflicts and 10,000 added files make 11,000
  // in the full run.
  print_ratio(("Abort of " + std::to_string(g_conflicts + g_added) + " changes").c_str(),
              "abort ours", "abort git");
  // With an error code the removal does not throw, so a failed clean-up leaves the exit status at
  // 0.
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
