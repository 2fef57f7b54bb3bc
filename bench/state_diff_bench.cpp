// The state diff beside `git diff-tree -r` on the same trees (100k files in 1k folders; --short:
// 10k in 100), the states on a real local store and read anew each iteration: 1% of the files
// changed, every file changed, and a new 10k-file folder; our diff into a list at 1 and 8
// workers, and the revision diff stream through a 64-entry channel. Ratios and the peak RSS
// are printed at the end of one run. `--perf-control=CTL,ACK` (perf_attach.hpp) records our
// timed diffs only.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_repository.hpp"
#include "bench_support.hpp"
#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "perf_attach.hpp"
#include "short_flag.hpp"
#include "state_builder/state_builder.hpp"
#include "vorn-revision/diff/revision_diff_task.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/store_selection.hpp"

namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
namespace rt = facilities::runtime;
using rev::test::StateRow;

// Must be set before trees() is first called, because the states and git trees are built once from
// the folder count it gives.
bool g_short = false;
std::map<std::string, double> g_seconds;

int folders() { return g_short ? 100 : 1000; }
constexpr int kFilesPerFolder = 100;

fs::path work_root() {
  static const fs::path root = bench::temp_work_root("qm-state-diff-bench-");
  return root;
}

void keep(const std::string& key, double s) { bench::keep_fastest(g_seconds, key, s); }

// The folder number is repeated in the file name, so no two folders share a name: file_path(3, 7)
// is "folder3/asset_3_7.psd".
std::string file_path(int f, int i) {
  return "folder" + std::to_string(f) + "/asset_" + std::to_string(f) + "_" + std::to_string(i) +
         ".psd";
}

std::shared_ptr<rev::Repository> repository() {
  static std::shared_ptr<rev::Repository> repo = [] {
    return bench::open_bench_repository(work_root() / "vorn", {}, 0x42);
  }();
  return repo;
}

// The base tree and the three changed ones: rows for our states, fast-import for git's.
enum Case { kBase, kOnePercent, kAll, kNewFolder, kCases };
// Indexed by Case, so the order must follow the enum. The names are also the first part of the
// timing keys, which main builds again from this table.
const char* kNames[] = {"base", "1% changed", "all changed", "new 10k-file folder"};

std::vector<StateRow> rows_of(Case c) {
  std::vector<StateRow> rows;
  for (int f = 0; f < folders(); ++f) {
    for (int i = 0; i < kFilesPerFolder; ++i) {
      // File 7 of folder 3 holds "v1 3 7\n". A change turns the digit at index 1 into 2, so the
      // size stays the same and the difference lies in the content alone.
      std::string content = "v1 " + std::to_string(f) + " " + std::to_string(i) + "\n";
      // One file in each folder changes: folder 3 changes file 3, folder 250 changes file 50. That
      // is 1% of the files, spread so that no folder is left unchanged.
      if ((c == kOnePercent && i == f % kFilesPerFolder) || c == kAll) content[1] = '2';
      rows.push_back(StateRow::file(file_path(f, i), content));
    }
  }
  // 100 * 100 = 10,000 added files, or 100 * 10 = 1,000 with --short. The base rows above stay as
  // they are.
  if (c == kNewFolder) {
    for (int i = 0; i < kFilesPerFolder * (g_short ? 10 : 100); ++i)
      rows.push_back(StateRow::file("fresh/new_" + std::to_string(i) + ".psd", "n\n"));
  }
  return rows;
}

// Both arrays are indexed by Case: the address of our stored state and the hash of git's tree for
// the same rows.
struct Trees {
  vorn::error_set::Hash ours[kCases];
  std::string git[kCases];
};

// Built on the first call and kept for the process. The callers reach it outside their timed
// parts, so neither the state writes nor the import count.
const Trees& trees() {
  static const Trees t = [] {
    Trees out;
    const fs::path git = work_root() / "git";
    bench::sh("git init -q " + git.string(), work_root());
    std::ofstream stream(work_root() / "stream", std::ios::binary);
    for (int c = 0; c < kCases; ++c) {
      const auto rows = rows_of(static_cast<Case>(c));
      auto written = rev::test::write_state(*repository(), rows);
      if (!written) {
        std::fprintf(stderr, "state write failed: %s\n", written.error().to_string().c_str());
        std::exit(2);
      }
      out.ours[c] = written->address;
      // Each case gets a commit on a branch of its own. `deleteall` empties the tree first, so the
      // commit holds exactly the rows that follow.
      stream << "commit refs/heads/case" << c
             << "\ncommitter B <b@example.com> 0 +0000\ndata 0\n\ndeleteall\n";
      for (const auto& row : rows) {
        // fast-import reads as many bytes as the `data` line states, so the count must be the byte
        // size of the content: "v1 3 7\n" is announced as 7.
        stream << "M 100644 inline " << row.path << "\ndata " << row.content.size() << "\n"
               << row.content << "\n";
      }
      stream << "\n";
    }
    // Closing writes out what is still buffered; git would otherwise read a cut-off stream.
    stream.close();
    bench::sh("git fast-import --quiet < ../stream", git);
    // `^{tree}` goes from the commit to its tree, so the two sides compare trees only. The cut at
    // 40 characters drops the newline after the hash.
    for (int c = 0; c < kCases; ++c)
      out.git[c] =
          bench::sh("git rev-parse case" + std::to_string(c) + "^{tree}", git).substr(0, 40);
    return out;
  }();
  return t;
}

rev::SharedState read(const vorn::error_set::Hash& address) {
  auto s = rev::test::reread_state(*repository(), address);
  if (!s) std::exit(3);
  return *s;
}

void BM_Ours(benchmark::State& st) {
  const Case c = static_cast<Case>(st.range(0));
  const std::size_t workers = static_cast<std::size_t>(st.range(1));
  // Made once per benchmark, so starting the threads is not part of the time. Starting and joining
  // the task is.
  rt::ThreadPool pool = rt::ThreadPool::fixed("bench-diff", workers);
  for (auto _ : st) {
    auto before = read(trees().ours[kBase]);
    auto after = read(trees().ours[c]);
    std::vector<rev::NodeChange> changes;
    double s = bench::timed([&] {
      bench::PerfPhase phase;
      auto done = rt::spawn(pool.handle(), [&] {
                    // The sink fills a vector that lives outside the timed part, so freeing the
                    // list is not counted. The join below keeps the references valid while the
                    // task runs.
                    rev::ChangeSink sink(changes);
                    return rev::walk_state_changes(std::nullopt, repository(), before, repository(),
                                                   after, sink, 0);
                  }).join();
      // Two failures are told apart by level: the task itself did not finish, or it finished and
      // the walk returned an error.
      if (!done || !*done) std::exit(4);
    });
    st.SetIterationTime(s);
    keep(std::string(kNames[c]) + " ours " + std::to_string(workers), s);
  }
}

void BM_Stream(benchmark::State& st) {
  const Case c = static_cast<Case>(st.range(0));
  for (auto _ : st) {
    auto before = read(trees().ours[kBase]);
    auto after = read(trees().ours[c]);
    std::size_t received = 0;
    double s = bench::timed([&] {
      bench::PerfPhase phase;
      // The sender moves into the task, so the channel can close when the diff is done and end the
      // receive loop. Draining has to come before the join: with more than 64 changes and no
      // reader, the full channel would hold the task up.
      auto [tx, rx] = rt::bounded_channel<rev::NodeChange>(64);
      auto task = rt::spawn_blocking([&, tx = std::move(tx)]() mutable {
        return rev::revision_diff_task(rev::SharedPath(), repository(), before, after,
                                       std::move(tx));
      });
      while (rx.recv()) ++received;
      auto done = task.join();
      if (!done || !*done) std::exit(4);
    });
    st.SetIterationTime(s);
    keep(std::string(kNames[c]) + " stream", s);
  }
}

void BM_Git(benchmark::State& st) {
  const Case c = static_cast<Case>(st.range(0));
  const fs::path git = work_root() / "git";
  // Calling trees() here does the import before the loop starts. What is timed is the shell and
  // git process with its reads.
  const std::string cmd =
      "git diff-tree -r " + trees().git[kBase] + " " + trees().git[c] + " > /dev/null";
  for (auto _ : st) {
    double s = bench::timed([&] { bench::sh(cmd, git); });
    st.SetIterationTime(s);
    keep(std::string(kNames[c]) + " git", s);
  }
}

// Manual time makes the library report the seconds given to SetIterationTime, which leaves out
// reading the two states.
#define QM_BENCH(f) BENCHMARK(f)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime()
// The first argument is the case, the second the number of workers. main prints worker counts 1
// and 8, so another count needs a key there too.
QM_BENCH(BM_Ours)
    ->Args({kOnePercent, 1})
    ->Args({kOnePercent, 8})
    ->Args({kAll, 1})
    ->Args({kAll, 8})
    ->Args({kNewFolder, 1})
    ->Args({kNewFolder, 8});
QM_BENCH(BM_Stream)->Arg(kOnePercent)->Arg(kAll)->Arg(kNewFolder);
QM_BENCH(BM_Git)->Arg(kOnePercent)->Arg(kAll)->Arg(kNewFolder);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  bench::take_perf_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("state diff beside git diff-tree -r (%d files in %d folders, fastest of 3)\n",
              folders() * kFilesPerFolder, folders());
  // Starts after kBase, which is the left side of each diff and has no row of its own.
  for (int c = kOnePercent; c < kCases; ++c) {
    const std::string name = kNames[c];
    // A benchmark that was filtered out has no entry, and operator[] then gives 0. The test on git
    // below keeps that from becoming a division by zero.
    const double git = g_seconds[name + " git"];
    for (const std::string& ours : {name + " ours 1", name + " ours 8", name + " stream"}) {
      std::printf("  %-32s ours %.4f s, git %.4f s, ratio ours/git %.2f\n", ours.c_str(),
                  g_seconds[ours], git, git > 0 ? g_seconds[ours] / git : 0.0);
    }
  }
  rusage usage{};
  // RUSAGE_SELF leaves out the git child processes. Linux gives ru_maxrss in KiB, hence the
  // division by 1024 for MiB.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::error_code ec;
  fs::remove_all(work_root(), ec);
  return 0;
}
