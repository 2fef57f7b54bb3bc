// The local operations' heaviest paths on generated repositories, each beside the git commands
// a user would type for the same result, in one program so the ratios share one machine state.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "facilities/process/run.hpp"
#include "git_bench_context.hpp"
#include "git_bench_repo.hpp"
#include "qm2-git-service/actions/branches.hpp"
#include "qm2-git-service/actions/commit.hpp"
#include "qm2-git-service/actions/history.hpp"
#include "qm2-git/command.hpp"
#include "qm2-git/provider/stage_commit.hpp"
#include "short_flag.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = facilities::process;
using namespace qm2;

// Set in main before the first benchmark. The repositories below are built once, at the size this
// flag gives at that moment, so it must not change later.
bool g_short = false;
// Best seconds by key, written by measure() and read by ratio() in main. A key is plain text
// spelled out in both places; if the two differ, the ratio line is silently left out.
std::map<std::string, double> g_seconds;

int new_files() { return g_short ? 500 : 5000; }
int preview_files() { return g_short ? 2000 : 20000; }
int preview_changed() { return g_short ? 200 : 2000; }
int restore_files() { return g_short ? 100 : 1000; }

const fs::path& work_root() { return bench::git_bench_root("qm-git-local-bench"); }

using bench::sh;
using bench::timed;

// Builds a new context on each call, which runs `git --exec-path` once. Where a benchmark calls
// this inside its timed part (commit, stage, restore), that extra process counts towards our time;
// the preview calls it beforehand.
git::GitRepoHandles handles(const fs::path& dir) {
  auto ctx = bench::git_bench_context(work_root());
  ctx->extra_config = {{"user.name", "B"}, {"user.email", "b@b"}};
  return {ctx, git::GitRunLock(), dir};
}

// The service as the commit sees it on a quiet project: ready, nothing cached, no hooks.
struct QuietService : git_service::GitServicePort {
  git::GitRepoHandles h;
  explicit QuietService(git::GitRepoHandles handles) : h(std::move(handles)) {}
  bool is_loading() const override { return false; }
  const git::GitRepoHandles& repo() const override { return h; }
  std::expected<void, vcs::VcsErrorKind> refresh_git_state(
      const std::vector<git_service::VcsStateSection>&, const vcs::OperationContext&) override {
    // Reports success without doing anything, so a refresh asked for by the operation adds no git
    // run to the measured time.
    return {};
  }
  std::optional<git_service::RepoInfoFlags> git_repo_info() override { return std::nullopt; }
  std::optional<std::vector<git_service::ChangeTreeEntry>> git_change_tree() override {
    return std::nullopt;
  }
  std::vector<std::shared_ptr<git_service::OperationHook>> hooks() override { return {}; }
  std::optional<std::string> prompt_broker_request(const git_service::Prompt&,
                                                   const vcs::CancelToken&) override {
    // No answer to any prompt: nobody sits at a benchmark.
    return std::nullopt;
  }
  std::shared_ptr<void> service_guard() override { return nullptr; }
};

// A repository with one commit, and `count` new files in the working tree (every 50th a
// ".psd", one 100,000,000-byte sparse file), copied afresh for each run.
const fs::path& new_files_template() {
  // Built at the first call and kept for the whole program. The first call comes from a
  // benchmark's prep step, so the building is not timed.
  static const fs::path dir = [] {
    const auto d = work_root() / "new-files";
    fs::create_directories(d);
    sh("git init -q -b main && git config user.name B && git config user.email b@b && "
       "echo base > base.txt && git add base.txt && git commit -qm base",
       d);
    for (int i = 0; i < new_files(); ++i) {
      // The step is 50 for 5000 files and 5 for 500, so both sizes hold 100 .psd files.
      // new_files() must stay at 100 or more, or the step becomes 0 and the remainder is
      // undefined.
      const bool psd = i % (new_files() / 100) == 0;
      std::ofstream(d / ("f" + std::to_string(i) + (psd ? ".psd" : ".txt")))
          << (psd ? "8BPS" : "text ") << i << "\n";
    }
    // The file is created empty and closed first; resize_file then sets its length without writing
    // data, which keeps it sparse.
    std::ofstream(d / "big.raw").close();
    fs::resize_file(d / "big.raw", 100'000'000);
    return d;
  }();
  return dir;
}

// The old copy has to go first: cp into a folder that exists would put the new copy inside it,
// under the source's name, and the benchmark would work on the previous run's state. -a keeps
// modes and times.
fs::path fresh_copy(const fs::path& from, const std::string& name) {
  const auto to = work_root() / name;
  fs::remove_all(to);
  sh("cp -a '" + from.string() + "' '" + to.string() + "'", work_root());
  return to;
}

// Names relative to the repository, top level only, without .git and the already committed
// base.txt. They are sorted because directory iteration has no fixed order. big.raw is in the list
// unless the caller removed it before.
std::vector<fs::path> listed_new_files(const fs::path& d) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(d)) {
    const auto name = e.path().filename();
    if (name == ".git" || name == "base.txt") continue;
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs prep before each iteration, outside both the library's timer and timed(), then keeps the
// shortest run of f. Unlike bench::measure_best there is no warm-up run, since each run here may
// change the repository and needs a fresh prep.
void measure(benchmark::State& state, const std::string& key, const std::function<void()>& prep,
             const std::function<void()>& f) {
  double best = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    prep();
    state.ResumeTiming();
    best = std::min(best, timed(f));
  }
  g_seconds[key] = best;
}

void BM_CommitOurs(benchmark::State& state) {
  fs::path d;
  std::vector<fs::path> paths;
  measure(
      state, "commit ours",
      [&] {
        d = fresh_copy(new_files_template(), "commit-ours");
        paths = listed_new_files(d);
      },
      [&] {
        QuietService service(handles(d));
        auto r = git_service::commit_with_lfs_tracking(service, {}, "bench", paths);
        if (!r) {
          std::fprintf(stderr, "%s\n", vcs::display_vcs_error(r.error()).c_str());
          // A failed operation may return early and look fast, so it ends the program instead of
          // leaving a time to compare.
          std::abort();
        }
      });
}
void BM_CommitGit(benchmark::State& state) {
  fs::path d;
  measure(
      state, "commit git", [&] { d = fresh_copy(new_files_template(), "commit-git"); },
      [&] {
        // Tracking comes before the add because git reads .gitattributes when it stages a file;
        // the other order would store the .psd files and big.raw as ordinary blobs. --filename
        // takes big.raw as a literal name, not as a pattern.
        sh("git lfs track '*.psd' >/dev/null && git lfs track --filename big.raw >/dev/null && "
           "git add -A && git commit -qm bench",
           d);
      });
}

void BM_StageOurs(benchmark::State& state) {
  fs::path d;
  std::vector<fs::path> paths;
  measure(
      state, "stage ours",
      [&] {
        d = fresh_copy(new_files_template(), "stage-ours");
        // Staging is measured on the small files alone. The big file goes before the names are
        // listed, so that the list has no path without a file.
        fs::remove(d / "big.raw");
        paths = listed_new_files(d);
      },
      [&] {
        if (!git::stage_paths(handles(d), paths, {})) std::abort();
      });
}
void BM_StageGit(benchmark::State& state) {
  fs::path d;
  measure(
      state, "stage git",
      [&] {
        d = fresh_copy(new_files_template(), "stage-git");
        fs::remove(d / "big.raw");
        // The list lies beside the repository, not in it, so it is no untracked file there. The
        // stream closes at the end of prep, which puts all names on disk before git reads them.
        std::ofstream list(work_root() / "list.txt");
        for (const auto& p : listed_new_files(d)) list << p.native() << "\n";
      },
      [&] { sh("git add --pathspec-from-file='" + (work_root() / "list.txt").string() + "'", d); });
}

// main and a branch "src" that each change `preview_changed()` files (a tenth on both sides,
// half of those in conflict), over `preview_files()` files.
const fs::path& preview_repo() {
  static const fs::path dir = [] {
    const auto d = work_root() / "preview";
    fs::create_directories(d);
    sh("git init -q -b main", d);
    std::ofstream s(d / "stream");
    // Writes one commit in fast-import form. `from` is the mark of the parent, with 0 meaning a
    // root commit. The data line must give the exact byte count of the message: "c1" and its
    // newline make 3.
    auto commit = [&](const std::string& ref, int mark, int from, const std::string& body) {
      const std::string msg = "c" + std::to_string(mark) + "\n";
      s << "commit " << ref << "\nmark :" << mark << "\ncommitter A <a@a> " << 1'600'000'000 + mark
        << " +0000\ndata " << msg.size() << "\n"
        << msg;
      if (from) s << "from :" << from << "\n";
      s << body << "\n";
    };
    auto file = [](int i, const std::string& text) {
      return "M 100644 inline d" + std::to_string(i % 100) + "/f" + std::to_string(i) +
             ".txt\ndata " + std::to_string(text.size()) + "\n" + text + "\n";
    };
    std::string base;
    for (int i = 0; i < preview_files(); ++i) base += file(i, "line one\nline two\nline three\n");
    commit("refs/heads/main", 1, 0, base);
    std::string ours, theirs;
    const int n = preview_changed();
    // With n = 2000, theirs appends a line to files 0 to 1999. Ours touches files 0 to 199 as
    // well, then 2200 to 3999, which theirs leaves alone. In files 0 to 99 both sides append a
    // different line at the same place, a conflict; in 100 to 199 ours adds its line at the top,
    // so the two changes merge. preview_files() must be at least 2 * n, or ours would add new
    // files instead of changing old ones.
    for (int i = 0; i < n; ++i) {
      theirs += file(i, "line one\nline two\nline three\ntheirs\n");
      const int mine = i < n / 10 ? i : n + i;
      ours += file(mine, i < n / 20 ? "line one\nline two\nline three\nours\n"
                                    : "ours first\nline one\nline two\nline three\n");
    }
    // Both commits have commit 1 as their parent, which makes it the merge base.
    commit("refs/heads/src", 2, 1, theirs);
    commit("refs/heads/main", 3, 1, ours);
    // Closing flushes the stream; git reads the file from another process in the next step.
    s.close();
    // fast-import writes objects and refs but neither the index nor the working tree, so the
    // checkout has to fill both. The stream is removed so that it doesn't show up as an untracked
    // file.
    sh("git fast-import --quiet < stream && rm stream && git checkout -q -f main", d);
    return d;
  }();
  return dir;
}

void BM_PreviewOurs(benchmark::State& state) {
  // A preview needs no fresh copy, so the handles are made once, outside the timing, and prep is
  // empty.
  const auto h = handles(preview_repo());
  measure(
      state, "preview ours", [] {},
      [&] {
        auto p = git_service::merge_preview_body(h, "src");
        // The repository is built with conflicts, so a preview that finds none is wrong and its
        // time worthless.
        if (!p || p->potential_conflicts == 0) std::abort();
      });
}
void BM_PreviewGit(benchmark::State& state) {
  measure(
      state, "preview git", [] {},
      [] {
        // The first diff and the status run in the background while the second diff and then
        // merge-tree run in the foreground, so the time is that of the slowest strand, not the
        // sum. The closing wait holds the script until the background runs end. It also gives the
        // script status 0, where merge-tree exits with 1 on conflicts.
        sh("git diff --name-status --find-renames HEAD...src >/dev/null & "
           "GIT_OPTIONAL_LOCKS=0 git status --porcelain=v2 -z --untracked-files=all "
           "--ignore-submodules=none --branch >/dev/null & "
           "git diff --name-only src...HEAD >/dev/null; "
           "git merge-tree --write-tree --name-only HEAD src >/dev/null; wait",
           preview_repo());
      });
}

// A commit of `restore_files()` files, each changed since.
const fs::path& restore_repo() {
  static const fs::path dir = [] {
    const auto d = work_root() / "restore";
    fs::create_directories(d);
    sh("git init -q -b main && git config user.name B && git config user.email b@b", d);
    for (int i = 0; i < restore_files(); ++i)
      std::ofstream(d / ("r" + std::to_string(i) + ".txt")) << "version one " << i << "\n";
    // The tag names the version to restore; the second commit then changes each file, so all of
    // them differ from it.
    sh("git add -A && git commit -qm one && git tag one", d);
    for (int i = 0; i < restore_files(); ++i)
      std::ofstream(d / ("r" + std::to_string(i) + ".txt")) << "version two " << i << "\n";
    sh("git commit -qam two", d);
    return d;
  }();
  return dir;
}

// Removes what the previous run restored, so that each run writes its files under names not yet
// taken.
void clear_restored(const fs::path& d) {
  for (const auto& e : fs::directory_iterator(d))
    if (e.path().filename().native().find("_restored") != std::string::npos) fs::remove(e.path());
}

void BM_RestoreOurs(benchmark::State& state) {
  const auto& d = restore_repo();
  std::vector<std::string> names;
  for (int i = 0; i < restore_files(); ++i) names.push_back("r" + std::to_string(i) + ".txt");
  // A SHA-1 id has 40 hex digits; the cut drops the newline git prints after it.
  const auto commit = sh("git rev-parse one", d).substr(0, 40);
  measure(
      state, "restore ours", [&] { clear_restored(d); },
      [&] {
        QuietService service(handles(d));
        auto r = git_service::git_restore_commit_files(service, commit, names,
                                                       git_service::RestoreMode::keep_original, {});
        // A partial restore would do less work than the loop beside it, so the count must match in
        // full.
        if (!r || r->restored != names.size()) std::abort();
      });
}
void BM_RestoreGit(benchmark::State& state) {
  const auto& d = restore_repo();
  measure(
      state, "restore git", [&] { clear_restored(d); },
      [&] {
        // The diff compares the tag with the working tree and so lists the changed tracked files,
        // not the untracked _restored ones. Each file takes its own cat-file process; ${f%.txt}
        // turns r7.txt into r7_restored.txt, and --filters applies the conversions a checkout
        // would.
        sh("for f in $(git diff --name-only one); do git cat-file --filters \"one:$f\" > "
           "\"${f%.txt}_restored.txt\"; done",
           d);
      });
}

// A fixed count stops the library from repeating these slow runs until its own time goal is met.
// Real time is used because much of the work happens in child processes, whose CPU time this
// process isn't charged for.
#define QM_BENCH(f) BENCHMARK(f)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()
QM_BENCH(BM_CommitOurs);
QM_BENCH(BM_CommitGit);
QM_BENCH(BM_StageOurs);
QM_BENCH(BM_StageGit);
QM_BENCH(BM_PreviewOurs);
QM_BENCH(BM_PreviewGit);
QM_BENCH(BM_RestoreOurs);
QM_BENCH(BM_RestoreGit);

void ratio(const std::string& what, const std::string& ours, const std::string& peer) {
  bench::print_git_ratio(g_seconds, what, ours, peer);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before anything that asks for a size, as the repositories are built from it on first
  // use.
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ratio("commit of " + std::to_string(new_files()) +
            " new files (1% .psd, one 100 MB) beside git lfs track + add + commit",
        "commit ours", "commit git");
  ratio("stage_paths of " + std::to_string(new_files()) + " beside git add --pathspec-from-file",
        "stage ours", "stage git");
  ratio("merge preview (" + std::to_string(preview_files()) + " files, " +
            std::to_string(preview_changed()) + " changed a side) beside its git commands",
        "preview ours", "preview git");
  ratio("keepOriginal restore of " + std::to_string(restore_files()) +
            " files beside a cat-file loop",
        "restore ours", "restore git");
  // The error_code form doesn't throw, so a folder that can't be removed doesn't spoil a finished
  // run.
  std::error_code ec;
  fs::remove_all(work_root(), ec);
  return 0;
}
