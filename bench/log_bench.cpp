// Log capture: events per second through the pipeline the application installs (redaction,
// the in-memory log bus and the file routes), from 1 and from 16 threads, beside a plain peer
// that formats the same fields into a line and appends it to a locked ring without redaction.
// The summary prints each figure and our share of the peer's rate.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qm2-logging/log_bus.hpp"
#include "qm2-logging/log_files.hpp"
#include "qm2-logging/pipeline.hpp"
#include "qm2-logging/scrub.hpp"
#include "short_flag.hpp"

namespace {

namespace lg = qm2::logging;
namespace fs = std::filesystem;

struct Setup {
  fs::path dir;
  lg::LogBus bus;
  std::shared_ptr<lg::LogRoutes> routes;
  lg::Pipeline pipeline;
  Setup() {
    dir = fs::temp_directory_path() / ("qm-log-bench-" + std::to_string(::getpid()));
    lg::LogConfig cfg;
    cfg.dir = dir;
    routes = *lg::LogRoutes::open(cfg);
    pipeline.add(
        lg::TargetFilter{
            {{"git", lg::Level::Info}, {"app", lg::Level::Debug}, {"vorn", lg::Level::Info}}},
        routes);
    pipeline.add(
        lg::TargetFilter{
            {{"git", lg::Level::Trace}, {"app", lg::Level::Trace}, {"vorn", lg::Level::Trace}}},
        std::make_shared<lg::LogBusLayer>(bus));
  }
  ~Setup() {
    routes.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

const lg::Field kFields[] = {
    {"ev", "end"},
    {"message", "git push https://alice:s3cret@githost/team/game.git finished"},
    {"args", R"(["push", "origin", "main"])"},
    {"duration_ms", std::uint64_t{412}},
    {"stderr_snippet",
     "remote: Resolving deltas: 100% (12/12), done. Authorization: Bearer abc.def"},
};

void BM_CaptureOurs(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) s.pipeline.dispatch("git", lg::Level::Info, kFields);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureOurs)->Name("capture/ours")->Threads(1)->Threads(16)->UseRealTime();

void BM_ScrubClean(benchmark::State& state) {
  const std::string text =
      "remote: Resolving deltas: 100% (12/12), done. Writing objects to origin";
  for (auto _ : state) benchmark::DoNotOptimize(lg::scrub(text));
}
BENCHMARK(BM_ScrubClean)->Name("scrub/clean");

void BM_ScrubSecret(benchmark::State& state) {
  const std::string text = "git push https://alice:s3cret@githost/team/game.git finished";
  for (auto _ : state) benchmark::DoNotOptimize(lg::scrub(text));
}
BENCHMARK(BM_ScrubSecret)->Name("scrub/secret");

// The peer: the same fields as one formatted line into a locked ring, no redaction.
std::mutex g_peer_mutex;
std::deque<std::string> g_peer_ring;

void BM_CapturePeer(benchmark::State& state) {
  for (auto _ : state) {
    std::string line;
    for (const lg::Field& f : kFields) {
      line += f.name;
      line += '=';
      line += f.value.to_text();
      line += ' ';
    }
    std::lock_guard lock(g_peer_mutex);
    if (g_peer_ring.size() >= lg::LogBus::kRingCapacity) g_peer_ring.pop_front();
    g_peer_ring.push_back(std::move(line));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CapturePeer)->Name("capture/peer")->Threads(1)->Threads(16)->UseRealTime();

class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nevents/s           ours          peer   ours/peer\n");
    for (int threads : {1, 16}) {
      const std::string suffix = "/real_time/threads:" + std::to_string(threads);
      double ours = rates_["capture/ours" + suffix], peer = rates_["capture/peer" + suffix];
      std::printf("%2d thread(s) %12.0f  %12.0f   %8.3f\n", threads, ours, peer,
                  peer > 0 ? ours / peer : 0.0);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool short_run = bench::take_short_flag(argc, argv);
  (void)short_run;
  benchmark::Initialize(&argc, argv);
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  return 0;
}
