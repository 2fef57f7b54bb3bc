// The peak memory of a first submit through the command, as the page calls `vorn_submit` with
// the selection "all" (commit and push to the loopback remote, run in a child process): a tree of 4,000 mixed files of 180 MB (--short: 400 files of 18 MB) and
// one of 2,000 files of 2 GiB (--short: 200 files of 256 MiB), each opened as a Vorn
// project with the thumbnail promotion hook installed as the program installs it. The figure is
// the rise of this process's peak resident size over its size with the project open (VmHWM
// reset just before the call; submit_s is the call's own time); beside it the peak of
// `git add -A && git commit` with git-lfs tracking the binaries on a copy of the same tree,
// over every process that command starts (see child_peak).
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.hpp"
#include "bench_support.hpp"
#include "desktop/app_state.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/managed.hpp"
#include "desktop/region_capture.hpp"
#include "desktop/vorn_auth.hpp"
#include "desktop/vorn_service_access.hpp"
#include "desktop/vorn_thumbnail_promotion.hpp"
#include "facilities/webview/managed_values.hpp"
#include "qm2-core/projects.hpp"
#include "qm2-file-metadata/cache_db.hpp"
#include "qm2-file-metadata/provider.hpp"
#include "short_flag.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn/library_start.hpp"

namespace {

namespace fs = std::filesystem;
namespace fw = facilities::webview;

bool g_short = false;
std::map<std::string, double> g_mib;
std::string g_remote;  // the loopback remote's address, served by a child process

// Starts the loopback remote in a child of its own, before this process has any thread, so
// the fragments it keeps in memory stay out of the figure; it ends with this process.
void start_remote_child() {
  int fds[2];
  if (::pipe(fds) != 0) bench::fail("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    vorn::testing::LoopbackRemote remote;
    const std::string address = remote.address() + "\n";
    if (::write(fds[1], address.data(), address.size()) < 0) ::_exit(1);
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char buf[256];
  std::string address;
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    address.append(buf, static_cast<std::size_t>(n));
    if (address.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  if (pid < 0 || address.empty() || address.back() != '\n') bench::fail("remote start failed");
  address.pop_back();
  g_remote = address;
}

fs::path root() {
  static const fs::path r = bench::temp_work_root("qm-submit-memory-bench-");
  return r;
}

struct TreeShape {
  const char* name;
  int files;
  std::uint64_t bytes;
};
TreeShape small_tree() {
  return g_short ? TreeShape{"180 MB / 4,000 files", 400, 18'000'000}
                 : TreeShape{"180 MB / 4,000 files", 4000, 180'000'000};
}
TreeShape big_tree() {
  return g_short ? TreeShape{"2 GiB / 2,000 files", 200, 256ull << 20}
                 : TreeShape{"2 GiB / 2,000 files", 2000, 2ull << 30};
}

// A game-like tree: a third pngs, a third other binaries (both incompressible), a third text,
// no two files alike;
// sizes spread from a fifth to nine fifths of the mean, in folders of 50.
void write_tree(const fs::path& at, const TreeShape& shape) {
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const std::uint64_t mean = shape.bytes / shape.files;
  std::vector<char> buf;
  for (int i = 0; i < shape.files; ++i) {
    const std::uint64_t size = mean / 5 + next() % (mean * 8 / 5 + 1);
    const char* ext = i % 3 == 0 ? ".png" : i % 3 == 1 ? ".bin" : ".txt";
    char name[64];
    std::snprintf(name, sizeof name, "d%03d/f%05d%s", i / 50, i, ext);
    fs::create_directories((at / name).parent_path());
    buf.resize(size);
    if (i % 3 == 2) {
      // Text that compresses but is each file's own: numbered lines.
      std::uint64_t k = 0;
      for (std::uint64_t line = 0; k < size; ++line) {
        char text[64];
        const int n = std::snprintf(text, sizeof text, "%05d line %llu of the script\n", i,
                                    static_cast<unsigned long long>(line));
        for (int c = 0; c < n && k < size; ++c) buf[k++] = text[c];
      }
    } else {
      for (std::uint64_t k = 0; k + 8 <= size; k += 8) {
        const std::uint64_t v = next();
        std::memcpy(&buf[k], &v, 8);
      }
      if (i % 3 == 0 && size >= 8) std::memcpy(buf.data(), "\x89PNG\r\n\x1a\n", 8);
    }
    std::ofstream(at / name, std::ios::binary).write(buf.data(), static_cast<long>(size));
  }
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

// Where the command's events go: counted, not kept (the bench's memory stays out).
struct CountingHandle final : qm2::operations::AppHandle {
  std::atomic<std::uint64_t> count{0};
  std::expected<void, std::string> emit(std::string_view, std::string) override {
    ++count;
    return {};
  }
  std::optional<fs::path> resource_dir() const override { return std::nullopt; }
};

// The shell's side of a call: the managed values the program registers, tasks on threads.
struct Shell {
  fs::path data;
  std::shared_ptr<desktop::AppState> state = std::make_shared<desktop::AppState>();
  std::shared_ptr<CountingHandle> events = std::make_shared<CountingHandle>();
  fw::ManagedValues managed;
  desktop::DispatchContext context;
  std::vector<std::thread> threads;
  std::mutex mu;

  explicit Shell(fs::path d) : data(std::move(d)) {
    fs::create_directories(data);
    // The loopback remote refuses fast-forward merge requests: a plain push.
    std::ofstream(data / "application.ini") << "[vorn]\nserver_merge_on_push = FALSE\n";
    state->data_dir = data;
    if (auto store = qm2::core::open_project_store(data)) state->projects_db = *store;
    state->contributions = desktop::builtin_contributions();
    auto cache =
        qm2::file_metadata::open_thumbnail_cache(data / "file-metadata.db", data / "files");
    if (!cache) bench::fail("thumbnail cache open failed");
    state->metadata_provider = std::make_shared<qm2::file_metadata::MetadataProvider>(
        data / "files", std::move(*cache), std::make_shared<qm2::core::ExtractorRegistry>());
    managed.manage(state);
    managed.manage(std::make_shared<desktop::Telemetry>());
    managed.manage(std::make_shared<desktop::VornAuthState>(nullptr));
    managed.manage(std::make_shared<desktop::RegionCaptureSlot>());
    managed.manage(std::make_shared<desktop::VideoServerSlot>());
    context.managed = &managed;
    context.handle = events;
    context.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(mu);
      threads.emplace_back(std::move(task));
    };
  }
  ~Shell() {
    for (auto& t : threads) t.join();
  }

  std::pair<bool, nlohmann::ordered_json> call(const std::string& name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, nlohmann::ordered_json>>>();
    auto future = promise->get_future();
    fw::InvokeRequest request;
    request.name = name;
    request.payload = std::move(args);
    request.window_label = "main";
    request.reply = fw::Reply([promise](bool ok, nlohmann::ordered_json v) {
      promise->set_value({ok, std::move(v)});
    });
    if (!desktop::run_invoke_handler(context, request)) bench::fail("no command " + name);
    return future.get();
  }
};

const std::string kProject = "5a5a5a5a-5a5a-4a5a-8a5a-5a5a5a5a5a5a";

// Opens `tree` as the program opens a Vorn project: its service, the section listener, the
// thumbnail promotion hook; the tree loaded.
void open_project(Shell& shell, const fs::path& tree) {
  desktop::VornProjectOpening opening;
  opening.root = tree;
  opening.project = *facilities::text::parse_uuid(kProject);
  opening.app = shell.events;
  auto env = qm2::vorn_backend::new_vorn_environment();
  env->set_identity(qm2::vorn_backend::VornUser{"ann", std::string("Ann Lee")}, false);
  opening.environment = env;
  auto project = std::make_shared<desktop::ProjectService>();
  project->kind = desktop::ProjectKind::Vorn;
  project->vorn = desktop::open_vorn_service_for(opening);
  project->root = tree;
  const auto& service = project->vorn->vorn_service();
  if (!service->load_tree()) bench::fail("load_tree failed");
  service->register_operation_hook(std::make_shared<desktop::ThumbnailPromotionHook>(
      desktop::PromotionHandles{service, shell.state->metadata_provider, nullptr,
                                shell.state->projects_db}));
  shell.state->open_projects.write()->insert_or_assign(opening.project, project);
}

void BM_SubmitOurs(benchmark::State& state, TreeShape (*shape)()) {
  const TreeShape s = shape();
  for (auto _ : state) {
    const fs::path at = root() / "ours";
    fs::remove_all(at);
    write_tree(at, s);
    vorn::start_library();
    static int repositories = 0;
    bench::create_repository(at, g_remote + "/team/submit" + std::to_string(++repositories),
                             false);
    double rise = 0;
    {
      Shell shell(root() / "data");
      open_project(shell, at);
      const long open_kib = status_kib("VmRSS:");
      std::ofstream("/proc/self/clear_refs") << "5";
      const auto submit_start = std::chrono::steady_clock::now();
      const auto [ok, value] = shell.call(
          "vorn_submit",
          {{"projectId", kProject}, {"message", "all"}, {"selection", {{"mode", "all"}, {"excluded", nlohmann::json::array()}}}});
      const long peak_kib = status_kib("VmHWM:");
      state.counters["submit_s"] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - submit_start).count();
      // Every thread the run left behind holds a stack and an allocator heap of its own.
      state.counters["threads_after"] = static_cast<double>(status_kib("Threads:"));
      if (!ok || value["type"] != "pushed") bench::fail("submit did not push: " + value.dump());
      rise = (peak_kib - open_kib) / 1024.0;
      state.counters["open_MiB"] = open_kib / 1024.0;
    }
    g_mib[std::string("ours ") + s.name] = rise;
    state.counters["peak_rise_MiB"] = rise;
    fs::remove_all(at);
    fs::remove_all(root() / "data");
  }
}

// The resident size in KiB of every process below `root` now, read from /proc.
long tree_rss_kib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> rss;
  const long page_kib = ::sysconf(_SC_PAGESIZE) / 1024;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    parent[pid] = ppid;
    std::ifstream statm(entry.path() / "statm");
    long size = 0, resident = 0;
    if (statm >> size >> resident) rss[pid] = resident * page_kib;
  }
  long sum = 0;
  for (const auto& [pid, kib] : rss) {
    for (pid_t p = parent.count(pid) ? parent[pid] : 0; p > 1;
         p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        sum += kib;
        break;
      }
    }
  }
  return sum;
}

struct TreePeak {
  long largest_kib = 0;  // the largest single process of the tree, exact
  long sum_kib = 0;      // the whole tree at once, sampled
};

// The peak of `script` run by sh in `cwd` with everything it starts: git runs git-lfs as a
// filter process of its own, and a child's ru_maxrss from wait4 tells only of that child and
// the descendants it waited for. So sh runs under a wrapper that is a child subreaper (orphans
// come to it) and reaps every descendant before it reads RUSAGE_CHILDREN, whose ru_maxrss is
// then the largest process of the whole tree; beside it the sum over the tree below the
// wrapper, sampled from /proc every 10 ms while it runs, for processes that are resident at the
// same time. The wrapper is a small program of its own beside this one
// (submit_memory_peak_wrapper.cpp): a process forked from this one would count this process's
// resident pages (shared until its exec) in every peak below it.
TreePeak child_peak(const std::string& script, const fs::path& cwd) {
  const std::string wrapper_path =
      (fs::read_symlink("/proc/self/exe").parent_path() / "submit_memory_peak_wrapper").string();
  int fds[2];
  if (::pipe(fds) != 0) bench::fail("pipe failed");
  const std::string fd = std::to_string(fds[1]);
  const pid_t wrapper = ::fork();
  if (wrapper == 0) {
    ::close(fds[0]);
    ::execl(wrapper_path.c_str(), "submit_memory_peak_wrapper", fd.c_str(), cwd.c_str(),
            script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  TreePeak peak;
  for (int status = 0;;) {
    const pid_t done = ::waitpid(wrapper, &status, WNOHANG);
    if (done == wrapper || done < 0) break;
    peak.sum_kib = std::max(peak.sum_kib, tree_rss_kib(wrapper));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  long kib = -1;
  const bool read = ::read(fds[0], &kib, sizeof kib) == sizeof kib;
  ::close(fds[0]);
  if (wrapper < 0 || !read || kib < 0) bench::fail("git submit failed: " + script);
  peak.largest_kib = kib;
  return peak;
}

void BM_SubmitGit(benchmark::State& state, TreeShape (*shape)()) {
  const TreeShape s = shape();
  for (auto _ : state) {
    const fs::path at = root() / "git";
    fs::remove_all(at);
    write_tree(at, s);
    bench::sh(std::string("git init -q && ") + bench::kGitNoHousekeeping +
                  " && git lfs install --local >/dev/null && git lfs track '*.png' '*.bin' "
                  ">/dev/null",
              at, "git set-up failed");
    const TreePeak peak = child_peak(
        "git add -A && git -c user.name=b -c user.email=b@example.invalid commit -q -m all", at);
    const double mib = std::max(peak.largest_kib, peak.sum_kib) / 1024.0;
    g_mib[std::string("git ") + s.name] = mib;
    state.counters["peak_MiB"] = mib;
    state.counters["largest_process_MiB"] = peak.largest_kib / 1024.0;
    state.counters["tree_sampled_MiB"] = peak.sum_kib / 1024.0;
    fs::remove_all(at);
  }
}

BENCHMARK_CAPTURE(BM_SubmitOurs, small, small_tree)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SubmitGit, small, small_tree)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SubmitOurs, big, big_tree)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SubmitGit, big, big_tree)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  start_remote_child();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nPeak resident memory of a first submit of everything (target: ours under 256 MiB "
              "above the open project, flat in the tree's size)%s:\n",
              g_short ? " [--short trees]" : "");
  for (const TreeShape& s : {small_tree(), big_tree()}) {
    const std::string ours = std::string("ours ") + s.name;
    const std::string git = std::string("git ") + s.name;
    if (!g_mib.count(ours) || !g_mib.count(git)) continue;
    std::printf("  %-22s ours %.1f MiB rise (%s) | git add -A && git commit (git-lfs) %.1f MiB\n",
                s.name, g_mib[ours], g_mib[ours] < 256 ? "met" : "missed", g_mib[git]);
  }
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
