// Working-tree realization on a real tree (100k files in 1k folders; --short: 10k in 100)
// beside git on the same trees: the full realization of a state into an empty folder beside
// `git checkout` into an empty work tree, a 1% change between two states beside `git
// checkout` between the two commits, the check of 10k unchanged files against the incoming
// state beside `git status --porcelain` (once as a sync checks them, against the state the
// tree holds and the times the realizations recorded, and once against a state that adds
// them, where only their content can tell), and the three-way merge of 1 MiB and 50 MiB texts
// beside `git merge-file`. A realization ends as a sync's does, its file times stored.
// Ratios and the peak resident size are printed at the end. `--perf-control=CTL,ACK`
// (perf_attach.hpp) records our timed realizations only.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_repository.hpp"
#include "bench_support.hpp"
#include "git_bench_repo.hpp"
#include "perf_attach.hpp"
#include "short_flag.hpp"
#include "state_builder/state_builder.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/fs/verify.hpp"
#include "vorn-revision/merge/merge_text_files.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/write_token.hpp"

namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;

bool g_short = false;
std::map<std::string, double> g_seconds;

int folders() { return g_short ? 100 : 1000; }
constexpr int kFilesPerFolder = 100;
int files() { return folders() * kFilesPerFolder; }

fs::path root() {
  static const fs::path r = bench::temp_work_root("qm-realize-bench-");
  return r;
}
void keep(const std::string& key, double s) { bench::keep_fastest(g_seconds, key, s); }
std::string sh(const std::string& script) { return bench::sh(script, root(), "failed"); }

std::string rel(int i) {
  return "folder" + std::to_string(i % folders()) + "/asset_" + std::to_string(i) + ".txt";
}
std::string content(int i, bool changed) {
  std::string s = "asset " + std::to_string(i) + (changed ? " changed\n" : "\n");
  s.append(static_cast<std::size_t>(200 + (i % 7) * 300), static_cast<char>('a' + i % 26));
  return s;
}
bool changes_in_two(int i) { return i % 100 == 0; }

struct Setup {
  std::shared_ptr<rev::Repository> repository;
  rev::SharedState one;
  rev::SharedState two;
};

Setup& setup() {
  static Setup s = [] {
    Setup out;
    out.repository = bench::open_bench_repository(root() / "vorn", root() / "ours", 7);
    out.repository->write_token = rev::repository_acquire_write_token(root() / "lock");
    std::vector<vorn::revision::test::StateRow> rows_one, rows_two;
    std::ofstream stream(root() / "stream", std::ios::binary);
    for (const char* ref : {"one", "two"}) {
      stream << "commit refs/heads/" << ref << "\ncommitter T <t@example.com> 0 +0000\ndata 0\n"
             << (std::string(ref) == "two" ? "from refs/heads/one\n" : "\n");
      for (int i = 0; i < files(); ++i) {
        const bool second = std::string(ref) == "two";
        if (second && !changes_in_two(i)) continue;
        const std::string text = content(i, second);
        stream << "M 100644 inline " << rel(i) << "\ndata " << text.size() << "\n" << text << "\n";
      }
      stream << "\n";
    }
    stream.close();
    for (int i = 0; i < files(); ++i) {
      auto row = vorn::revision::test::StateRow::file(rel(i), content(i, false));
      row.store_content = true;
      rows_one.push_back(row);
      row.content = content(i, changes_in_two(i));
      rows_two.push_back(row);
    }
    auto one = vorn::revision::test::build_state(*out.repository, rows_one);
    auto two = vorn::revision::test::build_state(*out.repository, rows_two);
    if (!one || !two) std::exit(2);
    out.one = *one;
    out.two = *two;
    sh("git init -q repo && git -C repo fast-import --quiet < stream && rm stream");
    return out;
  }();
  return s;
}

std::vector<rev::NodeChange> diff(const rev::SharedState& a, const rev::SharedState& b) {
  auto& s = setup();
  auto listed = rev::collect_state_changes(std::nullopt, s.repository, a, s.repository, b, 0);
  if (!listed) std::exit(3);
  return *listed;
}

void realize(const std::vector<rev::NodeChange>& list) {
  auto& s = setup();
  rev::RealizeContext c;
  c.provider = *rev::working_tree_provider()->begin_operation(s.repository);
  c.repository = s.repository;
  c.progress = std::make_shared<rev::RealizeProgress>();
  auto done =
      rev::realize_state_changes(c, std::make_shared<const std::vector<rev::NodeChange>>(list));
  if (!done) {
    std::fprintf(stderr, "realize failed: %s\n", done.error().to_string().c_str());
    std::exit(4);
  }
  rev::flush_file_mtimes(c.provider->record_queue(), *s.repository);
}

// An empty working tree with its repository folder, where the probe of the time records goes.
void empty_tree() {
  fs::remove_all(root() / "ours");
  fs::create_directories(setup().repository->repository_folder());
}

void BM_FullRealizeOurs(benchmark::State& state) {
  auto list = diff(rev::new_empty_state(), setup().one);
  for (auto _ : state) {
    empty_tree();
    keep("full ours", bench::timed([&] {
           bench::PerfPhase phase;
           realize(list);
         }));
  }
}
void BM_FullCheckoutGit(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    sh("rm -rf git_tree && mkdir git_tree && rm -f repo/.git/index");
    keep("full git", bench::timed([] {
           sh("git --git-dir=repo/.git --work-tree=git_tree checkout -q -f one -- .");
         }));
  }
}
void BM_ChangeOurs(benchmark::State& state) {
  auto forward = diff(setup().one, setup().two);
  auto back = diff(setup().two, setup().one);
  for (auto _ : state) {
    keep("change ours", bench::timed([&] {
           bench::PerfPhase phase;
           realize(forward);
         }));
    realize(back);
  }
}
void BM_ChangeGit(benchmark::State& state) {
  setup();
  sh("git -C repo checkout -q -f one");
  for (auto _ : state) {
    keep("change git", bench::timed([] { sh("git -C repo checkout -q two"); }));
    sh("git -C repo checkout -q one");
  }
}
// The working tree at state one, realized unless an earlier benchmark left it so.
void tree_at_one() {
  if (fs::exists(root() / "ours" / rel(files() - 1))) return;
  empty_tree();
  realize(diff(rev::new_empty_state(), setup().one));
}

// The first 10k file changes of `from` -> `to`, checked against the working tree.
void verify_first_10k(benchmark::State& state, const rev::SharedState& from,
                      const rev::SharedState& to, const char* key) {
  auto& s = setup();
  tree_at_one();
  auto all = diff(from, to);
  std::vector<rev::NodeChange> some;
  for (auto& change : all) {
    if (some.size() == 10000) break;
    const auto& side = change.action == rev::ChangeAction::Delete ? change.from : change.to;
    if (side.flags & rev::node_flags::File) some.push_back(change);
  }
  rev::VerifyContext context;
  context.repository = s.repository;
  context.provider = *rev::working_tree_provider()->begin_operation(s.repository);
  context.base_state = from;
  context.changes = std::make_shared<const std::vector<rev::NodeChange>>(some);
  for (auto _ : state) {
    keep(key, bench::timed([&] {
           if (!rev::realize_verify_local_batch(context)) std::exit(6);
         }));
  }
}
// As a sync that removes them checks them: against state one, which the tree holds.
void BM_VerifyUnchangedOurs(benchmark::State& state) {
  verify_first_10k(state, setup().one, rev::new_empty_state(), "verify ours");
}
// Against a state that adds them: no time can tell, every file is read.
void BM_VerifyAddedOurs(benchmark::State& state) {
  verify_first_10k(state, rev::new_empty_state(), setup().one, "verify added ours");
}
void BM_StatusGit(benchmark::State& state) {
  setup();
  sh("git -C repo checkout -q -f one && git -C repo status --porcelain > /dev/null");
  for (auto _ : state) {
    keep("verify git", bench::timed([] { sh("git -C repo status --porcelain > /dev/null"); }));
  }
}

void merge_inputs(std::size_t mib) {
  const std::string tag = std::to_string(mib);
  std::string base, mine, theirs;
  for (std::size_t line = 0; base.size() < mib * 1024 * 1024; ++line) {
    std::string text = "line " + std::to_string(line) + " of a long text file\n";
    base += text;
    mine += line % 1000 == 10 ? "mine " + text : text;
    theirs += line % 1000 == 500 ? "theirs " + text : text;
  }
  std::ofstream(root() / ("base" + tag)) << base;
  std::ofstream(root() / ("mine" + tag)) << mine;
  std::ofstream(root() / ("theirs" + tag)) << theirs;
}
void BM_MergeOurs(benchmark::State& state) {
  const std::string tag = std::to_string(state.range(0));
  merge_inputs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    keep("merge ours " + tag, bench::timed([&] {
           auto r = rev::merge_text_files(root() / ("base" + tag), root() / ("mine" + tag),
                                          root() / ("theirs" + tag), root() / ("out" + tag), true);
           if (!r) std::exit(7);
         }));
  }
}
void BM_MergeGit(benchmark::State& state) {
  const std::string tag = std::to_string(state.range(0));
  merge_inputs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    keep("merge git " + tag, bench::timed([&] {
           sh("cp mine" + tag + " gitout" + tag + " && git merge-file -q --diff3 gitout" + tag +
              " base" + tag + " theirs" + tag + "; true");
         }));
  }
}

BENCHMARK(BM_FullRealizeOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullCheckoutGit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeGit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyUnchangedOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyAddedOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusGit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeOurs)->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeGit)->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  bench::take_perf_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::print_git_ratio(g_seconds, "full realization vs git checkout into an empty work tree",
                         "full ours", "full git");
  bench::print_git_ratio(g_seconds, "1% change vs git checkout between the commits", "change ours",
                         "change git");
  bench::print_git_ratio(g_seconds, "verify 10k unchanged files vs git status --porcelain",
                         "verify ours", "verify git");
  bench::print_git_ratio(g_seconds,
                         "verify 10k files against a state adding them vs git status --porcelain",
                         "verify added ours", "verify git");
  bench::print_git_ratio(g_seconds, "merge 1 MiB texts vs git merge-file", "merge ours 1",
                         "merge git 1");
  bench::print_git_ratio(g_seconds, "merge 50 MiB texts vs git merge-file", "merge ours 50",
                         "merge git 50");
  std::printf("peak resident size: %ld MiB\n", peak_rss_kib() / 1024);
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
