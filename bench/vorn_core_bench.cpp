// The Vorn service core's two list paths beside the tools that do the same work: sorting an
// asset-named list by its sort texts (keys made once) beside `sort -f` of the same texts, and
// history records turned into timeline records and their JSON beside `git log` of a mirror
// with as many commits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "git_bench_repo.hpp"
#include "qm2-vcs/arena_tree.hpp"
#include "qm2-vcs/result_records.hpp"
#include "qm2-vorn-service/lanes.hpp"
#include "short_flag.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm2;

// main sets this before the benchmarks run. entries() reads it, and the cached asset list keeps
// whatever size it had when first built.
bool g_short = false;
// Fastest seconds by row name: measure() writes them and ratio() looks them up, so the key strings
// in main must match those in the BM_ functions exactly.
std::map<std::string, double> g_seconds;

int entries() { return g_short ? 10'000 : 100'000; }

const fs::path& work_root() { return bench::git_bench_root("qm-vorn-core-bench"); }

// Asset-named entries: engine and plugin classes, mixed case, a few non-ASCII names.
const std::vector<vcs::TreeNode>& asset_entries() {
  // Built on the first call and then shared, so both sort rows work from identical entries.
  static const std::vector<vcs::TreeNode> list = [] {
    std::vector<vcs::TreeNode> out;
    out.reserve(static_cast<std::size_t>(entries()));
    const char* classes[] = {"/Script/Engine.StaticMesh", "/Script/Engine.Material",
                             "/Script/Foliage.Gen.TreeType", "/Script/Niagara.System"};
    const char* stems[] = {"Rock", "tree", "\u00c4rger", "Wall", "\u0130kon", "door"};
    for (int i = 0; i < entries(); ++i) {
      vcs::TreeNode n;
      // Unsigned multiplication wraps, which scatters the names yet repeats them exactly on each
      // run. For i = 1, mix is 2654435761, giving "Asset_435761.dasset", display name "tree_68889"
      // and class "/Script/Niagara.System".
      const unsigned mix = static_cast<unsigned>(i) * 2654435761u;
      n.name = "Asset_" + std::to_string(mix % 1'000'000) + ".dasset";
      n.display_name = std::string(stems[mix % 6]) + "_" + std::to_string((mix >> 8) % 100'000);
      // Every fifth entry stays without a class, so the sort texts come both with and without a
      // class suffix.
      if (i % 5 != 0) n.object_class = classes[(mix >> 4) % 4];
      out.push_back(std::move(n));
    }
    return out;
  }();
  return list;
}

void measure(benchmark::State& state, const std::string& key, const std::function<void()>& f) {
  f();  // warm caches for both sides alike
  double best = 1e300;
  // Keeps the minimum rather than the mean, so a run slowed by other load on the machine does not
  // count.
  for (auto _ : state) best = std::min(best, bench::timed(f));
  g_seconds[key] = best;
}

void BM_SortOurs(benchmark::State& state) {
  const auto& list = asset_entries();
  measure(state, "sort ours", [&] {
    std::vector<std::pair<std::string, std::size_t>> keyed;
    keyed.reserve(list.size());
    // Making the keys is part of the timed work. The index leads back to the entry and settles
    // equal texts, so the order is deterministic.
    for (std::size_t i = 0; i < list.size(); ++i)
      keyed.emplace_back(vcs::entry_sort_text(list[i]), i);
    std::sort(keyed.begin(), keyed.end());
    benchmark::DoNotOptimize(keyed.front());
  });
}

void BM_SortTool(benchmark::State& state) {
  const fs::path texts = work_root() / "texts";
  {
    // The enclosing block closes the stream, so the whole file is written before sort reads it.
    std::ofstream out(texts, std::ios::binary);
    // The same texts before lower-casing: the tool folds case itself.
    for (const auto& n : asset_entries()) {
      // display_name is dereferenced unchecked because asset_entries() sets it on every entry. The
      // entry for i = 1 becomes "tree_68889.dasset (System)".
      std::string t = *n.display_name + n.name.substr(n.name.rfind('.'));
      if (n.object_class) t += " (" + n.object_class->substr(n.object_class->rfind('.') + 1) + ")";
      out << t << '\n';
    }
  }
  measure(state, "sort tool",
          [&] { bench::sh("LC_ALL=C.UTF-8 sort -f texts > /dev/null", work_root()); });
}

std::vector<vorn_backend::HistoryRecord> history_records() {
  std::vector<vorn_backend::HistoryRecord> out;
  out.reserve(static_cast<std::size_t>(entries()));
  // Sixteen hex digits repeated four times make a 64-character id, the same length as the all-zero
  // parent of the first revision.
  auto hex = [](std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return std::string(buf) + std::string(buf) + std::string(buf) + std::string(buf);
  };
  // Newest first, as a log lists them.
  for (int i = entries(); i >= 1; --i) {
    vorn_backend::HistoryRecord r;
    r.id = hex(static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ull);
    // Must use the same multiplier as the id above: that makes each parent the id of the next
    // record in the list, down to revision 1.
    r.parent = i == 1 ? std::string(64, '0')
                      : hex(static_cast<std::uint64_t>(i - 1) * 0x9e3779b97f4a7c15ull);
    if (i % 50 == 0) r.merge_parent = hex(static_cast<std::uint64_t>(i) * 31);
    r.branch = std::string(32, 'b');
    r.message = "commit " + std::to_string(i);
    r.created_by = "A";
    r.committed_by = "A";
    r.user = "a@a";
    r.number = static_cast<std::uint64_t>(i);
    r.timestamp = 1'600'000'000 + i;
    r.is_local = true;
    r.is_remote = i % 3 != 0;
    out.push_back(std::move(r));
  }
  return out;
}

void BM_TimelineOurs(benchmark::State& state) {
  // Made outside the timed function, so only the conversion and the JSON text are measured.
  const auto records = history_records();
  measure(state, "timeline ours", [&] {
    // The records, then the reply's JSON text, one entry's object at a time.
    std::vector<vorn_service::TimelineEntry> timeline;
    timeline.reserve(records.size());
    for (const auto& r : records) timeline.push_back(vorn_service::timeline_entry(r));
    std::string text = "[";
    for (const auto& e : timeline) {
      // A size above 1 means an object already follows the opening bracket, so the first entry
      // gets no comma.
      if (text.size() > 1) text += ',';
      text += vcs::to_json(e).dump();
    }
    text += ']';
    benchmark::DoNotOptimize(text.size());
  });
}

void BM_TimelineGit(benchmark::State& state) {
  const fs::path mirror = work_root() / "mirror";
  // Building the mirror comes before measure(), so its cost stays out of the log's time.
  bench::make_git_bench_repo(mirror, 100, entries(), 0);
  measure(state, "log git",
          [&] { bench::sh("git log --format=%H%x00%P%x00%an%x00%ct%x00%s > /dev/null", mirror); });
}

// Real time matters here because sort and git work in child processes, whose CPU time is not this
// process's own.
#define QM_BENCH(f) BENCHMARK(f)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()
QM_BENCH(BM_SortOurs);
QM_BENCH(BM_SortTool);
QM_BENCH(BM_TimelineOurs);
QM_BENCH(BM_TimelineGit);

void ratio(const std::string& what, const std::string& ours, const std::string& peer,
           const char* peer_name) {
  const auto o = g_seconds.find(ours), p = g_seconds.find(peer);
  // A row left out by a benchmark filter has no time, so its comparison is skipped. A printed
  // ratio below 1 means ours was faster.
  if (o == g_seconds.end() || p == g_seconds.end()) return;
  std::printf("%s: ours %.4f s, %s %.4f s, ratio ours/%s %.2f\n", what.c_str(), o->second,
              peer_name, p->second, peer_name, o->second / p->second);
}

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string n = " (" + std::to_string(entries()) + " entries)";
  ratio(
      "asset-named list sorted by entry_sort_text (keys made once) beside "
      "LC_ALL=C.UTF-8 sort -f of the same texts" +
          n,
      "sort ours", "sort tool", "sort");
  ratio(
      "timeline records and their JSON beside git log --format=%H%x00%P%x00%an%x00%ct%x00%s "
      "of a mirror with as many commits" +
          n,
      "timeline ours", "log git", "git");
  // With an error code, a failed clean-up does not throw after the results are printed.
  std::error_code ec;
  fs::remove_all(work_root(), ec);
  return 0;
}
