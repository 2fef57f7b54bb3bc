#include "vorn-storage/defragment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "storage_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::storage {
namespace {

namespace rt = facilities::runtime;
using storage_test::Tree;
using storage_test::World;
using storage_test::write_tree;

std::string_view slice(const std::vector<std::uint8_t>& v, std::size_t a, std::size_t b) {
  return {reinterpret_cast<const char*>(v.data()) + a, b - a};
}

std::expected<std::string, StorageError> stream_all(const ReadContext& ctx, const Address& a,
                                                    std::uint64_t start, std::uint64_t end) {
  auto root = read_fragment(ctx, a);
  if (!root) return std::unexpected(std::move(root.error()));
  auto [tx, rx] = rt::bounded_channel<IoBytes>(4);
  std::string out;
  std::thread reader([&, rx = std::move(rx)] {
    while (auto piece = rx.recv()) out.append(piece->view());
  });
  auto r = defragment_into_target(ctx, a, *root, start, end, StreamTarget{std::move(tx)});
  reader.join();
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

TEST(Defragment, RangesIntoABufferAStreamAndAFile) {
  World w;
  const Tree t = write_tree(w, 1000000, 10000, 1);
  testing_support::TempDir dir;
  struct Range {
    std::uint64_t start;
    std::uint64_t end;
  };
  // Whole, inside one piece, across pieces, on boundaries, empty.
  const Range ranges[] = {{0, 1000000},   {12345, 12399},   {9999, 30001},
                          {10000, 20000}, {500000, 500000}, {999999, 1000000}};
  for (const auto& r : ranges) {
    auto buffer = read_content(w.read_context(), t.address, r.start, r.end);
    ASSERT_TRUE(buffer.has_value()) << buffer.error().to_string();
    EXPECT_EQ(buffer->view(), slice(t.raw, r.start, r.end)) << r.start << ".." << r.end;
    auto streamed = stream_all(w.read_context(), t.address, r.start, r.end);
    ASSERT_TRUE(streamed.has_value()) << streamed.error().to_string();
    EXPECT_EQ(*streamed, slice(t.raw, r.start, r.end));
    FileReadOptions opts;
    opts.start = r.start;
    opts.end = r.end;
    auto header = read_to_file(w.read_context(), t.address, dir / "out.bin", opts);
    ASSERT_TRUE(header.has_value()) << header.error().to_string();
    EXPECT_EQ(dir.read("out.bin"), slice(t.raw, r.start, r.end));
    EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty());
  }
}

TEST(Defragment, TreesOfSublistsReassemble) {
  World w;
  // 20-byte pieces of 462145 bytes give 23108 entries: four sublists under a parent.
  const Tree t = write_tree(w, 200000 + 262145, 20, 2);
  auto whole = read_content(w.read_context(), t.address);
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(whole->view(), slice(t.raw, 0, t.raw.size()));
  auto streamed = stream_all(w.read_context(), t.address, 131000, 262200);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().to_string();
  EXPECT_EQ(*streamed, slice(t.raw, 131000, 262200));
}

TEST(Defragment, APlainFragmentIsWrittenWhole) {
  World w;
  testing_support::TempDir dir;
  const Tree t = write_tree(w, 5000, 0, 3);
  ASSERT_TRUE(read_to_file(w.read_context(), t.address, dir / "plain.bin", {}).has_value());
  EXPECT_EQ(dir.read("plain.bin"), slice(t.raw, 0, t.raw.size()));
  // The zero address is empty content.
  ASSERT_TRUE(read_to_file(w.read_context(), Address{}, dir / "empty.bin", {}).has_value());
  EXPECT_EQ(dir.read("empty.bin"), "");
}

// A failed write of either kind of content leaves the old target whole and no scratch file:
// a full disk while writing, or a rename refused at the end.
TEST(Defragment, AFailedWriteKeepsTheOldTargetWhole) {
  World w;
  testing_support::TempDir dir;
  const Tree plain = write_tree(w, 5000, 0, 4);
  const Tree listed = write_tree(w, 100000, 10000, 5);
  for (const Tree* t : {&plain, &listed}) {
    for (const io::IoOp op : {io::IoOp::Write, io::IoOp::Rename}) {
      dir.write("kept.bin", "the old content");
      {
        io::IoSeam seam;
        seam.fail({.op = op, .path = dir.path(), .error = ENOSPC});
        auto r = read_to_file(w.read_context(), t->address, dir / "kept.bin", {});
        ASSERT_FALSE(r.has_value());
      }
      EXPECT_EQ(dir.read("kept.bin"), "the old content") << static_cast<int>(op);
      EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty())
          << static_cast<int>(op);
    }
    ASSERT_TRUE(read_to_file(w.read_context(), t->address, dir / "kept.bin", {}).has_value());
    EXPECT_EQ(dir.read("kept.bin"), slice(t->raw, 0, t->raw.size()));
  }
}

// A full disk or an exhausted quota does not pass by waiting: the write into a file answers it
// at once, for either kind of content, through a temporary or into an open file, whether the
// data write or the sizing meets it. Another failure still waits its ten retries.
TEST(Defragment, AFullDiskIsAnsweredWithoutRetrying) {
  World w;
  testing_support::TempDir dir;
  const Tree plain = write_tree(w, 5000, 0, 6);
  const Tree listed = write_tree(w, 1000000, 10000, 7);
  struct Fault {
    int error;
    std::uint64_t waits;
  };
  for (const Fault fault : {Fault{ENOSPC, 0}, Fault{EDQUOT, 0}, Fault{EIO, 10}}) {
    for (const Tree* t : {&plain, &listed}) {
      const io::IoOp op = t == &plain ? io::IoOp::Write : io::IoOp::SetLen;
      for (const bool open_file : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << "errno " << fault.error << (t == &plain ? " plain" : " list")
                     << (open_file ? " into an open file" : " to a path"));
        const std::uint64_t before = w.clock->sleep_count();
        std::expected<Fragment, StorageError> r;
        {
          io::IoSeam seam;
          seam.fail({.op = op, .path = dir.path(), .error = fault.error});
          if (open_file) {
            io::IoOpenOptions options = io::IoOpenOptions::read_write();
            options.create = true;
            auto file = io::io_open_file(dir / "open.bin", options);
            ASSERT_TRUE(file.has_value());
            r = read_into_file(w.read_context(), t->address, *file, dir / "open.bin");
          } else {
            r = read_to_file(w.read_context(), t->address, dir / "t.bin", {});
          }
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().to_string().find(std::strerror(fault.error)), std::string::npos)
            << r.error().to_string();
        EXPECT_EQ(w.clock->sleep_count() - before, fault.waits);
      }
    }
  }
}

// A damaged list: fragments whose lists lie about their windows are refused, nothing is
// written outside the range and a partly written target is not left behind.
struct BadList {
  std::vector<std::pair<Hash, std::uint64_t>> entries;
  std::uint64_t size_content;
};

Address store_list(World& w, const BadList& l) {
  IoBytes list = IoBytes::uninitialized(l.entries.size() * kListEntrySize);
  for (std::size_t i = 0; i < l.entries.size(); ++i) {
    write_list_entry(list.writable_data(), i, l.entries[i].first, l.entries[i].second);
  }
  const Address a{content_hash(list.span()), storage_test::context(3)};
  w.store->insert(
      w.part, a, Fragment{kFlagFragmented, static_cast<std::uint32_t>(list.size()), l.size_content},
      list);
  return a;
}

Hash store_leaf(World& w, std::size_t n, std::uint64_t seed) {
  const IoBytes b = storage_test::bytes_of(storage_test::random_bytes(n, seed));
  const Address a{content_hash(b.span()), storage_test::context(3)};
  w.store->insert(w.part, a, Fragment{0, static_cast<std::uint32_t>(n), n}, b);
  return a.hash;
}

TEST(Defragment, CorruptListsFailEveryTarget) {
  World w;
  const Hash h100 = store_leaf(w, 100, 1);
  const Hash h50 = store_leaf(w, 50, 2);
  struct Case {
    const char* name;
    BadList list;
    const char* message;
  };
  const Case cases[] = {
      {"leaf shorter than its window", {{{h100, 0}, {h50, 100}}, 160}, "does not match expected"},
      {"offsets not increasing", {{{h100, 0}, {h50, 0}}, 150}, "fragment list chunk has zero size"},
      {"list larger than its leaves", {{{h100, 0}, {h50, 100}}, 400}, "does not match expected"},
      {"zero hash", {{{h100, 0}, {Hash{}, 100}}, 150}, "has a zero hash"},
  };
  testing_support::TempDir dir;
  for (const auto& c : cases) {
    const Address a = store_list(w, c.list);
    auto buffer = read_content(w.read_context(), a);
    ASSERT_FALSE(buffer.has_value()) << c.name;
    EXPECT_NE(buffer.error().to_string().find(c.message), std::string::npos)
        << c.name << ": " << buffer.error().to_string();
    auto streamed = stream_all(w.read_context(), a, 0, c.list.size_content);
    ASSERT_FALSE(streamed.has_value()) << c.name;
    auto file = read_to_file(w.read_context(), a, dir / "t.bin", {});
    ASSERT_FALSE(file.has_value()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "t.bin")) << c.name;
    EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty()) << c.name;
  }
}

TEST(Defragment, RecursionDepthAndMalformedRoots) {
  World w;
  const Hash leaf = store_leaf(w, 10, 3);
  LoadedFragment list;
  IoBytes bytes = IoBytes::uninitialized(40);
  write_list_entry(bytes.writable_data(), 0, leaf, 0);
  list.header = Fragment{kFlagFragmented, 40, 10};
  list.payload = bytes;
  OutputBuffer out = OutputBuffer::allocate(10);
  auto deep = defragment_into_buffer(w.read_context(), Address{}, list, 0, 10, out, 17);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "defragment recursion depth exceeded");
  OutputBuffer out16 = OutputBuffer::allocate(10);
  EXPECT_TRUE(defragment_into_buffer(w.read_context(), Address{leaf, storage_test::context(3)},
                                     list, 0, 10, out16, 16)
                  .has_value());
  LoadedFragment short_list{Fragment{kFlagFragmented, 39, 10}, bytes.slice(0, 39)};
  auto malformed = defragment_into_buffer(w.read_context(), Address{}, short_list, 0, 10, out, 0);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().to_string(),
            "Defragmenting malformed fragment list, size 39 is too small");
  LoadedFragment truncated{Fragment{kFlagFragmented, 80, 10}, bytes};
  EXPECT_EQ(defragment_into_buffer(w.read_context(), Address{}, truncated, 0, 10, out, 0)
                .error()
                .to_string(),
            "insufficient buffer");
}

TEST(Defragment, AStreamReceiverThatLeavesStopsTheWalk) {
  World w;
  const Tree t = write_tree(w, 3000000, 4096, 4);
  auto root = read_fragment(w.read_context(), t.address);
  ASSERT_TRUE(root.has_value());
  const auto before = memory_budget().available_permits();
  auto [tx, rx] = rt::bounded_channel<IoBytes>(1);
  std::thread reader([rx = std::move(rx)]() mutable {
    for (int i = 0; i < 3; ++i) (void)rx.recv();
  });
  auto r = defragment_into_target(w.read_context(), t.address, *root, 0, t.raw.size(),
                                  StreamTarget{std::move(tx)});
  reader.join();
  EXPECT_TRUE(r.has_value());
  // Every permit comes back once the started loads end.
  for (int i = 0; i < 1000 && memory_budget().available_permits() != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(memory_budget().available_permits(), before);
}

// A file read while the blocking pool has only two threads to spare (other reads hold the
// rest): the tree's walk and the piece loader take those two, and the file must still be
// written whole. With its writer queued on the pool behind pieces waiting for it, the read
// hung for good.
TEST(Defragment, AFileIsWrittenWithTheBlockingPoolAlmostFull) {
  World w;
  testing_support::TempDir dir;
  const Tree t = write_tree(w, 3000000, 10000, 7);  // 300 pieces: more than the writer's queue
  rt::PoolHandle pool = rt::blocking_pool();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  const std::size_t busy = pool.counters().tasks_running;
  ASSERT_LT(busy + 2, pool.max_threads());
  const std::size_t holders = pool.max_threads() - busy - 2;
  std::vector<rt::JoinHandle<void>> held;
  for (std::size_t i = 0; i < holders; ++i) {
    held.push_back(rt::spawn_blocking([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }));
  }
  auto let_go = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    for (auto& h : held) (void)h.join();
  };
  for (int i = 0; i < 500 && pool.counters().tasks_running < busy + holders; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (pool.counters().tasks_running < busy + holders) {
    let_go();
    GTEST_SKIP() << "the pool did not start a thread for every holder";
  }
  auto read = std::async(std::launch::async, [&] {
    return read_to_file(w.read_context(), t.address, dir / "out.bin", {});
  });
  const bool done = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  let_go();
  ASSERT_TRUE(done) << "the read did not end while the pool was held";
  auto header = read.get();
  ASSERT_TRUE(header.has_value()) << header.error().to_string();
  EXPECT_EQ(dir.read("out.bin"), slice(t.raw, 0, t.raw.size()));
}

// The local store of a world whose leaf reads are counted while they run: each waits until
// more are running than a file read may start, or briefly, so loads started without a bound
// pile up here instead of ending one by one. Lists pass at once.
class CountingLeafStore final : public LocalStore {
 public:
  CountingLeafStore(std::shared_ptr<LocalStore> inner, std::size_t over)
      : inner_(std::move(inner)), over_(over) {}

  std::expected<StoredFragment, StoreError> get(const Partition& partition,
                                                const Address& address) override {
    auto found = inner_->get(partition, address);
    if (!found || found->header.fragmented()) return found;
    std::unique_lock lock(mu_);
    most_ = std::max(most_, ++running_);
    if (running_ > over_) cv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return running_ > over_; });
    --running_;
    return found;
  }
  std::expected<void, StoreError> put(const Partition& partition, const Address& address,
                                      const Fragment& header, std::optional<IoBytes> payload,
                                      bool overwrite) override {
    return inner_->put(partition, address, header, std::move(payload), overwrite);
  }
  std::expected<void, StoreError> query_state(const Partition& partition,
                                              std::span<const Address> addresses,
                                              std::span<FragmentState> out) override {
    return inner_->query_state(partition, addresses, out);
  }
  std::size_t most() const {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::shared_ptr<LocalStore> inner_;
  const std::size_t over_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  std::size_t most_ = 0;
};

// A file of many leaves is read with at most kFileLeafLoads loads at once (the walk may read
// one more leaf to learn a list's level), and still whole; without the bound every request
// the walk had sent got a load and a thread of its own.
TEST(Defragment, AFileReadLoadsABoundedNumberOfLeavesAtOnce) {
  World w;
  testing_support::TempDir dir;
  const Tree t = write_tree(w, 1000000, 10000, 11);  // 100 leaves
  auto counting = std::make_shared<CountingLeafStore>(w.store, kFileLeafLoads + 1);
  ReadContext context = w.read_context();
  context.local = counting;
  auto header = read_to_file(context, t.address, dir / "out.bin", {});
  ASSERT_TRUE(header.has_value()) << header.error().to_string();
  EXPECT_EQ(dir.read("out.bin"), slice(t.raw, 0, t.raw.size()));
  EXPECT_LE(counting->most(), kFileLeafLoads + 1);
}

TEST(Defragment, FileWriterBoundsAndCoverage) {
  World w;
  testing_support::TempDir dir;
  const Tree t = write_tree(w, 600000, 100000, 5);
  auto root = read_fragment(w.read_context(), t.address);
  io::IoOpenOptions o = io::IoOpenOptions::read_write();
  o.create = true;
  auto file = io::io_open_file(dir / "f.bin", o);
  ASSERT_TRUE(file.has_value());
  // A file that must receive more than the range gets: coverage error.
  auto more = defragment_into_target(w.read_context(), t.address, *root, 0, 300000,
                                     FileTarget{*file, 300001});
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().to_string(), "defragmented content covers 300000 of 300001 bytes");
  // A range longer than the file may take: the out-of-bounds piece is refused.
  auto less = defragment_into_target(w.read_context(), t.address, *root, 0, 300000,
                                     FileTarget{*file, 250000});
  ASSERT_FALSE(less.has_value());
  EXPECT_NE(less.error().to_string().find("file write out of bounds: offset"), std::string::npos);
}

}  // namespace
}  // namespace vorn::storage
