// Branch records beside git's refs, in one run: creating a branch (our branch update on local
// stores against `git branch`) and listing 1,000 branches (our branch list with its events
// against `git for-each-ref refs/heads`), with the peak resident sizes of both sides.
// Commits beside git's too: 1% of 100k files in 1k folders changed, staged and committed through
// the real commit path against `git commit -q` with the index ready; and the art tree's first
// commit and re-commit after a 1% edit of its large files (seconds and new bytes stored) against
// git with git-lfs tracking the binaries and against restic backing the same tree up into a fresh
// repository, with this process's peak resident size over each of our two art-tree commits.
// `--short` lists 100 branches, creates fewer, commits over 10k files in 100 folders and a
// 256 MiB art tree; `--art-mib=N` sets the art tree's size alone; `--perf-control=CTL,ACK`
// records only our two art-tree commits under a controlling perf (see perf_attach.hpp).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bench_repository.hpp"
#include "bench_support.hpp"
#include "perf_attach.hpp"
#include "short_flag.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_list.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_update.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"

namespace {

namespace vr = vorn::revision;
namespace es = vorn::error_set;

bool g_short = false;
int g_branches = 1000;
int g_art_mib = 2048;
std::map<std::string, double> g_seconds;  // fastest per-operation seconds
std::filesystem::path g_root;
std::map<std::string, std::uint64_t> g_bytes;  // new bytes stored by a commit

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

// --- Commits through the real commit path ---

namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// The installed commit core's steps, left installed for the program.
const vr::CommitSteps& core_steps() {
  static const vr::CommitSteps steps = [] {
    vr::install_commit_core_steps();
    return vr::commit_steps();
  }();
  return steps;
}

void stage_all(const std::shared_ptr<vr::Repository>& r) {
  r->filters = vr::load_repository_filters(r->worktree);
  vr::StageOptions scan;
  scan.scan = true;
  auto context = std::make_shared<vr::ExecutionContext>();
  auto staged = vr::with_execution_context(context, [&] { return vr::stage_files(r, {""}, scan); });
  if (!staged) {
    std::fprintf(stderr, "stage failed: %s\n", staged.error().to_string().c_str());
    std::exit(1);
  }
}

void commit_all(const std::shared_ptr<vr::Repository>& r, const std::string& message) {
  vr::CommitOptions options;
  options.message = message;
  auto context = std::make_shared<vr::ExecutionContext>();
  auto out = vr::with_execution_context(context, [&] {
    return vr::commit_staged(options, r, vr::CommitMetadataLists{}, core_steps());
  });
  if (!out) {
    std::fprintf(stderr, "commit failed: %s\n", out.error().to_string().c_str());
    std::exit(1);
  }
}

const char* kGitIdentity =
    "git -c user.name=b -c user.email=b@example.com -c core.fsmonitor=false ";

// A tree of `folders` folders of 100 files each, one commit in ours and in git. Both stores
// sit in the same working tree, each ignoring the other's.
fs::path wide_tree(int folders) {
  const auto p = g_root / "wide";
  fs::create_directories(p);
  write_text(p / ".gitignore", ".vorn/\n");
  write_text(p / ".vornignore", ".git/\n");
  for (int f = 0; f < folders; ++f) {
    fs::create_directories(p / ("d" + std::to_string(f)));
    for (int i = 0; i < 100; ++i)
      write_text(p / ("d" + std::to_string(f)) / ("f" + std::to_string(i) + ".txt"),
                 "payload " + std::to_string(f) + " " + std::to_string(i) + "\n");
  }
  return p;
}

void BM_OnePercentCommit(benchmark::State& state) {
  const int folders = g_short ? 100 : 1000;
  const auto p = wide_tree(folders);
  auto r = bench::created_repository(p);
  stage_all(r);
  commit_all(r, "first");
  bench::sh(
      "git init -q -b main . && git add -A && " + std::string(kGitIdentity) + "commit -q -m first",
      p);
  for (auto _ : state) {
    // 1% of the files: the first file of every folder.
    for (int f = 0; f < folders; ++f)
      write_text(p / ("d" + std::to_string(f)) / "f0.txt", "edited " + std::to_string(f) + "\n");
    g_seconds["1% stage ours"] = bench::timed([&] { stage_all(r); });
    g_seconds["1% commit ours"] = bench::timed([&] { commit_all(r, "edit"); });
    g_seconds["1% add git"] = bench::timed([&] { bench::sh("git add -A", p); });
    g_seconds["1% commit git"] =
        bench::timed([&] { bench::sh(std::string(kGitIdentity) + "commit -q -m edit", p); });
  }
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The art-tree generator of the shared tools, beside the repository (QM_SHARED_DIR comes from
// CMake). Without it the benchmark has no input: the program stops rather than print figures.
std::string art_tree_tool() {
  const fs::path tool = fs::path(QM_SHARED_DIR) / "tools" / "art-tree";
  if (!fs::is_regular_file(tool)) {
    std::fprintf(stderr, "art-tree generator not found at %s\n", tool.c_str());
    std::exit(1);
  }
  // Through python3: the shared folder may be a copy without its modes.
  return "python3 '" + tool.string() + "'";
}

// Clears this process's peak resident size (VmHWM), so a later read gives the peak since.
void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Runs `command` in `cwd` under GNU time; returns its peak resident size in KiB (0 when GNU time
// wrote none). A failing command ends the program.
long run_measured(const std::string& command, const fs::path& cwd) {
  const fs::path report = g_root / "time-report";
  bench::sh("/usr/bin/time -o '" + report.string() + "' -f '%M' " + command, cwd);
  std::ifstream in(report);
  long kib = 0;
  in >> kib;
  return kib;
}

// restic's repository and password for this run; the same repository takes both snapshots.
std::string restic_command(const std::string& rest) {
  return "env RESTIC_PASSWORD=bench RESTIC_REPOSITORY='" + (g_root / "restic").string() +
         "' restic --quiet " + rest;
}

// One restic snapshot of the tree (our store and git's left out) with its seconds, new bytes in
// its repository and peak resident size.
void restic_backup(const fs::path& tree, const std::string& key) {
  const auto repository = g_root / "restic";
  const std::uint64_t before = bench::folder_bytes(repository);
  long kib = 0;
  g_seconds[key] = bench::timed([&] {
    kib = run_measured(
        restic_command("backup --compression auto --exclude .vorn --exclude .git . >/dev/null"),
        tree);
  });
  g_bytes[key] = bench::folder_bytes(repository) - before;
  g_bytes[key + " rss"] = static_cast<std::uint64_t>(kib) * 1024;
}

// The art tree committed in ours, in git with git-lfs tracking the binaries and in restic, then
// its 1% edit re-committed in each, with the new bytes each store keeps. The three run one after
// the other on the same tree.
void BM_ArtTreeCommit(benchmark::State& state) {
  const auto p = g_root / "art";
  const std::string mib = std::to_string(g_art_mib);
  const std::string tool = art_tree_tool();
  bench::sh(tool + " " + p.string() + " " + mib, g_root, "art tree generator failed");
  write_text(p / ".gitignore", ".vorn/\n");
  write_text(p / ".vornignore", ".git/\n.gitattributes\n");
  // git-lfs set up for this repository only; HOME is this run's temp folder.
  bench::sh(
      "git init -q -b main . && git lfs install --local >/dev/null && git lfs track "
      "'textures/*.bin' 'meshes/*.bin' >/dev/null",
      p);
  bench::sh(restic_command("init --repository-version 2 >/dev/null"), g_root,
            "restic init failed (is restic installed?)");
  const auto store = p / ".vorn";
  const auto git_store = p / ".git";
  for (auto _ : state) {
    auto r = bench::created_repository(p);
    std::uint64_t before = bench::folder_bytes(store);
    reset_peak_rss();
    g_bytes["art first ours rss before"] = static_cast<std::uint64_t>(bench::peak_rss_kib()) * 1024;
    g_seconds["art first ours"] = bench::timed([&] {
      bench::PerfPhase perf;
      stage_all(r);
      commit_all(r, "first");
    });
    g_bytes["art first ours rss"] = static_cast<std::uint64_t>(bench::peak_rss_kib()) * 1024;
    g_bytes["art first ours"] = bench::folder_bytes(store) - before;
    before = bench::folder_bytes(git_store);
    g_seconds["art first git"] = bench::timed(
        [&] { bench::sh("git add -A && " + std::string(kGitIdentity) + "commit -q -m first", p); });
    g_bytes["art first git"] = bench::folder_bytes(git_store) - before;
    restic_backup(p, "art first restic");

    bench::sh(tool + " " + p.string() + " " + mib + " --mutate 1", g_root);
    before = bench::folder_bytes(store);
    reset_peak_rss();
    g_bytes["art edit ours rss before"] = static_cast<std::uint64_t>(bench::peak_rss_kib()) * 1024;
    g_seconds["art edit ours"] = bench::timed([&] {
      bench::PerfPhase perf;
      stage_all(r);
      commit_all(r, "edit");
    });
    g_bytes["art edit ours rss"] = static_cast<std::uint64_t>(bench::peak_rss_kib()) * 1024;
    g_bytes["art edit ours"] = bench::folder_bytes(store) - before;
    before = bench::folder_bytes(git_store);
    g_seconds["art edit git"] = bench::timed(
        [&] { bench::sh("git add -A && " + std::string(kGitIdentity) + "commit -q -m edit", p); });
    g_bytes["art edit git"] = bench::folder_bytes(git_store) - before;
    restic_backup(p, "art edit restic");
    g_bytes["art edited bytes"] = 0;
    for (int i = 0; i < 4; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "textures/tex_%02d.bin", i);
      g_bytes["art edited bytes"] += fs::file_size(p / name);
    }
  }
  std::error_code ec;
  fs::remove_all(p, ec);
}

BENCHMARK(BM_BranchCreateOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BranchCreateGit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BranchListOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BranchListGit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnePercentCommit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArtTreeCommit)->Iterations(1)->Unit(benchmark::kMillisecond);

// The peak resident size of one run of the command in KiB, as GNU time reports it.
long peer_peak_kib(const std::string& command, const std::filesystem::path& cwd) {
  const std::string out = bench::sh("/usr/bin/time -f '%M' " + command + " 2>&1 >/dev/null", cwd);
  const auto last = out.find_last_of("0123456789");
  if (last == std::string::npos) return 0;
  auto first = out.find_last_not_of("0123456789", last);
  first = first == std::string::npos ? 0 : first + 1;
  return std::stol(out.substr(first, last - first + 1));
}

// Takes our own "--art-mib=N" (the art tree's size) out of argv before Google Benchmark parses
// the rest.
std::optional<int> take_art_mib(int& argc, char** argv) {
  std::optional<int> mib;
  constexpr std::string_view kFlag = "--art-mib=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) {
      const int n = std::atoi(argv[i] + kFlag.size());
      if (n < 16) bench::fail("--art-mib wants 16 or more");
      mib = n;
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return mib;
}

double ratio(const std::string& ours, const std::string& git) {
  auto a = g_seconds.find(ours), b = g_seconds.find(git);
  if (a == g_seconds.end() || b == g_seconds.end() || b->second <= 0) return 0;
  return a->second / b->second;
}

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  if (g_short) {
    g_branches = 100;
    g_art_mib = 256;
  }
  if (const auto mib = take_art_mib(argc, argv)) g_art_mib = *mib;
  bench::take_perf_flag(argc, argv);
  g_root = bench::temp_work_root("commit-pipeline-bench-");
  // Registrations, git's and git-lfs's settings stay in this run's folder, off the user's.
  std::filesystem::create_directories(g_root / "home");
  ::setenv("HOME", (g_root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_root / "home" / ".config").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("VORN_GLOBAL_PATH", (g_root / "global").c_str(), 1);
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
  // A row whose benchmarks a filter left out says so instead of printing zeros.
  const auto ran = [](std::initializer_list<const char*> keys) {
    for (const char* k : keys)
      if (!g_seconds.contains(k)) return false;
    return true;
  };
  if (ran({"create ours", "create git"}))
    std::printf("Branch create (fastest): ours %.1f us, git branch %.1f us, ratio ours/git %.3f\n",
                g_seconds["create ours"] * 1e6, g_seconds["create git"] * 1e6,
                ratio("create ours", "create git"));
  else
    std::printf("Branch create: not run\n");
  if (ran({"list ours", "list git"}))
    std::printf(
        "List of %d branches (fastest): ours %.2f ms, git for-each-ref %.2f ms, ratio ours/git "
        "%.3f\n",
        g_branches, g_seconds["list ours"] * 1e3, g_seconds["list git"] * 1e3,
        ratio("list ours", "list git"));
  else
    std::printf("List of %d branches: not run\n", g_branches);
  const auto peer_mib = [](long kib) {
    if (kib <= 0) return std::string("not run");
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
    return std::string(text);
  };
  std::printf(
      "Peak RSS: ours %.1f MiB (this whole process, benchmark harness included); git branch "
      "%s, git for-each-ref %s\n",
      static_cast<double>(self.ru_maxrss) / 1024.0, peer_mib(git_create_kib).c_str(),
      peer_mib(git_list_kib).c_str());
  const int files = g_short ? 10000 : 100000;
  if (ran({"1% commit ours", "1% commit git", "1% stage ours", "1% add git"})) {
    std::printf(
        "Commit of 1%% of %d files in %d folders: ours %.1f ms, git commit -q (index ready) %.1f "
        "ms, ratio ours/git %.3f\n",
        files, files / 100, g_seconds["1% commit ours"] * 1e3, g_seconds["1% commit git"] * 1e3,
        ratio("1% commit ours", "1% commit git"));
    std::printf("  staging it: ours %.1f ms, git add -A %.1f ms, ratio ours/git %.3f\n",
                g_seconds["1% stage ours"] * 1e3, g_seconds["1% add git"] * 1e3,
                ratio("1% stage ours", "1% add git"));
  } else {
    std::printf("Commit of 1%% of %d files in %d folders: not run\n", files, files / 100);
  }
  const double mib = 1024.0 * 1024.0;
  const auto in_mib = [&](const std::string& key) {
    return static_cast<double>(g_bytes[key]) / mib;
  };
  for (const char* step : {"first", "edit"}) {
    const std::string ours = std::string("art ") + step + " ours";
    const std::string git = std::string("art ") + step + " git";
    const std::string restic = std::string("art ") + step + " restic";
    const char* what = std::string(step) == "first" ? "first commit" : "re-commit after 1% edit";
    if (!ran({ours.c_str(), git.c_str(), restic.c_str()})) {
      std::printf("Art tree (%d MiB) %s: not run\n", g_art_mib, what);
      continue;
    }
    std::printf(
        "Art tree (%d MiB) %s: ours stage+commit %.2f s, git add -A && git commit (git-lfs) %.2f "
        "s, ratio ours/git %.3f; new bytes stored: ours %.1f MiB, git-lfs %.1f MiB (ours %.1f%% "
        "of git-lfs's)\n",
        g_art_mib, what, g_seconds[ours], g_seconds[git], ratio(ours, git), in_mib(ours),
        in_mib(git), 100.0 * in_mib(ours) / std::max(in_mib(git), 1e-9));
    std::printf(
        "  beside restic backup --compression auto (repository version 2): restic %.2f s, ratio "
        "ours/restic %.3f; new bytes: restic %.1f MiB\n",
        g_seconds[restic], ratio(ours, restic), in_mib(restic));
    std::printf(
        "  peak RSS over it: ours %.1f MiB (this process, VmHWM reset before; %.1f MiB of it "
        "held before), restic %.1f MiB\n",
        in_mib(ours + " rss"), in_mib(ours + " rss before"), in_mib(restic + " rss"));
  }
  if (g_bytes["art edited bytes"] > 0)
    std::printf(
        "  after the edit, new bytes as a share of the edited files' %.1f MiB: ours %.2f%%, "
        "git-lfs %.2f%%, restic %.2f%%\n",
        in_mib("art edited bytes"), 100.0 * in_mib("art edit ours") / in_mib("art edited bytes"),
        100.0 * in_mib("art edit git") / in_mib("art edited bytes"),
        100.0 * in_mib("art edit restic") / in_mib("art edited bytes"));
  return 0;
}
