// The working-copy calls as the application makes them, each beside its floor or its peer:
// - the status (with the working-tree scan) of a committed tree of unchanged files: through the
//   call in process, through the real vorn-service process, the library's repository_status
//   called directly on an opened repository, and a warm `git status --porcelain=v2` of the
//   same files;
// - the stage of 1% of the files after an edit of each, through the call, against `git add` of
//   the same paths.
// Prints the ratios at the end. --short shrinks the tree (5,000 files instead of 100,000).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "facilities/process/child.hpp"
#include "short_flag.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/local_service.hpp"
#include "vorn_service_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = facilities::process;
namespace rev = vorn::revision;

bool g_short = false;
std::map<std::string, double> g_seconds;  // the fastest iteration of each figure
fs::path g_root;
// Raised by each edit round and written into the files. BM_StageCall and BM_GitAdd share it, so no
// round repeats an earlier text.
int g_edit_round = 0;

void no_events(const rev::RelayEvent&) {}

vorn::VornCallGlobals globals_for(const fs::path& repository) {
  vorn::VornCallGlobals g;
  g.repository_path = repository.string();
  g.working_directory = repository.string();
  g.local = 1;
  return g;
}

// Stopped at the end of main, before the run's root goes.
std::optional<bench::VornServiceProcess> g_service;
// Benchmarks call this before their loop, which keeps the process start out of the figures. g_root
// must be set by then.
bench::VornServiceProcess& service() {
  if (!g_service) g_service.emplace(g_root);
  return *g_service;
}

int file_count() { return g_short ? 5000 : 100000; }
// The remainder spreads the files over 1,000 folders: 1234 gives art/234/1234.txt. That is 100
// files per folder in a full run and 5 in a short one.
std::string rel_path(int i) {
  return "art/" + std::to_string(i % 1000) + "/" + std::to_string(i) + ".txt";
}

// For setup steps, which have no benchmark state to report to: any code but 0 ends the process.
void must(std::uint32_t code, const char* what) {
  if (code == 0) return;
  std::fprintf(stderr, "%s failed: %u\n", what, code);
  std::exit(1);
}

// The same committed files in a Vorn working copy and a git one.
struct Trees {
  fs::path vorn, git;
};
const Trees& trees() {
  // Built on the first call and then shared by all the benchmarks here, so edits made by one
  // remain for those that run later.
  static const Trees made = [] {
    Trees t{g_root / "vorn", g_root / "git"};
    // Both roots get the same paths and the same text, so each side works on equal input.
    for (const fs::path& root : {t.vorn, t.git}) {
      for (int i = 0; i < file_count(); ++i) {
        const fs::path file = root / rel_path(i);
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "file " << i << "\n";
      }
    }
    vorn::VornRepositoryCreateArgs create;
    create.repository_url = "bench";
    must(vorn::run_in_process(no_events, globals_for(t.vorn), create), "create");
    // Stages the whole folder by name, where BM_StageCall lists single files. The repository must
    // exist before this and the commit must follow it.
    must(vorn::run_in_process(no_events, globals_for(t.vorn),
                              vorn::VornFileStageArgs{{"art"}, 0, 1}),
         "stage");
    vorn::VornRevisionCommitArgs commit;
    commit.message = "all";
    must(vorn::run_in_process(no_events, globals_for(t.vorn), commit), "commit");
    // The name and email are passed with -c, so the commit does not depend on the machine's git
    // settings. The closing status lets git refresh its index, so that BM_GitStatus starts warm.
    bench::sh(
        "git init -q . && git add -A && git -c user.name=b -c user.email=b@example.test "
        "commit -q -m all && git status --porcelain=v2 >/dev/null",
        t.git);
    return t;
  }();
  return made;
}

// Both variants of BM_StatusCall send this one request, so they differ only in the path it takes.
const vorn::CallRequest kScan = vorn::VornRepositoryStatusArgs{0, 1, 0, 0, 0, 0, 0, {}};

template <bool kThroughService>
void BM_StatusCall(benchmark::State& state) {
  const Trees& t = trees();
  if (kThroughService) service();
  const char* key = kThroughService ? "status through service" : "status in process";
  for (auto _ : state) {
    const double s = bench::timed([&] {
      const auto code = kThroughService
                            ? vorn::run_service_call(no_events, globals_for(t.vorn), kScan)
                            : vorn::run_in_process(no_events, globals_for(t.vorn), kScan);
      if (code != 0) state.SkipWithError("status failed");
    });
    bench::keep_fastest(g_seconds, key, s);
  }
}

// The library's status itself, on a repository opened as the call's frame opens it.
void BM_StatusDirect(benchmark::State& state) {
  const Trees& t = trees();
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->globals = globals_for(t.vorn);
  ctx->working_folder = t.vorn;
  rev::RepositoryStatusArgs args;
  // The scan is switched on so that the direct call looks at the working tree, as the other status
  // figures do.
  args.scan = true;
  for (auto _ : state) {
    // Taking the write token and opening the repository are inside the timed part, so this figure
    // covers more than repository_status alone.
    const double s = bench::timed([&] {
      rev::with_execution_context(ctx, [&] {
        auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(t.vorn),
                                                        t.vorn, rev::OpenAccess::Write);
        // The status is asked for only if the opening succeeded; a failure of either marks the
        // benchmark as failed.
        if (!repository || !rev::repository_status(*repository, args))
          state.SkipWithError("status failed");
      });
    });
    bench::keep_fastest(g_seconds, "status direct", s);
  }
}

void BM_GitStatus(benchmark::State& state) {
  const Trees& t = trees();
  for (auto _ : state) {
    // Includes starting git for each status.
    const double s =
        bench::timed([&] { bench::sh("git status --porcelain=v2 >/dev/null", t.git); });
    bench::keep_fastest(g_seconds, "git status", s);
  }
}

// 1% of the files, edited anew in both trees before each round.
std::vector<std::string> edit_one_percent() {
  const Trees& t = trees();
  std::vector<std::string> paths;
  // The new number changes every edited file: in round 2, file 300 holds "edit 2 of 300". With the
  // same text as before there would be no new content to stage.
  ++g_edit_round;
  // A step of 100 picks 1,000 of 100,000 files, or 50 of 5,000. Since folders follow i % 1000, the
  // edits fall in ten of them: 0, 100, up to 900.
  for (int i = 0; i < file_count(); i += 100) {
    paths.push_back(rel_path(i));
    for (const fs::path& root : {t.vorn, t.git})
      std::ofstream(root / rel_path(i)) << "edit " << g_edit_round << " of " << i << "\n";
  }
  return paths;
}

void BM_StageCall(benchmark::State& state) {
  const Trees& t = trees();
  for (auto _ : state) {
    state.PauseTiming();
    // The edits and the building of the request happen while the library's clock is paused and
    // before bench::timed starts, so neither measure includes them.
    const vorn::CallRequest stage = vorn::VornFileStageArgs{edit_one_percent(), 0, 0};
    state.ResumeTiming();
    const double s = bench::timed([&] {
      if (vorn::run_in_process(no_events, globals_for(t.vorn), stage) != 0)
        state.SkipWithError("stage failed");
    });
    bench::keep_fastest(g_seconds, "stage", s);
  }
}

void BM_GitAdd(benchmark::State& state) {
  const Trees& t = trees();
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The inner block closes the stream, which writes out its buffer before git reads the list.
      // Git expects one path per line, relative to the tree it runs in.
      std::ofstream list(g_root / "paths.txt");
      for (const auto& p : edit_one_percent()) list << p << "\n";
    }
    state.ResumeTiming();
    const double s = bench::timed([&] {
      bench::sh("git add --pathspec-from-file=" + (g_root / "paths.txt").string(), t.git);
    });
    bench::keep_fastest(g_seconds, "git add", s);
  }
}

// Benchmarks run in the order registered. The status ones come first because their summary speaks
// of unchanged files, and the last two edit the trees.
BENCHMARK(BM_StatusCall<false>)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusCall<true>)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusDirect)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitStatus)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageCall)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitAdd)->Iterations(3)->Unit(benchmark::kMillisecond);

// A figure that was not recorded gives 0, which main checks for before dividing.
double figure(const char* key) {
  auto it = g_seconds.find(key);
  return it == g_seconds.end() ? 0 : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  g_root = bench::temp_work_root("client-calls-bench-");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double call = figure("status in process"), through = figure("status through service"),
               direct = figure("status direct"), git = figure("git status");
  // One missing figure drops the whole line, since its ratios use all four. A call of 300 ms
  // against 200 ms direct shows as call/direct 1.50.
  if (call > 0 && through > 0 && direct > 0 && git > 0) {
    std::printf(
        "status of %d unchanged files: call %.1f ms, through the service %.1f ms, "
        "repository_status %.1f ms, git status --porcelain=v2 %.1f ms; call/direct %.2f, "
        "service/direct %.2f, call/git %.2f\n",
        file_count(), call * 1e3, through * 1e3, direct * 1e3, git * 1e3, call / direct,
        through / direct, call / git);
  }
  const double stage = figure("stage"), add = figure("git add");
  if (stage > 0 && add > 0) {
    // file_count() is a multiple of 100 in both modes, so this division gives exactly the number
    // of paths edited per round.
    std::printf("stage of %d edited files: %.1f ms, git add %.1f ms (ratio %.2f)\n",
                file_count() / 100, stage * 1e3, add * 1e3, stage / add);
  }
  g_service.reset();
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
  return 0;
}
