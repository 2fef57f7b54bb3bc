// The file views beside git on the same repositories: a browser page drilled down from the
// root of 100k files (sorted, filtered, 200 a page) against `git ls-tree -r HEAD`; the changed
// entries of 20k changes from the cache against `git status --porcelain=v2 -z`; commit files
// from the cache against a fresh load; a 1 GiB text blob at a revision against
// `git cat-file --filters` to /dev/null (with this process's peak RSS); a 2 GiB media copy
// against `git cat-file --filters > file`. Both sides of a row run in turn, round after round,
// each figure the median of its rounds. `--short` shrinks every input.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <desktop/app_state.hpp>
#include <desktop/browser.hpp>
#include <desktop/call.hpp>
#include <desktop/command_table.hpp>
#include <desktop/commit_files.hpp>
#include <desktop/file_content.hpp>
#include <desktop/git_service_access.hpp>
#include <desktop/media_cache.hpp>
#include <facilities/text/uuid.hpp>
#include <qm2-git/command.hpp>
#include <qm2-git/runner.hpp>

#include "bench_support.hpp"
#include "git_bench_context.hpp"
#include "short_flag.hpp"

namespace {

namespace fs = std::filesystem;
using bench::sh;
using bench::timed;

bool g_short = false;
fs::path g_root;
std::map<std::string, double> g_seconds;              // the median of a side's rounds
std::map<std::string, std::vector<double>> g_rounds;  // a side's seconds, round by round
std::map<std::string, long> g_rss_kib;
const auto kId = *facilities::text::parse_uuid("5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d");
constexpr const char* kIdentity = "git -c user.name=b -c user.email=b@example.com ";

int tree_files() { return g_short ? 5000 : 100000; }
int changed_files() { return g_short ? 1000 : 20000; }
std::uint64_t text_bytes() { return g_short ? (64ull << 20) : (1ull << 30); }
std::uint64_t media_bytes() { return g_short ? (128ull << 20) : (2ull << 30); }

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// What a call adds to the resident size at its highest: the process's peak is reset to what it
// holds now, so earlier rows and start-up do not count.
struct RssGrowth {
  long before_kib = 0;
  RssGrowth() {
    std::ofstream("/proc/self/clear_refs") << "5";
    before_kib = bench::status_kib("VmRSS:");
  }
  long kib() const { return std::max(0L, bench::status_kib("VmHWM:") - before_kib); }
};

qm2::git::GitRepoHandles handles(const fs::path& dir) {
  auto ctx = bench::git_bench_context(g_root);
  return {ctx, qm2::git::GitRunLock(), dir};
}

// A repository with one large file of repeating lines, committed.
fs::path large_file_repo(const std::string& name, std::uint64_t bytes, const std::string& file) {
  const fs::path dir = g_root / name;
  fs::create_directories(dir);
  sh("git init -q -b main . && yes 'the quick brown fox jumps over the lazy dog 0123456789' | "
     "head -c " +
         std::to_string(bytes) + " > " + file + " && git add -A && " + kIdentity +
         "commit -q -m big",
     dir);
  return dir;
}

// 100k files in 1,000 folders, committed; then a share of them edited.
fs::path tree_repo() {
  static const fs::path dir = [] {
    const fs::path d = g_root / "tree";
    for (int i = 0; i < tree_files(); ++i) {
      const fs::path p =
          d / ("dir" + std::to_string(i % 1000)) / ("file" + std::to_string(i) + ".txt");
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "content " << i << "\n";
    }
    sh("git init -q -b main . && git add -A && " + std::string(kIdentity) + "commit -q -m tree", d);
    for (int i = 0; i < changed_files(); ++i)
      std::ofstream(d / ("dir" + std::to_string(i % 1000)) / ("file" + std::to_string(i) + ".txt"))
          << "edited " << i << "\n";
    return d;
  }();
  return dir;
}

std::shared_ptr<desktop::AppState> opened(const fs::path& dir) {
  auto state = std::make_shared<desktop::AppState>();
  state->data_dir = g_root / "data";
  auto project = desktop::open_git_project(handles(dir), kId, g_root / "data" / "snap", nullptr);
  state->open_projects.write()->insert_or_assign(kId, project);
  return state;
}

desktop::Call call_of(const std::shared_ptr<desktop::AppState>& state, const std::string& name,
                      nlohmann::json args) {
  desktop::Call c(*desktop::find_command(name));
  args["projectId"] = facilities::text::uuid_to_string(kId);
  c.args = std::move(args);
  c.state = state;
  return c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

using Sides = std::vector<std::pair<std::string, std::function<void()>>>;

// Times every side once a round, the order turning from round to round, so that the sides of a
// round see the same spell of load on the shared machine; keeps each side's rounds and their
// median. Every side ran before (a warm-up), so no round meets a cold file-system cache.
void in_rounds(const Sides& sides, int rounds) {
  for (int r = 0; r < rounds; ++r)
    for (std::size_t i = 0; i < sides.size(); ++i) {
      const auto& [key, f] = sides[(i + static_cast<std::size_t>(r)) % sides.size()];
      g_rounds[key].push_back(timed(f));
    }
  for (const auto& side : sides) g_seconds[side.first] = median(g_rounds[side.first]);
}

void BM_FileAtRevision(benchmark::State& state) {
  const fs::path dir = large_file_repo("text", text_bytes(), "big.txt");
  auto app = opened(dir);
  auto project = *desktop::lookup_project(*app, kId);
  const auto ours = [&] {
    auto c = desktop::file_at_revision(*project, "HEAD", "big.txt");
    if (!c || c->content) state.SkipWithError("unexpected content answer");
  };
  const auto sink = [&] {
    auto h = handles(dir);
    auto cmd = qm2::git::git_command_new(h.context, h.repo_dir, h.run_lock);
    for (const char* a : {"cat-file", "--filters", "HEAD:big.txt"})
      cmd = qm2::git::git_command_arg(std::move(cmd), a);
    (void)qm2::git::run_git_command_to_sink(std::move(cmd), {}, [](std::string_view) {});
  };
  const auto git = [&] { sh("git cat-file --filters HEAD:big.txt > /dev/null", dir); };
  {
    const RssGrowth growth;
    ours();  // also the warm-up of the rounds
    g_rss_kib["text growth"] = growth.kib();
    g_rss_kib["text ours"] = peak_rss_kib();
  }
  sink();
  git();
  in_rounds({{"text ours", ours}, {"text sink", sink}, {"text git", git}}, 5);
  fs::remove_all(dir);
  for (auto _ : state) {
  }
}

void BM_ExtractMedia(benchmark::State& state) {
  const fs::path dir = large_file_repo("media", media_bytes(), "big.wav");
  auto app = opened(dir);
  const std::string id = facilities::text::uuid_to_string(kId);
  const auto ours = [&] {
    fs::remove_all(app->data_dir / "media");
    auto out = desktop::extract_media_body(*app, id, "big.wav", "HEAD", false);
    if (!out || !*out) state.SkipWithError("no media copy");
  };
  const auto git = [&] {
    sh("git cat-file --filters HEAD:big.wav > " + (g_root / "peer.wav").string(), dir);
  };
  g_rss_kib["media before"] = peak_rss_kib();
  {
    const RssGrowth growth;
    ours();  // also the warm-up of the rounds
    g_rss_kib["media growth"] = growth.kib();
    g_rss_kib["media ours"] = peak_rss_kib();
  }
  git();
  in_rounds({{"media ours", ours}, {"media git", git}}, 3);
  fs::remove_all(app->data_dir / "media");
  fs::remove(g_root / "peer.wav");
  fs::remove_all(dir);
  for (auto _ : state) {
  }
}

void BM_BrowserDrillDown(benchmark::State& state) {
  const fs::path dir = tree_repo();
  auto app = opened(dir);
  desktop::BrowserQuery q;
  q.drill_down = true;
  q.file_sort_field = "name";
  q.filter_text = "7";
  q.limit = 200;
  const auto ours = [&] {
    auto page = desktop::load_browser_page(*app, kId, q);
    if (!page || page->files.size() != 200) state.SkipWithError("no page");
  };
  const auto git = [&] { sh("git ls-tree -r HEAD > /dev/null", dir); };
  ours();  // loads the model and the changes
  git();
  in_rounds({{"browser ours", ours}, {"browser git", git}}, 7);
  for (auto _ : state) {
  }
}

void BM_ChangedEntries(benchmark::State& state) {
  const fs::path dir = tree_repo();
  auto app = opened(dir);
  auto project = *desktop::lookup_project(*app, kId);
  (void)desktop::project_changes(*project);
  const auto ours = [&] {
    auto c = call_of(app, "get_changed_file_entries", {{"limit", 200}});
    auto out = c.spec().body(c);
    if (!out || (*out)["total_count"] != changed_files()) state.SkipWithError("wrong count");
  };
  const auto git = [&] { sh("git status --porcelain=v2 -z > /dev/null", dir); };
  ours();
  git();
  in_rounds({{"changes ours", ours}, {"changes git", git}}, 7);
  for (auto _ : state) {
  }
}

void BM_CommitFiles(benchmark::State& state) {
  const fs::path dir = g_root / "commit";
  fs::create_directories(dir);
  sh("git init -q -b main . && for i in $(seq 1 " + std::to_string(changed_files() / 10) +
         "); do echo $i > f$i.txt; done && git add -A && " + kIdentity + "commit -q -m files",
     dir);
  auto app = opened(dir);
  const std::string head = sh("git rev-parse HEAD", dir).substr(0, 40);
  auto page = [&] {
    auto c = call_of(app, "get_commit_files", {{"commitId", head}, {"limit", 200}});
    auto out = c.spec().body(c);
    if (!out) state.SkipWithError(out.error().c_str());
  };
  const auto miss = [&] {
    app->commit_files = std::make_shared<desktop::CommitFilesCache>();
    page();
  };
  page();
  in_rounds({{"commit hit", page}, {"commit miss", miss}}, 15);
  for (auto _ : state) {
  }
}

BENCHMARK(BM_FileAtRevision)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractMedia)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowserDrillDown)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangedEntries)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitFiles)->Iterations(1)->Unit(benchmark::kMillisecond);

// The medians of both sides and the median of the rounds' own ratios.
void ratio(const char* what, const char* ours, const char* peer, const char* peer_name) {
  if (!g_seconds.contains(ours) || !g_seconds.contains(peer)) {
    std::printf("%s: not run\n", what);
    return;
  }
  const auto& a = g_rounds[ours];
  const auto& b = g_rounds[peer];
  std::vector<double> ratios;
  for (std::size_t r = 0; r < std::min(a.size(), b.size()); ++r) ratios.push_back(a[r] / b[r]);
  std::printf("%s: ours %.2f ms, %s %.2f ms, ratio ours/peer %.3f (medians of %zu rounds)\n", what,
              g_seconds[ours] * 1e3, peer_name, g_seconds[peer] * 1e3, median(ratios),
              ratios.size());
}

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  g_root = bench::temp_work_root("file-lists-bench-");
  g_rss_kib["start"] = peak_rss_kib();
  fs::create_directories(g_root / "home");
  ::setenv("HOME", (g_root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_root / "home" / ".config").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  ratio(("Browser page, drill-down at the root of " + std::to_string(tree_files()) +
         " files, filtered, 200 a page")
            .c_str(),
        "browser ours", "browser git", "git ls-tree -r HEAD");
  ratio(
      ("Changed entries of " + std::to_string(changed_files()) + " changes from the cache").c_str(),
      "changes ours", "changes git", "git status --porcelain=v2 -z");
  ratio("Commit files, cache hit against a fresh load", "commit hit", "commit miss", "miss");
  ratio(("File at revision, " + std::to_string(text_bytes() >> 20) + " MiB text blob").c_str(),
        "text ours", "text git", "git cat-file --filters >/dev/null");
  ratio("  the runner alone, output dropped", "text sink", "text git", "git");
  if (g_rss_kib.contains("text ours"))
    std::printf("  peak RSS of this process after it: %.1f MiB (%.1f MiB at its start)\n",
                g_rss_kib["text ours"] / 1024.0, g_rss_kib["start"] / 1024.0);
  if (g_rss_kib.contains("text growth"))
    std::printf("  the calls' peak above what the process held before them: %.1f MiB\n",
                g_rss_kib["text growth"] / 1024.0);
  ratio(("Media copy, " + std::to_string(media_bytes() >> 20) + " MiB").c_str(), "media ours",
        "media git", "git cat-file --filters > file");
  if (g_rss_kib.contains("media ours"))
    std::printf("  peak RSS before the copies %.1f MiB, after %.1f MiB\n",
                g_rss_kib["media before"] / 1024.0, g_rss_kib["media ours"] / 1024.0);
  if (g_rss_kib.contains("media growth"))
    std::printf("  the copies' peak above what the process held before them: %.1f MiB\n",
                g_rss_kib["media growth"] / 1024.0);
  return 0;
}
