// Where two histories meet: the state tree's branch-point search over a local history of
// 10,000 revisions (1,000 with --short) beside `git merge-base` on a repository of the same
// shape, in one run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "facilities/process/run.hpp"
#include "short_flag.hpp"
#include "vorn-revision/find/branch_point.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/store_selection.hpp"
#include "vorn-storage/hash.hpp"

namespace {

namespace vr = vorn::revision;
namespace es = vorn::error_set;

constexpr int kCommon = 100;
// Not a constant, because main lowers it to 1,000 for --short. That has to happen before ours() or
// git_repository() is first called, since each builds its history once and keeps it.
int g_long = 10000;
constexpr int kShort = 10;

// Wall-clock total and run count of one side, summed over every call the library makes to the
// benchmark function.
struct Seconds {
  double total = 0;
  std::uint64_t runs = 0;
  double mean_ms() const { return runs ? total / static_cast<double>(runs) * 1000 : 0; }
};
Seconds g_ours, g_git;

// Revisions chained from `parent`; returns the newest signature.
es::Hash add_line(const vr::Repository& repository, es::Hash parent, int count, std::uint64_t first,
                  std::uint8_t salt) {
  // Each record stores the hash of the one before it, so the line has to be written oldest first.
  // A count of 0 would return `parent` unchanged.
  for (int i = 0; i < count; ++i) {
    vr::StateData d;
    vr::store_u32(&d.bytes[0], vr::StateData::kMagic);
    vr::store_u32(&d.bytes[4], vr::StateData::kVersion);
    d.set_revision_number(first + static_cast<std::uint64_t>(i));
    d.set_hash_at(vr::StateData::kParentAt, parent);
    // The long and the short line start from the same parent with the same revision number.
    // Without differing salts, the ten short records would have the same bytes as the first ten
    // long ones, and the lines would not part at the common tip.
    d.bytes[300] = salt;
    auto a = vr::write_immutable_content(repository, d.bytes, 0x101);
    if (!a) std::abort();
    parent = a->hash;
  }
  return parent;
}

struct OurHistory {
  std::shared_ptr<vr::Repository> repository;
  es::Hash long_tip, short_tip;
};
// Built on the first call and kept for the rest of the run, so repeated calls of the benchmark
// function search the same history.
const OurHistory& ours() {
  static const OurHistory h = [] {
    OurHistory out;
    out.repository = std::make_shared<vr::Repository>();
    auto stores = vr::create_in_memory_stores();
    out.repository->immutable_store = stores->first;
    out.repository->mutable_store = stores->second;
    // The common line has revisions 1 to 100. Both others go on from 101: the long one to 10,100
    // (1,100 with --short), the short one to 110.
    const es::Hash common = add_line(*out.repository, {}, kCommon, 1, 0);
    out.long_tip = add_line(*out.repository, common, g_long, kCommon + 1, 1);
    out.short_tip = add_line(*out.repository, common, kShort, kCommon + 1, 2);
    return out;
  }();
  return h;
}

std::filesystem::path git_repository() {
  static const std::filesystem::path path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path p = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                              ("branch-point-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    facilities::process::Command init("git");
    init.arg("init").arg("-q").arg(p.string());
    if (!facilities::process::run(init, "")) std::abort();
    // The same shape as ours: a common line, then a long and a short one.
    std::string script;
    // Marks run on through all three lines, so each commit gets its own number: 1 to 100 for the
    // common line, then the long line, then the short one.
    int mark = 0;
    auto commits = [&](const std::string& ref, int count, int from) {
      for (int i = 0; i < count; ++i) {
        ++mark;
        // The time grows by a second with each mark, which also keeps commits on the two lines
        // from being identical. "data 2" is the length of the message, "c" and its newline.
        script += "commit " + ref + "\nmark :" + std::to_string(mark) +
                  "\ncommitter b <b@example.com> " + std::to_string(1700000000 + mark) +
                  " +0000\ndata 2\nc\n";
        // Only the first commit of a line names its parent; fast-import continues a branch from
        // its current tip by itself. The common line passes 0 and so starts without a parent.
        if (i == 0 && from > 0) script += "from :" + std::to_string(from) + "\n";
        script += "\n";
      }
    };
    commits("refs/heads/common", kCommon, 0);
    // Saved before the long line moves `mark` on, so that both later lines fork from commit 100.
    const int common_tip = mark;
    commits("refs/heads/long", g_long, common_tip);
    commits("refs/heads/short", kShort, common_tip);
    facilities::process::Command import("git");
    import.arg("-C").arg(p.string()).arg("fast-import").arg("--quiet");
    auto out = facilities::process::run(import, script);
    if (!out || out->status.code != 0) std::abort();
    return p;
  }();
  return path;
}

void BM_BranchPointOurs(benchmark::State& state) {
  const auto& h = ours();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto point = vr::find_branch_point(h.repository, h.long_tip, h.short_tip);
    g_ours.total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++g_ours.runs;
    // Checked after the clock has stopped. The two lists hold the revisions past the branch point
    // on each side, so the right answer has 10,000 (or 1,000) and 10 entries and none of the
    // common 100.
    if (!point || point->first.size() != static_cast<std::size_t>(g_long) ||
        point->second.size() != kShort) {
      return state.SkipWithError("wrong branch point");
    }
  }
}

void BM_BranchPointGitMergeBase(benchmark::State& state) {
  const auto repo = git_repository();
  for (auto _ : state) {
    facilities::process::Command cmd("git");
    cmd.arg("-C").arg(repo.string()).arg("merge-base").arg("long").arg("short");
    // The command is built beforehand, but the time does include starting the git process, which
    // our search, run inside this process, does not have.
    const auto start = std::chrono::steady_clock::now();
    auto out = facilities::process::run(cmd, "");
    g_git.total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++g_git.runs;
    if (!out || out->status.code != 0) return state.SkipWithError("git merge-base failed");
  }
}

BENCHMARK(BM_BranchPointOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BranchPointGitMergeBase)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Comes before anything that builds a history, and before the library rejects flags it does not
  // know.
  if (bench::take_short_flag(argc, argv)) g_long = 1000;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Removal errors are ignored, as the measurements are already complete.
  std::filesystem::remove_all(git_repository(), ec);
  // With a filter that leaves out either side there is no ratio to print.
  if (g_ours.runs > 0 && g_git.runs > 0) {
    std::printf(
        "Branch point, %d + %d revisions past a common line of %d: ours %.2f ms, git merge-base "
        "%.2f ms, ratio ours/git %.2f\n",
        g_long, kShort, kCommon, g_ours.mean_ms(), g_git.mean_ms(),
        g_ours.mean_ms() / g_git.mean_ms());
  }
  return 0;
}
