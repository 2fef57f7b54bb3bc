// The working-tree scan on a real tree (100k files in 1k folders; --short: 10k in 100) beside
// git on the same tree: the report-only scan beside a warm `git status` (fsmonitor off), the
// update scan and state write after 1,000 edits beside `git add -A`, and the discard of a
// folder of 50k nodes beside `git rm -r --cached -q`. Ratios are printed at the end of a run.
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

int folders_per_half() { return g_short ? 50 : 500; }
constexpr int kFilesPerFolder = 100;
constexpr int kEdits = 1000;

fs::path work_root() {
  static const fs::path root = bench::temp_work_root("qm-state-scan-bench-");
  return root;
}
fs::path tree() { return work_root() / "tree"; }

std::string run(const std::string& script) { return bench::sh(script, tree(), "failed"); }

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

// Closed before the work folder goes: a store still open writes into it while it is removed.
std::shared_ptr<rev::Repository> g_repository;

std::shared_ptr<rev::Repository> repository() {
  if (!g_repository) {
    auto r = bench::open_bench_repository(work_root() / "vorn", tree(), 7);
    r->filters = rev::load_repository_filters(tree());
    // Recorded times are stored under the write token, as a commit stores them.
    r->write_token = rev::repository_acquire_write_token(work_root() / "vorn");
    g_repository = std::move(r);
  }
  return g_repository;
}

// The modification times the library records for the files it wrote or compared, as git's
// index does: the scan's own check trusts them and reads no file whose time matches.
rev::FileMtimeQueue g_recorded;

void record_time(const std::string& path, const fs::path& file) {
  auto m = vorn::io::io_link_metadata(file);
  if (!m) std::exit(3);
  g_recorded.push(rev::FileMtimeRecord{
      rev::file_mtime_key_of(*repository(), path),
      static_cast<std::uint64_t>(rev::unix_time_millis(m->last_write_filetime()))});
}

vorn::error_set::Hash g_base;
std::uint32_t g_half_a = 0;

// The tree on disk, committed to git, and the same tree as a stored state.
void prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  fs::create_directories(tree());
  write_file(tree() / ".vornignore", ".git/\n");
  for (int half = 0; half < 2; ++half) {
    for (int f = 0; f < folders_per_half(); ++f) {
      fs::create_directories(tree() / fs::path(rel(half, f, 0)).parent_path());
      for (int i = 0; i < kFilesPerFolder; ++i) {
        write_file(tree() / rel(half, f, i), content(half, f, i, 0));
      }
    }
  }
  run("git init -q -b main && git config core.fsmonitor false && git add -A && "
      "git -c user.name=b -c user.email=b@example.invalid commit -q -m base && git status -s");
  const auto& repo = *repository();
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
    if (half == 0) g_half_a = top;
    for (int f = 0; f < folders_per_half(); ++f) {
      std::uint32_t folder = add_folder(top, "folder" + std::to_string(f));
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string path = rel(half, f, i);
        const fs::path file = tree() / path;
        rev::StateNode n;
        n.flags = rev::node_flags::File;
        n.size = fs::file_size(file);
        auto h = hash_of(file);
        std::memcpy(n.address.data(), h.bytes.data(), 32);
        std::string name = "asset_" + std::to_string(i) + ".psd";
        n.name_hash = rev::name_hash_lowercase(name);
        if (auto id = rev::add_child_node(*state, repo, folder, name, n); !id)
          fail("add", id.error());
        record_time(path, file);
      }
    }
  }
  {
    const fs::path file = tree() / ".vornignore";
    rev::StateNode n;
    n.flags = rev::node_flags::File;
    n.size = fs::file_size(file);
    auto h = hash_of(file);
    std::memcpy(n.address.data(), h.bytes.data(), 32);
    n.name_hash = rev::name_hash_lowercase(".vornignore");
    (void)rev::add_child_node(*state, repo, 0, ".vornignore", n);
    record_time(".vornignore", file);
  }
  auto stored = rev::write_revision_state(*state, repo);
  if (!stored) fail("write", stored.error());
  g_base = *stored;
  rev::flush_file_mtimes(g_recorded, repo);
}

rev::SharedState base_state() {
  auto s = rev::read_state_data(rev::state_content_address(g_base), *repository());
  if (!s) fail("read", s.error());
  return *s;
}

void BM_ReportScanOurs(benchmark::State& st) {
  prepare();
  for (auto _ : st) {
    auto state = base_state();
    double s = timed([&] {
      auto out = rev::scan_working_tree(rev::SharedPath(), repository(), state, repository(), state,
                                        nullptr, 0, 0, rev::kScanIgnoreFilter);
      if (!out) fail("scan", out.error());
      if (!out->changes.empty()) {
        std::fprintf(stderr, "clean tree reported %zu changes\n", out->changes.size());
        std::exit(4);
      }
    });
    st.SetIterationTime(s);
    keep("status ours", s);
  }
}

void BM_ReportScanGit(benchmark::State& st) {
  prepare();
  run("git status --porcelain > /dev/null");  // warm
  for (auto _ : st) {
    double s = timed([] { run("git status --porcelain --untracked-files=all > /dev/null"); });
    st.SetIterationTime(s);
    keep("status git", s);
  }
}

int g_round = 0;
// 1,000 files of the second half rewritten with new content of the same size, a second later.
void edit_files() {
  ++g_round;
  for (int k = 0; k < kEdits; ++k) {
    int f = (k * 7) % folders_per_half(), i = (k * 13) % kFilesPerFolder;
    const fs::path p = tree() / rel(1, f, i);
    write_file(p, content(1, f, i, g_round));
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1 + g_round));
  }
}

void BM_UpdateScanOurs(benchmark::State& st) {
  prepare();
  for (auto _ : st) {
    edit_files();
    auto base = base_state();
    auto target = base_state();
    double s = timed([&] {
      rev::ScanAddInput input;
      input.target = rev::ScanNodeRef{repository(), target, rev::SharedPath(), 0};
      input.base = rev::ScanNodeRef{repository(), base, rev::SharedPath(), 0};
      input.filter = rev::kScanIgnoreFilter;
      input.update_target = 1;
      auto out = rev::scan_add(input);
      if (!out) fail("update scan", out.error());
      auto written = rev::write_revision_state(*target, *repository());
      if (!written) fail("write", written.error());
    });
    st.SetIterationTime(s);
    keep("add ours", s);
  }
}

void BM_UpdateScanGit(benchmark::State& st) {
  prepare();
  for (auto _ : st) {
    edit_files();
    double s = timed([] { run("git add -A"); });
    st.SetIterationTime(s);
    keep("add git", s);
  }
}

void BM_DiscardOurs(benchmark::State& st) {
  prepare();
  for (auto _ : st) {
    auto state = base_state();
    auto counters = std::make_shared<rev::CommitNodeCounters>();
    double s = timed([&] {
      auto counts = rev::discard_node_task(state, repository(), rev::freeing_observer(counters),
                                           g_half_a, {true, true});
      if (!counts) fail("discard", counts.error());
    });
    st.SetIterationTime(s);
    keep("discard ours", s);
  }
}

void BM_DiscardGit(benchmark::State& st) {
  prepare();
  for (auto _ : st) {
    run("git reset -q");
    double s = timed([] { run("git rm -r --cached -q a"); });
    st.SetIterationTime(s);
    keep("discard git", s);
  }
  run("git reset -q");
}

BENCHMARK(BM_ReportScanOurs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportScanGit)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateScanOurs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateScanGit)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscardOurs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscardGit)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::print_git_ratio(g_seconds, "report-only scan vs git status", "status ours", "status git");
  bench::print_git_ratio(g_seconds, "update scan after 1,000 edits vs git add -A", "add ours",
                         "add git");
  bench::print_git_ratio(g_seconds, "discard of a 50k-node folder vs git rm -r --cached -q",
                         "discard ours", "discard git");
  g_repository.reset();
  std::error_code ec;
  fs::remove_all(work_root(), ec);
  return 0;
}
