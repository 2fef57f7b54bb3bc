// The long runs: large files through the chunker, the dump tool against the engine, and a
// 1 GiB content reassembled into a buffer, a stream and a file. Registered as their own
// test entry with the integration label; the unit entry leaves them out.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "facilities/codec/blake3.hpp"
#include "facilities/process/run.hpp"
#include "storage_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-storage/defragment.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::storage {
namespace {

namespace rt = facilities::runtime;
using storage_test::World;

// Turns the streamed cuts into half-open ranges so they compare directly with what chunk_ranges
// returns. next_chunk yields an error, an empty optional at the end of the file, or a chunk; after
// an error the expectation has failed and the loop stops, leaving a short list.
std::vector<ChunkRange> stream_cuts(const std::filesystem::path& path, std::uint64_t n) {
  Chunker c = Chunker::create(storage_test::open_read(path), n, ChunkerKind{0});
  std::vector<ChunkRange> out;
  while (true) {
    auto next = c.next_chunk();
    EXPECT_TRUE(next.has_value());
    if (!next || !*next) break;
    out.push_back({(*next)->offset, (*next)->offset + (*next)->bytes.size()});
  }
  return out;
}

TEST(IntegrationChunker, RandomFilesOfOneToHundredMebibytes) {
  testing_support::TempDir dir;
  for (const std::size_t mib : {1u, 7u, 33u, 100u}) {
    // The extra mib * 977 bytes keep the size off a whole MiB: 7 gives 7340032 + 6839 = 7346871.
    const std::size_t n = mib * 1048576 + mib * 977;
    const auto data = storage_test::random_bytes(n, mib);
    const auto path = storage_test::write_file(dir / "r.bin", data);
    const auto ranges = chunk_ranges(data, ChunkerKind{0});
    EXPECT_EQ(stream_cuts(path, n), ranges) << mib << " MiB";
    // The last range is left out, because what remains at the end of a file may be shorter than
    // kChunkMin.
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
      const auto len = ranges[i].end - ranges[i].start;
      ASSERT_GE(len, kChunkMin);
      ASSERT_LE(len, kChunkMax);
    }
  }
}

struct DumpLine {
  std::uint64_t offset;
  std::uint64_t length;
  std::string address;
};

#ifdef QM_FRAGMENT_DUMP
// The dump tool prints exactly the engine's cuts and addresses, and its list address is the
// engine's root address for the file.
TEST(IntegrationDump, FragmentDumpAgreesWithTheEngine) {
  testing_support::TempDir dir;
  const std::pair<const char*, std::vector<std::uint8_t>> files[] = {
      {"random.bin", storage_test::random_bytes(5 * 1048576 + 3, 11)},
      {"zeros.bin", std::vector<std::uint8_t>(10 * 1048576, 0)},
  };
  for (const auto& [name, data] : files) {
    const auto path = storage_test::write_file(dir / name, data);
    facilities::process::Command cmd(QM_FRAGMENT_DUMP);
    cmd.arg(path.string());
    auto run = facilities::process::run(cmd);
    ASSERT_TRUE(run && run->status.success()) << name;
    std::istringstream out(run->out);
    std::vector<DumpLine> lines;
    std::string list;
    for (std::string line; std::getline(out, line);) {
      std::istringstream l(line);
      // rfind at position 0 tests only the start of the line. The tag and its space are five
      // characters, so substr(5) leaves the address; parsed as a chunk, this line would put the
      // count below off by one.
      if (line.rfind("list ", 0) == 0) {
        list = line.substr(5);
        continue;
      }
      DumpLine d;
      l >> d.offset >> d.length >> d.address;
      lines.push_back(d);
    }
    const auto ranges = chunk_ranges(data, ChunkerKind{0});
    // The loop below indexes both lists with the same i, so unequal counts have to end the test
    // here.
    ASSERT_EQ(lines.size(), ranges.size()) << name;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(lines[i].offset, ranges[i].start);
      EXPECT_EQ(lines[i].length, ranges[i].end - ranges[i].start);
      const Hash h = content_hash(std::span(data).subspan(ranges[i].start, lines[i].length));
      EXPECT_EQ(lines[i].address, error_set::address_to_text(Address{h, Context{}}));
    }
    World w;
    WriteRequest req = w.request();
    // The chunk addresses above were built with a default Context; the request takes the same one
    // so that the root address can match the tool's.
    req.context = Context{};
    req.address_only = true;
    auto engine = write_file_content(storage_test::open_read(path), data.size(), req);
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(list, error_set::address_to_text(engine->address)) << name;
  }
}

#endif

// The field is passed with its colon, as in "VmRSS:". stoull skips the blanks after it and stops
// at the unit, so "VmRSS:   1234 kB" gives 1234. The result is 0 when no line starts with the
// field.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

// Resets the high-water mark of the resident set, so VmHWM measures one phase.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(IntegrationReassembly, OneGibibyteIntoBufferStreamAndFile) {
  testing_support::TempDir dir;
  constexpr std::size_t kSize = std::size_t{1} << 30;
  constexpr std::size_t kBlock = 64 << 20;
  facilities::codec::Blake3Hasher expected_hasher;
  {
    std::ofstream out(dir / "content.bin", std::ios::binary);
    // Sixteen blocks of 64 MiB make up the 1 GiB. Hashing each block as it is written gives the
    // expected digest without holding the whole content in memory.
    for (std::size_t at = 0; at < kSize; at += kBlock) {
      const auto block = storage_test::mixed_bytes(kBlock, at / kBlock + 1);
      expected_hasher.update(block);
      out.write(reinterpret_cast<const char*>(block.data()), block.size());
    }
  }
  const auto expected = expected_hasher.finalize();
  World w;
  auto written =
      write_file_content(storage_test::open_read(dir / "content.bin"), kSize, w.request());
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // With the source gone, the reads below can only be served from what the write stored.
  std::filesystem::remove(dir / "content.bin");
  const ReadContext ctx = w.read_context();
  // The budget caps what the pipelines hold; the test allows the budget and some slack for
  // the runtime and the leaves being decoded.
  const std::uint64_t budget_kib = std::uint64_t{kMemoryBudgetPermits};
  // Both limits are in KiB: a permit is counted as one KiB, and 256 * 1024 KiB is 256 MiB of
  // slack.
  const std::uint64_t slack_kib = 256 * 1024;

  {
    // This phase has no peak check, since its result alone takes 1 GiB. The scope frees the buffer
    // before the next phase reads its starting resident size.
    auto buffer = read_content(ctx, written->address);
    ASSERT_TRUE(buffer.has_value()) << buffer.error().to_string();
    ASSERT_EQ(buffer->size(), kSize);
    EXPECT_EQ(facilities::codec::blake3(buffer->span()), expected);
  }

  auto root = read_fragment(ctx, written->address);
  ASSERT_TRUE(root.has_value());
  {
    const std::uint64_t before = status_kib("VmRSS:");
    reset_peak();
    // The channel holds at most 64 pieces, so a thread of its own drains it while this one fills
    // it. Started after the call, the reader would leave a full channel with nobody to empty it.
    auto [tx, rx] = rt::bounded_channel<IoBytes>(64);
    facilities::codec::Blake3Hasher streamed;
    std::uint64_t received = 0;
    std::thread reader([&, rx = std::move(rx)] {
      // The loop ends when recv returns nothing, which needs the sending end to be gone. That is
      // why tx is moved into the target and not kept here.
      while (auto piece = rx.recv()) {
        streamed.update(piece->span());
        received += piece->size();
      }
    });
    auto r =
        defragment_into_target(ctx, written->address, *root, 0, kSize, StreamTarget{std::move(tx)});
    // Joining comes before the assertion: a fatal failure returns from the test, and destroying a
    // thread that is still joinable terminates the process. It also makes streamed and received
    // safe to read here.
    reader.join();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(received, kSize);
    EXPECT_EQ(streamed.finalize(), expected);
    const std::uint64_t peak = status_kib("VmHWM:");
    std::printf("stream: resident %llu KiB before, peak %llu KiB\n",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(peak));
    EXPECT_LE(peak, before + budget_kib + slack_kib) << "stream peak " << peak << " KiB";
  }
  {
    const std::uint64_t before = status_kib("VmRSS:");
    reset_peak();
    auto header = read_to_file(ctx, written->address, dir / "out.bin", {});
    ASSERT_TRUE(header.has_value()) << header.error().to_string();
    // The peak is taken before the file is read back, so the 64 MiB block used for checking does
    // not count.
    const std::uint64_t peak = status_kib("VmHWM:");
    std::printf("file: resident %llu KiB before, peak %llu KiB\n",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(peak));
    EXPECT_LE(peak, before + budget_kib + slack_kib) << "file peak " << peak << " KiB";
    EXPECT_EQ(std::filesystem::file_size(dir / "out.bin"), kSize);
    facilities::codec::Blake3Hasher from_file;
    std::ifstream in(dir / "out.bin", std::ios::binary);
    std::vector<char> block(kBlock);
    // A short last read sets the fail bit but still delivers bytes, so gcount keeps the loop going
    // for that tail.
    while (in.read(block.data(), block.size()) || in.gcount() > 0) {
      from_file.update(std::span(reinterpret_cast<const std::uint8_t*>(block.data()),
                                 static_cast<std::size_t>(in.gcount())));
    }
    EXPECT_EQ(from_file.finalize(), expected);
  }
  // All phases are over, so a permit that was taken and not given back would show up here.
  EXPECT_EQ(memory_budget().available_permits(), kMemoryBudgetPermits);
}

}  // namespace
}  // namespace vorn::storage
