// Event payloads written by the records' rows beside the builders the library's emitters use
// (the status file record's parsed-document builder, the commit count's text builder), per
// event; then, on real trees, a status of N files (1% changed, and all untracked) and a commit
// of N/10 files through the library, beside `git status --porcelain` on the same tree: the
// status with the landed builders and with the rows installed as the library's writers, and
// the time its file records' payloads take in either writer.
//
//   event_records_bench [--files N] [benchmark flags]   (N defaults to 100000)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.hpp"
#include "bench_support.hpp"
#include "vorn-base/vorn_text.hpp"
#include "vorn-revision/event_record_writers.hpp"
#include "vorn-revision/progress_reporting.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn/event/codec.hpp"
#include "vorn/event/file_rows.hpp"
#include "vorn/event/repository_rows.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_status.hpp"

namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
namespace ve = vorn::event;
namespace vb = vorn::base;
using Clock = std::chrono::steady_clock;

rev::NodeChange sample_change(int i) {
  rev::NodeChange change;
  change.action = i % 3 == 0 ? rev::ChangeAction::Add : rev::ChangeAction::Graft;
  change.path = rev::SharedPath::from_str("art/level" + std::to_string(i % 97) + "/texture_" +
                                          std::to_string(i) + ".png");
  change.to.flags = rev::node_flags::File;
  change.from.flags = rev::node_flags::File;
  return change;
}

// The status file record as the rows write it, filled from the change as the emitter does.
std::string rows_status_file(const rev::NodeChange& change, std::uint64_t size) {
  vb::VornRepositoryStatusFileEventData r;
  const std::string path(change.path.display());
  r.path = vb::VornText{const_cast<char*>(path.c_str()), path.size()};  // borrowed, not released
  r.size = size;
  const auto kind = static_cast<std::uint32_t>(change.action);
  r.action = kind >= 1 && kind <= 4 ? kind : 0;
  r.type = 1;
  auto out = ve::encode_record(r);
  return out ? std::move(*out) : std::string();
}

void BM_StatusFileRecord_Rows(benchmark::State& state) {
  const auto change = sample_change(7);
  for (auto _ : state) benchmark::DoNotOptimize(rows_status_file(change, 1234));
}
BENCHMARK(BM_StatusFileRecord_Rows);

void BM_StatusFileRecord_LandedBuilder(benchmark::State& state) {
  rev::install_event_record_writers({});
  const auto change = sample_change(7);
  for (auto _ : state) benchmark::DoNotOptimize(rev::file_event_from_change(change, 1234).first);
}
BENCHMARK(BM_StatusFileRecord_LandedBuilder);

rev::CommitCountData sample_counts() {
  return {12, 40, 3000, 10000, 1, 2, 3, 123456789, 987654321, false};
}

void BM_CommitProgressRecord_Rows(benchmark::State& state) {
  const auto d = sample_counts();
  vb::VornRevisionCommitProgressEventData r;
  r.count = {d.directory_count,   d.directory_total,        d.file_count,
             d.file_total,        d.directory_delete_count, d.file_modify_count,
             d.file_delete_count, d.bytes_transferred,      d.bytes_total,
             d.discovery_complete};
  for (auto _ : state) benchmark::DoNotOptimize(ve::encode_record(r));
}
BENCHMARK(BM_CommitProgressRecord_Rows);

void BM_CommitProgressRecord_LandedBuilder(benchmark::State& state) {
  rev::install_event_record_writers({});
  const auto d = sample_counts();
  for (auto _ : state) benchmark::DoNotOptimize(rev::commit_progress_payload(d));
}
BENCHMARK(BM_CommitProgressRecord_LandedBuilder);

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void write_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path p = root / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt");
    if (i % 100 == 0) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "file " << i << " of the bench tree\n";
  }
}

// One scanning status through the library; its wall time and its file records' payloads.
double library_status(const fs::path& tree, std::vector<std::string>* payloads) {
  std::mutex mu;
  const auto start = Clock::now();
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->globals.repository_path = tree.string();
  ctx->globals.local = 1;
  ctx->working_folder = tree;
  ctx->emit = [&](std::string_view name, std::string_view payload) {
    if (name != "repositoryStatusFile") return;
    std::lock_guard l(mu);
    payloads->emplace_back(payload);
  };
  vorn::VornRepositoryStatusArgs args;
  args.scan = 1;
  bench::check(rev::with_execution_context(ctx, [&] { return vorn::repository_status(args); }),
               "status");
  return seconds_since(start);
}

// git over the same tree, its own folder beside it (inside, its objects would be files the
// library's scan lists).
std::string git_in(const fs::path& tree) {
  return "git --git-dir=" + (tree.parent_path() / (tree.filename().string() + ".git")).string() +
         " --work-tree=.";
}

double git_status(const fs::path& tree) {
  const auto start = Clock::now();
  bench::sh(git_in(tree) + " status --porcelain --untracked-files=all > /dev/null", tree,
            "git status");
  return seconds_since(start);
}

// The cost of writing the records of one status again, by each writer, from their decoded
// form: what the status would spend on its payloads with either one.
std::pair<double, double> payload_costs(const std::vector<std::string>& payloads) {
  std::vector<vb::VornRepositoryStatusFileEventData> records;
  records.reserve(payloads.size());
  std::vector<rev::NodeChange> changes;
  changes.reserve(payloads.size());
  for (const std::string& p : payloads) {
    auto r = ve::decode_record<vb::VornRepositoryStatusFileEventData>(p);
    if (!r) bench::fail("a status file record did not decode: " + r.error().message);
    rev::NodeChange c;
    c.path = rev::SharedPath::from_str(std::string(r->path.view()));
    c.action = r->action == 1   ? rev::ChangeAction::Add
               : r->action == 2 ? rev::ChangeAction::Delete
                                : rev::ChangeAction::Graft;
    c.to.flags = rev::node_flags::File;
    changes.push_back(std::move(c));
    records.push_back(*r);
  }
  auto t = Clock::now();
  std::size_t bytes = 0;
  for (const auto& r : records) bytes += ve::encode_record(r)->size();
  const double rows = seconds_since(t);
  const auto installed = rev::event_record_writers();
  rev::install_event_record_writers({});
  t = Clock::now();
  for (const auto& c : changes) bytes += rev::file_event_from_change(c, 30).first.size();
  const double landed = seconds_since(t);
  rev::install_event_record_writers(installed);
  benchmark::DoNotOptimize(bytes);
  for (auto& r : records) ve::release_record(r);
  return {rows, landed};
}

// The status once untimed (the first one after the tree was written pays for its writeback
// and records the files' times), then with the landed builders and with the rows as the
// library's writers, each the best of five, and git's best of three.
void report_status(const char* what, const fs::path& tree) {
  const auto rows_writers = rev::event_record_writers();
  std::vector<std::string> payloads;
  (void)library_status(tree, &payloads);
  (void)git_status(tree);
  // Taken in turns, so that a drift of the machine's load falls on both alike.
  double landed_wall = 1e9, ours = 1e9;
  for (int i = 0; i < 5; ++i) {
    rev::install_event_record_writers({});
    payloads.clear();
    landed_wall = std::min(landed_wall, library_status(tree, &payloads));
    rev::install_event_record_writers(rows_writers);
    payloads.clear();
    ours = std::min(ours, library_status(tree, &payloads));
  }
  double git = 1e9;
  for (int i = 0; i < 3; ++i) git = std::min(git, git_status(tree));
  const auto [rows, landed] = payload_costs(payloads);
  std::printf(
      "status, %s: %zu file records, library %.3f s, git status --porcelain %.3f s (%.1fx); "
      "payloads: landed builder %.1f ms, rows %.1f ms (%.2fx faster); status with the landed "
      "builders %.3f s, with the rows %.3f s (%.3fx the landed)\n",
      what, payloads.size(), ours, git, ours / git, landed * 1e3, rows * 1e3, landed / rows,
      landed_wall, ours, ours / landed_wall);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const fs::path root = bench::temp_work_root("event-records-bench-");
  const fs::path home = root / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("VORN_GLOBAL_PATH", (home / "vorn").c_str(), 1);
  vorn::start_library();

  // All untracked: a new repository over the whole tree.
  const fs::path fresh = root / "untracked";
  write_tree(fresh, files);
  bench::create_repository(fresh, "bench", true);
  bench::sh(git_in(fresh) + " init -q && echo .vorn >> " + fresh.string() + ".git/info/exclude",
            fresh);
  report_status("all untracked", fresh);

  // A commit of a tenth of the files, then 1% of the whole tree changed after its commit.
  const fs::path small = root / "commit";
  write_tree(small, files / 10);
  bench::create_repository(small, "bench", true);
  auto t = Clock::now();
  bench::stage_and_commit(small, {""}, "bench");
  const double ours = seconds_since(t);
  bench::sh(git_in(small) + " init -q && echo .vorn >> " + small.string() + ".git/info/exclude",
            small);
  t = Clock::now();
  bench::sh(git_in(small) + " add -A && " + git_in(small) +
                " -c user.name=b -c user.email=b@example.com commit -q -m bench",
            small);
  const double git = seconds_since(t);
  std::printf("stage and commit of %d files: library %.3f s, git add and commit %.3f s (%.1fx)\n",
              files / 10, ours, git, ours / git);

  bench::stage_and_commit(fresh, {""}, "all");
  bench::sh(git_in(fresh) + " add -A && " + git_in(fresh) +
                " -c user.name=b -c user.email=b@example.com commit -q -m all",
            fresh);
  for (int i = 0; i < files; i += 100) {
    const fs::path p = fresh / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt");
    std::ofstream(p, std::ios::binary | std::ios::trunc) << "changed " << i << " with more bytes\n";
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  }
  report_status("1% changed", fresh);

  // The library's background flushes may still be writing for a moment after the last call.
  std::error_code ec;
  for (int attempt = 0; attempt < 10 && fs::exists(root); ++attempt) {
    fs::remove_all(root, ec);
    if (fs::exists(root)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (fs::exists(root)) std::fprintf(stderr, "left %s: %s\n", root.c_str(), ec.message().c_str());
  return 0;
}
