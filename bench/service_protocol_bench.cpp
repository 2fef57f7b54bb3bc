// Decoding of the Vorn service's reply messages by the event codec (tag first and data
// first) against nlohmann::json::parse of the same payloads, on the replies of a 100,000-file
// status and a 10,000-file commit. The codec checks every record against its row;
// nlohmann only builds its tree. Prints the ratio of events per second. Also the writing of a
// StoragePut request with 4 MiB of data, the client's frame against nlohmann::json::dump of
// the same request built from the same record.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "short_flag.hpp"
#include "vorn/call_table.hpp"
#include "vorn/event/common_rows.hpp"
#include "vorn/event/envelope.hpp"
#include "vorn/event/file_rows.hpp"
#include "vorn/event/repository_rows.hpp"
#include "vorn/remote_message.hpp"

namespace {

// Times the decoding of generated reply messages and the writing of one large request, each beside
// nlohmann::json on the same data. The replies are built once per benchmark and passed to a shared
// runner that takes the decoder as a callable; the two request writers share a second runner in
// the same way. Both runners add their own clock readings to global totals, and main turns those
// into rates and ratios once the benchmarks are done. The short flag has to be set before the
// first benchmark, because the inputs are kept in function statics and are not resized later.
bool g_short = false;

// Two calls' replies, each record written by its row's encoder as the library's emitters
// write it: a status of 100,000 files (10,000 with --short), then a commit of 10,000 files
// (1,000) with a progress record per file and a log line every 100.
std::vector<std::string> stream(bool data_first) {
  namespace vb = vorn::base;
  namespace ve = vorn::event;
  // The fixed seed gives every call the same record values, so the tag-first and data-first
  // streams differ only in the order of the two members.
  std::mt19937_64 rng(42);
  const int files = g_short ? 10000 : 100000;
  std::vector<std::string> out;
  // Exactly the number of messages added below: 100,000 files give 100,000 status records, 10,000
  // progress records and 100 log lines, 110,100 in all.
  out.reserve(files + files / 10 + files / 1000);
  auto add = [&](std::string_view tag, std::string data) {
    // The data is spliced in as it stands, without quoting, so it must already be encoded JSON.
    out.push_back(
        data_first ? R"({"Event":{"data":)" + data + R"(,"tagName":")" + std::string(tag) + R"("}})"
                   : R"({"Event":{"tagName":")" + std::string(tag) + R"(","data":)" + data + "}}");
  };
  for (int i = 0; i < files; ++i) {
    vb::VornRepositoryStatusFileEventData r;
    r.path = vb::vorn_text_from("art/textures/set" + std::to_string(i % 97) + "/file" +
                                std::to_string(i) + ".png");
    r.size = rng() % 100000000;
    r.action = static_cast<std::uint32_t>(1 + rng() % 2);
    r.type = 1;
    r.flag_staged = i % 3 == 0;
    r.flag_dirty = i % 5 == 0;
    r.from_path = vb::vorn_text_from(i % 50 == 0 ? "art/old" + std::to_string(i) + ".png" : "");
    add(r.kName, *ve::encode_record(r));
    // The message in out holds its own copy of the encoded text, so the record can be released
    // now. The progress record further down sets only numbers and flags.
    ve::release_record(r);
  }
  const int committed = files / 10;
  for (int i = 0; i < committed; ++i) {
    vb::VornRevisionCommitProgressEventData p;
    p.count.directory_count = static_cast<std::uint64_t>(i / 97);
    p.count.directory_total = 97;
    p.count.file_count = static_cast<std::uint64_t>(i);
    p.count.file_total = static_cast<std::uint64_t>(committed);
    p.count.file_modify_count = static_cast<std::uint64_t>(i / 2);
    p.count.bytes_transferred = static_cast<std::uint64_t>(i) * 65536;
    p.count.bytes_total = static_cast<std::uint64_t>(committed) * 65536;
    // With 10,000 committed files this turns true from i = 5,001 on, so both values occur in the
    // stream.
    p.count.discovery_complete = i > committed / 2;
    add(p.kName, *ve::encode_record(p));
    if (i % 100 == 0) {
      vb::VornLogEventData log;
      log.level = 3;
      log.category = 3;
      log.timestamp = 1700000000000 + i;
      log.location = vb::vorn_text_from("src/commit.cpp:12");
      log.message = vb::vorn_text_from("committed " + std::to_string(i) + " files");
      add(log.kName, *ve::encode_record(log));
      ve::release_record(log);
    }
  }
  return out;
}

// The totals are not reset between calls of a benchmark, so the rate is an average over every
// completed pass, trial runs of the library included. With no time recorded the rate is 0, which
// main uses to tell that a benchmark did not run.
struct Rate {
  double events = 0;
  double seconds = 0;
  double per_second() const { return seconds > 0 ? events / seconds : 0; }
};
Rate g_tag_first, g_data_first, g_nlohmann;

template <class Decode>
void run(benchmark::State& state, const std::vector<std::string>& messages, Rate& rate,
         Decode&& decode) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& m : messages) {
      // A failed message ends the benchmark before the totals are touched, so a partial pass does
      // not enter the rate.
      if (!decode(m)) return state.SkipWithError("a message did not decode");
    }
    // The clock is read once around the whole pass, which spreads its cost over all the messages.
    rate.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rate.events += static_cast<double>(messages.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}

void BM_CodecTagFirst(benchmark::State& state) {
  // Built ahead of the timed loop on the first call and reused when the library calls the
  // benchmark again.
  static const auto messages = stream(false);
  run(state, messages, g_tag_first,
      [](const std::string& m) { return vorn::event::decode_service_message(m).has_value(); });
}

void BM_CodecDataFirst(benchmark::State& state) {
  static const auto messages = stream(true);
  run(state, messages, g_data_first,
      [](const std::string& m) { return vorn::event::decode_service_message(m).has_value(); });
}

void BM_NlohmannParse(benchmark::State& state) {
  static const auto messages = stream(false);
  run(state, messages, g_nlohmann, [](const std::string& m) {
    // With exceptions turned off, a bad payload comes back as a discarded value, which the return
    // below reports as a failure.
    auto j = nlohmann::json::parse(m, nullptr, false);
    benchmark::DoNotOptimize(j);
    return !j.is_discarded();
  });
}

// One StoragePut item of 4 MiB (1 MiB with --short) of random bytes.
const vorn::VornStoragePutArgs& put_request() {
  static const vorn::VornStoragePutArgs args = [] {
    std::mt19937_64 rng(7);
    vorn::VornStoragePutArgs a;
    a.handle.handle_id = 3;
    vorn::VornStoragePutItem item;
    item.id = 1;
    item.partition.fill(0x11);
    item.context.fill(0x22);
    item.data.resize(g_short ? (1u << 20) : (4u << 20));
    // Keeps the low eight bits of each draw; the fixed seed makes the payload the same in every
    // run of the program.
    for (auto& b : item.data) b = static_cast<std::uint8_t>(rng());
    item.fixed_size_chunk = 65536;
    a.items.push_back(std::move(item));
    return a;
  }();
  return args;
}

struct Bytes {
  double bytes = 0;
  double seconds = 0;
  double per_second() const { return seconds > 0 ? bytes / seconds : 0; }
};
Bytes g_put_ours, g_put_nlohmann;
std::size_t g_put_ours_size = 0, g_put_nlohmann_size = 0;

template <class Write>
void run_put(benchmark::State& state, Bytes& rate, std::size_t& size, Write&& write) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Overwritten in each pass, so main prints the size from the last one. Zero is the writer's
    // sign of failure.
    size = write();
    if (size == 0) return state.SkipWithError("the request was not written");
    rate.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Counts the payload and not the written output, so both writers get equal credit for the same
    // record although their outputs differ in length.
    rate.bytes += static_cast<double>(put_request().items[0].data.size());
  }
}

void BM_StoragePutFrame(benchmark::State& state) {
  run_put(state, g_put_ours, g_put_ours_size, [] {
    auto frame = vorn::serialize_remote_message(vorn::make_remote_message({}, put_request()));
    benchmark::DoNotOptimize(frame);
    // An empty result becomes 0, which makes the runner stop with an error.
    return frame ? frame->size() : 0;
  });
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (const std::uint8_t b : bytes) {
    // The high half goes first, so 0x1f becomes "1f" and every byte takes two characters.
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

void BM_StoragePutNlohmannDump(benchmark::State& state) {
  run_put(state, g_put_nlohmann, g_put_nlohmann_size, [] {
    const auto& a = put_request();
    // ordered_json keeps members in the order they are inserted, where the plain json type would
    // sort them by key. The tree is rebuilt in every pass, so its cost is timed together with
    // dump().
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& i : a.items) {
      nlohmann::ordered_json item;
      item["id"] = i.id;
      item["partition"] = hex_of(i.partition);
      item["context"] = hex_of(i.context);
      // Becomes an array of decimal numbers, so bytes 7 and 200 are written as [7,200] and the
      // text grows well beyond the payload.
      item["data"] = i.data;
      item["remote_write"] = i.remote_write;
      item["local_cache"] = i.local_cache;
      item["fixed_size_chunk"] = i.fixed_size_chunk;
      items.push_back(std::move(item));
    }
    nlohmann::ordered_json fields;
    // The inner braces form a key and value pair, so this yields an object, {"handle_id":3}, and
    // not an array.
    fields["handle"] = {{"handle_id", a.handle.handle_id}};
    fields["items"] = std::move(items);
    nlohmann::ordered_json command;
    command["StoragePut"] = std::move(fields);
    const std::string text = command.dump();
    benchmark::DoNotOptimize(text);
    return text.size();
  });
}

BENCHMARK(BM_CodecTagFirst)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CodecDataFirst)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoragePutFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoragePutNlohmannDump)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Taken out first, since the check for unrecognized arguments would otherwise stop the program
  // on it.
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stays 0 when a filter leaves the nlohmann benchmark out; the summary is then skipped, which
  // also avoids dividing by zero.
  const double peer = g_nlohmann.per_second();
  if (peer > 0) {
    std::printf(
        "service replies: codec tag first %.0f events/s (ratio to nlohmann parse %.2f), "
        "data first %.0f events/s (ratio %.2f), nlohmann parse %.0f events/s\n",
        g_tag_first.per_second(), g_tag_first.per_second() / peer, g_data_first.per_second(),
        g_data_first.per_second() / peer, peer);
  }
  // The same guard for the request pair. Rates are divided by 2^20 for printing: 4 MiB written in
  // 0.01 s is 419,430,400 bytes per second, shown as 400.0 MiB/s.
  if (g_put_nlohmann.per_second() > 0) {
    std::printf(
        "StoragePut of %zu data bytes: frame %.1f MiB/s of data (%zu bytes), nlohmann dump %.1f "
        "MiB/s (%zu bytes of command), ratio %.2f\n",
        put_request().items[0].data.size(), g_put_ours.per_second() / (1 << 20), g_put_ours_size,
        g_put_nlohmann.per_second() / (1 << 20), g_put_nlohmann_size,
        g_put_ours.per_second() / g_put_nlohmann.per_second());
  }
  return 0;
}
