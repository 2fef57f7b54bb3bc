// Merge of a branch beside git on the same trees: 100,000 files in 1,000 folders (--short:
// 10,000 in 100); each side edits 1% of the files and both edit 100 texts on the same line.
// The three-way branch diff beside `git merge-tree --write-tree`, the merge without commit
// (diff, realization of changes and conflicts, the staged state written) beside `git merge
// --no-commit`, and the peak resident size; each figure against its target. A second repository
// of 5,000 texts that both sides edit on one line (--short: 500) has its 5,000 conflicts
// realized onto its working tree, with the most conflict tasks alive at once counted.
// git's background housekeeping is off in its repository, so it runs beside no timed phase.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench_calls.hpp"
#include "bench_support.hpp"
#include "perf_attach.hpp"
#include "short_flag.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/branch/merge/branch_diff.hpp"
#include "vorn-revision/branch/merge/merge_start.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/merge/diff3_auto_resolve.hpp"
#include "vorn-revision/repository/branch_switch.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/revision/sync/sync.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/library_start.hpp"

namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
using bench::check;
using bench::in_call;

// Set once in main before any benchmark runs. The file, folder and conflict counts below are
// worked out from it on each call, so a later change would make the loops disagree with the trees
// already on disk.
bool g_short = false;
// Seconds by figure label. The benchmarks store under a label and main looks up the same text, so
// a label has to be changed in both places.
std::map<std::string, double> g_seconds;
std::size_t g_conflicts = 0, g_changes = 0;
std::size_t g_many_conflicts = 0, g_peak_conflict_tasks = 0;

int files() { return g_short ? 10'000 : 100'000; }
int folders() { return g_short ? 100 : 1'000; }
fs::path root() {
  static const fs::path r = bench::temp_work_root("qm-merge-bench-");
  return r;
}
using bench::fail;

// The remainder spreads the files evenly, 100 to a folder at either size: with 1,000 folders, file
// 1234 becomes folder234/file_1234.txt.
std::string rel(int i) {
  return "folder" + std::to_string(i % folders()) + "/file_" + std::to_string(i) + ".txt";
}
// Twelve lines; `edit` replaces line `line` (none: the base text).
std::string text(int i, int line = -1, const std::string& edit = {}) {
  // Lines count from zero, so `line` 2 replaces the third line. The default of -1 matches no line,
  // and the file number in the lines keeps the texts of different files apart.
  std::string out;
  for (int l = 0; l < 12; ++l)
    out +=
        l == line ? edit + "\n" : "file " + std::to_string(i) + " line " + std::to_string(l) + "\n";
  return out;
}
// The remainders 1, 2 and 3 keep the three sets apart, since a number that leaves 3 after division
// by 1000 also leaves 3 after division by 100. With 100,000 files that gives 1,000 edited by the
// source alone, 1,000 by the target alone and 100 by both.
bool source_edits(int i) { return i % 100 == 1; }
bool target_edits(int i) { return i % 100 == 2; }
bool both_edit(int i) { return i % 1000 == 3; }  // 100 conflicting texts (10 with --short)

int conflict_files() { return g_short ? 500 : 5'000; }

enum class Side { Base, Source, Target };
// Every file of the conflict repository, edited by both sides on line 5.
void write_conflict_side(const fs::path& tree, Side side) {
  // The files are spread over 50 folders, 100 in each at full size and 10 with --short.
  for (int i = 0; i < conflict_files(); ++i) {
    const fs::path path =
        tree / ("folder" + std::to_string(i % 50) + "/c_" + std::to_string(i) + ".txt");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << (side == Side::Base     ? text(i)
                                              : side == Side::Source ? text(i, 5, "SOURCE")
                                                                     : text(i, 5, "TARGET"));
  }
}
// With `all` set it writes the whole tree and makes the folders; without it, only the files that
// either side edits, into folders that must exist already. Such a file gets the base text unless
// the given side edits it, so writing one side also takes back the other side's edits.
void write_side(const fs::path& tree, Side side, bool all) {
  for (int i = 0; i < files(); ++i) {
    const bool touched = source_edits(i) || target_edits(i) || both_edit(i);
    if (!all && !touched) continue;
    std::string content = text(i);
    if (side == Side::Source && source_edits(i)) content = text(i, 2, "source edit");
    if (side == Side::Target && target_edits(i)) content = text(i, 9, "target edit");
    if (side == Side::Source && both_edit(i)) content = text(i, 5, "SOURCE");
    if (side == Side::Target && both_edit(i)) content = text(i, 5, "TARGET");
    if (all) fs::create_directories((tree / rel(i)).parent_path());
    std::ofstream(tree / rel(i), std::ios::binary) << content;
  }
}

// `fail` must not return, because the result is dereferenced straight after the check.
rev::SharedRepository open_write(const fs::path& tree) {
  auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(tree), tree,
                                                  rev::OpenAccess::Write);
  if (!repository) fail("open failed: " + repository.error().to_string());
  return *repository;
}
// The stores are flushed before the call ends, since later steps open the repository anew in calls
// of their own.
void switch_bare(const fs::path& tree, const std::string& branch) {
  in_call(tree, true, [&] {
    auto repository = open_write(tree);
    rev::BranchSwitchArgs args;
    args.branch = branch;
    args.bare = true;
    if (auto switched = rev::switch_branch(repository, args); !switched)
      fail("switch failed: " + switched.error().to_string());
    if (!rev::flush_call_stores(*repository, false)) fail("flush failed");
  });
}

// The ids and head hashes are looked up once, after the commits, so finding the branches is not
// part of the timed work.
struct Setup {
  vorn::testing::LoopbackRemote remote;
  fs::path ours = root() / "ours";
  fs::path git = root() / "git";
  rev::RepositoryId main_branch{}, feature{};
  vorn::error_set::Hash main_head, feature_head;
};

// Built on the first call and never freed, so the loopback remote lives as long as the program.
// Benchmarks call it ahead of their loop, which keeps the building of the trees out of the
// timings.
Setup& setup() {
  static Setup* s = [] {
    auto* made = new Setup;
    vorn::start_library();
    bench::create_repository(made->ours, made->remote.address() + "/team/merge", false);
    write_side(made->ours, Side::Base, true);
    bench::stage_and_commit(made->ours, {""}, "base");
    // The branch is made after the base commit and before either side's edits, so that commit is
    // the common ancestor of both heads.
    check(in_call(made->ours, true,
                  [&] {
                    return vorn::branch::create(vorn::VornBranchCreateArgs{"feature", "", ""});
                  }),
          "branch");
    switch_bare(made->ours, "feature");
    write_side(made->ours, Side::Source, false);
    bench::stage_and_commit(made->ours, {""}, "source");
    // The edited files go back to the base text before main becomes current again, so the target
    // commit cannot pick up edits that belong to the feature branch.
    write_side(made->ours, Side::Base, false);
    switch_bare(made->ours, "main");
    write_side(made->ours, Side::Target, false);
    bench::stage_and_commit(made->ours, {""}, "target");
    // main is current at this point, so the anchor gives its branch id and head, while the feature
    // branch is looked up by name.
    in_call(made->ours, true, [&] {
      auto repository = open_write(made->ours);
      auto anchor = rev::load_current_anchor(*repository);
      auto feature = rev::load_branch(*repository, "feature");
      if (!anchor || !feature) fail("branch lookup failed");
      made->main_branch = anchor->branch;
      made->main_head = anchor->revision;
      made->feature = feature->id;
      made->feature_head = feature->latest;
    });

    fs::create_directories(made->git);
    write_side(made->git, Side::Base, true);
    // The identity is given on the command line, so the commits work on a machine with no git user
    // set up. The string ends in `-m ` because each use appends its message.
    const std::string commit =
        "git add -A && git -c user.name=b -c user.email=b@example.invalid commit -q -m ";
    bench::sh(std::string("git init -q -b main && ") + bench::kGitNoHousekeeping + " && " + commit +
                  "base && git checkout -q -b feature",
              made->git);
    write_side(made->git, Side::Source, false);
    bench::sh(commit + "source && git checkout -q main", made->git);
    // No return to the base texts is needed first, as `git checkout` has already restored main's
    // files.
    write_side(made->git, Side::Target, false);
    bench::sh(commit + "target", made->git);
    return made;
  }();
  return *s;
}

// The conflict repository: base, then the feature branch and main each editing every file.
struct ConflictSetup {
  vorn::testing::LoopbackRemote remote;
  fs::path tree = root() / "conflicts";
  rev::RepositoryId main_branch{}, feature{};
  vorn::error_set::Hash main_head, feature_head;
};

ConflictSetup& conflict_setup() {
  static ConflictSetup* s = [] {
    auto* made = new ConflictSetup;
    setup();  // the library is started there
    bench::create_repository(made->tree, made->remote.address() + "/team/conflicts", false);
    write_conflict_side(made->tree, Side::Base);
    bench::stage_and_commit(made->tree, {""}, "base");
    check(in_call(made->tree, true,
                  [&] {
                    return vorn::branch::create(vorn::VornBranchCreateArgs{"feature", "", ""});
                  }),
          "branch");
    switch_bare(made->tree, "feature");
    write_conflict_side(made->tree, Side::Source);
    bench::stage_and_commit(made->tree, {""}, "source");
    // Each side rewrites every file, so unlike setup() this needs no step back to the base texts
    // between the two commits.
    switch_bare(made->tree, "main");
    write_conflict_side(made->tree, Side::Target);
    bench::stage_and_commit(made->tree, {""}, "target");
    in_call(made->tree, true, [&] {
      auto repository = open_write(made->tree);
      auto anchor = rev::load_current_anchor(*repository);
      auto feature = rev::load_branch(*repository, "feature");
      if (!anchor || !feature) fail("branch lookup failed");
      made->main_branch = anchor->branch;
      made->main_head = anchor->revision;
      made->feature = feature->id;
      made->feature_head = feature->latest;
    });
    return made;
  }();
  return *s;
}

rev::SharedState read_at(const rev::Repository& repository, const vorn::error_set::Hash& at) {
  auto state = rev::read_state_data(rev::state_content_address(at), repository);
  if (!state) fail("state read failed: " + state.error().to_string());
  return *state;
}

void BM_DiffOurs(benchmark::State& state) {
  Setup& s = setup();
  bench::PerfPhase perf;
  for (auto _ : state) {
    const double t = bench::timed([&] {
      // Opening the repository is inside the timed part, as the git figure also includes starting
      // git and opening its repository.
      in_call(s.ours, true, [&] {
        auto repository = open_write(s.ours);
        auto diff = rev::collect_branch_diff(
            rev::branch_diff_producer(repository, s.feature, s.feature_head, s.main_branch,
                                      s.main_head, {}, true),
            false);
        if (!diff) fail("diff failed: " + diff.error().to_string());
        g_changes = diff->changes.size();
        g_conflicts = diff->conflicts.size();
      });
    });
    bench::keep_fastest(g_seconds, "diff ours", t);
  }
}

void BM_DiffGit(benchmark::State& state) {
  Setup& s = setup();
  bench::PerfPhase perf;
  for (auto _ : state) {
    // git merge-tree exits with 1 when it finds conflicts, and these trees have some by design, so
    // `|| true` keeps that expected status from counting as a failed command.
    const double t = bench::timed(
        [&] { bench::sh("git merge-tree --write-tree main feature > /dev/null || true", s.git); });
    bench::keep_fastest(g_seconds, "diff git", t);
  }
}

void BM_MergeOurs(benchmark::State& state) {
  Setup& s = setup();
  bench::PerfPhase perf;
  for (auto _ : state) {
    // Opening, merging and flushing are all timed, so the figure includes writing the staged state
    // out to the stores.
    const double t = bench::timed([&] {
      auto ctx = std::make_shared<rev::ExecutionContext>();
      ctx->globals.repository_path = s.ours.string();
      ctx->globals.working_directory = s.ours.parent_path().string();
      ctx->globals.offline = 1;  // git merges what it holds; so does this merge
      ctx->working_folder = s.ours;
      rev::with_execution_context(ctx, [&] {
        rev::MergeStartOptions options;
        options.no_commit = true;
        options.repository = open_write(s.ours);
        options.source_branch = s.feature;
        auto merged = rev::start_merge(options);
        if (!merged) fail("merge failed: " + merged.error().to_string());
        if (!rev::flush_call_stores(*options.repository, false)) fail("flush failed");
      });
    });
    bench::keep_fastest(g_seconds, "merge ours", t);
  }
}

void BM_MergeGit(benchmark::State& state) {
  Setup& s = setup();
  bench::PerfPhase perf;
  for (auto _ : state) {
    // The merge stops on its conflicts with a nonzero status, which `|| true` absorbs. It leaves
    // the repository in the middle of a merge, so a second pass would be refused instead of
    // merging again.
    const double t = bench::timed(
        [&] { bench::sh("git merge -q --no-commit feature > /dev/null 2>&1 || true", s.git); });
    bench::keep_fastest(g_seconds, "merge git", t);
  }
}

// The conflicts of the diff written onto the working tree as a merge does (conflict pairs
// realized, the texts merged with their markers), the peak of tasks alive counted.
void BM_RealizeConflicts(benchmark::State& state) {
  ConflictSetup& s = conflict_setup();
  bench::PerfPhase perf;
  for (auto _ : state) {
    const double t = bench::timed([&] {
      in_call(s.tree, true, [&] {
        auto repository = open_write(s.tree);
        auto diff = rev::collect_branch_diff(
            rev::branch_diff_producer(repository, s.feature, s.feature_head, s.main_branch,
                                      s.main_head, {}, true),
            false);
        if (!diff) fail("diff failed: " + diff.error().to_string());
        auto conflicts = std::make_shared<std::vector<rev::ConflictEntry>>();
        // The diff gives each conflict as (source, target) while ConflictEntry takes the target
        // first, so the pair is swapped here. Keeping the order of the diff would exchange the two
        // sides.
        for (auto& [source, target] : diff->conflicts)
          conflicts->push_back(rev::ConflictEntry{std::move(target), std::move(source)});
        // Counted before the call below, which moves the list away.
        g_many_conflicts = conflicts->size();
        rev::SyncTuning tuning;
        auto realized = rev::realize_sync_changes(
            read_at(*repository, diff->states[2]), repository,
            read_at(*repository, diff->states[0]), read_at(*repository, diff->states[1]),
            read_at(*repository, diff->states[2]), std::move(conflicts),
            std::make_shared<rev::RealizeProgress>(), 1, false, tuning);
        if (!realized) fail("conflict realization failed: " + realized.error().to_string());
        // The counter is reached through a pointer in the tuning and read after the realization
        // has returned, so that it covers the whole run.
        g_peak_conflict_tasks = tuning.peak_conflict_tasks->load();
      });
    });
    bench::keep_fastest(g_seconds, "realize conflicts", t);
  }
}

// Benchmarks run in the order they are registered, so the diffs see repositories with no merge in
// progress. Each has one iteration, since the merges and the realization change the trees they
// work on.
BENCHMARK(BM_DiffOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffGit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeGit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealizeConflicts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Both flags are taken out of argv before Google Benchmark parses it, and the short flag has to
  // be known before the first set-up builds its trees.
  bench::take_perf_flag(argc, argv);
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("%d files in %d folders; the diff found %zu changes and %zu conflicts\n", files(),
              folders(), g_changes, g_conflicts);
  bench::print_target_ratio(g_seconds, "three-way diff vs git merge-tree --write-tree", "diff ours",
                            "diff git", 1.0);
  bench::print_target_ratio(g_seconds, "merge without commit vs git merge --no-commit",
                            "merge ours", "merge git", 1.5);
  // The peak must be above zero to count as met, so a run that filtered the benchmark out prints
  // "missed". A peak of 640 gives "met", while 0 and 1,002 give "missed".
  std::printf(
      "%zu conflicts realized in %.0f ms; at most %zu conflict tasks alive at once "
      "(target <= 1,001): %s\n",
      g_many_conflicts, g_seconds["realize conflicts"] * 1000, g_peak_conflict_tasks,
      g_peak_conflict_tasks <= 1'001 && g_peak_conflict_tasks > 0 ? "met" : "missed");
  std::printf("peak resident size: %ld MiB\n", bench::peak_rss_kib() / 1024);
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing after the figures are printed.
  fs::remove_all(root(), ec);
  return 0;
}
