// Branch records beside git's refs, in one run: creating a branch (our branch update on local
// stores against `git branch`) and listing 1,000 branches (our branch list with its events
// against `git for-each-ref refs/heads`), with the peak resident sizes of both sides.
// `--short` lists 100 branches and creates fewer.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "bench_repository.hpp"
#include "bench_support.hpp"
#include "short_flag.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_list.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_update.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/write_token.hpp"

namespace {

namespace vr = vorn::revision;
namespace es = vorn::error_set;

bool g_short = false;
int g_branches = 1000;
std::map<std::string, double> g_seconds;  // fastest per-operation seconds
std::filesystem::path g_root;

vr::RepositoryId id_of(std::uint32_t n, std::uint8_t tag) {
  vr::RepositoryId id{};
  id[0] = tag;
  for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

// A repository on real local stores with a root branch "main" at a revision.
std::shared_ptr<vr::Repository> our_repository(const std::string& name) {
  const auto base = g_root / name;
  std::filesystem::create_directories(base / "work");
  auto r = bench::open_bench_repository(base / "store", base / "work", 0x42);
  r->connection = vr::ConnectionSlot::none();
  r->write_token = vr::repository_acquire_write_token(base / "work");
  vr::BranchUpdateRequest root;
  root.name = "main";
  root.id = id_of(0, 1);
  root.creator = "bench";
  if (!vr::update_branch(*r, root)) std::abort();
  return r;
}

vr::BranchUpdateRequest branch_request(std::uint32_t n, std::uint8_t tag) {
  vr::BranchUpdateRequest q;
  q.name = "b" + std::to_string(tag) + "-" + std::to_string(n);
  q.category = "feature";
  q.creator = "bench";
  q.id = id_of(n, tag);
  q.created = 1700000000000 + n;
  es::Hash at;
  at.bytes.fill(0x5A);
  q.stack = {vr::BranchParent{id_of(0, 1), at}};
  return q;
}

std::filesystem::path git_repository(const std::string& name) {
  const auto p = g_root / name;
  std::filesystem::create_directories(p);
  bench::sh(
      "git init -q . && git -c user.name=b -c user.email=b@example.com commit -q "
      "--allow-empty -m root",
      p);
  return p;
}

void BM_BranchCreateOurs(benchmark::State& state) {
  static auto r = our_repository("create-ours");
  static std::uint32_t n = 1;
  auto context = std::make_shared<vr::ExecutionContext>();
  for (auto _ : state) {
    const auto q = branch_request(n++, 2);
    const double s = bench::timed([&] {
      vr::with_execution_context(context, [&] {
        if (!vr::update_branch(*r, q)) std::abort();
      });
    });
    bench::keep_fastest(g_seconds, "create ours", s);
  }
}

void BM_BranchCreateGit(benchmark::State& state) {
  static auto p = git_repository("create-git");
  static std::uint32_t n = 1;
  for (auto _ : state) {
    facilities::process::Command c("git");
    c.args = {"-C", p.string(), "branch", "b-" + std::to_string(n++)};
    const double s = bench::timed([&] {
      auto out = facilities::process::run(c);
      if (!out || !out->status.success()) std::abort();
    });
    bench::keep_fastest(g_seconds, "create git", s);
  }
}

void BM_BranchListOurs(benchmark::State& state) {
  static auto r = [] {
    auto repo = our_repository("list-ours");
    for (int i = 1; i < g_branches; ++i)
      if (!vr::update_branch(*repo, branch_request(static_cast<std::uint32_t>(i), 3))) std::abort();
    return repo;
  }();
  static const bool anchored = [] {
    es::Hash at;
    at.bytes.fill(0x5A);
    return vr::store_current_branch_anchor(*r, id_of(0, 1)).has_value() &&
           vr::store_current_anchor(*r, at).has_value();
  }();
  if (!anchored) return state.SkipWithError("anchor store failed");
  std::atomic<std::uint64_t> entries{0};
  auto context = std::make_shared<vr::ExecutionContext>();
  context->globals.local = 1;
  context->emit = [&](std::string_view name, std::string_view) {
    if (name == vr::kBranchListEntryEvent) ++entries;
  };
  for (auto _ : state) {
    entries = 0;
    const double s = bench::timed([&] {
      vr::with_execution_context(context, [&] {
        if (!vr::list_branches(r, {})) std::abort();
      });
    });
    if (entries.load() != static_cast<std::uint64_t>(g_branches))
      return state.SkipWithError("wrong entry count");
    bench::keep_fastest(g_seconds, "list ours", s);
  }
}

void BM_BranchListGit(benchmark::State& state) {
  static auto p = [] {
    auto repo = git_repository("list-git");
    bench::sh("h=$(git rev-parse HEAD); i=1; while [ $i -lt " + std::to_string(g_branches) +
                  " ]; do echo \"create refs/heads/b-$i $h\"; i=$((i+1)); done | git update-ref "
                  "--stdin",
              repo);
    return repo;
  }();
  for (auto _ : state) {
    facilities::process::Command c("git");
    c.args = {"-C", p.string(), "for-each-ref", "refs/heads"};
    std::size_t lines = 0;
    const double s = bench::timed([&] {
      auto out = facilities::process::run(c);
      if (!out || !out->status.success()) std::abort();
      for (char ch : out->out) lines += ch == '\n';
    });
    if (lines != static_cast<std::size_t>(g_branches)) return state.SkipWithError("wrong refs");
    bench::keep_fastest(g_seconds, "list git", s);
  }
}

BENCHMARK(BM_BranchCreateOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BranchCreateGit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BranchListOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BranchListGit)->Unit(benchmark::kMillisecond);

// The peak resident size of one run of the command in KiB, as GNU time reports it.
long peer_peak_kib(const std::string& command, const std::filesystem::path& cwd) {
  const std::string out = bench::sh("/usr/bin/time -f '%M' " + command + " 2>&1 >/dev/null", cwd);
  const auto last = out.find_last_of("0123456789");
  if (last == std::string::npos) return 0;
  auto first = out.find_last_not_of("0123456789", last);
  first = first == std::string::npos ? 0 : first + 1;
  return std::stol(out.substr(first, last - first + 1));
}

double ratio(const std::string& ours, const std::string& git) {
  auto a = g_seconds.find(ours), b = g_seconds.find(git);
  if (a == g_seconds.end() || b == g_seconds.end() || b->second <= 0) return 0;
  return a->second / b->second;
}

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  if (g_short) g_branches = 100;
  g_root = bench::temp_work_root("commit-pipeline-bench-");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto list_git = g_root / "list-git";
  const auto create_git = g_root / "create-git";
  const long git_list_kib = std::filesystem::exists(list_git)
                                ? peer_peak_kib("git for-each-ref refs/heads", list_git)
                                : 0;
  const long git_create_kib =
      std::filesystem::exists(create_git) ? peer_peak_kib("git branch rss-probe", create_git) : 0;
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::printf("Branch create (fastest): ours %.1f us, git branch %.1f us, ratio ours/git %.3f\n",
              g_seconds["create ours"] * 1e6, g_seconds["create git"] * 1e6,
              ratio("create ours", "create git"));
  std::printf(
      "List of %d branches (fastest): ours %.2f ms, git for-each-ref %.2f ms, ratio ours/git "
      "%.3f\n",
      g_branches, g_seconds["list ours"] * 1e3, g_seconds["list git"] * 1e3,
      ratio("list ours", "list git"));
  std::printf(
      "Peak RSS: ours %.1f MiB (this whole process, benchmark harness included); git branch "
      "%.1f MiB, git for-each-ref %.1f MiB\n",
      static_cast<double>(self.ru_maxrss) / 1024.0, static_cast<double>(git_create_kib) / 1024.0,
      static_cast<double>(git_list_kib) / 1024.0);
  return 0;
}
