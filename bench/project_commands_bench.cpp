// The project and terminal commands under load: a shell's output through the terminal pump and
// its channel encoding beside a bare read loop on the same kind of pseudo-terminal (the
// ratio is printed), the live log stream of 100,000 records, and list_projects over 2,000
// registered projects.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <desktop/app_state.hpp>
#include <desktop/call.hpp>
#include <desktop/command_table.hpp>
#include <desktop/project_commands.hpp>
#include <desktop/terminal.hpp>
#include <facilities/pty/pty.hpp>
#include <qm2-logging/log_bus.hpp>

#include "short_flag.hpp"

namespace {

namespace fs = std::filesystem;

// Sizes of the full run; main lowers all three for --short before any benchmark reads them.
std::uint64_t g_output_bytes = 256ull << 20;
int g_records = 100'000;
int g_projects = 2'000;

fs::path scratch() {
  static const fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "qm-project-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    return fs::path(t);
  }();
  return dir;
}

facilities::pty::Pty output_shell() {
  facilities::pty::PtySpawn spawn;
  spawn.program = "/bin/sh";
  // Raw mode stops the terminal from turning each newline into a carriage return and a newline, so
  // the reader gets just the bytes that `head -c` lets through and the rates can use
  // g_output_bytes. `yes` ends once head closes the pipe.
  spawn.args = {"-c",
                "stty raw -echo; yes 'a line of a build log, as a terminal shows it' | head -c " +
                    std::to_string(g_output_bytes)};
  spawn.env = {"PATH=/usr/bin:/bin"};
  auto pty = facilities::pty::Pty::spawn(spawn);
  if (!pty) std::abort();
  return std::move(*pty);
}

// Set by the raw loop and read by the pump benchmark, which skips the ratio while this is zero;
// the raw loop therefore has to be registered first.
double g_raw_seconds = 0;

void BM_RawPtyReadLoop(benchmark::State& state) {
  for (auto _ : state) {
    auto pty = output_shell();
    auto reader = pty.clone_reader();
    const auto t0 = std::chrono::steady_clock::now();
    char buf[8192];
    std::uint64_t total = 0;
    for (;;) {
      const auto n = facilities::pty::read_output(reader->get(), buf, sizeof buf);
      // An error ends the loop just as an empty read does, because on Linux reading the master
      // side fails once the shell's side is closed.
      if (!n || *n == 0) break;
      total += *n;
    }
    g_raw_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pty.wait();
    state.counters["MiB"] = static_cast<double>(total) / (1 << 20);
    state.counters["MiB/s"] = static_cast<double>(total) / (1 << 20) / g_raw_seconds;
  }
}
BENCHMARK(BM_RawPtyReadLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TerminalPumpAndEncoding(benchmark::State& state) {
  for (auto _ : state) {
    auto pty = output_shell();
    std::mutex mu;
    std::condition_variable cv;
    bool exited = false;
    std::uint64_t json_bytes = 0;
    // The mutex guards `exited` and `json_bytes`, which this callback shares with the waiting
    // thread. The exit message ends the wait and is counted in `json_bytes` too.
    facilities::webview::Channel channel(1, [&](std::uint64_t, std::string text) {
      std::lock_guard lock(mu);
      if (text == desktop::kTerminalExitedJson) {
        exited = true;
        cv.notify_all();
      }
      json_bytes += text.size();
      return true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::thread pump(desktop::pump_terminal_output, std::move(*pty.clone_reader()),
                     std::make_shared<std::atomic<bool>>(false), channel);
    {
      std::unique_lock lock(mu);
      // The predicate covers an exit message that came before this wait began.
      cv.wait(lock, [&] { return exited; });
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // After the join the pump can no longer add to `json_bytes`, which is read below without the
    // lock.
    pump.join();
    pty.wait();
    state.counters["MiB/s"] = static_cast<double>(g_output_bytes) / (1 << 20) / s;
    state.counters["json_MiB"] = static_cast<double>(json_bytes) / (1 << 20);
    if (g_raw_seconds > 0) {
      // Above 1 means faster than the bare loop: 2 s raw and 4 s through the pump give 0.50.
      state.counters["x_raw"] = g_raw_seconds / s;
      std::printf("terminal pump + encoding: %.2f s, raw read loop: %.2f s, ratio %.2fx of raw\n",
                  s, g_raw_seconds, g_raw_seconds / s);
    }
  }
}
BENCHMARK(BM_TerminalPumpAndEncoding)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogStream(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<std::uint64_t> records{0}, lagged{0};
    std::atomic<bool> last_seen{false};
    // The quotes make the search match the whole value: with 100,000 records it looks for 99999
    // between quotes, which record 9999 does not contain.
    const std::string last = "\"n\":\"" + std::to_string(g_records - 1) + "\"";
    desktop::Call call(*desktop::find_command("log_subscribe"));
    // Each message adds one to either counter, so `lagged` counts the notices and not the records
    // they stand for.
    call.channels.emplace("channel",
                          facilities::webview::Channel(2, [&](std::uint64_t, std::string t) {
                            (t.find("\"lagged\"") != std::string::npos ? lagged : records)++;
                            if (t.find(last) != std::string::npos) last_seen = true;
                            return true;
                          }));
    // Subscribed before the first record is captured, so the stream is in place from the start,
    // and before the clock runs.
    if (!desktop::body_log_subscribe(call)) std::abort();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < g_records; ++i) {
      const qm2::logging::Field fields[] = {{"message", "a record of the stream"}, {"n", i}};
      qm2::logging::LogBus::instance().capture(
          {"bench", qm2::logging::Level::Info, fields, std::chrono::system_clock::now()});
    }
    // Until the last record arrived (a slow stream loses older ones, told by "lagged").
    while (!last_seen.load() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The wait gives up after 60 seconds, so if the last record never arrives this time reflects
    // that limit and not the delivery. Otherwise the polling adds about a millisecond at most in
    // normal scheduling.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["records/s"] = static_cast<double>(records.load()) / s;
    state.counters["delivered"] = static_cast<double>(records.load());
    state.counters["lagged"] = static_cast<double>(lagged.load());
  }
}
BENCHMARK(BM_LogStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListProjects(benchmark::State& state) {
  // Google Benchmark may call this function several times to settle the iteration count, so each
  // call gets its own data folder. Filling the same store again would make the count check below
  // fail.
  static int run = 0;
  auto app = std::make_shared<desktop::AppState>();
  app->data_dir = scratch() / ("run-" + std::to_string(run++));
  app->projects_db = *qm2::core::open_project_store(app->data_dir);
  const fs::path repo = scratch() / "repo";
  // All the projects point at this one folder, which exists and has a .git inside, so the folder
  // pass checks paths that lead somewhere.
  fs::create_directories(repo / ".git");
  for (int i = 0; i < g_projects; ++i)
    (void)app->projects_db->insert_project("project " + std::to_string(i), repo.string(),
                                           std::nullopt, qm2::core::VcsType::Git);
  desktop::Call call(*desktop::find_command("list_projects"));
  call.state = app;
  // part 1: the listing query alone; part 2: the folder pass alone; part 0: the command.
  if (state.range(0) == 1) {
    for (auto _ : state) benchmark::DoNotOptimize(app->projects_db->list_all_projects());
    return;
  }
  if (state.range(0) == 2) {
    auto rows = *app->projects_db->list_all_projects();
    for (auto _ : state)
      benchmark::DoNotOptimize(
          desktop::clear_stale_project_paths(*app->projects_db, rows, desktop::real_folder_stat()));
    return;
  }
  for (auto _ : state) {
    auto out = desktop::body_list_projects(call);
    // A listing of the wrong length fails the benchmark, as its time would belong to another
    // amount of work.
    if (!out || out->size() != static_cast<std::size_t>(g_projects)) {
      state.SkipWithError(out ? "wrong count" : out.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["projects"] = g_projects;
}
BENCHMARK(BM_ListProjects)
    ->ArgName("part")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (bench::take_short_flag(argc, argv)) {
    g_output_bytes = 16ull << 20;
    g_records = 10'000;
    g_projects = 200;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // If no benchmark used scratch(), this call makes the folder and removes it at once.
  fs::remove_all(scratch(), ec);
  return 0;
}
