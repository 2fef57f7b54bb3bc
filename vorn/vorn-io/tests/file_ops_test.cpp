/*
 * Exercises file operations on real files in a temporary folder: positional reads and writes on
 * open files, whole-file reads and replaces, and operations on paths and folders. The BackendTest
 * cases run once for each back end, on a driver that SetUp builds; where a test drops the driver
 * and then checks the port's counters, it lets go of its files first. The WholeFile and PathOps
 * cases call free functions that take no driver. Expected bytes come from pattern, which can be
 * computed again at will, and are mostly written and read back through standard streams, so that
 * the code under test does not check itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "completion_port.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/io_driver.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-io/positional.hpp"
#include "vorn-io/temp_beside.hpp"
#include "vorn-io/whole_file.hpp"

namespace vorn::io {
namespace {

namespace fs = std::filesystem;

// The same seed gives the same bytes, and a shorter result is a prefix of a longer one. Tests can
// therefore compute the expected content again instead of keeping a copy.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed = 1) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps, so the byte is taken from bits 16
    // to 23.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

// Truncates an existing file. The stream is closed on return, so the bytes are visible to the next
// open.
void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as empty, so a comparison with non-empty content fails instead of throwing.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> to_vec(const IoBytes& b) { return {b.data(), b.data() + b.size()}; }

// Whether the file's first extent still waits for its disk blocks (delayed allocation);
// nullopt where the file system does not tell.
std::optional<bool> allocation_delayed(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // fiemap ends in an open array, so room for one extent has to follow the header. 64-bit words
  // give the needed alignment, and the extra word covers the remainder lost in the division.
  std::vector<std::uint64_t> buffer((sizeof(fiemap) + sizeof(fiemap_extent)) / 8 + 1, 0);
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  // The start stays 0 from the cleared buffer, so the request covers the whole file.
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = 1;
  const int rc = ::ioctl(fd, FS_IOC_FIEMAP, map);
  ::close(fd);
  // An empty file has no extent, which is reported as unknown, like a failed call.
  if (rc != 0 || map->fm_mapped_extents == 0) return std::nullopt;
  return (map->fm_extents[0].fe_flags & FIEMAP_EXTENT_DELALLOC) != 0;
}

// Every operation on an open file must behave the same on both back ends.
class BackendTest : public ::testing::TestWithParam<IoBackend> {
 protected:
  void SetUp() override {
    IoDriverOptions options;
    options.backend = GetParam();
    options.reapers = 2;
    auto d = IoDriver::create(options);
    ASSERT_TRUE(d) << d.error().to_string();
    driver_ = *d;
    // A driver that quietly chose the other back end would fail here, instead of letting the suite
    // test one back end twice.
    ASSERT_EQ(driver_->has_port(), GetParam() == IoBackend::Iocp);
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failed open is recorded
  // and an empty IoFile handed back.
  IoFile open(const fs::path& p, IoOpenOptions o = IoOpenOptions::read_write()) {
    auto f = io_open_file(driver_, p, o);
    EXPECT_TRUE(f) << f.error().to_string();
    return f ? *f : IoFile();
  }

  testing_support::TempDir dir_{"io"};
  // Declared after dir_, so the driver is destroyed before the folder.
  std::shared_ptr<IoDriver> driver_;
};

TEST_P(BackendTest, WriteThenReadAtOffsets) {
  fs::path p = dir_ / "data.bin";
  IoOpenOptions o = IoOpenOptions::read_write();
  o.create = true;
  IoFile f = open(p, o);
  auto data = pattern(300000);
  // Writing at 1000 into an empty file leaves a hole in front: the length becomes 1000 + 300000 =
  // 301000, and the hole must read as zeros.
  ASSERT_TRUE(f.write_all_at(1000, data));
  auto len = f.len();
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, 301000u);
  auto back = f.read_exact_at(1000, data.size());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(to_vec(*back), data);
  auto head = f.read_exact_at(0, 1000);
  ASSERT_TRUE(head);
  EXPECT_TRUE(std::all_of(head->data(), head->data() + 1000, [](auto b) { return b == 0; }));
}

TEST_P(BackendTest, ReadPastTheEndFailsAndZeroLengthReadsNothing) {
  fs::path p = dir_ / "short.bin";
  write_bytes(p, pattern(100));
  IoFile f = open(p, IoOpenOptions::read_only());
  // Bytes 50 to 100 are asked for, but the last one is at 99, so a single missing byte fails the
  // whole read.
  auto r = f.read_exact_at(50, 51);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().to_string(), "file ended before the requested read length");
  // A length of zero succeeds even at 1000, far past the end of the file.
  auto empty = f.read_exact_at(1000, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
}

TEST_P(BackendTest, ReadFillStopsAtTheEndWithoutError) {
  fs::path p = dir_ / "fill.bin";
  auto data = pattern(1000);
  write_bytes(p, data);
  IoFile f = open(p, IoOpenOptions::read_only());
  std::vector<std::uint8_t> buf(2000, 0xEE);
  // The last argument is the position in the buffer. From 200 the file has 800 bytes left, which
  // land at buf[10] onward, and buf[9] must keep its filler.
  auto n = f.read_fill_at(200, buf, 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 800u);
  EXPECT_EQ(buf[9], 0xEE);
  EXPECT_TRUE(std::equal(data.begin() + 200, data.end(), buf.begin() + 10));
  auto none = f.read_fill_at(5000, buf, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST_P(BackendTest, ReadIntoPagesFillsConsecutivePositions) {
  fs::path p = dir_ / "pages.bin";
  // Sized so that three pages read from offset 100 end exactly at the end of the file, at 12388. A
  // fourth page runs past it.
  auto data = pattern(4096 * 3 + 100);
  write_bytes(p, data);
  IoFile f = open(p, IoOpenOptions::read_only());
  std::vector<std::vector<std::uint8_t>> storage(3, std::vector<std::uint8_t>(4096));
  std::vector<std::span<std::uint8_t>> pages(storage.begin(), storage.end());
  ASSERT_TRUE(f.read_into_pages(100, pages));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(std::equal(storage[i].begin(), storage[i].end(), data.begin() + 100 + 4096 * i));
  std::vector<std::uint8_t> extra(4096);
  // The extra page sits in the middle, so the order of the list and not the address of the buffers
  // decides which part of the file each one gets.
  std::vector<std::span<std::uint8_t>> too_many{storage[0], extra, storage[1], storage[2]};
  auto r = f.read_into_pages(100, too_many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
}

// Small reads run inline on the ring, large ones on the kernel's workers: both kinds, many at
// once, each bring back exactly their own bytes.
TEST_P(BackendTest, ManyReadsInFlightTogether) {
  for (std::size_t size : {std::size_t{4096}, std::size_t{262144}}) {
    SCOPED_TRACE(size);
    fs::path p = dir_ / ("many-" + std::to_string(size) + ".bin");
    auto data = pattern(64 * size);
    write_bytes(p, data);
    IoFile f = open(p, IoOpenOptions::read_only());
    std::vector<PendingRead> reads;
    // Submitted from the last block to the first, so the order of submission differs from the
    // order in the file: reads[0] is block 63 and reads[63] is block 0.
    for (int i = 63; i >= 0; --i) reads.push_back(f.submit_read_exact_at(i * size, size));
    for (int k = 0; k < 64; ++k) {
      int i = 63 - k;
      auto r = reads[k].wait();
      ASSERT_TRUE(r);
      EXPECT_TRUE(std::equal(r->data(), r->data() + size, data.begin() + i * size)) << i;
    }
  }
}

// Several threads, each alternating lone reads with batches, some dropped unwaited: small
// reads complete inside their submission, large ones in a batch go to the syscall pool, lone
// large ones through the ring. Every byte read must be right whichever way it went, and
// releasing the driver must find every request counted as complete.
TEST_P(BackendTest, MixedReadsFromManyThreadsAllCompleteWithTheirBytes) {
  fs::path p = dir_ / "mixed.bin";
  auto data = pattern(8 << 20);
  write_bytes(p, data);
  IoFile f = open(p, IoOpenOptions::read_only());
  // The threads only count mismatches, and the main thread asserts once after joining them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own generator and seed, so its sizes and offsets are the same in every
      // run and nothing is shared.
      std::uint32_t x = t * 7919u + 1;
      auto next = [&] { return x = x * 1103515245u + 12345u; };
      const std::size_t sizes[] = {512, 4096, 65536, 262144, 1 << 20};
      for (int round = 0; round < 24; ++round) {
        // Every third round sends one lone read, the others a batch of 24.
        int depth = (round % 3 == 0) ? 1 : 24;
        std::vector<std::pair<std::uint64_t, std::size_t>> where;
        std::vector<PendingRead> reads;
        for (int i = 0; i < depth; ++i) {
          std::size_t size = sizes[next() % 5];
          // The offset stays below the file size less the read size, so no read can reach past the
          // end and each failure is a real one.
          std::uint64_t off = next() % (data.size() - size);
          where.emplace_back(off, size);
          reads.push_back(f.submit_read_exact_at(off, size));
        }
        for (int i = 0; i < depth; ++i) {
          // Drops reads 4, 9, 14 and 19 of a batch. They go away with the vector at the end of the
          // round, finished or not.
          if (i % 5 == 4) continue;  // dropped without waiting
          auto r = reads[i].wait();
          if (!r || r->size() != where[i].second ||
              !std::equal(r->data(), r->data() + r->size(), data.begin() + where[i].first))
            wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // The port and its statistics are taken while the driver still exists, because the counters are
  // checked after it is gone. Without a port these checks are skipped.
  auto port = driver_->port();
  PortStats stats = driver_->port_stats();
  // The file is let go before the driver, so that resetting driver_ can be the last step.
  f = IoFile();
  driver_.reset();
  if (port) {
    EXPECT_GT(stats.completed_inline, 0u);
    EXPECT_GT(stats.pooled, 0u);
    EXPECT_EQ(port->in_flight.load(), 0);
    EXPECT_EQ(port->outstanding.load(), 0);
    EXPECT_EQ(port->reaped.load(), port->submitted.load());
  }
}

TEST_P(BackendTest, AbandonedReadStillCompletesAndKeepsTheFileUsable) {
  fs::path p = dir_ / "abandon.bin";
  auto data = pattern(1 << 20);
  write_bytes(p, data);
  {
    // Stays open while the other handle is closed with reads pending, to show that those do not
    // disturb a file that is still in use.
    IoFile g = open(p, IoOpenOptions::read_only());
    {
      IoFile f = open(p, IoOpenOptions::read_only());
      // Each result is dropped at once. The 16 reads of 65536 bytes cover the whole 1 MiB file,
      // and f closes right after them.
      for (int i = 0; i < 16; ++i) (void)f.submit_read_exact_at(i * 65536, 65536);
    }
    auto r = g.read_exact_at(0, data.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(to_vec(*r), data);
    // The same again on g, so that the driver may be released while these reads are still under
    // way.
    for (int i = 0; i < 16; ++i) (void)g.submit_read_exact_at(i * 65536, 65536);
  }
  // Releasing the driver returns only once nothing is in flight any more.
  auto port = driver_->port();
  driver_.reset();
  if (port) {
    EXPECT_EQ(port->in_flight.load(), 0);
    EXPECT_EQ(port->reaped.load(), port->submitted.load());
  }
}

TEST_P(BackendTest, PositionalReadAtOrPastTheEndReturnsZero) {
  fs::path p = dir_ / "ten.bin";
  write_bytes(p, pattern(10));
  IoFile f = open(p, IoOpenOptions::read_only());
  std::uint8_t buf[4];
  // At the end, one byte past it and far past it: each gives a successful count of 0, where
  // read_exact_at would report an error.
  for (std::uint64_t offset : {10u, 11u, 1000000u}) {
    auto n = pread_blocking(f.native_handle(), buf, sizeof buf, offset);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
}

TEST_P(BackendTest, SetLenSyncAndMetadata) {
  fs::path p = dir_ / "len.bin";
  IoOpenOptions o = IoOpenOptions::read_write();
  o.create_new = true;
  IoFile f = open(p, o);
  // Grows the empty file without writing to it, so the length in the metadata comes from set_len
  // alone.
  ASSERT_TRUE(f.set_len(12345));
  ASSERT_TRUE(f.sync_all());
  auto m = f.metadata();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->len, 12345u);
  EXPECT_TRUE(m->is_file());
  // The same options now fail, because create_new accepts no existing file.
  auto again = io_open_file(driver_, p, o);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), IoErrorKind::AlreadyExists);
}

TEST_P(BackendTest, OpenWithPrefix) {
  fs::path p = dir_ / "prefix.txt";
  auto data = pattern(5000);
  write_bytes(p, data);
  auto r = io_open_with_prefix(driver_, p, IoOpenOptions::read_only(), 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metadata.len, 5000u);
  EXPECT_EQ(to_vec(r->prefix), std::vector<std::uint8_t>(data.begin(), data.begin() + 100));
  // The returned file can still be read at other offsets, here its last ten bytes.
  auto tail = r->file.read_exact_at(4990, 10);
  ASSERT_TRUE(tail);
  // A limit above the file size is no error; the prefix is then all 5000 bytes.
  auto whole = io_open_with_prefix(driver_, p, IoOpenOptions::read_only(), 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_EQ(to_vec(whole->prefix), data);
  auto missing = io_open_with_prefix(driver_, dir_ / "nope", IoOpenOptions::read_only(), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST_P(BackendTest, OpenOptionsThatNeedWriteAreRefused) {
  IoOpenOptions o;
  o.read = true;
  // Creating needs write access, which is not asked for here. The refusal must come before the
  // file is made.
  o.create = true;
  auto r = io_open_file(driver_, dir_ / "x", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// The back end's name becomes part of the test name, so io_backend_name has to return something
// that googletest accepts there.
INSTANTIATE_TEST_SUITE_P(Backends, BackendTest,
                         ::testing::Values(IoBackend::Psync, IoBackend::Iocp),
                         [](const auto& info) { return std::string(io_backend_name(info.param)); });

class WholeFile : public ::testing::Test {
 protected:
  testing_support::TempDir dir_{"wf"};
};

TEST_F(WholeFile, ReadAtTheLimitAndJustAboveIt) {
  fs::path at = dir_ / "at";
  fs::path above = dir_ / "above";
  write_bytes(at, pattern(kWholeFileLimit));
  write_bytes(above, pattern(kWholeFileLimit + 1));
  auto ok = io_read_file(at);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kWholeFileLimit);
  auto big = io_read_file(above);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(big.error().to_string(),
            "8388609 bytes exceeds the 8388608 byte whole-file limit; open the file and use "
            "read_exact_at or write_all_at");
  // This call is not bound by the whole-file limit. Its own limit, where given, cuts the result
  // short instead of failing, so 10 returns ten bytes.
  auto whole = io_read_whole_file(above);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), kWholeFileLimit + 1);
  auto limited = io_read_whole_file(above, 10);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 10u);
}

TEST_F(WholeFile, OversizedWriteTouchesNothing) {
  fs::path p = dir_ / "keep";
  write_bytes(p, pattern(10));
  std::vector<std::uint8_t> big(kWholeFileLimit + 1);
  // The size has to be checked before the file is opened, since opening for a rewrite would
  // already have cut the old content or created the absent file.
  auto r = io_write_file(p, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(read_bytes(p), pattern(10));
  auto absent = io_write_file(dir_ / "absent", big);
  ASSERT_FALSE(absent);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(WholeFile, WriteReplacesContentAndReportsMetadata) {
  fs::path p = dir_ / "w";
  write_bytes(p, pattern(1000));
  // Shorter than the old 1000 bytes and from another seed, so a leftover tail or unchanged content
  // would show.
  auto data = pattern(10, 7);
  auto m = io_write_file(p, data, true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->len, 10u);
  EXPECT_GT(m->last_write_filetime(), 116444736000000000ull);
  EXPECT_EQ(read_bytes(p), data);
  auto back = io_read_file(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_vec(*back), data);
  auto missing = io_read_file(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

// A file that is empty already (a temporary made beside its target) is written without being
// cut first: cutting it makes the file system give the new bytes their blocks at close and
// write them out, and every later removal of the file then waits for the device to discard
// those blocks. A longer file is still cut to what is written.
TEST_F(WholeFile, WritingIntoAnEmptyFileCutsNothing) {
  const auto data = pattern(100, 3);
  write_bytes(dir_ / "src", data);
  write_bytes(dir_ / "longer", pattern(5000));
  ASSERT_TRUE(io_copy(dir_ / "src", dir_ / "longer"));
  EXPECT_EQ(read_bytes(dir_ / "longer"), data);

  write_bytes(dir_ / "plain", data);  // an ordinary new file, for comparison
  auto written = io_create_temp_beside(dir_ / "written");
  auto copied = io_create_temp_beside(dir_ / "copied");
  ASSERT_TRUE(written && copied);
  ASSERT_TRUE(io_write_file(*written, data));
  ASSERT_TRUE(io_copy(dir_ / "src", *copied));
  EXPECT_EQ(read_bytes(*written), data);
  EXPECT_EQ(read_bytes(*copied), data);
  // Where even an ordinary new file has its blocks at once, or the file system does not tell, a
  // delay proves nothing and the test is skipped. An empty optional also compares unequal to true.
  if (allocation_delayed(dir_ / "plain") != true)
    GTEST_SKIP() << "this file system gives blocks at once";
  for (const fs::path& p : {*written, *copied}) {
    const auto delayed = allocation_delayed(p);
    // Everything written out meanwhile (a flush of the whole file system) tells nothing.
    if (delayed == false && allocation_delayed(dir_ / "plain") == false)
      GTEST_SKIP() << "the file system was flushed meanwhile";
    EXPECT_EQ(delayed, true) << p;
  }
}

TEST_F(WholeFile, HeadReturnsPrefixAndSize) {
  fs::path p = dir_ / "h";
  auto data = pattern(300);
  write_bytes(p, data);
  auto h = io_read_head(p, 16);
  ASSERT_TRUE(h);
  // The size is that of the whole file, although only 16 bytes are returned.
  EXPECT_EQ(h->size, 300u);
  EXPECT_EQ(to_vec(h->bytes), std::vector<std::uint8_t>(data.begin(), data.begin() + 16));
  auto missing = io_read_head(dir_ / "m", 16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST_F(WholeFile, SegmentedWriteAndDurableReplace) {
  auto a = pattern(100, 1), b = pattern(5000, 2), c = pattern(1, 3);
  // The spans only refer to a, b and c, which must live until the last write. Joined in order they
  // make 100 + 5000 + 1 = 5101 bytes.
  std::vector<std::span<const std::uint8_t>> segments{a, b, c};
  std::vector<std::uint8_t> joined;
  for (auto& s : segments) joined.insert(joined.end(), s.begin(), s.end());

  IoOpenOptions o = IoOpenOptions::read_write();
  o.create = true;
  o.truncate = true;
  ASSERT_TRUE(io_write_segmented_file(dir_ / "seg", o, segments, true));
  EXPECT_EQ(read_bytes(dir_ / "seg"), joined);

  write_bytes(dir_ / "final", pattern(20, 9));
  // The new content goes to the temporary name first and then takes the place of the final file,
  // so the temporary is gone afterwards.
  ASSERT_TRUE(io_replace_segmented_file(dir_ / "final.tmp", o, segments, dir_ / "final"));
  EXPECT_EQ(read_bytes(dir_ / "final"), joined);
  EXPECT_FALSE(fs::exists(dir_ / "final.tmp"));

  // A new file that cannot be written leaves the final file untouched.
  auto r = io_replace_segmented_file(dir_ / "no-such-dir" / "x.tmp", o, segments, dir_ / "final");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(read_bytes(dir_ / "final"), joined);
}

class PathOps : public ::testing::Test {
 protected:
  testing_support::TempDir dir_{"po"};
};

TEST_F(PathOps, RenameReplacesAndReportsMissingSource) {
  write_bytes(dir_ / "a", pattern(5, 1));
  write_bytes(dir_ / "b", pattern(9, 2));
  // The target exists and is longer, so its 9 bytes must be replaced as a whole by the 5 of the
  // source. The source name is then free, which makes the next rename fail.
  ASSERT_TRUE(io_rename(dir_ / "a", dir_ / "b"));
  EXPECT_EQ(read_bytes(dir_ / "b"), pattern(5, 1));
  auto r = io_rename(dir_ / "a", dir_ / "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::NotFound);
}

TEST_F(PathOps, CreateRemoveAndMetadata) {
  fs::path deep = dir_ / "x" / "y" / "z";
  ASSERT_TRUE(io_create_dir_all(deep));
  // A second call on an existing tree succeeds, so callers need not check first.
  ASSERT_TRUE(io_create_dir_all(deep));
  auto m = io_file_metadata(deep);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_dir());
  EXPECT_NE(m->attributes & kAttrDirectory, 0u);
  write_bytes(dir_ / "x" / "f", pattern(3));
  // A plain file stands where a parent folder is needed, which must be an error and not count as
  // already there.
  auto in_the_way = io_create_dir_all(dir_ / "x" / "f" / "sub");
  EXPECT_FALSE(in_the_way);
  ASSERT_TRUE(io_remove_dir(deep));
  auto again = io_remove_dir(deep);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), IoErrorKind::NotFound);
  ASSERT_TRUE(io_remove_file(dir_ / "x" / "f"));
  EXPECT_EQ(io_remove_file(dir_ / "x" / "f").error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(io_file_metadata(dir_ / "none").error().kind(), IoErrorKind::NotFound);
}

TEST_F(PathOps, RemoveDirAllDoesNotFollowLinks) {
  fs::create_directories(dir_ / "outside");
  write_bytes(dir_ / "outside" / "keep", pattern(4));
  fs::create_directories(dir_ / "tree" / "sub");
  write_bytes(dir_ / "tree" / "sub" / "f", pattern(4));
  // The link has to be removed as a link. Following it would delete outside/keep.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "link");
  ASSERT_TRUE(io_remove_dir_all(dir_ / "tree"));
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep"));
  // A tree that is already gone is reported, not treated as success.
  EXPECT_EQ(io_remove_dir_all(dir_ / "tree").error().kind(), IoErrorKind::NotFound);
}

TEST_F(PathOps, CopyAndReadOnlyAttribute) {
  auto data = pattern(200000);
  write_bytes(dir_ / "src", data);
  write_bytes(dir_ / "dst", pattern(3));
  auto n = io_copy(dir_ / "src", dir_ / "dst");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(read_bytes(dir_ / "dst"), data);

  ASSERT_TRUE(io_set_attributes(dir_ / "dst", kAttrReadOnly));
  auto m = io_file_metadata(dir_ / "dst");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->readonly());
  // Setting the normal attribute clears the read-only one again.
  ASSERT_TRUE(io_set_attributes(dir_ / "dst", kAttrNormal));
  EXPECT_FALSE(io_file_metadata(dir_ / "dst")->readonly());
}

TEST_F(PathOps, CopyOntoItsOwnSourceIsRefusedAndKeepsTheSource) {
  auto data = pattern(4096);
  write_bytes(dir_ / "src", data);
  fs::create_hard_link(dir_ / "src", dir_ / "hard");
  fs::create_symlink(dir_ / "src", dir_ / "soft");
  fs::create_directories(dir_ / "sub");
  struct Case {
    const char* name;
    fs::path to;
  };
  // Each entry leads to the same file by another route. The hard link has a path of its own that
  // resolves nowhere else, so comparing paths would not be enough. Cutting the target before the
  // copy would destroy the source.
  const Case cases[] = {
      {"the same path", dir_ / "src"},
      {"the same path spelt otherwise", dir_ / "sub" / ".." / "src"},
      {"a hard link", dir_ / "hard"},
      {"a symbolic link", dir_ / "soft"},
  };
  for (const auto& c : cases) {
    auto r = io_copy(dir_ / "src", c.to);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(read_bytes(dir_ / "src"), data) << c.name;
  }
  // A symbolic link as the source, copied onto its target, is the same file too.
  auto r = io_copy(dir_ / "soft", dir_ / "src");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_bytes(dir_ / "src"), data);
}

TEST_F(PathOps, ListingComesInBatchesWithMetadata) {
  fs::create_directories(dir_ / "many");
  for (int i = 0; i < 600; ++i)
    write_bytes(dir_ / "many" / ("f" + std::to_string(i)), pattern(i % 7));
  fs::create_symlink(dir_ / "many" / "f5", dir_ / "many" / "link");
  fs::create_symlink(dir_ / "gone", dir_ / "many" / "dangling");
  fs::create_directories(dir_ / "many" / "sub");
  fs::create_directory_symlink(dir_ / "many" / "sub", dir_ / "many" / "dirlink");
  auto stream = io_read_dir(dir_ / "many");
  ASSERT_TRUE(stream);
  // Opening the stream already fetches the first batch, so a missing folder is reported by
  // io_read_dir itself.
  EXPECT_EQ(stream->batches_fetched(), 1u);
  std::set<std::string> names;
  while (auto item = stream->next()) {
    ASSERT_TRUE(*item);
    const IoDirEntry& e = **item;
    names.insert(e.name);
    // For links the kind describes the link and the metadata its target: f5 has 5 % 7 = 5 bytes.
    if (e.name == "link") {
      ASSERT_TRUE(e.metadata);
      EXPECT_TRUE(e.metadata->is_file());
      EXPECT_EQ(e.metadata->len, 5u);
      EXPECT_EQ(e.kind, FileKind::Symlink);
    } else if (e.name == "dangling") {
      // A link without a target is still listed; only its metadata is missing.
      EXPECT_FALSE(e.metadata);
      EXPECT_EQ(e.kind, FileKind::Symlink);
    } else if (e.name == "dirlink") {
      ASSERT_TRUE(e.metadata);
      EXPECT_TRUE(e.metadata->is_dir());
      EXPECT_EQ(e.kind, FileKind::Symlink);
    } else if (e.name == "sub") {
      EXPECT_EQ(e.kind, FileKind::Directory);
    } else {
      EXPECT_EQ(e.kind, FileKind::File);
      ASSERT_TRUE(e.metadata);
      // The size was derived from the number in the name, so an entry paired with another file's
      // metadata is noticed: f599 has 599 % 7 = 4 bytes.
      EXPECT_EQ(e.metadata->len, std::stoul(e.name.substr(1)) % 7);
    }
  }
  // 600 files, two links made to or beside files, one folder and one link to it.
  EXPECT_EQ(names.size(), 604u);
  EXPECT_FALSE(names.count(".") || names.count(".."));
  EXPECT_EQ(stream->batches_fetched(), 3u);
  EXPECT_EQ(io_read_dir(dir_ / "none").error().kind(), IoErrorKind::NotFound);

  // The names alone: the same entries, links and folders as they are, none looked up.
  auto listed = io_read_dir_names(dir_ / "many");
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()), names);
  EXPECT_EQ(listed->size(), names.size());
  EXPECT_EQ(io_read_dir_names(dir_ / "none").error().kind(), IoErrorKind::NotFound);
  // A path that exists but is no folder gives its own error, distinct from a missing one.
  EXPECT_EQ(io_read_dir_names(dir_ / "many" / "f1").error().raw_os_error(), ENOTDIR);
}

TEST_F(PathOps, ExactCase) {
  fs::create_directories(dir_ / "docs");
  write_bytes(dir_ / "docs" / "README.md", pattern(1));
  EXPECT_EQ(io_exists_exact_case(dir_ / "docs" / "README.md"), IoExactCase::Exists);
  EXPECT_EQ(io_exists_exact_case(dir_ / "docs" / "readme.md"), IoExactCase::NotExists);
  write_bytes(dir_ / "docs" / "a*.md", pattern(1));
  // The file does exist, yet a name with a wildcard is never matched, and neither is "..".
  EXPECT_EQ(io_exists_exact_case(dir_ / "docs" / "a*.md"), IoExactCase::NotExists);
  EXPECT_EQ(io_exists_exact_case(dir_ / "docs" / ".."), IoExactCase::NotExists);
  // The name is longer than a file system accepts, so the lookup itself fails. That must not be
  // reported as proof that the file is absent.
  EXPECT_EQ(io_exists_exact_case(dir_ / std::string(5000, 'a')), IoExactCase::CannotTell);
}

}  // namespace
}  // namespace vorn::io
