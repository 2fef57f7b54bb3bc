// The submit of a 1% edit beside git: an art tree of 2,048 MiB (--short: 64 MiB) committed and
// pushed to the loopback remote, then `art-tree --mutate 1` and the service's submit of the
// changed files (stage, commit, push, the refreshes); beside `git add -A && git commit && git
// push` of the same trees to a local bare repository. Seconds and bytes sent, with the ratios
// against their targets, are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "bench_calls.hpp"
#include "bench_support.hpp"
#include "qm2-vorn-service/actions/submit.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "short_flag.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/library_start.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::testing::LoopbackRemote;

bool g_short = false;
std::map<std::string, double> g_seconds;
std::map<std::string, std::uint64_t> g_bytes;

int mib() { return g_short ? 64 : 2048; }
fs::path root() {
  static const fs::path r = bench::temp_work_root("qm-submit-bench-");
  return r;
}
using bench::fail;
void art_tree(const fs::path& at, const std::string& extra) {
  bench::art_tree(fs::path(QM_SHARED_DIR) / "tools", at, mib(), extra, root());
}

using bench::check;
using bench::in_call;

struct Setup {
  LoopbackRemote remote;
  fs::path ours = root() / "ours";
  fs::path git = root() / "git";
  fs::path bare = root() / "bare.git";
};

Setup& setup() {
  static Setup* s = [] {
    auto* made = new Setup;
    vorn::start_library();
    bench::create_repository(made->ours, made->remote.address() + "/team/bench", false);
    art_tree(made->ours, "");
    bench::stage_and_commit(made->ours, {""}, "art");
    check(in_call(made->ours, false, [&] { return vorn::branch::push({"", 0}); }), "push");

    art_tree(made->git, "");
    bench::sh("git init -q --bare " + made->bare.string(), root());
    bench::sh(
        "git init -q && git add -A && git -c user.name=b -c user.email=b@example.invalid "
        "commit -q -m art && git push -q " +
            made->bare.string() + " HEAD:refs/heads/main",
        made->git, "git first push failed");
    return made;
  }();
  return *s;
}

void BM_SubmitOurs(benchmark::State& state) {
  Setup& s = setup();
  art_tree(s.ours, " --mutate 1");
  // What the page hands the submit: the changed files of the working copy.
  auto status =
      qm2::vorn_backend::branch_info(s.ours, "", qm2::vorn_backend::fresh_op_context(), true);
  if (!status) fail("status failed");
  std::vector<std::string> selection;
  for (const auto& f : status->files) selection.push_back(f.path);
  auto service = qm2::vorn_service::open_vorn_service(s.ours);
  for (auto _ : state) {
    s.remote.clear_writes();
    const double t = bench::timed([&] {
      auto done = qm2::vorn_service::submit_changes(*service, qm2::vorn_backend::fresh_op_context(),
                                                    "edit", selection, false, nullptr);
      if (!done || !std::holds_alternative<qm2::vorn_service::SubmitOutcome::Pushed>(done->value))
        fail("submit did not push");
    });
    bench::keep_fastest(g_seconds, "submit ours", t);
    std::uint64_t bytes = 0;
    for (const auto& w : s.remote.writes()) bytes += w.bytes;
    g_bytes["submit ours"] = bytes;
  }
}

void BM_SubmitGit(benchmark::State& state) {
  Setup& s = setup();
  art_tree(s.git, " --mutate 1");
  for (auto _ : state) {
    const std::uint64_t before = bench::folder_bytes(s.bare);
    const double t = bench::timed([&] {
      bench::sh(
          "git add -A && git -c user.name=b -c user.email=b@example.invalid commit -q -m "
          "edit && git push -q " +
              s.bare.string() + " HEAD:refs/heads/main",
          s.git, "git submit failed");
    });
    bench::keep_fastest(g_seconds, "submit git", t);
    g_bytes["submit git"] = bench::folder_bytes(s.bare) - before;
  }
}

BENCHMARK(BM_SubmitOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitGit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("art tree: %d MiB, 1%% edited\n", mib());
  for (const auto& [key, bytes] : g_bytes)
    std::printf("%s: %.2f s, %.1f MiB sent\n", key.c_str(), g_seconds[key], bytes / 1048576.0);
  bench::print_target_ratio(g_seconds, "submit vs git add, commit and push", "submit ours",
                            "submit git", 0.5);
  if (g_bytes["submit git"] > 0) {
    const double ratio =
        static_cast<double>(g_bytes["submit ours"]) / static_cast<double>(g_bytes["submit git"]);
    std::printf("bytes sent vs git's: %.2fx (target <= 2x: %s)\n", ratio,
                ratio <= 2.0 ? "met" : "missed");
  }
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
