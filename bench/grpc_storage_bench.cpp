// The gRPC storage client on one loopback server: put and get of 256 KiB fragments at 1, 16
// and 256 callers (MB/s) and gets of 4 KiB fragments (requests/s), through our client (one
// long-lived stream per session and kind) beside the plain generated synchronous C++ stub
// opening one call per request on the same server, and beside a raw loopback TCP copy of the
// same bytes (request out, answer back, one connection per caller). Prints the figures and the
// ratios in one run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>

#include "short_flag.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-transport/grpc_storage_service.hpp"
#include "vorn-transport/storage_wire.hpp"
#include "vorn/storage/v1/storage.grpc.pb.h"

namespace vt = vorn::transport;
namespace sw = vorn::transport::storage_wire;
namespace pb = vorn::storage::v1;
using vorn::storage::Address;
using vorn::storage::Fragment;
using vorn::testing::StreamPeer;
using vorn::testing::StreamScript;

namespace {

// Read by requests() to choose the totals, so main sets it before the benchmarks run.
bool g_short = false;
// A key looks like "get4kx16/tcp" and is always built by key(), so writer and reader cannot drift
// apart.
std::map<std::string, double> g_figures;  // "<what>/<who>" -> figure

const std::string kGet = "/vorn.storage.v1.StorageService/Get";
const std::string kPut = "/vorn.storage.v1.StorageService/Put";
// Besides being a size, this value selects the unit: code that compares with kLarge reports MB/s,
// and otherwise requests per second.
constexpr std::size_t kLarge = 256 * 1024;
constexpr std::size_t kSmall = 4 * 1024;

// Requests per caller: enough to run about a second at full speed.
int requests(std::size_t size, int callers) {
  // The total is split among the callers: 4000 large requests are 250 each for 16 callers and 15
  // each for 256. In a short run 400 / 256 would be 1, so the minimum of 2 applies.
  const int total = size == kLarge ? (g_short ? 400 : 4000) : (g_short ? 4000 : 40000);
  return std::max(2, total / callers);
}

// Each benchmark that talks to the gRPC server sets this before its first request, and the Get
// handler reads it for every answer. It must not change while requests are running.
std::size_t g_get_size = kLarge;  // what the server's Get answers carry

// Spreads the number over the first eight hash bytes, lowest byte first, so different numbers give
// different addresses. For example, 258 becomes 2, 1 and then six zeros.
Address address_of(std::uint64_t n) {
  Address a{};
  for (int i = 0; i < 8; ++i) a.hash.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  a.context.bytes[0] = 1;
  return a;
}

// Writes the fragment description straight in wire form, with the payload size in both field 2 and
// field 3.
std::string fragment_bytes(std::size_t size) {
  std::string out;
  sw::put_varint_field(out, 2, size);
  sw::put_varint_field(out, 3, size);
  return out;
}

// The answers: a Get echoes the address with a fragment of the current size; a Put echoes its
// address field.
vorn::testing::ScriptedServer& server() {
  static auto* s = [] {
    auto* srv = new vorn::testing::ScriptedServer();
    StreamScript get;
    get.on_message = [](const std::shared_ptr<StreamPeer>& peer, const std::string& request) {
      // Both payloads are built once and reused, so an answer costs a copy and not a fresh fill.
      static const std::string large(kLarge, 'p'), small(kSmall, 'q');
      const std::string& payload = g_get_size == kLarge ? large : small;
      std::string reply;
      // A Get request is a bare serialised address, so its bytes can be placed unchanged as the
      // nested field 1 of the reply.
      sw::put_len_field(reply, 1, request);
      sw::put_len_field(reply, 2, fragment_bytes(payload.size()));
      sw::put_len_field(reply, 3, payload);
      peer->write(std::move(reply));
    };
    srv->stream(kGet, get);
    StreamScript put;
    put.on_message = [](const std::shared_ptr<StreamPeer>& peer, const std::string& request) {
      // The address field takes 54 bytes: hash 2 + 32, context 2 + 16, and 2 more for the outer
      // tag and length. This needs the address to be the first field of the request, with a
      // 32-byte hash and a 16-byte context.
      peer->write(request.substr(0, 54));
    };
    srv->stream(kPut, put);
    return srv;
  }();
  return *s;
}

void record(benchmark::State& state, const std::string& key, double value, const char* unit) {
  g_figures[key] = value;
  state.counters[unit] = value;
}

// Runs `callers` threads of `n` requests each; returns requests per second.
template <class Fn>
double rate(int callers, int n, Fn one) {
  // The counter is shared by all callers, so every request of a run gets its own number and
  // therefore its own address. It starts at 0 again for each run.
  std::atomic<std::uint64_t> next{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < callers; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < n; ++i) one(t, next.fetch_add(1));
    });
  for (auto& th : threads) th.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Every thread makes exactly n requests, so the total is known without counting. The time
  // includes starting and joining the threads.
  return callers * static_cast<double>(n) / s;
}

// For example, a large put with 16 callers by our client gives "put256kx16/ours".
std::string key(const char* op, std::size_t size, int callers, const char* who) {
  return std::string(op) + (size == kLarge ? "256k" : "4k") + "x" + std::to_string(callers) + "/" +
         who;
}

// Large transfers in MB/s, small ones in requests/s.
void report(benchmark::State& state, const char* op, std::size_t size, int callers, const char* who,
            double per_second) {
  // A megabyte is a million bytes here: 1000 requests of 262144 bytes per second are 262.1 MB/s.
  // Only payload bytes are counted.
  if (size == kLarge)
    record(state, key(op, size, callers, who), per_second * size / 1e6, "MB_per_s");
  else
    record(state, key(op, size, callers, who), per_second, "req_per_s");
}

// All runs of BM_Ours share one client, created on first use. Without a channel there is nothing
// to compare, so the program aborts.
std::shared_ptr<vt::GrpcStorageService> our_client() {
  static auto client = [] {
    auto channel = vt::open_shared_channel({}, server().address(), false);
    if (!channel) {
      std::fprintf(stderr, "no channel: %s\n", channel.error().to_string().c_str());
      std::abort();
    }
    return std::make_shared<vt::GrpcStorageService>(
        *channel, [](const vt::RepositoryId&) { return std::string("bench-token"); });
  }();
  return client;
}

// The three arguments are 1 for put or 0 for get, the fragment size, and the number of callers.
// All callers share one session, opened before the timing and ended after it.
void BM_Ours(benchmark::State& state) {
  const bool put = state.range(0) == 1;
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  const int callers = static_cast<int>(state.range(2));
  g_get_size = size;
  auto client = our_client();
  vorn::storage::Partition partition{};
  partition.bytes[0] = 7;
  const auto session = *client->session_start(partition, "bench");
  // The payload is prepared once, outside the timing, and every put uses it.
  const auto payload = vorn::storage::IoBytes::copy_of(std::string(size, 'u'));
  const Fragment header{0, static_cast<std::uint32_t>(size), size};
  std::atomic<int> failures{0};
  double v = 0;
  for (auto _ : state)
    v = rate(callers, requests(size, callers), [&](int, std::uint64_t n) {
      // Puts are moved up by 2^30, far above the at most 40000 numbers of a run, so they never use
      // an address that a get uses.
      const Address a = address_of(n + (put ? 1u << 30 : 0));
      const bool ok = put ? client->put(session, a, header, payload).has_value()
                          : client->get(session, a).has_value();
      if (!ok) failures.fetch_add(1);
    });
  (void)client->session_end(session);
  // One failed request discards the figure, since failures could be quicker than real transfers.
  // The session has already been ended by then.
  if (failures.load()) return state.SkipWithError("requests failed");
  report(state, put ? "put" : "get", size, callers, "ours", v);
}

// A limit of -1 lifts gRPC's cap on the size of received messages.
std::unique_ptr<pb::StorageService::Stub> stub() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  return pb::StorageService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(server().port()), grpc::InsecureChannelCredentials(), args));
}

void BM_Stub(benchmark::State& state) {
  const bool put = state.range(0) == 1;
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  const int callers = static_cast<int>(state.range(2));
  g_get_size = size;
  auto s = stub();
  const std::string payload(size, 'u');
  std::atomic<int> failures{0};
  double v = 0;
  for (auto _ : state)
    v = rate(callers, requests(size, callers), [&](int, std::uint64_t n) {
      // The numbering is the same as in BM_Ours, so both clients use the same range of addresses.
      const Address a = address_of(n + (put ? 1u << 30 : 0));
      grpc::ClientContext ctx;
      if (put) {
        // Every request opens its own stream, sends one message, closes the sending side, reads
        // one answer and finishes. This set-up per request is what the long-lived streams of our
        // client are compared with.
        auto call = s->Put(&ctx);
        pb::PutRequest request;
        request.mutable_address()->set_hash(a.hash.bytes.data(), 32);
        request.mutable_address()->set_context(a.context.bytes.data(), 16);
        request.mutable_fragment()->set_size_payload(static_cast<std::uint32_t>(size));
        request.mutable_fragment()->set_size_content(size);
        request.set_payload(payload);
        pb::PutResponse response;
        // The steps are tried in order and the first failure skips the rest.
        if (!call->Write(request) || !call->WritesDone() || !call->Read(&response))
          failures.fetch_add(1);
        // A request can be counted twice, here and above, which does no harm because only zero or
        // not zero is tested.
        if (!call->Finish().ok()) failures.fetch_add(1);
      } else {
        auto call = s->Get(&ctx);
        vorn::common::v1::Address request;
        request.set_hash(a.hash.bytes.data(), 32);
        request.set_context(a.context.bytes.data(), 16);
        pb::GetResponse response;
        // Checking the payload length also catches an answer built for the other fragment size.
        if (!call->Write(request) || !call->WritesDone() || !call->Read(&response) ||
            response.payload().size() != size)
          failures.fetch_add(1);
        if (!call->Finish().ok()) failures.fetch_add(1);
      }
    });
  if (failures.load()) return state.SkipWithError("requests failed");
  report(state, put ? "put" : "get", size, callers, "stub", v);
}

// The raw copy: a loopback TCP echo of the same sizes (the request's bytes in, the answer's
// bytes back), one connection per caller.
class TcpPeer {
 public:
  TcpPeer() {
    // The address is bound with port 0, which lets the kernel choose a free port; getsockname then
    // reads back which one it was.
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 512);
  }
  // Closes only the listening socket. Each accepted connection is closed by the thread that serves
  // it.
  ~TcpPeer() { ::close(listen_); }
  int port() const { return port_; }
  int fd() const { return listen_; }

 private:
  int listen_ = -1;
  int port_ = 0;
};

// A socket call may move fewer bytes than asked, so the loop goes on until all n are through. An
// error or a closed connection returns false. MSG_NOSIGNAL makes sending to a closed peer an error
// instead of a signal that would end the process.
bool full_io(int fd, char* data, std::size_t n, bool write) {
  while (n) {
    ssize_t k = write ? ::send(fd, data, n, MSG_NOSIGNAL) : ::recv(fd, data, n, 0);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

void BM_Tcp(benchmark::State& state) {
  const bool put = state.range(0) == 1;
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  const int callers = static_cast<int>(state.range(2));
  // A put sends 262144 + 64 = 262208 bytes up and gets 54 back; a get has the two directions
  // swapped.
  const std::size_t up = put ? size + 64 : 54, down = put ? 54 : size + 64;
  TcpPeer peer;
  std::vector<std::thread> servers;
  std::vector<int> clients;
  // The client connects before the same thread accepts. This works because the kernel completes
  // the connection in the listen queue. Handling one pair at a time also keeps each client matched
  // with its server socket.
  for (int i = 0; i < callers; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(peer.port()));
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Turning off Nagle's delay on both ends lets short messages leave at once instead of waiting
    // for more data.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clients.push_back(c);
    int s = ::accept(peer.fd(), nullptr, nullptr);
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The values are captured by copy, because s ends with this loop turn while the thread lives
    // on. It answers until the client closes its end and the receive returns 0.
    servers.emplace_back([s, up, down] {
      std::string in(up, 0), out(down, 'd');
      while (full_io(s, in.data(), up, false) && full_io(s, out.data(), down, true)) {
      }
      ::close(s);
    });
  }
  // Each caller receives into a buffer of its own, while the outgoing bytes are only read and can
  // be shared.
  std::vector<std::string> in(static_cast<std::size_t>(callers), std::string(down, 0));
  const std::string out(up, 'c');
  double v = 0;
  for (auto _ : state)
    v = rate(callers, requests(size, callers), [&](int t, std::uint64_t) {
      // The cast is needed because full_io takes one pointer type for both directions; when
      // writing it only reads the data.
      full_io(clients[t], const_cast<char*>(out.data()), up, true);
      full_io(clients[t], in[t].data(), down, false);
    });
  // The clients must close before the joins: the server threads leave their loops only when the
  // connection ends, so joining first would wait forever.
  for (int c : clients) ::close(c);
  for (auto& s : servers) s.join();
  report(state, put ? "put" : "get", size, callers, "tcp", v);
}

#define ONCE(b) BENCHMARK(b)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()
// Each triple is put or get, size and callers, in the order the benchmarks read them. Small
// fragments are only fetched, never put.
#define CASES(b)               \
  ONCE(b)                      \
      ->Args({1, kLarge, 1})   \
      ->Args({1, kLarge, 16})  \
      ->Args({1, kLarge, 256}) \
      ->Args({0, kLarge, 1})   \
      ->Args({0, kLarge, 16})  \
      ->Args({0, kLarge, 256}) \
      ->Args({0, kSmall, 1})   \
      ->Args({0, kSmall, 16})  \
      ->Args({0, kSmall, 256})
CASES(BM_Ours);
CASES(BM_Stub);
CASES(BM_Tcp);

void ratio_line(const char* op, std::size_t size, int callers) {
  const std::string ours_key = key(op, size, callers, "ours");
  // A case that was filtered out or failed has no figure of ours, so its line is dropped.
  if (!g_figures.count(ours_key)) return;
  const double ours = g_figures[ours_key];
  const char* unit = size == kLarge ? "MB/s" : "req/s";
  std::printf("%s %s, %d callers: ours %.0f %s", op, size == kLarge ? "256 KiB" : "4 KiB", callers,
              ours, unit);
  for (const char* peer : {"stub", "tcp"}) {
    auto it = g_figures.find(key(op, size, callers, peer));
    // A peer without a figure is left out of the line, and the other one is still printed.
    if (it == g_figures.end()) continue;
    std::printf("; %s %.0f, ratio ours/%s %.2f", peer, it->second, peer, ours / it->second);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Starting the server here keeps its set-up out of the first benchmark.
  server();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The cases printed are the ones that CASES registers: both directions for large fragments, then
  // only gets for small ones.
  for (const char* op : {"put", "get"})
    for (int callers : {1, 16, 256}) ratio_line(op, kLarge, callers);
  for (int callers : {1, 16, 256}) ratio_line("get", kSmall, callers);
  return 0;
}
