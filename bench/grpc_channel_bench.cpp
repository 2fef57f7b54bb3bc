// Lock Status calls on one loopback server: our call frame (shared channel, interceptor, our
// response reader) against the generated C++ stub and a Python gRPC client sending the same raw
// bytes, at 1 and 64 callers. Prints calls/s, p50 and p99 of each with the ratios. Also the
// request encoding (framed into the 8 KiB body buffer) against protobuf's SerializeToString.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>

#include "hvc/lock/lock.grpc.pb.h"
#include "short_flag.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-transport/lock_client.hpp"

namespace vt = vorn::transport;

namespace {

// Read by calls_per_caller, so main has to set it before any benchmark runs.
bool g_short = false;

// The values of one measured run. The percentiles are latencies of single calls in microseconds.
struct Figure {
  double calls_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
};
// Filled by report and read by main after the benchmarks. A missing key means that the benchmark
// was filtered out or skipped.
std::map<std::string, Figure> g_figures;  // "<client>/<callers>"

// Created on first use and never deleted, so no destructor runs at exit; main stops it with an
// explicit shutdown.
vorn::testing::ScriptedServer& server() {
  static auto* s = new vorn::testing::ScriptedServer();
  return *s;
}

// One caller makes 2000 calls. With 64 callers each makes 250, which is 16000 in total. In a short
// run the numbers are 200 and 25.
int calls_per_caller(int callers) { return (g_short ? 200 : 2000) / (callers > 1 ? 8 : 1); }

// The fill bytes and the description match raw_request, so the clients ask for the same thing.
vt::LockResource resource() {
  vt::LockResource r;
  r.description = "textures/rock.png";
  r.branch.fill(1);
  r.hash.fill(2);
  return r;
}

// Used by the stub, by the Python client as serialised bytes, and as the seed of the two encoding
// benchmarks.
hvc::lock::StatusRequest raw_request() {
  hvc::lock::StatusRequest request;
  auto* r = request.add_resources();
  r->set_branch(std::string(16, '\1'));
  r->set_hash(std::string(32, '\2'));
  r->set_description("textures/rock.png");
  return request;
}

// All threads share the one callable, so it must be fit for concurrent calls. Each thread times
// its own calls, while the throughput comes from the wall time around all of them, thread start
// and join included.
template <class Call>
Figure measure(int callers, Call call) {
  const int n = calls_per_caller(callers);
  // Each caller appends to its own vector, so no lock is needed. The outer vector has its full
  // size before the first thread starts and never moves.
  std::vector<std::vector<double>> latencies(callers);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c)
    threads.emplace_back([&, c] {
      latencies[c].reserve(n);
      for (int i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        call();
        latencies[c].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
      }
    });
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // The percentiles are read by index from the sorted list: with 2000 samples p50 is element 1000
  // and p99 is element 1980. The list must not be empty, which holds because every caller makes at
  // least 25 calls.
  return {static_cast<double>(all.size()) / secs, all[all.size() / 2], all[all.size() * 99 / 100]};
}

// The counters go into the benchmark library's own output, and the map entry feeds the ratio line
// printed at the end.
void report(benchmark::State& state, const std::string& key, const Figure& f) {
  g_figures[key] = f;
  state.counters["calls_per_s"] = f.calls_per_s;
  state.counters["p50_us"] = f.p50_us;
  state.counters["p99_us"] = f.p99_us;
}

void BM_OurFrame(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  auto channel = vt::open_shared_channel({}, server().address(), false);
  if (!channel) {
    // After the skip the function returns without entering the timing loop or reporting, so main
    // finds no figure for this case.
    state.SkipWithError(channel.error().to_string().c_str());
    return;
  }
  // One client serves all callers, so the 64-caller case also measures how they share it.
  vt::LockClient client(*channel, "", "", vt::ConnectionCredentials::create(), {});
  std::vector<vt::LockResource> resources{resource()};
  Figure f;
  for (auto _ : state)
    f = measure(callers, [&] { benchmark::DoNotOptimize(client.status(resources)); });
  report(state, "ours/" + std::to_string(callers), f);
}

// The channel, the stub and the read-only request are shared by the callers, as the client is in
// BM_OurFrame.
void BM_GeneratedStub(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server().port()),
                                     grpc::InsecureChannelCredentials());
  auto stub = hvc::lock::LockService::NewStub(channel);
  auto request = raw_request();
  Figure f;
  for (auto _ : state)
    f = measure(callers, [&] {
      // A gRPC client context belongs to a single call and cannot be reused, so context and
      // response are made for each one.
      grpc::ClientContext ctx;
      hvc::lock::StatusResponse response;
      benchmark::DoNotOptimize(stub->Status(&ctx, request, &response));
    });
  report(state, "stub/" + std::to_string(callers), f);
}

// The Python client runs in its own process; it prints "calls_per_s p50_us p99_us".
void BM_PythonGrpcio(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  std::string body = raw_request().SerializeAsString();
  // Raw message bytes could include a zero, which a command-line argument cannot carry, so the
  // body travels as hex.
  std::string hex;
  // The unsigned type matters: a negative char would widen to eight hex digits, while b has room
  // for two and the terminator.
  for (unsigned char c : body) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  // One untimed call connects the channel before the clock starts. Without serialisers the Python
  // call sends the bytes as given. Each thread merges its latencies under the lock only when it is
  // done, so the lock stays out of the timed calls.
  std::string script =
      "import grpc,sys,time,threading\n"
      "port,callers,n,hexbody=int(sys.argv[1]),int(sys.argv[2]),int(sys.argv[3]),sys.argv[4]\n"
      "body=bytes.fromhex(hexbody)\n"
      "ch=grpc.insecure_channel('127.0.0.1:%d'%port)\n"
      "call=ch.unary_unary('/hvc.lock.LockService/Status')\n"
      "lat=[];lock=threading.Lock()\n"
      "def run():\n"
      "  mine=[]\n"
      "  for _ in range(n):\n"
      "    t=time.perf_counter();call(body);mine.append((time.perf_counter()-t)*1e6)\n"
      "  with lock: lat.extend(mine)\n"
      "call(body)\n"
      "ts=[threading.Thread(target=run) for _ in range(callers)]\n"
      "s=time.perf_counter()\n"
      "[t.start() for t in ts];[t.join() for t in ts]\n"
      "e=time.perf_counter()-s;lat.sort()\n"
      "print(len(lat)/e, lat[len(lat)//2], lat[len(lat)*99//100])\n";
  // The inline program only executes what arrives on standard input. The script can then be piped
  // in, while the port, callers, count and hex body become sys.argv[1] to sys.argv[4].
  std::string cmd = "/usr/bin/python3 -c \"" + std::string() +
                    "exec(__import__('sys').stdin.read())\" " + std::to_string(server().port()) +
                    " " + std::to_string(callers) + " " +
                    std::to_string(calls_per_caller(callers)) + " " + hex;
  Figure f;
  for (auto _ : state) {
    // Quoting the PYEOF marker keeps the shell from expanding anything in the script. The closing
    // marker must stand at the start of a line, so the script has to end with a newline.
    FILE* pipe = popen(("cat <<'PYEOF' | " + cmd + "\n" + script + "PYEOF\n").c_str(), "r");
    // If Python or its grpc module is missing, no figures reach the pipe, fscanf returns something
    // other than 3, and the benchmark is skipped.
    if (!pipe || std::fscanf(pipe, "%lf %lf %lf", &f.calls_per_s, &f.p50_us, &f.p99_us) != 3) {
      if (pipe) pclose(pipe);
      state.SkipWithError("python3 with grpcio is not available");
      return;
    }
    pclose(pipe);
  }
  // These figures were timed inside Python, so interpreter start-up is not part of them, though it
  // does show in the benchmark's own wall time.
  report(state, "python/" + std::to_string(callers), f);
}

// Our request body: the message after a 5-byte prefix in one 8 KiB buffer.
void BM_EncodeRequestBody(benchmark::State& state) {
  auto request = raw_request();
  // Fifteen copies join the first resource, giving 16 in the message.
  for (int i = 0; i < 15; ++i) *request.add_resources() = request.resources(0);
  for (auto _ : state) {
    std::string body;
    // The fields hold 16 + 32 + 17 = 65 bytes per resource, or 1040 for all 16, so the framed
    // message fits and the resize below does not reallocate.
    body.reserve(8192);
    // This call also caches the nested sizes that SerializeWithCachedSizesToArray relies on, so it
    // has to come first.
    auto size = request.ByteSizeLong();
    body.resize(5 + size);
    // The gRPC message prefix is a compression flag, 0 for none, then the length as four bytes
    // with the highest first. A size of 300 gives 0, 0, 0, 1, 44.
    body[0] = 0;
    body[1] = static_cast<char>(size >> 24);
    body[2] = static_cast<char>(size >> 16);
    body[3] = static_cast<char>(size >> 8);
    body[4] = static_cast<char>(size);
    request.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(body.data() + 5));
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}

// The peer of BM_EncodeRequestBody on the same 16-resource message. It writes no prefix, and the
// string starts empty each round, so its allocation is part of the time.
void BM_SerializeToString(benchmark::State& state) {
  auto request = raw_request();
  for (int i = 0; i < 15; ++i) *request.add_resources() = request.resources(0);
  for (auto _ : state) {
    std::string out;
    request.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

// One iteration is enough, since measure makes many calls itself. The argument is the number of
// callers.
BENCHMARK(BM_OurFrame)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GeneratedStub)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PythonGrpcio)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The encoders have no fixed count, so the library picks enough iterations for a stable time.
BENCHMARK(BM_EncodeRequestBody);
BENCHMARK(BM_SerializeToString);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  // Leftover unknown arguments end the program here, which is why the short flag is taken before
  // this check.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int callers : {1, 64}) {
    auto key = [&](const char* who) { return std::string(who) + "/" + std::to_string(callers); };
    // The line is built around our figure, so without it the whole caller count is left out.
    // Testing with count first keeps operator[] from inserting an empty entry.
    if (!g_figures.count(key("ours"))) continue;
    const auto& ours = g_figures[key("ours")];
    std::printf("lock Status, %d caller(s): ours %.0f calls/s (p50 %.0f us, p99 %.0f us)", callers,
                ours.calls_per_s, ours.p50_us, ours.p99_us);
    for (const char* peer : {"stub", "python"}) {
      if (!g_figures.count(key(peer))) continue;
      const auto& p = g_figures[key(peer)];
      // A ratio above 1 means our client made more calls: 30000 against 20000 prints 1.50.
      std::printf("; %s %.0f calls/s (p50 %.0f us, p99 %.0f us), ratio ours/%s %.2f", peer,
                  p.calls_per_s, p.p50_us, p.p99_us, peer, ours.calls_per_s / p.calls_per_s);
    }
    std::printf("\n");
  }
  server().shutdown();
  return 0;
}
