// The Vorn backend's reads, one run, each beside git on the same tree, as ratios of the
// fastest of a few runs (the machine is shared): the dump of 100k files in process and through
// the service process beside `git ls-tree -r -l HEAD`, and the branch status with a working-
// tree scan and 1% of the files edited beside `git status --porcelain`. Also the peak RSS
// growth of the in-process dump per listed node.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "bench_calls.hpp"
#include "bench_support.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/state_dump.hpp"
#include "testing/vorn_service_child.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_dump.hpp"

namespace {

namespace fs = std::filesystem;
namespace vb = qm2::vorn_backend;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kRuns = 3;

void fail(const std::string& what) {
  std::fprintf(stderr, "set-up failed: %s\n", what.c_str());
  std::exit(1);
}

void write_tree(const fs::path& root) {
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f)
      std::ofstream(folder / ("f" + std::to_string(f) + ".txt")) << d << ":" << f << "\n";
  }
}

void make_vorn_repository(const fs::path& root) {
  bench::create_repository(root, "bench", true);
  write_tree(root);
  std::vector<std::string> top;
  for (int d = 0; d < kFolders; ++d) top.push_back("d" + std::to_string(d));
  bench::stage_and_commit(root, top, "bench");
}

// The service process on a runtime folder of its own, VORN_USE_SERVICE set while it lives.
class Service {
 public:
  explicit Service(const fs::path& runtime) {
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    auto child = testing_support::VornServiceChild::start(
        {.executable = QM_VORN_SERVICE_EXE, .runtime = runtime});
    if (!child) fail("service start: " + child.error());
    child_.emplace(std::move(*child));
    if (!child_->wait_ready()) fail("service start: it did not answer");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("VORN_USE_SERVICE", "1", 1);
  }
  ~Service() {
    ::unsetenv("VORN_USE_SERVICE");
    (void)child_->stop();
  }

 private:
  std::optional<testing_support::VornServiceChild> child_;
};

double fastest(const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) best = std::min(best, bench::timed(f));
  return best;
}

void row(const char* what, double ours, const char* peer, double theirs) {
  std::printf("%s: ours %.1f ms; %s %.1f ms; ratio %.2f\n", what, ours * 1e3, peer, theirs * 1e3,
              ours / theirs);
}

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  vorn::start_library();
  const fs::path work = bench::temp_work_root("vorn-backend-bench-");
  const fs::path vorn_tree = work / "vorn";
  const fs::path git_tree = work / "git";
  fs::create_directories(vorn_tree);
  fs::create_directories(git_tree);
  make_vorn_repository(vorn_tree);
  write_tree(git_tree);
  bench::sh(
      "git init -q -b main . && git add -A && git -c user.name=b -c user.email=b@b "
      "commit -q -m bench",
      git_tree);

  std::size_t nodes = 0;
  const long rss_before = max_rss_kib();
  const double in_process = fastest([&] {
    auto dumped = vb::dump_state(vorn_tree, "", vb::fresh_op_context());
    if (!dumped) fail("dump");
    nodes = dumped->size();
  });
  const long rss_after = max_rss_kib();
  // The backend's own share: turning the collected events into entries.
  vorn::VornRepositoryDumpArgs dump_args;
  auto events = vb::run_backend_op("dump", vb::new_call_globals_flagged(vorn_tree, ""), dump_args,
                                   vb::fresh_op_context());
  if (!events) fail("dump events");
  const double conversion = fastest([&] { (void)vb::state_dump_entries(*events); });
  const double git_ls = fastest([&] { bench::sh("git ls-tree -r -l HEAD > /dev/null", git_tree); });
  double delegated = 0;
  {
    Service service(work / "run");
    delegated = fastest([&] {
      if (!vb::dump_state(vorn_tree, "", vb::fresh_op_context())) fail("delegated dump");
    });
  }
  std::printf("dump of %zu nodes (%d files)\n", nodes, kFolders * kFilesPerFolder);
  row("dump, in process", in_process, "git ls-tree -r -l HEAD", git_ls);
  row("dump, through the service", delegated, "git ls-tree -r -l HEAD", git_ls);
  std::printf("dump, through the service beside in process: ratio %.2f\n", delegated / in_process);
  std::printf("dump, of which the backend's conversion of the events: %.1f ms\n", conversion * 1e3);
  std::printf("dump, peak RSS growth per node: %.1f bytes\n",
              nodes ? static_cast<double>(rss_after - rss_before) * 1024.0 / nodes : 0.0);

  // 1% of the files edited in both trees.
  for (int i = 0; i < kFolders * kFilesPerFolder / 100; ++i) {
    const int d = (i * 7) % kFolders, f = (i * 13) % kFilesPerFolder;
    const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
    std::ofstream(vorn_tree / rel, std::ios::app) << "edit\n";
    std::ofstream(git_tree / rel, std::ios::app) << "edit\n";
  }
  std::size_t changed = 0;
  const double status_ours = fastest([&] {
    auto status = vb::branch_info(vorn_tree, "", vb::fresh_op_context(), true);
    if (!status) fail("branch_info");
    changed = status->files.size();
  });
  const double status_git =
      fastest([&] { bench::sh("git status --porcelain > /dev/null", git_tree); });
  std::printf("branch_info with scan: %zu changed files\n", changed);
  row("branch_info, scan, 1% edited", status_ours, "git status --porcelain", status_git);
  fs::remove_all(work);
  return 0;
}
