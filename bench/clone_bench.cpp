// Clone and file reset on a real tree beside git: 20,000 files of 4 KiB (--short: 2,000) are
// committed and pushed to the loopback remote, then cloned into an empty folder beside `git
// clone file://` of the same tree; after 1% of the files are edited, the reset of the whole
// tree beside `git reset --hard`. MB/s, files/s, the ratios and the peak resident size are
// printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench_calls.hpp"
#include "bench_support.hpp"
#include "git_bench_repo.hpp"
#include "short_flag.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/file_reset.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_clone.hpp"

namespace {

namespace fs = std::filesystem;

bool g_short = false;
std::map<std::string, double> g_seconds;
constexpr std::size_t kFileBytes = 4096;

int files() { return g_short ? 2'000 : 20'000; }
fs::path root() {
  static const fs::path r = bench::temp_work_root("qm-clone-bench-");
  return r;
}
std::string sh(const std::string& script) { return bench::sh(script, root(), "failed"); }
void keep(const std::string& key, double s) { bench::keep_fastest(g_seconds, key, s); }

std::string rel(int i) {
  return "folder" + std::to_string(i % 200) + "/asset_" + std::to_string(i) + ".bin";
}
void write_tree(const fs::path& at) {
  for (int i = 0; i < files(); ++i) {
    fs::create_directories((at / rel(i)).parent_path());
    std::string s(kFileBytes, static_cast<char>('a' + i % 26));
    std::memcpy(s.data(), &i, sizeof i);
    std::ofstream(at / rel(i), std::ios::binary) << s;
  }
}

using bench::check;
using bench::in_call;

struct Setup {
  vorn::testing::LoopbackRemote remote;
  std::string url;
  fs::path source = root() / "source";
  fs::path peer = root() / "peer";
};

Setup& setup() {
  static Setup* s = [] {
    auto* made = new Setup;
    vorn::start_library();
    made->url = made->remote.address() + "/team/bench";
    bench::create_repository(made->source, made->url, false);
    write_tree(made->source);
    bench::stage_and_commit(made->source, {""}, "tree");
    check(in_call(made->source, false,
                  [&] {
                    return vorn::branch::push(vorn::VornBranchPushArgs{"", 0});
                  }),
          "push");
    fs::create_directories(made->peer);
    write_tree(made->peer);
    bench::sh(
        "git init -q && git add -A && git -c user.name=b -c user.email=b@example.invalid "
        "commit -q -m tree",
        made->peer, "git set-up failed");
    return made;
  }();
  return *s;
}

void report(benchmark::State& state, double seconds) {
  state.counters["files/s"] = files() / seconds;
  state.counters["MB/s"] = files() * static_cast<double>(kFileBytes) / 1e6 / seconds;
}

void BM_CloneOurs(benchmark::State& state) {
  Setup& s = setup();
  // Across repetitions too: each clone goes to a folder of its own.
  static int n = 0;
  for (auto _ : state) {
    const fs::path dest = root() / ("ours" + std::to_string(n++));
    const double t = bench::timed([&] {
      vorn::VornRepositoryCloneArgs args;
      args.repository_url = s.url;
      check(in_call(dest, false, [&] { return vorn::repository_clone(std::move(args)); }), "clone");
    });
    keep("clone ours", t);
    report(state, t);
  }
}

void BM_CloneGit(benchmark::State& state) {
  Setup& s = setup();
  static int n = 0;
  for (auto _ : state) {
    const std::string dest = "git" + std::to_string(n++);
    const double t = bench::timed(
        [&] { sh("git clone -q --no-hardlinks file://" + s.peer.string() + " " + dest); });
    keep("clone git", t);
    report(state, t);
  }
}

void edit_one_percent(const fs::path& at) {
  for (int i = 0; i < files(); i += 100) std::ofstream(at / rel(i), std::ios::binary) << "edited";
}

void BM_ResetOurs(benchmark::State& state) {
  setup();
  const fs::path tree = root() / "ours0";
  for (auto _ : state) {
    state.PauseTiming();
    edit_one_percent(tree);
    state.ResumeTiming();
    const double t = bench::timed([&] {
      vorn::VornFileResetArgs args;
      args.paths = {tree.string()};
      check(in_call(tree, true, [&] { return vorn::file::reset(args); }), "reset");
    });
    keep("reset ours", t);
  }
}

void BM_ResetGit(benchmark::State& state) {
  setup();
  const fs::path tree = root() / "git0";
  for (auto _ : state) {
    state.PauseTiming();
    edit_one_percent(tree);
    state.ResumeTiming();
    const double t = bench::timed([&] { bench::sh("git reset -q --hard", tree, "git reset"); });
    keep("reset git", t);
  }
}

BENCHMARK(BM_CloneOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneGit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResetOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResetGit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::print_git_ratio(g_seconds, "clone into an empty folder vs git clone file://", "clone ours",
                         "clone git");
  bench::print_git_ratio(g_seconds, "reset of the tree after 1% edits vs git reset --hard",
                         "reset ours", "reset git");
  std::printf("peak resident size: %ld MiB\n", bench::peak_rss_kib() / 1024);
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
