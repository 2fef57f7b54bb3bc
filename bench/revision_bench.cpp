// Repository set-up: warm open of a repository (p50 and p99 over many opens) beside the bare
// floor of the same file work (lock the folder, read "id", "instance" and "config.toml"),
// and path filter matching in ns per path for 0, 10 and 100 rules beside glibc's fnmatch
// running the same rules through the same verdict walk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "short_flag.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/repository_open.hpp"

namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;

bool g_short = false;

fs::path make_repository() {
  const fs::path root =
      fs::temp_directory_path() / ("revision-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  ::setenv("VORN_GLOBAL_PATH", (root / "global").c_str(), 1);
  rev::BranchServices services;
  services.update_branch = [](const rev::Repository&,
                              const rev::BranchUpdate&) -> rev::RepositoryResult<void> {
    return {};
  };
  rev::set_branch_services(services);
  rev::CreateRepositoryInputs in;
  in.worktree = root / "work";
  in.repository_id[0] = 1;
  in.config = rev::RepositoryConfig::for_new_repository("vorn://bench/x", "bench", std::nullopt);
  auto made = rev::create_repository(in, rev::repository_acquire_write_token(in.worktree));
  if (!made) {
    std::fprintf(stderr, "create failed: %s\n", made.error().to_string().c_str());
    std::exit(1);
  }
  return in.worktree;
}

struct Percentiles {
  double p50_us, p99_us;
};

template <class F>
Percentiles time_runs(int runs, F&& run) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// The floor: the file work an open cannot avoid, done directly.
void floor_open(const fs::path& work) {
  const fs::path folder = work / ".vorn";
  int lock = ::open((folder / "lock").c_str(), O_RDONLY | O_CLOEXEC);
  ::flock(lock, LOCK_EX);
  char buf[4096];
  for (const char* name : {"id", "instance", "config.toml"}) {
    int fd = ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
    ::close(fd);
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
}

void report_open(const fs::path& work) {
  const int runs = g_short ? 200 : 2000;
  // Warm: the stores stay open in another holder, as they do between the calls of a
  // running application; each open takes the lock, reads the files and builds the record.
  auto keep = rev::open_repository_instance(std::nullopt, work, rev::OpenAccess::Read);
  if (!keep) {
    std::fprintf(stderr, "open failed: %s\n", keep.error().to_string().c_str());
    std::exit(1);
  }
  const auto immutable = (*keep)->immutable_store;
  const auto mutable_store = (*keep)->mutable_store;
  keep->reset();  // the folder lock goes; the stores stay open
  const Percentiles ours = time_runs(runs, [&] {
    auto r = rev::open_repository_instance(std::nullopt, work, rev::OpenAccess::Read);
    benchmark::DoNotOptimize(r);
  });
  const Percentiles peer = time_runs(runs, [&] { floor_open(work); });
  std::printf(
      "warm open (%d runs): ours p50 %.1f us p99 %.1f us; floor (flock + 3 reads) p50 %.1f us p99 "
      "%.1f us\n",
      runs, ours.p50_us, ours.p99_us, peer.p50_us, peer.p99_us);
}

// Paths of a game project, lower case as the scans pass them.
std::vector<std::string> sample_paths() {
  std::vector<std::string> out;
  const char* folders[] = {"art/characters/hero", "art/env/forest", "source/engine/render",
                           "build/intermediate",  "audio/sfx",      "docs"};
  const char* names[] = {"body.psd",  "diffuse.png", "main.cpp", "render.o",
                         "step~mine", "notes.txt",   "mesh.fbx", "shader.hlsl.~vorntemp"};
  for (const char* f : folders) {
    for (const char* n : names) out.push_back(std::string(f) + "/" + n);
  }
  return out;
}

std::vector<std::string> rule_lines(int n) {
  static const char* pool[] = {
      "*.o",         "build/",   "*.tmp",         "/docs/*.pdf", "!art/keep/*.psd",
      "*.{log,bak}", "**/cache", "source/**/gen", "*~[0-9]",     "*.swp"};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string line = pool[i % 10];
    if (i >= 10) line += std::to_string(i);  // distinct rules beyond the first ten
    out.push_back(line);
  }
  return out;
}

rev::FilterRules compile(const std::vector<std::string>& lines) {
  rev::FilterRules rules;
  for (const auto& l : lines) {
    if (l.starts_with('!')) {
      (void)rev::filter_add_inclusion(rules, std::string_view(l).substr(1));
    } else {
      rev::filter_add_exclusion(rules, l);
    }
  }
  return rules;
}

// The same verdict walk with fnmatch in place of our matcher.
bool fnmatch_excludes(const rev::FilterRules& rules, const std::string& lower, bool folder) {
  const auto slash = lower.rfind('/');
  const char* name = slash == std::string::npos ? lower.c_str() : lower.c_str() + slash + 1;
  bool excluded = false;
  for (const auto& rule : rules) {
    if (rule.include != excluded) continue;
    if (!folder && rule.directory_only) continue;
    const char* subject = rule.any_depth ? name : lower.c_str();
    if (::fnmatch(rule.pattern.c_str(), subject, FNM_PATHNAME) == 0) excluded = !rule.include;
  }
  return excluded;
}

void BM_FilterOurs(benchmark::State& state) {
  const auto rules = compile(rule_lines(static_cast<int>(state.range(0))));
  const auto paths = sample_paths();
  for (auto _ : state) {
    for (const auto& p : paths) benchmark::DoNotOptimize(rev::filter_excludes(rules, p, p, false));
  }
  state.counters["ns_per_path"] =
      benchmark::Counter(static_cast<double>(state.iterations() * paths.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FilterFnmatch(benchmark::State& state) {
  const auto rules = compile(rule_lines(static_cast<int>(state.range(0))));
  const auto paths = sample_paths();
  for (auto _ : state) {
    for (const auto& p : paths) benchmark::DoNotOptimize(fnmatch_excludes(rules, p, false));
  }
  state.counters["ns_per_path"] =
      benchmark::Counter(static_cast<double>(state.iterations() * paths.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_FilterOurs)->Arg(0)->Arg(10)->Arg(100);
BENCHMARK(BM_FilterFnmatch)->Arg(0)->Arg(10)->Arg(100);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  const fs::path work = make_repository();
  report_open(work);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(work.parent_path());
  return 0;
}
