// The QUIC storage client against the loopback storage server: put and get of 256 KiB
// fragments at 1, 8 and 64 commands in flight, get_metadata and query rates; then, in the
// same run, the same bytes fetched over HTTP/3 between Debian's ngtcp2 example programs
// (gtlsserver, gtlsclient) beside one of ours.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quic_test_server/server.hpp"
#include "short_flag.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-transport/quic/storage_client.hpp"

namespace {

namespace q = vorn::transport::quic;
using vorn::storage::Address;
using vorn::storage::Fragment;
using vorn::storage::Partition;

constexpr std::size_t kFragment = 256 * 1024;
// With 256 fragments stored, the index fits in the address's first byte; stored() wraps at this
// count, so raising it needs no other change to the gets.
constexpr int kStored = 256;

// One instance serves every benchmark thread and the closing comparison. Members are destroyed in
// reverse order, so this handle on the client goes before the server it talks to.
struct World {
  std::unique_ptr<quic_test_server::QuicTestServer> server;
  std::shared_ptr<q::QuicStorageClient> client;
  std::uint32_t session = 0;
  Partition repo{};
  vorn::io::IoBytes payload = vorn::io::IoBytes::uninitialized(kFragment);
};

// The function-local static is built once, by whichever thread calls first, while others wait.
// Callers fetch it before their timed loop, which keeps the set-up out of the figures. A client
// that can't be created ends the program.
World& world() {
  static World w = [] {
    World w;
    const auto& certs = quic_test_server::TestCertificates::get();
    quic_test_server::ServerOptions o;
    o.certificate = certs.server_chain;
    o.private_key = certs.server_key;
    w.server = std::make_unique<quic_test_server::QuicTestServer>(o);
    q::QuicStorageClientInputs in;
    in.url = w.server->url();
    in.settings.seams.trust = vorn::transport::TrustSources{certs.ca, certs.ca, std::nullopt};
    auto c = q::create_quic_storage_client(std::move(in));
    if (!c) {
      std::fprintf(stderr, "client: %s\n", c.error().to_string().c_str());
      std::exit(1);
    }
    w.client = *c;
    w.repo.bytes.fill(7);
    w.session = *w.client->session_start(w.repo, "bench");
    // The product is cut to its low byte, so index 9 gives 279 - 256 = 23. As 31 is odd, the
    // pattern runs through all 256 byte values before it repeats.
    for (std::size_t i = 0; i < kFragment; ++i)
      w.payload.writable_data()[i] = static_cast<std::uint8_t>(i * 31);
    // Fragments go straight into the server's store, without a put over the network. The address
    // layout, low byte then high byte of the index, must match stored(), or the gets would ask for
    // addresses that were not inserted.
    for (int i = 0; i < kStored; ++i) {
      Address a{};
      a.hash.bytes[0] = static_cast<std::uint8_t>(i);
      a.hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
      w.server->store().insert(w.repo, a, Fragment{0, kFragment, kFragment}, w.payload);
    }
    return w;
  }();
  return w;
}

// Wraps the index into the stored range, so callers can count up freely: 300 becomes 44. The index
// must not be negative, since the remainder would then be negative too and give an address outside
// the set.
Address stored(int i) {
  Address a{};
  a.hash.bytes[0] = static_cast<std::uint8_t>(i % kStored);
  a.hash.bytes[1] = static_cast<std::uint8_t>((i % kStored) >> 8);
  return a;
}

void BM_Get(benchmark::State& state) {
  World& w = world();
  // Threads start 7 fragments apart. As 7 is odd, 64 threads get 64 different starting fragments
  // even after the wrap: thread 63 starts at 441, which is fragment 185.
  int i = state.thread_index() * 7;
  for (auto _ : state) {
    auto got = w.client->get(w.session, stored(i++));
    if (!got) state.SkipWithError(got.error().to_string().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * kFragment);
}
// Each thread waits for its get to return, so the thread count is the number of commands in
// flight. Rates use wall time, because CPU time would leave out the waiting on the network.
BENCHMARK(BM_Get)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);

void BM_Put(benchmark::State& state) {
  World& w = world();
  // Threads count from starts 100,000 apart, so they put to different addresses as long as none
  // makes more than that many puts in a run. Thread 63 starts at 6,301,000, which still fits the
  // three address bytes used below.
  int i = 1000 + state.thread_index() * 100'000;
  for (auto _ : state) {
    Address a{};
    // The counter fills bytes 2 to 4, which are zero in the stored fragments' addresses, so puts
    // leave the fragments that BM_Get reads alone. Counter 1000 gives 232, 3, 0.
    a.hash.bytes[2] = static_cast<std::uint8_t>(i);
    a.hash.bytes[3] = static_cast<std::uint8_t>(i >> 8);
    a.hash.bytes[4] = static_cast<std::uint8_t>(i >> 16);
    ++i;
    auto put = w.client->put(w.session, a, Fragment{0, kFragment, kFragment}, w.payload);
    if (!put) state.SkipWithError(put.error().to_string().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kFragment);
}
BENCHMARK(BM_Put)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);

void BM_GetMetadata(benchmark::State& state) {
  World& w = world();
  int i = 0;
  for (auto _ : state) {
    auto got = w.client->get_metadata(w.session, stored(i++));
    if (!got) state.SkipWithError(got.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetMetadata)->Threads(1)->Threads(8)->UseRealTime();

void BM_Query(benchmark::State& state) {
  World& w = world();
  std::vector<Address> batch;
  for (int i = 0; i < 64; ++i) batch.push_back(stored(i));
  for (auto _ : state) {
    auto got = w.client->query(w.session, batch);
    if (!got) state.SkipWithError(got.error().to_string().c_str());
  }
  // An item is a whole query, so 1,000 items per second means 64,000 addresses looked up.
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("64 addresses a query");
}
BENCHMARK(BM_Query)->Threads(1)->Threads(8)->UseRealTime();

// Binding to port 0 lets the kernel choose a free port, and getsockname reads the choice back. The
// socket is closed before returning because the example server has to bind that same port itself.
std::uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// MB/s of one HTTP/3 download of `bytes` between the example programs, or a negative value.
double http3_peer_mbps(std::size_t bytes) {
  const char* server_bin = "/usr/sbin/gtlsserver";
  const char* client_bin = "/usr/bin/gtlsclient";
  if (access(server_bin, X_OK) != 0 || access(client_bin, X_OK) != 0) return -1;
  testing_support::TempDir dir("h3peer");
  std::filesystem::create_directories(dir / "htdocs");
  std::filesystem::create_directories(dir / "download");
  {
    // The inner scope closes the file, and so flushes it, before the server starts. Whole 1 MiB
    // chunks are written, so `bytes` must be a multiple of 1 MiB or the size check at the end
    // fails.
    std::ofstream f(dir / "htdocs" / "blob", std::ios::binary);
    std::vector<char> chunk(1 << 20, 'x');
    for (std::size_t n = 0; n < bytes; n += chunk.size()) f.write(chunk.data(), chunk.size());
  }
  const auto& certs = quic_test_server::TestCertificates::get();
  const std::string port = std::to_string(free_udp_port());
  const std::string htdocs = "--htdocs=" + (dir / "htdocs").string();
  // The argument strings are built before the fork, leaving the child only descriptor calls and
  // exec, which stay permitted after forking a process with several threads. If exec fails, _exit
  // skips the parent's exit handlers and buffered output.
  pid_t server = fork();
  if (server == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(server_bin, server_bin, "-q", "--no-quic-dump", "--no-http-dump", htdocs.c_str(),
          "127.0.0.1", port.c_str(), certs.server_key.c_str(), certs.server_chain.c_str(), nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string download = "--download=" + (dir / "download").string();
  const std::string uri = "https://127.0.0.1:" + port + "/blob";
  // The clock starts after the pause for the server, but the span still includes the client's
  // process start, its handshake and its writing of the file.
  const auto start = std::chrono::steady_clock::now();
  pid_t client = fork();
  if (client == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(client_bin, client_bin, "-q", "--no-quic-dump", "--no-http-dump",
          "--exit-on-all-streams-close", download.c_str(), "127.0.0.1", port.c_str(), uri.c_str(),
          nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(client, &status, 0);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The server doesn't end with the download, so it is signalled and then waited for, which leaves
  // no zombie process. The time was taken before this.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::error_code ec;
  const auto got = std::filesystem::file_size(dir / "download" / "blob", ec);
  // The size on disk decides success: a missing or partial file gives -1, as does a client ended
  // by a signal. The client's exit code is not looked at.
  if (ec || got != bytes || !WIFEXITED(status)) return -1;
  return static_cast<double>(bytes) / 1e6 / secs;
}

// MB/s of our client fetching the same bytes as sequential 256 KiB gets.
double ours_mbps(std::size_t bytes) {
  World& w = world();
  const auto start = std::chrono::steady_clock::now();
  // At 64 MiB this makes 256 gets, reading each stored fragment once; the short run's 16 MiB takes
  // 64. A failed get gives up the whole measurement.
  for (std::size_t n = 0, i = 0; n < bytes; n += kFragment, ++i)
    if (!w.client->get(w.session, stored(static_cast<int>(i)))) return -1;
  return static_cast<double>(bytes) / 1e6 /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool short_run = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const std::size_t bytes = (short_run ? 16u : 64u) << 20;
  // The peer runs after the benchmarks and before our own fetch, so the two transfers don't
  // compete for the machine. A negative result drops the ratio from the report.
  const double peer = http3_peer_mbps(bytes);
  const double ours = ours_mbps(bytes);
  std::printf("\n%zu MiB on loopback, one request at a time:\n", bytes >> 20);
  std::printf("  ours (QUIC storage get, 256 KiB fragments): %.1f MB/s\n", ours);
  if (peer > 0)
    std::printf(
        "  peer (HTTP/3 download, gtlsclient <- gtlsserver): %.1f MB/s\n  ratio ours/peer: %.2f\n",
        peer, ours / peer);
  else
    std::printf("  peer (HTTP/3 download, gtlsclient <- gtlsserver): could not be run\n");
  std::printf("  grpc scheme: no row in this run (no loopback gRPC storage server is wired into it)\n");
  benchmark::Shutdown();
  return 0;
}
