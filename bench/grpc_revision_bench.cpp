// The revision service on one loopback server: branch_push calls/s at 1 and 16 threads on one
// handle, branch_list of 100 000 branches (entries/s and peak RSS) and revision_list of 1 000
// items, each through our handle (lazy call task, frame, our reply reader) beside the plain
// generated synchronous C++ stub on the same server; push also beside a Python gRPC client
// sending the same raw bytes. Prints the figures and the ratios in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>

#include "short_flag.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-transport/revision_client.hpp"
#include "vorn/revision/v1/revision.grpc.pb.h"

namespace vt = vorn::transport;
namespace pb = vorn::revision::v1;
using vorn::testing::Reply;

namespace {

// Sizes the canned listing as well as the call counts, so it must be set before server() is first
// called.
bool g_short = false;
// An example key is "push16/ours". The part before the slash is what ratio_line is given, and it
// adds the client name itself.
std::map<std::string, double> g_figures;  // "<what>/<who>" -> figure

const std::string kService = "/vorn.revision.v1.RevisionService/";

// The server builds its listing from this number and BM_BranchListOurs checks its result against
// it.
int branch_count() { return g_short ? 10000 : 100000; }
// A single thread makes 3000 pushes. With 16 threads each makes 750, so 12000 in total; a short
// run makes 300 and 75.
int pushes_per_thread(int threads) { return (g_short ? 300 : 3000) / (threads > 1 ? 4 : 1); }
int revision_lists() { return g_short ? 50 : 500; }

std::string bytes(int n, char fill) { return std::string(static_cast<std::size_t>(n), fill); }

// The first call starts the server and gives each of the three methods one fixed answer,
// serialised in advance. No time goes into building reply messages during a measurement. The
// object is never deleted; main shuts it down.
vorn::testing::ScriptedServer& server() {
  static auto* s = [] {
    auto* srv = new vorn::testing::ScriptedServer();
    pb::BranchPushResponse push;
    push.set_revision_signature(bytes(32, '\7'));
    push.set_revision_number(12);
    srv->set_default(kService + "BranchPush", Reply::ok(push.SerializeAsString()));
    std::vector<std::string> branches;
    branches.reserve(static_cast<std::size_t>(branch_count()));
    // Each branch becomes a message of its own, because the listing is a stream with one branch
    // per message.
    for (int i = 0; i < branch_count(); ++i) {
      pb::BranchListResponse item;
      auto* b = item.mutable_branch();
      // The cast keeps only the low byte, so ids repeat every 256 branches (0 and 256 get the same
      // one), while the names stay distinct.
      b->set_id(bytes(16, static_cast<char>(i)));
      b->set_name("feature/branch-" + std::to_string(i));
      b->set_creator("artist@example.com");
      b->set_category("art");
      b->set_created(1700000000 + static_cast<std::uint64_t>(i));
      b->set_latest(bytes(32, '\3'));
      b->set_metadata(bytes(32, '\4'));
      auto* point = b->add_stack();
      point->set_branch_id(bytes(16, '\5'));
      point->set_revision_signature(bytes(32, '\6'));
      branches.push_back(item.SerializeAsString());
    }
    srv->set_default(kService + "BranchList", Reply::messages(std::move(branches)));
    pb::RevisionListResponse page;
    // Unlike the branches, all 1000 items go into a single message, numbered from 1 to 1000.
    for (int i = 0; i < 1000; ++i) {
      auto* item = page.add_items();
      item->set_number(static_cast<std::uint64_t>(i + 1));
      item->set_signature(bytes(32, '\1'));
      item->set_metadata(bytes(32, '\2'));
      item->set_state("ok");
    }
    // The escapes are octal, so these two signatures are filled with the bytes 8 and 9.
    page.set_signature_forward(bytes(32, '\10'));
    page.set_signature_backward(bytes(32, '\11'));
    srv->set_default(kService + "RevisionList", Reply::ok(page.SerializeAsString()));
    return srv;
  }();
  return *s;
}

// The byte 1 here and the byte 2 in signature() are the same fills that raw_push uses, so all push
// clients send the same key and signature.
vt::BranchKey branch_key() {
  vt::BranchKey k;
  k.fill(1);
  return k;
}
vt::RevisionSignature signature() {
  vt::RevisionSignature s;
  s.bytes.fill(2);
  return s;
}
// The stub sends this message as it is, and the Python client gets its serialised bytes.
pb::BranchPushRequest raw_push() {
  pb::BranchPushRequest r;
  r.set_branch_id(bytes(16, '\1'));
  r.set_revision_signature(bytes(32, '\2'));
  return r;
}

// Returns null when the channel cannot be opened, so callers test the pointer before they enter
// the timing loop. Each call builds a new handle.
std::unique_ptr<vt::RevisionServiceHandle> handle() {
  auto channel = vt::open_shared_channel({}, server().address(), false);
  if (!channel) return nullptr;
  vt::RepositoryId repository;
  repository.fill(9);
  return std::make_unique<vt::RevisionServiceHandle>(
      *channel, "", "", vt::ConnectionCredentials::create(), repository);
}

std::unique_ptr<pb::RevisionService::Stub> stub() {
  return pb::RevisionService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server().port()), grpc::InsecureChannelCredentials()));
}

// Calls per second of `threads` threads each making `n` calls.
template <class Call>
double calls_per_second(int threads, int n, Call call) {
  // The clock covers creating and joining the threads, which is why each thread makes many calls.
  // For example, 16 threads of 750 calls in 2 seconds give 6000 calls per second.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < n; ++i) call();
    });
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return threads * n / secs;
}

// Resident memory of this process in KiB: the peak since the last reset, and now.
long status_kib(const char* key) {
  // The file is opened anew for every reading, so the values are current.
  std::ifstream in("/proc/self/status");
  std::string line;
  // The rfind test at position 0 accepts only lines that begin with the key. The number conversion
  // then skips the blanks after it and stops before the unit, so "VmRSS:   1234 kB" gives 1234.
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  // Returned when no line starts with the key.
  return -1;
}
// On Linux, writing 5 to this file sets the peak resident size back to the current one. The
// temporary stream is flushed and closed at the end of the statement, so the reset is done before
// the next reading.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Stores the value for the ratio lines and shows it as a counter named after its unit.
void record(benchmark::State& state, const std::string& key, double value, const char* unit) {
  g_figures[key] = value;
  state.counters[unit] = value;
}

// All threads push through one handle, so the 16-thread case includes whatever they contend for
// inside it.
void BM_PushOurs(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  auto rev = handle();
  // The skip happens before the loop and nothing is recorded, so ratio_line prints no line for
  // this case.
  if (!rev) return state.SkipWithError("no channel");
  double v = 0;
  for (auto _ : state)
    v = calls_per_second(threads, pushes_per_thread(threads), [&] {
      auto got = vt::await_call(rev->branch_push(branch_key(), signature(), false, false));
      benchmark::DoNotOptimize(got);
    });
  record(state, "push" + std::to_string(threads) + "/ours", v, "calls_per_s");
}

void BM_PushStub(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  auto s = stub();
  // The request is only read and is shared by the threads; context and response are made per call
  // because they belong to one call.
  auto request = raw_push();
  double v = 0;
  for (auto _ : state)
    v = calls_per_second(threads, pushes_per_thread(threads), [&] {
      grpc::ClientContext ctx;
      pb::BranchPushResponse response;
      benchmark::DoNotOptimize(s->BranchPush(&ctx, request, &response));
    });
  record(state, "push" + std::to_string(threads) + "/stub", v, "calls_per_s");
}

// The Python client runs in its own process and prints its calls/s.
void BM_PushPython(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  std::string hex;
  // The loop runs over the serialised string, which lives until the loop ends. Taking each byte as
  // unsigned keeps it at two hex digits.
  for (unsigned char c : raw_push().SerializeAsString()) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  // The first call, made before the clock starts, connects the channel. Only the total time is
  // measured, so the script prints a single number.
  std::string script =
      "import grpc,sys,time,threading\n"
      "port,threads,n,body=int(sys.argv[1]),int(sys.argv[2]),int(sys.argv[3]),"
      "bytes.fromhex(sys.argv[4])\n"
      "ch=grpc.insecure_channel('127.0.0.1:%d'%port)\n"
      "call=ch.unary_unary('/vorn.revision.v1.RevisionService/BranchPush')\n"
      "def run():\n"
      "  for _ in range(n): call(body)\n"
      "call(body)\n"
      "ts=[threading.Thread(target=run) for _ in range(threads)]\n"
      "s=time.perf_counter()\n"
      "[t.start() for t in ts];[t.join() for t in ts]\n"
      "print(threads*n/(time.perf_counter()-s))\n";
  // The inline program executes its standard input, which leaves the command line free for the
  // port, threads, count and body that the script reads from sys.argv.
  std::string cmd = "/usr/bin/python3 -c \"exec(__import__('sys').stdin.read())\" " +
                    std::to_string(server().port()) + " " + std::to_string(threads) + " " +
                    std::to_string(pushes_per_thread(threads)) + " " + hex;
  double v = 0;
  for (auto _ : state) {
    // The shell feeds the script to Python as a quoted here-document, so nothing in it is
    // expanded. The script's last newline puts the closing marker on a line of its own.
    FILE* pipe = popen(("cat <<'PYEOF' | " + cmd + "\n" + script + "PYEOF\n").c_str(), "r");
    // Anything but one parsed number, including no output at all, counts as Python or grpcio being
    // absent.
    if (!pipe || std::fscanf(pipe, "%lf", &v) != 1) {
      if (pipe) pclose(pipe);
      return state.SkipWithError("python3 with grpcio is not available");
    }
    pclose(pipe);
  }
  record(state, "push" + std::to_string(threads) + "/python", v, "calls_per_s");
}

// Times one whole listing and measures how far resident memory rises above its level just before
// the call. The server runs in this same process, so what it allocates while answering is
// included, here and in the stub's figure alike.
void BM_BranchListOurs(benchmark::State& state) {
  auto rev = handle();
  if (!rev) return state.SkipWithError("no channel");
  std::size_t entries = 0;
  double secs = 0;
  long before = 0, peak = 0;
  for (auto _ : state) {
    // The order matters: reset the peak, note the current size, then list. Otherwise a higher peak
    // from an earlier benchmark would be taken for this one's.
    reset_peak();
    before = status_kib("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    auto got = vt::await_call(rev->branch_list());
    // The time is taken before the memory is read, so parsing the status file is not counted.
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = status_kib("VmHWM:");
    // A failed call counts as zero entries and is caught by the check after the loop.
    entries = got ? got->size() : 0;
  }
  // A partial listing is rejected, because its speed and memory would belong to less work than the
  // stub's.
  if (entries != static_cast<std::size_t>(branch_count()))
    return state.SkipWithError("short listing");
  record(state, "list/ours", entries / secs, "entries_per_s");
  // The growth in KiB is the peak during the call minus the size before it: from 50000 to 90000 it
  // is 40000.
  record(state, "list-rss/ours", static_cast<double>(peak - before), "peak_kib");
}

// The stub keeps every branch in a vector, so that its memory figure, like ours, covers a complete
// listing held at once.
void BM_BranchListStub(benchmark::State& state) {
  auto s = stub();
  std::size_t entries = 0;
  double secs = 0;
  long before = 0, peak = 0;
  for (auto _ : state) {
    reset_peak();
    before = status_kib("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    grpc::ClientContext ctx;
    auto reader = s->BranchList(&ctx, pb::BranchListRequest());
    std::vector<pb::Branch> out;
    // One response object is reused for all reads. Its branch is moved into the vector, which
    // avoids copying the strings, and the next read fills the message again.
    pb::BranchListResponse item;
    while (reader->Read(&item)) out.push_back(std::move(*item.mutable_branch()));
    // Finish comes after Read has returned false, when the stream has no more messages, and yields
    // the final status.
    benchmark::DoNotOptimize(reader->Finish());
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = status_kib("VmHWM:");
    entries = out.size();
  }
  record(state, "list/stub", entries / secs, "entries_per_s");
  record(state, "list-rss/stub", static_cast<double>(peak - before), "peak_kib");
}

// A single thread asks for the same 1000-item page again and again, so the figure is mostly the
// cost of receiving and decoding one large reply.
void BM_RevisionListOurs(benchmark::State& state) {
  auto rev = handle();
  if (!rev) return state.SkipWithError("no channel");
  double v = 0;
  for (auto _ : state)
    v = calls_per_second(1, revision_lists(), [&] {
      auto got = vt::await_call(rev->revision_list(vt::ByBranchNumber{branch_key(), 7}));
      benchmark::DoNotOptimize(got);
    });
  record(state, "revisions/ours", v, "calls_per_s");
}

void BM_RevisionListStub(benchmark::State& state) {
  auto s = stub();
  pb::RevisionListRequest request;
  // The branch id and the number 7 match ByBranchNumber{branch_key(), 7} in BM_RevisionListOurs.
  request.mutable_branch_revision()->set_branch_id(bytes(16, '\1'));
  request.mutable_branch_revision()->set_number(7);
  double v = 0;
  for (auto _ : state)
    v = calls_per_second(1, revision_lists(), [&] {
      grpc::ClientContext ctx;
      pb::RevisionListResponse response;
      benchmark::DoNotOptimize(s->RevisionList(&ctx, request, &response));
    });
  record(state, "revisions/stub", v, "calls_per_s");
}

// A single iteration suffices because each benchmark body does its own repetition or handles a
// long listing. The macro ends in an open call chain, so Arg can be added behind it.
#define ONCE(b) BENCHMARK(b)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()
ONCE(BM_PushOurs)->Arg(1)->Arg(16);
ONCE(BM_PushStub)->Arg(1)->Arg(16);
ONCE(BM_PushPython)->Arg(1)->Arg(16);
ONCE(BM_BranchListOurs);
ONCE(BM_BranchListStub);
ONCE(BM_RevisionListOurs);
ONCE(BM_RevisionListStub);

void ratio_line(const char* what, const std::string& key, const char* unit) {
  // Every ratio divides our figure, so without it there is nothing to print.
  if (!g_figures.count(key + "/ours")) return;
  double ours = g_figures[key + "/ours"];
  std::printf("%s: ours %.0f %s", what, ours, unit);
  for (const char* peer : {"stub", "python"}) {
    auto it = g_figures.find(key + "/" + peer);
    // Only the push cases have a Python figure; for the others this step passes over that peer.
    if (it == g_figures.end()) continue;
    // For speeds a ratio above 1 favours our client. For the memory line it is the reverse: 20000
    // KiB against 40000 gives 0.50, half the growth.
    std::printf("; %s %.0f, ratio ours/%s %.2f", peer, it->second, peer, ours / it->second);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  // Rejects unknown arguments before the large listing is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  server();  // the listing is built before any measurement
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ratio_line("branch_push, 1 thread", "push1", "calls/s");
  ratio_line("branch_push, 16 threads", "push16", "calls/s");
  std::string listing = "branch_list of " + std::to_string(branch_count()) + " branches";
  ratio_line(listing.c_str(), "list", "entries/s");
  ratio_line((listing + ", peak RSS growth").c_str(), "list-rss", "KiB");
  ratio_line("revision_list of 1000 items", "revisions", "calls/s");
  server().shutdown();
  return 0;
}
