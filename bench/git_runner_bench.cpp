/*
 * Times the Git runner and the output parsers against plain shell commands: many short processes,
 * a clone with streamed progress, one large blob read into memory, and the parsing of long status
 * and log outputs. The repositories are built on first use by functions that keep their result in
 * a static, all below one temporary folder. Each benchmark stores its seconds in g_seconds under a
 * text key, and main prints a ratio for each pair of keys after the runs, then removes the folder.
 * The short flag must be read before the first repository is built, since it sets their sizes.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "facilities/process/run.hpp"
#include "git_bench_context.hpp"
#include "qm2-git/command.hpp"
#include "qm2-git/parsers.hpp"
#include "qm2-git/runner.hpp"
#include "short_flag.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = facilities::process;
using namespace qm2::git;

bool g_short = false;
std::map<std::string, double> g_seconds;

fs::path work_root() {
  static const fs::path root = bench::temp_work_root("qm-git-bench-");
  return root;
}

std::string sh(const std::string& script, const fs::path& cwd = work_root()) {
  return bench::sh(script, cwd);
}

using bench::timed;

// One context for all commands, so git is looked up once. Several threads may call this together:
// the static is initialized by one of them while the others wait.
std::shared_ptr<GitContext> context() {
  static auto ctx = bench::git_bench_context(work_root());
  return ctx;
}

// Each command gets a default lock of its own unless one is passed in, and is marked Unlocked in
// either case.
GitCommand command(const fs::path& repo, std::vector<std::string> args, GitRunLock lock = {}) {
  auto c = git_command_new(context(), repo, std::move(lock));
  c.args = std::move(args);
  c.lock_mode = GitLockMode::Unlocked;
  return c;
}

const fs::path& small_repo() {
  static const fs::path p = [] {
    const auto dir = work_root() / "small";
    fs::create_directories(dir);
    // The name and email are given on the command line, so the commit works on a machine without a
    // Git identity.
    sh("git init -q -b main && echo a > a && git add a && git -c user.name=b -c user.email=b@b "
       "commit -qm a",
       dir);
    return dir;
  }();
  return p;
}

int runs() { return g_short ? 200 : 2000; }

void BM_RevParseOurs(benchmark::State& state) {
  // The benchmark's argument, 1 or 16, is the number of threads. It is also part of the key, which
  // main spells out again.
  const int at_once = static_cast<int>(state.range(0));
  for (auto _ : state) {
    g_seconds["rev-parse ours " + std::to_string(at_once)] = timed([&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < at_once; ++t) {
        threads.emplace_back([&] {
          // The runs are shared out among the threads: 2000 on 16 threads are 125 each.
          for (int i = 0; i < runs() / at_once; ++i) {
            if (!run_git_command(command(small_repo(), {"rev-parse", "HEAD"}), {})) std::abort();
          }
        });
      }
      for (auto& t : threads) t.join();
    });
  }
}
BENCHMARK(BM_RevParseOurs)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RevParseShell(benchmark::State& state) {
  const int at_once = static_cast<int>(state.range(0));
  const std::string n = std::to_string(runs());
  for (auto _ : state) {
    g_seconds["rev-parse shell " + std::to_string(at_once)] = timed([&] {
      // One at a time is a plain loop in a single shell. Otherwise xargs keeps up to at_once
      // processes going; -I{} makes it start one git per line of seq, though the number itself
      // isn't used.
      if (at_once == 1) {
        sh("i=0; while [ $i -lt " + n + " ]; do git rev-parse HEAD >/dev/null; i=$((i+1)); done",
           small_repo());
      } else {
        sh("seq " + n + " | xargs -P " + std::to_string(at_once) +
               " -I{} git rev-parse HEAD >/dev/null",
           small_repo());
      }
    });
  }
}
BENCHMARK(BM_RevParseShell)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Both the size in MiB and the number of files, as big_repo writes files of 1 MiB each.
std::size_t clone_mib() { return g_short ? 8 : 200; }

const fs::path& big_repo() {
  static const fs::path p = [] {
    const auto dir = work_root() / "big";
    fs::create_directories(dir);
    sh("git init -q -b main", dir);
    // The fixed seed gives the same bytes in each run of the program. Random bytes hardly
    // compress, so the clone has to move about the full size.
    std::mt19937_64 rng(7);
    const std::size_t files = clone_mib();
    std::string chunk(1 << 20, '\0');
    for (std::size_t f = 0; f < files; ++f) {
      for (auto& c : chunk) c = static_cast<char>(rng());
      std::ofstream(dir / ("f" + std::to_string(f)), std::ios::binary) << chunk;
    }
    sh("git add . && git -c user.name=b -c user.email=b@b commit -qm big", dir);
    return dir;
  }();
  return p;
}

void BM_CloneStreamingOurs(benchmark::State& state) {
  // Called for its effect: the repository must exist before the timed part begins.
  big_repo();
  for (auto _ : state) {
    const auto target = work_root() / "clone-ours";
    // git clone refuses a target folder that exists and isn't empty.
    fs::remove_all(target);
    auto [tx, rx] = qm2::vcs::new_progress_relay();
    // Drains the progress messages while the clone runs. The loop ends when recv() yields nothing,
    // and join() below waits for that, so the sending end must not be kept here: it is moved into
    // the run.
    std::thread reader([rx = rx] {
      while (rx.recv()) {
      }
    });
    g_seconds["clone ours"] = timed([&] {
      // git prints progress to a stderr that is no terminal only when told to with --progress.
      // --no-local makes it go through the normal transport instead of copying or linking the
      // object files.
      auto c = command(work_root(), {"clone", "--progress", "--no-local",
                                     "file://" + big_repo().string(), target.string()});
      if (!run_git_command_streaming(std::move(c), {}, std::move(tx))) std::abort();
    });
    reader.join();
  }
}
BENCHMARK(BM_CloneStreamingOurs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CloneShell(benchmark::State& state) {
  big_repo();
  for (auto _ : state) {
    const auto target = work_root() / "clone-shell";
    fs::remove_all(target);
    g_seconds["clone shell"] = timed([&] {
      sh("git clone -q --progress --no-local file://" + big_repo().string() + " " +
         target.string() + " 2>/dev/null");
    });
  }
}
BENCHMARK(BM_CloneShell)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& big_blob() {
  static const std::string id = [] {
    const auto dir = work_root() / "blob";
    fs::create_directories(dir);
    sh("git init -q -b main", dir);
    // Shifting by 20 turns MiB into bytes: 256 << 20 is 268,435,456. The unsigned literals keep
    // the value clear of signed arithmetic.
    std::string data((g_short ? 16u : 256u) << 20, '\0');
    std::mt19937_64 rng(9);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(dir / "blob.bin", std::ios::binary) << data;
    // -w stores the blob in the repository besides printing its id, so cat-file can find it later
    // without a commit. pop_back drops the newline after the id.
    auto out = sh("git hash-object -w blob.bin", dir);
    out.pop_back();
    return out;
  }();
  return id;
}

void BM_CatFileOurs(benchmark::State& state) {
  // Fetching the id first also writes the blob, which keeps that work out of the timed part.
  const auto id = big_blob();
  for (auto _ : state) {
    g_seconds["cat-file ours"] = timed([&] {
      auto r = run_git_command_bytes(command(work_root() / "blob", {"cat-file", "blob", id}), {});
      if (!r) std::abort();
      // Marks the bytes as used, so the compiler can't drop the result.
      benchmark::DoNotOptimize(r->stdout_bytes.data());
    });
  }
}
BENCHMARK(BM_CatFileOurs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatFileShell(benchmark::State& state) {
  const auto id = big_blob();
  for (auto _ : state) {
    // The extra cat makes git write into a pipe with a reader at the other end; sent straight to
    // /dev/null, the bytes would never be carried to another process.
    g_seconds["cat-file shell"] =
        timed([&] { sh("git cat-file blob " + id + " | cat > /dev/null", work_root() / "blob"); });
  }
}
BENCHMARK(BM_CatFileShell)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& status_output() {
  static const std::string out = [] {
    const auto dir = work_root() / "status";
    fs::create_directories(dir / "d");
    sh("git init -q -b main", dir);
    const int n = g_short ? 5000 : 100000;
    for (int i = 0; i < n; ++i)
      std::ofstream(dir / "d" / ("file-" + std::to_string(i) + ".txt")) << i;
    // All files are untracked, as nothing is ever added. --untracked-files=all lists each of them,
    // where the default would print the folder d as one entry. With -z the records end in NUL
    // bytes, which std::string holds like any others.
    return sh("git status --porcelain=v2 -z --untracked-files=all --branch", dir);
  }();
  return out;
}

void BM_StatusParse(benchmark::State& state) {
  const auto& out = status_output();
  for (auto _ : state) {
    // Only the parsing is timed, on text fetched once; main sets it beside the time git takes to
    // produce the same status.
    g_seconds["status parse"] =
        timed([&] { benchmark::DoNotOptimize(parse_status_v2(out).entries.size()); });
  }
}
BENCHMARK(BM_StatusParse)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusGitPrints(benchmark::State& state) {
  // The returned text isn't needed here, but the call builds the repository the command runs in.
  status_output();
  for (auto _ : state) {
    g_seconds["status git"] = timed([&] {
      sh("git status --porcelain=v2 -z --untracked-files=all --branch > /dev/null",
         work_root() / "status");
    });
  }
}
BENCHMARK(BM_StatusGitPrints)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& log_output() {
  static const std::string out = [] {
    const auto dir = work_root() / "log";
    fs::create_directories(dir);
    sh("git init -q -b main", dir);
    const int n = g_short ? 2000 : 50000;
    std::string stream;
    for (int i = 0; i < n; ++i) {
      // A subject, an empty line and a body, so the parser meets multi-line messages. The data
      // line below needs the exact byte count, which for commit 0 is 20.
      const std::string msg =
          "commit " + std::to_string(i) + "\n\nbody of " + std::to_string(i) + "\n";
      // The commits carry no files. Without a from line, each continues the branch where the
      // previous one in the stream left it, which gives a straight history with times one second
      // apart.
      stream += "commit refs/heads/main\ncommitter A <a@a> " + std::to_string(1'600'000'000 + i) +
                " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n";
    }
    // The temporary stream closes at the end of this statement, so the file is complete when git
    // reads it. No checkout follows, as git log needs just the commits.
    std::ofstream(dir / "stream") << stream;
    sh("git fast-import --quiet < stream", dir);
    return sh("git log --format='" + std::string(COMMIT_LOG_FORMAT) + "'", dir);
  }();
  return out;
}

void BM_LogParse(benchmark::State& state) {
  const auto& out = log_output();
  for (auto _ : state) {
    g_seconds["log parse"] =
        timed([&] { benchmark::DoNotOptimize(parse_log_records(out).size()); });
  }
}
BENCHMARK(BM_LogParse)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogGitPrints(benchmark::State& state) {
  log_output();
  for (auto _ : state) {
    g_seconds["log git"] = timed([&] {
      sh("git log --format='" + std::string(COMMIT_LOG_FORMAT) + "' > /dev/null",
         work_root() / "log");
    });
  }
}
BENCHMARK(BM_LogGitPrints)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void ratio(const char* what, const std::string& ours, const std::string& peer) {
  // A filter may have left one side out. The test also keeps operator[] below from adding a zero
  // entry and dividing by it.
  if (!g_seconds.count(ours) || !g_seconds.count(peer)) return;
  std::printf("%s: ours %.3f s, %s %.3f s, ratio ours/peer %.2f\n", what, g_seconds[ours],
              peer.c_str(), g_seconds[peer], g_seconds[ours] / g_seconds[peer]);
}

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string n = std::to_string(runs());
  // The keys end in the thread count that the benchmark was registered with; another Arg there
  // needs its own line here.
  ratio((n + " rev-parse HEAD, one at a time").c_str(), "rev-parse ours 1", "rev-parse shell 1");
  ratio((n + " rev-parse HEAD, 16 at once").c_str(), "rev-parse ours 16", "rev-parse shell 16");
  ratio((std::to_string(clone_mib()) + " MiB streaming clone").c_str(), "clone ours",
        "clone shell");
  ratio("cat-file of one blob", "cat-file ours", "cat-file shell");
  ratio("parse_status_v2 beside git printing the status", "status parse", "status git");
  ratio("parse_log_records beside git printing the log", "log parse", "log git");
  std::error_code ec;
  fs::remove_all(work_root(), ec);
  return 0;
}
