#include "vorn-revision/repository/store_flush.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "log_records.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-storage/immutable_store.hpp"
#include "vorn-storage/mutable_store.hpp"

namespace vorn::revision {
namespace {

namespace fs = std::filesystem;
using storage::Address;
using storage::Fragment;
using storage::LocalImmutableStore;
using storage::LocalMutableStore;

// A repository on disk stores with content the remote holds (so eviction may drop it) and one
// mutable record, none of it flushed yet.
struct FlushWorld {
  testing_support::TempDir dir{"flush"};
  storage::Partition partition{};
  std::vector<Address> stored;
  Repository repository;

  FlushWorld() {
    repository.immutable_store = open_immutable();
    auto mutable_store = LocalMutableStore::open(dir.path());
    EXPECT_TRUE(mutable_store);
    repository.mutable_store = *mutable_store;
    repository.lock = std::make_shared<RepositoryLock>();
    repository.write_token = repository_acquire_write_token(dir.path());
    for (int i = 0; i < 3; ++i) {
      std::vector<std::uint8_t> bytes(64, static_cast<std::uint8_t>(i + 1));
      Address a;
      a.hash = storage::content_hash(bytes);
      Fragment header{storage::kFlagRemote, 64, 64};
      EXPECT_TRUE(repository.immutable_store->put(
          partition, a, header, io::IoBytes::copy_of(std::span<const std::uint8_t>(bytes)), false));
      stored.push_back(a);
    }
    storage::MutableValue value;
    value.bytes.fill(0x5C);
    storage::Hash key;
    key.bytes.fill(0x11);
    EXPECT_TRUE(repository.mutable_store->store(partition, key, value, 0));
  }
  std::shared_ptr<LocalImmutableStore> open_immutable() {
    auto s = LocalImmutableStore::open({}, {}, dir.path());
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }
  // The first recorded write of a file below `folder`, as an index into the calls.
  static std::ptrdiff_t first_write(const std::vector<io::IoCall>& calls, const fs::path& folder) {
    auto at = std::find_if(calls.begin(), calls.end(), [&](const io::IoCall& c) {
      const bool write = c.op == io::IoOp::Write || c.op == io::IoOp::OpenWrite;
      const std::string p = c.path.string();
      return write && p.starts_with(folder.string());
    });
    return at == calls.end() ? -1 : at - calls.begin();
  }
};

TEST(BackgroundStoreFlush, StopsMaintenanceFlushesBothInOrderAndReleasesTheLock) {
  FlushWorld w;
  std::weak_ptr<RepositoryLock> lock = w.repository.lock;
  io::IoSeam seam;
  start_background_store_flush(w.repository, true);
  w.repository.lock.reset();
  wait_background_store_flushes();
  EXPECT_TRUE(lock.expired());  // the flush held it to its end, then let it go

  const auto calls = seam.calls();
  const auto immutable_at = FlushWorld::first_write(calls, w.dir / "immutable");
  const auto mutable_at = FlushWorld::first_write(calls, w.dir / "mutable");
  ASSERT_GE(immutable_at, 0);
  ASSERT_GE(mutable_at, 0);
  EXPECT_LT(immutable_at, mutable_at);

  // Eviction is off for good on this store: everything it holds could go, nothing does.
  EXPECT_EQ(w.repository.immutable_store->evict(0), 0u);
  EXPECT_TRUE(w.repository.immutable_store->get(w.partition, w.stored[0]));

  // A store opened again evicts again (its buckets are loaded by the reads).
  w.repository.immutable_store.reset();
  auto reopened = w.open_immutable();
  for (const Address& a : w.stored) EXPECT_TRUE(reopened->get(w.partition, a));
  EXPECT_EQ(reopened->evict(0), w.stored.size());
}

// The anchors and heads name the data: a failed data flush is logged and the mutable store
// waits for the data, which a later flush writes first.
TEST(BackgroundStoreFlush, AFailedDataFlushIsLoggedAndTheAnchorsWaitForIt) {
  FlushWorld w;
  test::LogRecords logs;
  {
    io::IoSeam seam;
    seam.fail(io::IoFault{io::IoOp::OpenWrite, w.dir / "immutable", ENOSPC});
    seam.fail(io::IoFault{io::IoOp::Write, w.dir / "immutable", ENOSPC});
    start_background_store_flush(w.repository, false);
    wait_background_store_flushes();
    EXPECT_LT(FlushWorld::first_write(seam.calls(), w.dir / "mutable"), 0);
  }
  auto failed = logs.with("Failed to flush the immutable store");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::kLogError);
  EXPECT_TRUE(logs.with("Failed to flush the mutable store").empty());
  {
    io::IoSeam seam;
    start_background_store_flush(w.repository, false);
    wait_background_store_flushes();
    const auto immutable_at = FlushWorld::first_write(seam.calls(), w.dir / "immutable");
    const auto mutable_at = FlushWorld::first_write(seam.calls(), w.dir / "mutable");
    ASSERT_GE(immutable_at, 0);
    ASSERT_GE(mutable_at, 0);
    EXPECT_LT(immutable_at, mutable_at);
  }

  // Without a mutable store only the immutable one is flushed.
  w.repository.mutable_store.reset();
  start_background_store_flush(w.repository, false);
  wait_background_store_flushes();
}

// A repository opened only to read wrote nothing into its mutable store: that store is not
// flushed, and the flush does not keep it open.
TEST(BackgroundStoreFlush, WithoutWriteAccessOnlyTheImmutableStore) {
  FlushWorld w;
  w.repository.write_token.reset();
  std::weak_ptr<LocalMutableStore> mutable_store = w.repository.mutable_store;
  io::IoSeam seam;
  start_background_store_flush(w.repository, false);
  w.repository.mutable_store.reset();
  EXPECT_TRUE(mutable_store.expired());
  wait_background_store_flushes();
  EXPECT_GE(FlushWorld::first_write(seam.calls(), w.dir / "immutable"), 0);
  EXPECT_EQ(FlushWorld::first_write(seam.calls(), w.dir / "mutable"), -1);
}

}  // namespace
}  // namespace vorn::revision
