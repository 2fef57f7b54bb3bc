#include "vorn-storage/fragment_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "facilities/runtime/task_set.hpp"
#include "storage_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-storage/defragment.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::storage {
namespace {

using storage_test::World;

IoBytes content(std::size_t n, std::uint64_t seed) {
  return storage_test::bytes_of(storage_test::mixed_bytes(n, seed));
}

std::optional<StoredFragment> root_of(const World& w, const WriteOutcome& o) {
  return w.store->entry(w.part, o.address);
}

// Writers on several threads gather the outcomes of their real store tasks in one collector;
// nothing is lost to a race and taking the results empties it.
TEST(PieceResults, ASharedCollectorGathersTheTasksOfSeveralWrites) {
  auto shared = new_piece_results();
  std::vector<std::thread> writers;
  for (std::uint64_t w = 0; w < 4; ++w) {
    writers.emplace_back([shared, w] {
      facilities::runtime::TaskSet<PieceOutcome> tasks;
      for (std::uint64_t i = 0; i < 16; ++i) {
        tasks.spawn([w, i]() -> PieceOutcome {
          return PieceResult{{}, w * 100 + i, i, true, true};
        });
      }
      while (auto r = tasks.join_next()) shared->collect(std::move(*r));
    });
  }
  for (auto& t : writers) t.join();
  PieceResults all = shared->take();
  EXPECT_FALSE(all.first_error.has_value());
  std::set<std::uint64_t> indices;
  for (const auto& r : all.results) indices.insert(r.index);
  EXPECT_EQ(indices.size(), 64u);
  EXPECT_TRUE(indices.contains(315));
  EXPECT_TRUE(shared->take().results.empty());
}

// The first failure is kept whatever follows; a task that threw is a "task failure" with its
// reason; results keep arriving after an error.
TEST(PieceResults, TheFirstFailureWins) {
  auto panicked = [] {
    facilities::runtime::TaskSet<PieceOutcome> tasks;
    tasks.spawn([]() -> PieceOutcome { throw std::runtime_error("boom"); });
    return std::move(*tasks.join_next());
  };
  auto failed =
      [](const char* text) -> std::expected<PieceOutcome, facilities::runtime::JoinError> {
    return PieceOutcome(std::unexpected(StorageError::from_message(text)));
  };
  auto ok = []() -> std::expected<PieceOutcome, facilities::runtime::JoinError> {
    return PieceOutcome(PieceResult{});
  };
  struct Case {
    std::vector<std::function<std::expected<PieceOutcome, facilities::runtime::JoinError>()>> feed;
    std::string error;
    std::size_t results;
  };
  const std::vector<Case> cases = {
      {{ok, panicked, [&] { return failed("later"); }, ok}, "task failure: boom", 2},
      {{[&] { return failed("first"); }, panicked, ok}, "first", 1},
      {{ok, ok}, "", 2},
  };
  for (const auto& c : cases) {
    auto shared = new_piece_results();
    for (const auto& f : c.feed) shared->collect(f());
    PieceResults r = shared->take();
    EXPECT_EQ(r.first_error ? r.first_error->to_string() : "", c.error);
    EXPECT_EQ(r.results.size(), c.results);
  }
}

TEST(WriteBuffer, UpToOneFragmentIsStoredWhole) {
  World w;
  auto r = write_buffer_content(content(262144, 1), w.request());
  ASSERT_TRUE(r.has_value());
  auto root = root_of(w, *r);
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(root->header.flags & kFlagFragmented);
  EXPECT_EQ(root->header.size_content, 262144u);
  EXPECT_TRUE(r->stored_local);
}

// Empty content is the all-zero address on both paths; nothing reaches the store.
TEST(WriteContent, EmptyContentIsTheZeroAddress) {
  testing_support::TempDir dir;
  World w;
  auto buffer = write_buffer_content(IoBytes(), w.request());
  ASSERT_TRUE(buffer.has_value());
  EXPECT_TRUE(is_zero_hash(buffer->address.hash));
  EXPECT_EQ(buffer->address.context, storage_test::context(3));
  const auto empty = storage_test::write_file(dir / "empty", {});
  auto file = write_file_content(storage_test::open_read(empty), 0, w.request());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->address, buffer->address);
  EXPECT_EQ(w.store->calls(storage_fakes::MemoryStore::Op::Query), 0u);
  EXPECT_EQ(w.store->size(), 0u);
  auto back = read_content(w.read_context(), file->address);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
}

TEST(WriteBuffer, LongerContentIsAListOfItsPieces) {
  World w;
  const IoBytes data = content(262145, 2);
  auto r = write_buffer_content(data, w.request());
  ASSERT_TRUE(r.has_value());
  auto root = root_of(w, *r);
  ASSERT_TRUE(root && root->payload);
  EXPECT_EQ(root->header.flags, kFlagFragmented);
  EXPECT_EQ(root->header.size_content, 262145u);
  const FragmentListView list(root->payload->span());
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list.offset(0), 0u);
  auto back = read_content(w.read_context(), r->address);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->view(), data.view());
}

TEST(WriteBuffer, FlagsGoOnEveryFragment) {
  World w;
  WriteRequest req = w.request(100000);
  req.option_a = true;
  req.keep_local = true;
  auto r = write_buffer_content(content(300001, 3), req);
  ASSERT_TRUE(r.has_value());
  auto root = root_of(w, *r);
  EXPECT_EQ(root->header.flags & ~kCompressedMask, kFlagFragmented | kFlagOptionA | kFlagKeepLocal);
  const FragmentListView list(root->payload->span());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.offset(3), 300000u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto leaf = w.store->entry(w.part, list.child(i, req.context));
    ASSERT_TRUE(leaf.has_value());
    EXPECT_EQ(leaf->header.flags & ~kCompressedMask, kFlagOptionA | kFlagKeepLocal);
  }
}

// 6553 pieces fit one list fragment; one more gives two sublists under an 80-byte parent.
// One-byte fixed pieces of a file make that many pieces cheaply.
TEST(WriteFile, ListsLongerThanOneFragmentBecomeATree) {
  testing_support::TempDir dir;
  for (const std::size_t pieces : {6553u, 6554u}) {
    World w;
    const auto raw = storage_test::mixed_bytes(pieces, 4);
    const auto path = storage_test::write_file(dir / "f.bin", raw);
    const WriteRequest req = w.request(1);
    auto r = write_file_content(storage_test::open_read(path), pieces, req);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto root = root_of(w, *r);
    ASSERT_TRUE(root && root->payload);
    if (pieces == 6553) {
      EXPECT_EQ(root->header.size_payload, 262120u);
    } else {
      EXPECT_EQ(root->header.size_payload, 80u);
      const FragmentListView parent(root->payload->span());
      EXPECT_EQ(parent.offset(1), 6553u);
      auto second = w.store->entry(w.part, parent.child(1, req.context));
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(second->header.size_payload, 40u);
      EXPECT_EQ(second->header.size_content, 1u);
    }
    auto back = read_content(w.read_context(), r->address);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->view(),
              std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  }
}

TEST(WriteFile, AlwaysAListAndTheSameAddressAsTheBufferAboveOneFragment) {
  testing_support::TempDir dir;
  for (const std::size_t n : {1u, 100000u, 262145u, 2000000u}) {
    World w;
    const auto raw = storage_test::mixed_bytes(n, n);
    const auto path = storage_test::write_file(dir / "f.bin", raw);
    auto file_write = write_file_content(storage_test::open_read(path), n, w.request());
    ASSERT_TRUE(file_write.has_value());
    auto root = root_of(w, *file_write);
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(root->header.flags & kFlagFragmented);
    if (n == 1) {
      EXPECT_EQ(root->header.size_payload, 40u);
      EXPECT_EQ(root->header.size_content, 1u);
    }
    auto buffer_write = write_buffer_content(storage_test::bytes_of(raw), w.request());
    ASSERT_TRUE(buffer_write.has_value());
    EXPECT_EQ(buffer_write->address == file_write->address, n > kFragmentSizeThreshold) << n;
  }
}

TEST(WriteFile, AShortFileFails) {
  testing_support::TempDir dir;
  World w;
  const auto short_file =
      storage_test::write_file(dir / "short", storage_test::random_bytes(10, 1));
  auto s = write_file_content(storage_test::open_read(short_file), 700000, w.request());
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().debug_string().find("read file for chunking"), std::string::npos);
}

TEST(WriteBuffer, AddressOnlyStoresNothingAndGivesTheSameAddress) {
  World w;
  const IoBytes data = content(1500000, 5);
  WriteRequest req = w.request();
  req.address_only = true;
  auto dry = write_buffer_content(data, req);
  ASSERT_TRUE(dry.has_value());
  EXPECT_EQ(w.store->size(), 0u);
  EXPECT_FALSE(dry->stored_local);
  auto real = write_buffer_content(data, w.request());
  EXPECT_EQ(dry->address, real->address);
}

// The first store error wins and is returned after every piece task has ended.
TEST(WriteBuffer, AStoreErrorFailsTheWrite) {
  World w;
  w.store->fail_next(storage_fakes::MemoryStore::Op::Put, error_set::Kind::Disconnected, 1);
  auto r = write_buffer_content(content(3 * 262144, 6), w.request(262144));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().debug_string().find("store put failed"), std::string::npos);
  // The other two pieces were stored; no list was written.
  EXPECT_EQ(w.store->size(), 2u);
}

// A write on the only worker of its runtime, with little budget left: it must run its own
// queued piece tasks to get their permits back instead of waiting for them forever.
TEST(WriteContent, ProgressesOnOneWorkerWithTheBudgetNearlySpent) {
  testing_support::TempDir dir;
  World w;
  const auto raw = storage_test::mixed_bytes(3 * 1048576, 8);
  const auto path = storage_test::write_file(dir / "f.bin", raw);
  base::RuntimeOptions options;
  options.thread_prefix = "onewk-";
  options.workers = 1;
  options.max_blocking = 2;
  base::Runtime runtime = base::Runtime::create(options);
  // Leave room for the chunker's buffers and about two pieces.
  const std::size_t keep = memory_permit_count(Chunker::memory_request(raw.size())) + 600;
  MemoryPermit others =
      std::move(*memory_budget().acquire(memory_budget().available_permits() - keep));
  auto from_file = runtime.handle().block_on(
      [&] { return write_file_content(storage_test::open_read(path), raw.size(), w.request()); });
  auto from_buffer = runtime.handle().block_on(
      [&] { return write_buffer_content(storage_test::bytes_of(raw), w.request(20000)); });
  others.release();
  ASSERT_TRUE(from_file.has_value() && from_file->has_value());
  ASSERT_TRUE(from_buffer.has_value() && from_buffer->has_value());
  auto back = read_content(w.read_context(), (*from_file)->address);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), raw.size());
}

// A local store whose puts take a while and count how many run at once: background writes
// that pile up show as many puts at the same moment.
class SlowPutStore final : public LocalStore {
 public:
  explicit SlowPutStore(std::shared_ptr<storage_fakes::MemoryStore> inner)
      : inner_(std::move(inner)) {}
  std::expected<StoredFragment, StoreError> get(const Partition& partition,
                                                const Address& address) override {
    return inner_->get(partition, address);
  }
  std::expected<void, StoreError> put(const Partition& partition, const Address& address,
                                      const Fragment& header, std::optional<IoBytes> payload,
                                      bool overwrite) override {
    const std::size_t now = ++running_;
    std::size_t seen = peak_.load();
    while (seen < now && !peak_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto r = inner_->put(partition, address, header, std::move(payload), overwrite);
    --running_;
    return r;
  }
  std::expected<void, StoreError> query_state(const Partition& partition,
                                              std::span<const Address> addresses,
                                              std::span<FragmentState> out) override {
    return inner_->query_state(partition, addresses, out);
  }
  std::size_t peak() const { return peak_.load(); }

 private:
  std::shared_ptr<storage_fakes::MemoryStore> inner_;
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> peak_{0};
};

// Tracked writes hand their pieces to background stores; a chunker faster than the store
// must wait for room instead of queueing every piece (each on a thread of its own). File and
// buffer writes side by side keep at most the window's pieces in the background, plus the
// one piece a file write may always have in flight, and still store every byte.
TEST(WriteContent, TrackedPiecesWaitForRoomInTheBackgroundWindow) {
  testing_support::TempDir dir;
  World w;
  auto slow = std::make_shared<SlowPutStore>(w.store);
  const auto raw = storage_test::mixed_bytes(600 * 4096, 9);
  const auto path = storage_test::write_file(dir / "f.bin", raw);
  WriteTracker tracker;
  WriteRequest req = w.request(4096);
  req.target.local = slow;
  req.target.tracker = tracker;
  std::expected<WriteOutcome, StorageError> from_file, from_buffer;
  std::thread file_writer(
      [&] { from_file = write_file_content(storage_test::open_read(path), raw.size(), req); });
  from_buffer = write_buffer_content(storage_test::bytes_of(raw), req);
  file_writer.join();
  req.target.tracker.reset();
  ASSERT_TRUE(WriteTracker::await_all(std::move(tracker)).has_value());
  ASSERT_TRUE(from_file.has_value()) << from_file.error().to_string();
  ASSERT_TRUE(from_buffer.has_value()) << from_buffer.error().to_string();
  EXPECT_EQ(from_file->address, from_buffer->address);
  EXPECT_GT(slow->peak(), 1u);
  EXPECT_LE(slow->peak(), background_write_window_size() + 1);
  auto back = read_content(w.read_context(), from_file->address);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->view(), std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// A hash-only file write on the only worker of its runtime: its piece tasks run only when it
// joins them, so without a bound the chunker would cut the whole file into waiting pieces
// before hashing one. The pieces it holds stay within the window's count.
TEST(WriteFile, AHashOnlyWriteKeepsFewPiecesWaiting) {
  testing_support::TempDir dir;
  World w;
  const auto raw = storage_test::mixed_bytes(24 * 1048576, 10);
  const auto path = storage_test::write_file(dir / "f.bin", raw);
  base::RuntimeOptions options;
  options.thread_prefix = "hashwk-";
  options.workers = 1;
  options.max_blocking = 2;
  base::Runtime runtime = base::Runtime::create(options);
  WriteRequest req = w.request();
  req.address_only = true;
  const std::size_t idle = memory_budget().available_permits();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> lowest{idle};
  std::thread watcher([&] {
    while (!done.load()) {
      lowest = std::min(lowest.load(), memory_budget().available_permits());
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  auto hashed = runtime.handle().block_on(
      [&] { return write_file_content(storage_test::open_read(path), raw.size(), req); });
  done = true;
  watcher.join();
  ASSERT_TRUE(hashed.has_value() && hashed->has_value());
  EXPECT_EQ(w.store->size(), 0u);
  auto stored = write_file_content(storage_test::open_read(path), raw.size(), w.request());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*hashed)->address, stored->address);
  // Pieces of at most 256 KiB each, the chunker's buffers and the list.
  const std::size_t bound = (background_write_window_size() + 1) * 256 +
                            memory_permit_count(Chunker::memory_request(raw.size())) + 64;
  EXPECT_LE(idle - lowest.load(), bound);
}

}  // namespace
}  // namespace vorn::storage
