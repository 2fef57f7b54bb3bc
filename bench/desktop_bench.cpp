// The desktop bridge: the invoke round trip from a real page (p50/p99 over 1000 calls of
// app_version through the dispatch table), and the time from creating the shell to the first
// invoke that reaches the dispatcher. Runs on $DISPLAY, or on a private X server.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <desktop/app_state.hpp>
#include <desktop/dispatch.hpp>
#include <facilities/runtime/spawn.hpp>
#include <facilities/webview/app.hpp>
#include <testing/xvfb.hpp>

#include "short_flag.hpp"

namespace {

// Number of gaps measured per command, not calls: the page sends one call more. main may lower it
// before the benchmarks run, and it reaches the page through the URL's n parameter.
int g_calls = 1000;

// Both loops run to i <= n, so n = 1000 gives 1001 arrivals and 1000 gaps per command. Errors of
// list_projects are swallowed because the closing bench:report event must still go out: it is what
// ends the shell's run.
const char kPage[] = R"(<!doctype html><html><body><script>
(async () => {
  const q = window.__QM__;
  const n = Number(new URLSearchParams(location.search).get("n") || 1000);
  // Each call starts when the previous one settled, so the gaps between arrivals that the
  // program measures are whole round trips (the page's clock is too coarse for this).
  for (let i = 0; i <= n; i++) await q.invoke("app_version");
  for (let i = 0; i <= n; i++) { try { await q.invoke("list_projects"); } catch (_) {} }
  q.emit("bench:report", {});
})();
</script></body></html>)";

void BM_InvokeRoundTrip(benchmark::State& state) {
  // The size drops the literal's terminating zero, which is not part of the page.
  static const facilities::webview::Asset assets[] = {
      {"index.html",
       "text/html",
       {reinterpret_cast<const unsigned char*>(kPage), sizeof kPage - 1}}};
  for (auto _ : state) {
    // Taken before the configuration and the shell exist, so the startup figure includes creating
    // both.
    auto t0 = std::chrono::steady_clock::now();
    facilities::webview::AppConfig config;
    config.identifier = "bench.desktop";
    config.assets = assets;
    config.windows.push_back(
        {.label = "main", .title = "bench", .url = "index.html?n=" + std::to_string(g_calls)});
    auto app = facilities::webview::App::create(config);
    if (!app) {
      state.SkipWithError(app.error().c_str());
      return;
    }
    auto& shell = **app;
    shell.manage(std::make_shared<desktop::AppState>());
    // Tasks handed to the callback run detached on the default pool, so the handler does not wait
    // for them.
    desktop::DispatchContext ctx{
        &shell.managed(), &shell,
        [](std::function<void()> task) {
          facilities::runtime::spawn(facilities::runtime::default_pool(), std::move(task)).detach();
        },
        nullptr};
    // Negative means that no invoke has arrived yet; only the first request of the run replaces
    // it.
    double first_invoke_ms = -1;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> arrivals;
    shell.set_invoke_handler([&](facilities::webview::InvokeRequest& r) {
      // Read before any bookkeeping or dispatch, so a gap spans one call's handling, its reply and
      // the page's next send.
      auto now = std::chrono::steady_clock::now();
      if (first_invoke_ms < 0)
        first_invoke_ms = std::chrono::duration<double, std::milli>(now - t0).count();
      arrivals[r.name].push_back(now);
      return desktop::run_invoke_handler(ctx, r);
    });
    nlohmann::json report;
    shell.listen("bench:report", [&](const nlohmann::json& r, const std::string&) {
      report = r;
      shell.request_exit(0);
    });
    shell.run([](facilities::webview::App&, facilities::webview::RunEvent&) {});
    auto percentiles = [](const std::vector<std::chrono::steady_clock::time_point>& at) {
      std::vector<double> gaps;
      for (std::size_t i = 1; i < at.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::micro>(at[i] - at[i - 1]).count());
      std::sort(gaps.begin(), gaps.end());
      // Must precede pick: with no gaps, size() - 1 would wrap around and the index would be out
      // of range. Fewer than two arrivals end here.
      if (gaps.empty()) return std::pair<double, double>{0, 0};
      auto pick = [&](double p) {
        // With 1000 sorted gaps, 0.5 picks index 500 and 0.99 picks index 990; the min keeps a p
        // of 1 inside the vector.
        return gaps[std::min(gaps.size() - 1, static_cast<std::size_t>(gaps.size() * p))];
      };
      return std::pair<double, double>{pick(0.5), pick(0.99)};
    };
    auto [sync50, sync99] = percentiles(arrivals["app_version"]);
    auto [task50, task99] = percentiles(arrivals["list_projects"]);
    state.counters["calls"] = g_calls;
    state.counters["sync_p50_us"] = sync50;
    state.counters["sync_p99_us"] = sync99;
    state.counters["task_p50_us"] = task50;
    state.counters["task_p99_us"] = task99;
    state.counters["startup_to_first_invoke_ms"] = first_invoke_ms;
  }
}
// One iteration already makes thousands of calls, so the counters carry the results and the
// reported time is that of the whole session.
BENCHMARK(BM_InvokeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// The dispatcher alone: match, decode, body and settle, no page and no thread hop.
void BM_DispatchSyncCommand(benchmark::State& state) {
  facilities::webview::ManagedValues managed;
  // No shell is given, and a task would run inline on the calling thread.
  desktop::DispatchContext ctx{&managed, nullptr, [](std::function<void()> t) { t(); }, nullptr};
  for (auto _ : state) {
    // Built anew for each dispatch, so its construction counts in the measured time.
    facilities::webview::InvokeRequest r;
    r.name = "app_version";
    r.payload = nlohmann::json::object();
    r.reply =
        facilities::webview::Reply([](bool, nlohmann::json v) { benchmark::DoNotOptimize(v); });
    desktop::run_invoke_handler(ctx, r);
  }
}
BENCHMARK(BM_DispatchSyncCommand);

}  // namespace

int main(int argc, char** argv) {
  if (bench::take_short_flag(argc, argv)) g_calls = 200;
  // An empty DISPLAY counts as unset.
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
    auto display = testing_support::process_display(1280, 800);
    if (!display) {
      std::fprintf(stderr, "desktop_bench: no X server: %s\n", display.error().c_str());
      // Exits with success, so a machine without an X server skips the benchmark instead of
      // failing.
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
