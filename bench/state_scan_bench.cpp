// The working-tree scan on a real tree (100k files in 1k folders; --short: 10k in 100) beside
// git on the same tree: the report-only scan beside a warm `git status` (fsmonitor off), also
// on trees of 1k and 10k files so its growth shows, the update scan and state write after
// 1,000 edits beside `git add -A`, and the discard of a folder of 50k nodes beside
// `git rm -r --cached -q`, and the look-up of each file's recorded time alone. Ratios are
// printed at the end of a run. `--perf-control=CTL,ACK`
// (perf_attach.hpp) records the report-only scans alone.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_repository.hpp"
#include "bench_support.hpp"
#include "facilities/process/run.hpp"
#include "git_bench_repo.hpp"
#include "perf_attach.hpp"
#include "short_flag.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/node_discard.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/store_selection.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-storage/file_compare.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = facilities::process;
namespace rev = vorn::revision;

bool g_short = false;
std::map<std::string, double> g_seconds;

constexpr int kFilesPerFolder = 100;
constexpr int kEdits = 1000;

fs::path work_root() {
  static const fs::path root = bench::temp_work_root("qm-state-scan-bench-");
  return root;
}

[[noreturn]] void fail(const char* what, const vorn::error_set::StateError& e) {
  std::fprintf(stderr, "%s failed: %s\n", what, e.to_string().c_str());
  std::exit(5);
}

void keep(const std::string& key, double s) { bench::keep_fastest(g_seconds, key, s); }

using bench::timed;

std::string rel(int half, int f, int i) {
  return std::string(half ? "b" : "a") + "/folder" + std::to_string(f) + "/asset_" +
         std::to_string(i) + ".psd";
}
std::string content(int half, int f, int i, int round) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%05d-%03d-round-%04d-payload", half, f, i, round);
  return buf;
}

void write_file(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

vorn::error_set::Hash hash_of(const fs::path& p) {
  vorn::storage::ReadContext context;
  context.use_remote = false;
  auto h = vorn::storage::hash_file(context, p, std::nullopt, std::nullopt);
  if (!h) std::exit(3);
  return *h;
}

// One tree on disk (two halves of `folders_per_half` folders of 100 files), committed to git,
// and the same tree as a stored state with the recorded time of every file.
struct ScanTree {
  ScanTree() = default;
  ScanTree(std::string tree_name, int folders)
      : name(std::move(tree_name)), folders_per_half(folders) {}
  std::string name;
  int folders_per_half = 0;
  // Closed before the work folder goes: a store still open writes into it while it is removed.
  std::shared_ptr<rev::Repository> repository;
  // The modification times the library records for the files it wrote or compared, as git's
  // index does: the scan's own check trusts them and reads no file whose time matches.
  rev::FileMtimeQueue recorded;
  vorn::error_set::Hash base;
  std::uint32_t half_a = 0;
  bool prepared = false;

  fs::path root() const { return work_root() / name; }
  fs::path tree() const { return root() / "tree"; }
  int files() const { return 2 * folders_per_half * kFilesPerFolder; }
  std::string run(const std::string& script) const { return bench::sh(script, tree(), "failed"); }
};

std::shared_ptr<rev::Repository> repository(ScanTree& t) {
  if (!t.repository) {
    auto r = bench::open_bench_repository(t.root() / "vorn", t.tree(), 7);
    r->filters = rev::load_repository_filters(t.tree());
    // Recorded times are stored under the write token, as a commit stores them.
    r->write_token = rev::repository_acquire_write_token(t.root() / "vorn");
    t.repository = std::move(r);
  }
  return t.repository;
}

void record_time(ScanTree& t, const std::string& path, const fs::path& file) {
  auto m = vorn::io::io_link_metadata(file);
  if (!m) std::exit(3);
  t.recorded.push(rev::FileMtimeRecord{
      rev::file_mtime_key_of(*repository(t), path),
      static_cast<std::uint64_t>(rev::unix_time_millis(m->last_write_filetime()))});
}

void prepare(ScanTree& t) {
  if (t.prepared) return;
  t.prepared = true;
  fs::create_directories(t.tree());
  write_file(t.tree() / ".vornignore", ".git/\n");
  for (int half = 0; half < 2; ++half) {
    for (int f = 0; f < t.folders_per_half; ++f) {
      fs::create_directories(t.tree() / fs::path(rel(half, f, 0)).parent_path());
      for (int i = 0; i < kFilesPerFolder; ++i) {
        write_file(t.tree() / rel(half, f, i), content(half, f, i, 0));
      }
    }
  }
  t.run(std::string("git init -q -b main && ") + bench::kGitNoHousekeeping +
        " && git config core.fsmonitor false && git add -A && "
        "git -c user.name=b -c user.email=b@example.invalid commit -q -m base && git status -s");
  const auto& repo = *repository(t);
  auto state = rev::new_empty_state();
  auto add_folder = [&](std::uint32_t parent, const std::string& name) {
    rev::StateNode dir;
    dir.name_hash = rev::name_hash_lowercase(name);
    auto id = rev::add_child_node(*state, repo, parent, name, dir);
    if (!id) fail("add", id.error());
    return *id;
  };
  for (int half = 0; half < 2; ++half) {
    std::uint32_t top = add_folder(0, half ? "b" : "a");
    if (half == 0) t.half_a = top;
    for (int f = 0; f < t.folders_per_half; ++f) {
      std::uint32_t folder = add_folder(top, "folder" + std::to_string(f));
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string path = rel(half, f, i);
        const fs::path file = t.tree() / path;
        rev::StateNode n;
        n.flags = rev::node_flags::File;
        n.size = fs::file_size(file);
        auto h = hash_of(file);
        std::memcpy(n.address.data(), h.bytes.data(), 32);
        std::string name = "asset_" + std::to_string(i) + ".psd";
        n.name_hash = rev::name_hash_lowercase(name);
        if (auto id = rev::add_child_node(*state, repo, folder, name, n); !id)
          fail("add", id.error());
        record_time(t, path, file);
      }
    }
  }
  {
    const fs::path file = t.tree() / ".vornignore";
    rev::StateNode n;
    n.flags = rev::node_flags::File;
    n.size = fs::file_size(file);
    auto h = hash_of(file);
    std::memcpy(n.address.data(), h.bytes.data(), 32);
    n.name_hash = rev::name_hash_lowercase(".vornignore");
    (void)rev::add_child_node(*state, repo, 0, ".vornignore", n);
    record_time(t, ".vornignore", file);
  }
  auto stored = rev::write_revision_state(*state, repo);
  if (!stored) fail("write", stored.error());
  t.base = *stored;
  rev::flush_file_mtimes(t.recorded, repo);
}

rev::SharedState base_state(ScanTree& t) {
  auto s = rev::read_state_data(rev::state_content_address(t.base), *repository(t));
  if (!s) fail("read", s.error());
  return *s;
}

// The tree of the scan, stage and discard rows (100k files; --short: 10k).
ScanTree& main_tree() {
  static ScanTree t{"main", g_short ? 50 : 500};
  return t;
}

// The report-only scan of a clean tree, timed as the status's own work.
double report_scan(ScanTree& t) {
  auto state = base_state(t);
  bench::PerfPhase perf;
  return timed([&] {
    auto out = rev::scan_working_tree(rev::SharedPath(), repository(t), state, repository(t), state,
                                      nullptr, 0, 0, rev::kScanIgnoreFilter);
    if (!out) fail("scan", out.error());
    if (!out->changes.empty()) {
      std::fprintf(stderr, "clean tree reported %zu changes\n", out->changes.size());
      std::exit(4);
    }
  });
}

double git_status(const ScanTree& t) {
  return timed([&] { t.run("git status --porcelain --untracked-files=all > /dev/null"); });
}

void BM_ReportScanOurs(benchmark::State& st) {
  ScanTree& t = main_tree();
  prepare(t);
  for (auto _ : st) {
    double s = report_scan(t);
    st.SetIterationTime(s);
    keep("status ours", s);
  }
}

void BM_ReportScanGit(benchmark::State& st) {
  ScanTree& t = main_tree();
  prepare(t);
  t.run("git status --porcelain > /dev/null");  // warm
  for (auto _ : st) {
    double s = git_status(t);
    st.SetIterationTime(s);
    keep("status git", s);
  }
}

// The same report-only scan and git status on trees of 1k and 10k files, beside the 100k of
// the main tree: how each grows with the tree.
ScanTree& growth_tree(int files) {
  static std::map<int, ScanTree> trees;
  auto [it, made] = trees.try_emplace(files);
  if (made) {
    it->second.name = "grow-" + std::to_string(files);
    it->second.folders_per_half = files / (2 * kFilesPerFolder);
  }
  return it->second;
}

void BM_StatusGrowth(benchmark::State& st) {
  const int files = static_cast<int>(st.range(0));
  ScanTree& t = growth_tree(files);
  prepare(t);
  t.run("git status --porcelain > /dev/null");  // warm
  for (auto _ : st) {
    double ours = report_scan(t), git = git_status(t);
    st.SetIterationTime(ours);
    keep("status ours " + std::to_string(files), ours);
    keep("status git " + std::to_string(files), git);
  }
}

int g_round = 0;
// 1,000 files of the second half rewritten with new content of the same size, a second later.
void edit_files() {
  ++g_round;
  for (int k = 0; k < kEdits; ++k) {
    int f = (k * 7) % main_tree().folders_per_half, i = (k * 13) % kFilesPerFolder;
    const fs::path p = main_tree().tree() / rel(1, f, i);
    write_file(p, content(1, f, i, g_round));
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1 + g_round));
  }
}

void BM_UpdateScanOurs(benchmark::State& st) {
  ScanTree& t = main_tree();
  prepare(t);
  for (auto _ : st) {
    edit_files();
    auto base = base_state(t);
    auto target = base_state(t);
    double s = timed([&] {
      rev::ScanAddInput input;
      input.target = rev::ScanNodeRef{repository(t), target, rev::SharedPath(), 0};
      input.base = rev::ScanNodeRef{repository(t), base, rev::SharedPath(), 0};
      input.filter = rev::kScanIgnoreFilter;
      input.update_target = 1;
      auto out = rev::scan_add(input);
      if (!out) fail("update scan", out.error());
      auto written = rev::write_revision_state(*target, *repository(t));
      if (!written) fail("write", written.error());
    });
    st.SetIterationTime(s);
    keep("add ours", s);
  }
}

void BM_UpdateScanGit(benchmark::State& st) {
  ScanTree& t = main_tree();
  prepare(t);
  for (auto _ : st) {
    edit_files();
    double s = timed([&] { t.run("git add -A"); });
    st.SetIterationTime(s);
    keep("add git", s);
  }
}

void BM_DiscardOurs(benchmark::State& st) {
  ScanTree& t = main_tree();
  prepare(t);
  for (auto _ : st) {
    auto state = base_state(t);
    auto counters = std::make_shared<rev::CommitNodeCounters>();
    double s = timed([&] {
      auto counts = rev::discard_node_task(state, repository(t), rev::freeing_observer(counters),
                                           t.half_a, {true, true});
      if (!counts) fail("discard", counts.error());
    });
    st.SetIterationTime(s);
    keep("discard ours", s);
  }
}

void BM_DiscardGit(benchmark::State& st) {
  ScanTree& t = main_tree();
  prepare(t);
  for (auto _ : st) {
    t.run("git reset -q");
    double s = timed([&] { t.run("git rm -r --cached -q a"); });
    st.SetIterationTime(s);
    keep("discard git", s);
  }
  t.run("git reset -q");
}

// The scan's look-up of each file's recorded time, alone: 100k keys made beforehand, looked up
// one after another on one thread.
void BM_RecordedTimeLookups(benchmark::State& st) {
  ScanTree& t = main_tree();
  prepare(t);
  auto repo = repository(t);
  std::vector<vorn::error_set::Hash> keys;
  for (int half = 0; half < 2; ++half)
    for (int f = 0; f < t.folders_per_half; ++f)
      for (int i = 0; i < kFilesPerFolder; ++i)
        keys.push_back(rev::file_mtime_key_of(*repo, rel(half, f, i)));
  for (auto _ : st) {
    std::size_t found = 0;
    double s = timed([&] {
      for (const auto& k : keys)
        if (repo->mutable_store->get(repo->partition(), k, 0)) ++found;
    });
    if (found != keys.size()) std::exit(4);
    st.SetIterationTime(s);
    keep("recorded time look-ups", s / static_cast<double>(keys.size()));
  }
}

BENCHMARK(BM_ReportScanOurs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportScanGit)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordedTimeLookups)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusGrowth)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateScanOurs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateScanGit)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscardOurs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscardGit)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  bench::take_perf_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::print_git_ratio(g_seconds, "report-only scan vs git status", "status ours", "status git");
  for (int files : {1000, 10000}) {
    bench::print_git_ratio(
        g_seconds, "report-only scan vs git status, " + std::to_string(files) + " files",
        "status ours " + std::to_string(files), "status git " + std::to_string(files), 4);
  }
  if (auto it = g_seconds.find("recorded time look-ups"); it != g_seconds.end())
    std::printf("recorded-time look-up, one thread (fastest): %.0f ns a file\n", it->second * 1e9);
  bench::print_git_ratio(g_seconds, "update scan after 1,000 edits vs git add -A", "add ours",
                         "add git");
  bench::print_git_ratio(g_seconds, "discard of a 50k-node folder vs git rm -r --cached -q",
                         "discard ours", "discard git");
  main_tree().repository.reset();
  for (int files : {1000, 10000}) growth_tree(files).repository.reset();
  std::error_code ec;
  fs::remove_all(work_root(), ec);
  return 0;
}
