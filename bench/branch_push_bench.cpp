// Branch push over loopback beside git: an art tree of 1,024 MiB (--short: 64 MiB) committed
// and pushed to the loopback remote, then pushed again after `art-tree --mutate 1` (1% of it
// edited); beside `git push` of the same trees to `git daemon` on 127.0.0.1 and a raw loop that
// puts the first push's fragments straight through the storage client (no query, no records).
// Both sides put over 8 storage connections: the pushes run with the call setting
// `max_connections` 8, the raw loop opens 8 storage clients and runs a thread on each. Each
// push and the raw loop run in a process of their own (this program started again in a child
// mode) while this process serves the remote, so the peak resident size of the push is its
// own, not that of the commit, the server's store or the raw loop. Seconds, bytes put, the
// ratios against their targets and the peak resident sizes are printed at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.hpp"
#include "bench_support.hpp"
#include "facilities/process/child.hpp"
#include "short_flag.hpp"
#include "vorn-base/shutdown.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/library_start.hpp"

namespace {

namespace fs = std::filesystem;
namespace fp = facilities::process;
namespace rev = vorn::revision;
using vorn::testing::LoopbackRemote;

bool g_short = false;
std::map<std::string, double> g_seconds;
std::map<std::string, std::uint64_t> g_bytes;
std::map<std::string, long> g_peak_kib;  // of the child process that ran the row

// Storage connections of both sides: the pushes' `max_connections` and the raw loop's storage
// clients (one thread each).
constexpr int kStorageConnections = 8;

int mib() { return g_short ? 64 : 1024; }
fs::path root() {
  static const fs::path r = bench::temp_work_root("qm-push-bench-");
  return r;
}
using bench::fail;
void art_tree(const fs::path& at, const std::string& extra) {
  bench::art_tree(fs::path(QM_SHARED_DIR) / "tools", at, mib(), extra, root());
}

using bench::check;
using bench::in_call;

void git_commit(const fs::path& tree, const char* message) {
  bench::sh("git add -A && git -c user.name=b -c user.email=b@example.invalid commit -q -m " +
                std::string(message),
            tree, "git commit failed");
}

std::uint64_t put_bytes(const std::vector<LoopbackRemote::Write>& writes) {
  std::uint64_t n = 0;
  for (const auto& w : writes) n += w.bytes;
  return n;
}

struct Setup {
  LoopbackRemote remote;
  std::string url;
  fs::path ours = root() / "ours";
  fs::path git = root() / "git";
  fs::path bare = root() / "bare.git";
  std::string git_url;
  std::optional<fp::Child> daemon;
  std::vector<LoopbackRemote::Write> first_writes;
};

Setup& setup() {
  static Setup* s = [] {
    auto* made = new Setup;
    vorn::start_library();
    made->url = made->remote.address() + "/team/bench";
    bench::create_repository(made->ours, made->url, false);
    art_tree(made->ours, "");
    bench::stage_and_commit(made->ours, {""}, "art");
    // The git side: the same tree, a bare repository served by git daemon on loopback.
    art_tree(made->git, "");
    bench::sh("git init -q", made->git);
    git_commit(made->git, "art");
    bench::sh("git init -q --bare " + made->bare.string(), root());
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    fp::Command daemon("git");
    daemon.args = {"daemon",
                   "--reuseaddr",
                   "--listen=127.0.0.1",
                   "--port=" + std::to_string(port),
                   "--export-all",
                   "--enable=receive-pack",
                   "--base-path=" + root().string(),
                   root().string()};
    daemon.stdout_mode = fp::Stdio::Null;
    daemon.stderr_mode = fp::Stdio::Null;
    auto spawned = fp::spawn(daemon);
    if (!spawned) fail("git daemon failed: " + spawned.error().message);
    made->daemon.emplace(std::move(*spawned));
    made->git_url = "git://127.0.0.1:" + std::to_string(port) + "/bare.git";
    for (int i = 0; i < 100; ++i) {  // until the daemon answers
      fp::Command probe("git");
      probe.args = {"ls-remote", made->git_url};
      auto r = fp::run(probe);
      if (r && r->status.success()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return made;
  }();
  return *s;
}

// The child modes. Each prints one line "child SECONDS PEAK_KIB": the seconds of its work
// alone (not its start) and its peak resident size at the end.
constexpr const char* kPushChild = "--push-child";  // WORKTREE
constexpr const char* kRawChild = "--raw-child";    // WORKTREE ADDRESSES REMOTE

void report_child(double seconds) {
  std::printf("child %.6f %ld\n", seconds, bench::peak_rss_kib());
  std::fflush(stdout);
  // Ends as the library's programs do: no background connection outlives what it uses.
  vorn::base::runtime_shutdown();
}

int push_child(const fs::path& worktree) {
  vorn::start_library();
  const double t = bench::timed([&] {
    check(in_call(
              worktree, false,
              [&] {
                return vorn::branch::push(vorn::VornBranchPushArgs{"", 0});
              },
              kStorageConnections),
          "push");
  });
  report_child(t);
  return 0;
}

// Runs this program again in a child mode and keeps its seconds (the fastest) and its peak
// resident size under `key`.
void run_child(const char* key, std::vector<std::string> args) {
  fp::Command child(fs::read_symlink("/proc/self/exe"));
  child.args = std::move(args);
  child.stderr_mode = fp::Stdio::Inherit;
  auto r = fp::run(child);
  if (!r) fail(std::string(key) + ": child failed to run: " + r.error().message);
  double seconds = 0;
  long peak = 0;
  const auto at = r->out.rfind("child ");
  if (at == std::string::npos ||
      std::sscanf(r->out.c_str() + at, "child %lf %ld", &seconds, &peak) != 2)
    fail(std::string(key) + ": child failed (" + std::to_string(r->status.shell_code()) +
         "): " + r->out);
  // Its work is done and measured once the line is out; a failure after it is in the library's
  // shutdown, said here rather than hidden.
  if (!r->status.success())
    std::fprintf(stderr, "%s: the child ended with %d after its report (library shutdown)\n", key,
                 r->status.shell_code());
  bench::keep_fastest(g_seconds, key, seconds);
  g_peak_kib[key] = std::max(g_peak_kib[key], peak);
}

void push_ours(const char* key) {
  Setup& s = setup();
  s.remote.clear_writes();
  run_child(key, {kPushChild, s.ours.string()});
  g_bytes[key] = put_bytes(s.remote.writes());
}

void BM_PushOurs(benchmark::State& state) {
  for (auto _ : state) push_ours("push ours");
  setup().first_writes = setup().remote.writes();
}

void BM_PushGit(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    const double t = bench::timed([&] {
      bench::sh("git push -q " + s.git_url + " HEAD:refs/heads/main", s.git, "git push");
    });
    bench::keep_fastest(g_seconds, "push git", t);
  }
}

// The first push's fragments put again under another repository, one thread per storage
// connection: what moving the bytes costs without the push's query, records and bookkeeping.
// `addresses` holds them, 48 bytes each.
int raw_child(const fs::path& worktree, const fs::path& addresses, const std::string& remote) {
  std::vector<vorn::storage::Address> puts;
  {
    std::ifstream in(addresses, std::ios::binary);
    for (vorn::storage::Address a; in.read(reinterpret_cast<char*>(&a), sizeof a);)
      puts.push_back(a);
  }
  vorn::start_library();
  auto source = in_call(worktree, true, [&] {
    auto r = rev::open_repository_instance(std::nullopt, worktree, rev::OpenAccess::Read);
    if (!r) fail("open failed");
    return *r;
  });
  std::array<std::uint8_t, 16> other{};
  other.fill(0x7B);
  vorn::transport::ConnectOptions options;
  options.repository = other;
  options.storage_clients = kStorageConnections;
  auto connected = vorn::transport::connect(remote, options);
  if (!connected) fail("connect failed: " + connected.error().to_string());
  auto connection = std::make_shared<rev::TransportConnection>(*connected);
  auto sessions = rev::start_connection_storage_sessions(*connection, "raw", other);
  if (!sessions) fail("sessions failed: " + sessions.error().to_string());
  const double t = bench::timed([&] {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < kStorageConnections; ++k) {
      threads.emplace_back([&] {
        for (std::size_t i = next++; i < puts.size(); i = next++) {
          auto held = source->immutable_store->get(source->partition(), puts[i]);
          if (!held || !held->payload) {
            failed = true;
            return;
          }
          auto session = (*sessions)->pick();
          if (!session->endpoint->put(session->session_id, puts[i], held->header, *held->payload))
            failed = true;
        }
      });
    }
    for (auto& t : threads) t.join();
    if (failed) fail("raw put failed");
  });
  sessions->reset();
  source.reset();
  report_child(t);
  return 0;
}

void BM_RawPutLoop(benchmark::State& state) {
  Setup& s = setup();
  const fs::path addresses = root() / "raw-addresses";
  {
    std::ofstream out(addresses, std::ios::binary | std::ios::trunc);
    for (const auto& w : s.first_writes)
      if (w.kind == LoopbackRemote::Write::Put)
        out.write(reinterpret_cast<const char*>(&w.address), sizeof w.address);
    if (!out) fail("writing the address list failed");
  }
  for (auto _ : state)
    run_child("raw put loop", {kRawChild, s.ours.string(), addresses.string(), s.remote.address()});
}

void BM_RePushOurs(benchmark::State& state) {
  Setup& s = setup();
  art_tree(s.ours, " --mutate 1");
  bench::stage_and_commit(s.ours, {""}, "edit");
  for (auto _ : state) push_ours("re-push ours");
}

void BM_RePushGit(benchmark::State& state) {
  Setup& s = setup();
  art_tree(s.git, " --mutate 1");
  git_commit(s.git, "edit");
  for (auto _ : state) {
    const double t = bench::timed([&] {
      bench::sh("git push -q " + s.git_url + " HEAD:refs/heads/main", s.git, "git push");
    });
    bench::keep_fastest(g_seconds, "re-push git", t);
  }
}

BENCHMARK(BM_PushOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushGit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPutLoop)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RePushOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RePushGit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kPushChild) == 0) return push_child(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], kRawChild) == 0)
    return raw_child(argv[2], argv[3], argv[4]);
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("art tree: %d MiB\n", mib());
  std::printf("storage connections: pushes %d (max_connections), raw put loop %d (%d threads)\n",
              kStorageConnections, kStorageConnections, kStorageConnections);
  for (const auto& [key, bytes] : g_bytes)
    std::printf("%s: %.2f s, %.1f MiB put\n", key.c_str(), g_seconds[key], bytes / 1048576.0);
  bench::print_target_ratio(g_seconds, "first push vs raw put loop", "push ours", "raw put loop",
                            1.3);
  bench::print_target_ratio(g_seconds, "first push vs git push to git daemon", "push ours",
                            "push git", 0.5);
  bench::print_target_ratio(g_seconds, "1% re-push vs git push to git daemon", "re-push ours",
                            "re-push git", 0.5);
  if (g_bytes["push ours"] > 0) {
    const double share = 100.0 * g_bytes["re-push ours"] / g_bytes["push ours"];
    std::printf("re-push bytes: %.2f%% of the first push (target <= 10%%: %s)\n", share,
                share <= 10.0 ? "met" : "missed");
  }
  for (const auto& [key, kib] : g_peak_kib)
    std::printf("%s: peak resident size of its process %ld MiB\n", key.c_str(), kib / 1024);
  if (g_peak_kib.count("push ours")) {
    const long rss = std::max(g_peak_kib["push ours"], g_peak_kib["re-push ours"]) / 1024;
    std::printf("push peak resident size: %ld MiB (target <= 512 MiB: %s)\n", rss,
                rss <= 512 ? "met" : "missed");
  }
  // This process commits the trees and serves the remote, whose store holds every put.
  std::printf("bench process (commit, remote) peak resident size: %ld MiB\n",
              bench::peak_rss_kib() / 1024);
  if (setup().daemon) {
    ::kill(setup().daemon->pid(), SIGTERM);
    (void)setup().daemon->wait();
  }
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
