// Merge of a branch beside git on the same trees: 100,000 files in 1,000 folders (--short:
// 10,000 in 100); each side edits 1% of the files and both edit 100 texts on the same line.
// The three-way branch diff beside `git merge-tree --write-tree`, the merge without commit
// (diff, realization of changes and conflicts, the staged state written) beside `git merge
// --no-commit`, and the peak resident size; each figure against its target.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench_calls.hpp"
#include "bench_support.hpp"
#include "short_flag.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/branch/merge/branch_diff.hpp"
#include "vorn-revision/branch/merge/merge_start.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/merge/diff3_auto_resolve.hpp"
#include "vorn-revision/repository/branch_switch.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/revision_commit.hpp"

namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
using bench::check;
using bench::in_call;

bool g_short = false;
std::map<std::string, double> g_seconds;
std::size_t g_conflicts = 0, g_changes = 0;

int files() { return g_short ? 10'000 : 100'000; }
int folders() { return g_short ? 100 : 1'000; }
fs::path root() {
  static const fs::path r = bench::temp_work_root("qm-merge-bench-");
  return r;
}
void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string rel(int i) {
  return "folder" + std::to_string(i % folders()) + "/file_" + std::to_string(i) + ".txt";
}
// Twelve lines; `edit` replaces line `line` (none: the base text).
std::string text(int i, int line = -1, const std::string& edit = {}) {
  std::string out;
  for (int l = 0; l < 12; ++l)
    out +=
        l == line ? edit + "\n" : "file " + std::to_string(i) + " line " + std::to_string(l) + "\n";
  return out;
}
bool source_edits(int i) { return i % 100 == 1; }
bool target_edits(int i) { return i % 100 == 2; }
bool both_edit(int i) { return i % 1000 == 3; }  // 100 conflicting texts (10 with --short)

enum class Side { Base, Source, Target };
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

rev::SharedRepository open_write(const fs::path& tree) {
  auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(tree), tree,
                                                  rev::OpenAccess::Write);
  if (!repository) fail("open failed: " + repository.error().to_string());
  return *repository;
}
void stage_and_commit(const fs::path& tree, const char* message) {
  in_call(tree, true, [&] {
    auto repository = open_write(tree);
    rev::StageOptions scan;
    scan.scan = true;
    if (!rev::stage_files(repository, {""}, scan) || !rev::flush_call_stores(*repository, false))
      fail("stage failed");
  });
  check(in_call(tree, true,
                [&] {
                  vorn::VornRevisionCommitArgs args;
                  args.message = message;
                  return vorn::revision_commit(std::move(args));
                }),
        "commit");
}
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

struct Setup {
  vorn::testing::LoopbackRemote remote;
  fs::path ours = root() / "ours";
  fs::path git = root() / "git";
  rev::RepositoryId main_branch{}, feature{};
  vorn::error_set::Hash main_head, feature_head;
};

Setup& setup() {
  static Setup* s = [] {
    auto* made = new Setup;
    vorn::start_library();
    vorn::VornRepositoryCreateArgs create;
    create.repository_url = made->remote.address() + "/team/merge";
    fs::create_directories(made->ours);
    check(in_call(made->ours, false, [&] { return vorn::repository_create(create); }), "create");
    write_side(made->ours, Side::Base, true);
    stage_and_commit(made->ours, "base");
    check(in_call(made->ours, true,
                  [&] {
                    return vorn::branch::create(vorn::VornBranchCreateArgs{"feature", "", ""});
                  }),
          "branch");
    switch_bare(made->ours, "feature");
    write_side(made->ours, Side::Source, false);
    stage_and_commit(made->ours, "source");
    write_side(made->ours, Side::Base, false);
    switch_bare(made->ours, "main");
    write_side(made->ours, Side::Target, false);
    stage_and_commit(made->ours, "target");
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
    const std::string commit =
        "git add -A && git -c user.name=b -c user.email=b@example.invalid commit -q -m ";
    bench::sh("git init -q -b main && " + commit + "base && git checkout -q -b feature", made->git);
    write_side(made->git, Side::Source, false);
    bench::sh(commit + "source && git checkout -q main", made->git);
    write_side(made->git, Side::Target, false);
    bench::sh(commit + "target", made->git);
    return made;
  }();
  return *s;
}

void BM_DiffOurs(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    const double t = bench::timed([&] {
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
  for (auto _ : state) {
    const double t = bench::timed(
        [&] { bench::sh("git merge-tree --write-tree main feature > /dev/null || true", s.git); });
    bench::keep_fastest(g_seconds, "diff git", t);
  }
}

void BM_MergeOurs(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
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
  for (auto _ : state) {
    const double t = bench::timed(
        [&] { bench::sh("git merge -q --no-commit feature > /dev/null 2>&1 || true", s.git); });
    bench::keep_fastest(g_seconds, "merge git", t);
  }
}

BENCHMARK(BM_DiffOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffGit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeGit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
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
  std::printf("peak resident size: %ld MiB\n", bench::peak_rss_kib() / 1024);
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
