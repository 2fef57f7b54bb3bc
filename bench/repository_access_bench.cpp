// Repository access: a local repository create through the client API (folder, identity
// files, stores, registration, first branch, metadata record, flush) beside `git init -q` of
// an empty folder, one run, as a ratio of medians. The status and count rows need the state
// tree and the branch records, which are not built yet: they are reported as not run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "facilities/process/run.hpp"
#include "short_flag.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn/repository_create.hpp"

namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
namespace proc = facilities::process;

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
std::vector<double> time_runs(int runs, F&& run) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run(i);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const bool short_run = bench::take_short_flag(argc, argv);
  const int runs = short_run ? 10 : 50;
  const fs::path root =
      fs::temp_directory_path() / ("repository-access-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  ::setenv("VORN_GLOBAL_PATH", (root / "global").c_str(), 1);
  rev::BranchServices services;
  services.update_branch = [](const rev::Repository&,
                              const rev::BranchUpdate&) -> rev::RepositoryResult<void> {
    return {};
  };
  rev::set_branch_services(services);

  const auto ours = time_runs(runs, [&](int i) {
    auto ctx = std::make_shared<rev::ExecutionContext>();
    ctx->globals.repository_path = (root / ("vorn-" + std::to_string(i))).string();
    ctx->globals.local = 1;
    vorn::VornRepositoryCreateArgs args;
    args.repository_url = "project";
    auto status = rev::with_execution_context(ctx, [&] { return vorn::repository_create(args); });
    if (status.code != 0) {
      std::fprintf(stderr, "create failed: %s\n", status.message.value_or("").c_str());
      std::exit(1);
    }
  });
  const auto git = time_runs(runs, [&](int i) {
    const fs::path dir = root / ("git-" + std::to_string(i));
    fs::create_directories(dir);
    proc::Command cmd("git");
    cmd.arg("init").arg("-q").arg(dir.string());
    auto out = proc::run(cmd);
    if (!out || out->status.code != 0) {
      std::fprintf(stderr, "git init failed\n");
      std::exit(1);
    }
  });
  const double a = median_ms(ours), b = median_ms(git);
  std::printf(
      "local create (%d runs): ours median %.2f ms; git init -q median %.2f ms; ratio %.2f\n", runs,
      a, b, a / b);
  std::printf(
      "revision_only status vs git status --porcelain=v2 --branch: not run (needs the "
      "state tree and branch records)\n");
  std::printf("count of 100000 files vs git ls-files: not run (needs the status count)\n");
  fs::remove_all(root);
  return 0;
}
