// The diff base of a merge: the common-ancestor search over a history of 10,000 revisions on
// two branches that merged into each other 100 times, beside `git merge-base --all` (without a
// commit graph) on a repository of the same shape, in one run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_repository.hpp"
#include "facilities/process/run.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/merge/common_ancestor.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-storage/hash.hpp"

namespace {

namespace vr = vorn::revision;
namespace es = vorn::error_set;

// One table of parents and merges, `shape()`, is written out three times: as revisions in stores
// on disk, as the same in memory, and as commits fed to `git fast-import`. Each history is built
// once, before its timing loop, and lives until the process ends. The timed searches then start
// from the two branch tips, and our answer is checked against the base the table predicts. `main`
// compares the mean times and removes the scratch folder.
constexpr int kRevisions = 10000;
constexpr int kMerges = 100;

// Adds up over all calls of a benchmark, including the library's short trial calls that settle the
// iteration count, so the mean covers every timed search.
struct Seconds {
  double total = 0;
  std::uint64_t runs = 0;
  double mean_ms() const { return runs ? total / static_cast<double>(runs) * 1000 : 0; }
};
Seconds g_ours, g_ours_memory, g_git;

std::filesystem::path scratch() {
  static const std::filesystem::path p = [] {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The process id keeps runs at the same time in separate
    // folders.
    auto path = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                ("merge-base-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return p;
}

// The shape: revision 1 on main, then revisions alternating between main (odd numbers) and
// feature (even); every kRevisions / kMerges revisions one branch merges the other's head, the
// two directions taking turns, the last one 49 revisions before the tips. Numbers are the
// revisions' order; `base` is the head the last merge took in, the only merge base.
struct Shape {
  std::vector<int> branch, parent, merged;  // index = number; 0 = none
  int main_tip = 0, feature_tip = 0, base = 0;
};
const Shape& shape() {
  static const Shape s = [] {
    Shape out;
    out.branch.assign(kRevisions + 1, 0);
    out.parent.assign(kRevisions + 1, 0);
    out.merged.assign(kRevisions + 1, 0);
    int heads[2] = {0, 0};
    int merges = 0;
    for (int n = 1; n <= kRevisions; ++n) {
      const int b = n == 1 ? 0 : (n % 2 == 0 ? 1 : 0);
      out.branch[n] = b;
      // A branch without a head starts from main's: revision 2, the first on feature, gets parent
      // 1. Revision 1 finds both heads at 0 and has no parent.
      out.parent[n] = heads[b] ? heads[b] : heads[0];
      const int period = 2 * kRevisions / kMerges;
      // The period is 200. Revision 50 is even, so feature merges main's 49; revision 151 is odd,
      // so main merges feature's 150. The last merge is 9951 taking in 9950, which becomes `base`,
      // with the tips at 9999 and 10000.
      if ((n % period == 50 || n % period == 151) && merges < kMerges) {
        out.merged[n] = heads[1 - b];
        out.base = heads[1 - b];
        ++merges;
      }
      // Must come after the merge is noted, and makes this revision the parent of the branch's
      // next one.
      heads[b] = n;
    }
    out.main_tip = heads[0];
    out.feature_tip = heads[1];
    return out;
  }();
  return s;
}

struct OurHistory {
  std::shared_ptr<vr::Repository> repository;
  // Indexed by revision number. Entry 0 stays as default-made and is what a revision without a
  // parent or merge stores, matching the 0 in `Shape`.
  std::vector<es::Hash> signature;
  vr::RepositoryId main{}, feature{};
};
// The history in local stores on disk, or (`in_memory`) in memory.
OurHistory make_ours(bool in_memory) {
  OurHistory out;
  // Separate folders, because both histories exist side by side in one process.
  const auto base = scratch() / (in_memory ? "memory" : "vorn");
  std::filesystem::create_directories(base);
  if (in_memory) {
    out.repository = std::make_shared<vr::Repository>();
    auto stores = vr::create_in_memory_stores();
    if (!stores) std::abort();
    out.repository->immutable_store = stores->first;
    out.repository->mutable_store = stores->second;
  } else {
    out.repository = bench::open_bench_repository(base / "stores", base, 0x42);
  }
  out.repository->write_token = vr::repository_acquire_write_token(base);
  const Shape& s = shape();
  out.signature.resize(kRevisions + 1);
  // Ascending order is required: a revision's bytes hold the hashes of its parents, which are
  // known only once those were written.
  for (int n = 1; n <= kRevisions; ++n) {
    vr::StateData d;
    vr::store_u32(&d.bytes[0], vr::StateData::kMagic);
    vr::store_u32(&d.bytes[4], vr::StateData::kVersion);
    d.set_revision_number(static_cast<std::uint64_t>(n));
    d.set_hash_at(vr::StateData::kParentAt, out.signature[s.parent[n]]);
    d.set_hash_at(vr::StateData::kOtherParentAt, out.signature[s.merged[n]]);
    auto a = vr::write_immutable_content(*out.repository, d.bytes, 0x101);
    if (!a) std::abort();
    out.signature[n] = a->hash;
  }
  out.main.fill(1);
  out.feature.fill(2);
  vr::MetadataBytes m;
  // Records that feature left main at revision 1, in line with parent[2] = 1 in the shape. Main
  // itself is given no parent.
  const vr::BranchParent from_main{out.main, out.signature[1]};
  if (!vr::populate_branch_metadata(m, out.main, "main", "", "b", 1, {}) ||
      !vr::serialize_branch_metadata(*out.repository, out.main, m)) {
    std::abort();
  }
  vr::MetadataBytes f;
  if (!vr::populate_branch_metadata(f, out.feature, "feature", "", "b", 1, {&from_main, 1}) ||
      !vr::serialize_branch_metadata(*out.repository, out.feature, f)) {
    std::abort();
  }
  return out;
}
const OurHistory& ours() {
  // Static, as the library may call a benchmark several times and 10,000 revisions should be
  // written only once.
  static const OurHistory h = make_ours(false);
  return h;
}
const OurHistory& ours_in_memory() {
  static const OurHistory h = make_ours(true);
  return h;
}

struct GitHistory {
  std::filesystem::path path;
  std::vector<std::string> sha;
};
const GitHistory& git_history() {
  static const GitHistory g = [] {
    GitHistory out;
    out.path = scratch() / "git";
    facilities::process::Command init("git");
    init.arg("init").arg("-q").arg(out.path.string());
    if (!facilities::process::run(init, "")) std::abort();
    const Shape& s = shape();
    std::string script;
    for (int n = 1; n <= kRevisions; ++n) {
      // The mark equals the revision number, so later commits can refer to it directly. Commit
      // times rise by one second each, so date order agrees with revision order. The message is
      // the two bytes "c" and newline.
      script += std::string("commit refs/heads/") + (s.branch[n] ? "feature" : "main") +
                "\nmark :" + std::to_string(n) + "\ncommitter b <b@example.com> " +
                std::to_string(1700000000 + n) + " +0000\ndata 2\nc\n";
      // The parent line has to precede the merge line in fast-import's input. Revision 1 has
      // neither and becomes the root.
      if (s.parent[n]) script += "from :" + std::to_string(s.parent[n]) + "\n";
      if (s.merged[n]) script += "merge :" + std::to_string(s.merged[n]) + "\n";
      script += "\n";
    }
    facilities::process::Command import("git");
    import.arg("-C").arg(out.path.string()).arg("fast-import").arg("--quiet");
    auto imported = facilities::process::run(import, script);
    if (!imported || imported->status.code != 0) std::abort();
    return out;
  }();
  return g;
}

void run_ours(benchmark::State& state, const OurHistory& h, Seconds& seconds) {
  const Shape& s = shape();
  for (auto _ : state) {
    // Only the search is between the two clock readings; the check of the answer comes after.
    const auto start = std::chrono::steady_clock::now();
    auto base = vr::find_common_ancestor(h.repository, h.main, h.signature[s.main_tip], h.feature,
                                         h.signature[s.feature_tip]);
    seconds.total +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++seconds.runs;
    // A failed search or any base other than 9950 stops the benchmark with an error, so a fast but
    // wrong search can't pass as a result.
    if (!base || *base != h.signature[s.base]) {
      return state.SkipWithError("wrong merge base");
    }
  }
}
void BM_MergeBaseOurs(benchmark::State& state) { run_ours(state, ours(), g_ours); }
void BM_MergeBaseOursInMemory(benchmark::State& state) {
  run_ours(state, ours_in_memory(), g_ours_memory);
}

void BM_MergeBaseGit(benchmark::State& state) {
  const auto& g = git_history();
  for (auto _ : state) {
    facilities::process::Command cmd("git");
    cmd.arg("-C").arg(g.path.string()).arg("-c").arg("core.commitGraph=false").arg("merge-base");
    cmd.arg("--all").arg("main").arg("feature");
    // The command is put together before the clock starts, but the time does include starting the
    // git process, which our in-process search doesn't have.
    const auto start = std::chrono::steady_clock::now();
    auto out = facilities::process::run(cmd, "");
    g_git.total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++g_git.runs;
    if (!out || out->status.code != 0) return state.SkipWithError("git merge-base failed");
  }
}

BENCHMARK(BM_MergeBaseOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeBaseOursInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeBaseGit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(scratch(), ec);
  // The ratio needs both runs, since a filter can leave one out and git's mean would then be a
  // zero divisor. If only the in-memory run was left out, its figures print as 0.00.
  if (g_ours.runs > 0 && g_git.runs > 0) {
    std::printf(
        "Merge base, %d revisions on two branches with %d merges between them: ours %.2f ms "
        "(stores on disk; %.2f ms in memory), git merge-base --all %.2f ms, ratio ours/git "
        "%.2f (in memory %.2f)\n",
        kRevisions, kMerges, g_ours.mean_ms(), g_ours_memory.mean_ms(), g_git.mean_ms(),
        g_ours.mean_ms() / g_git.mean_ms(), g_ours_memory.mean_ms() / g_git.mean_ms());
  }
  return 0;
}
