// The storage flush and close calls and the closing of every open handle.
#include "vorn/storage_calls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "testing/temp_dir.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-base/shutdown.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-storage/immutable_store.hpp"
#include "vorn-storage/mutable_store.hpp"
#include "vorn/storage_handles.hpp"
#include "vorn/storage_open.hpp"

namespace vorn {
namespace {

namespace rev = vorn::revision;
using nlohmann::json;

// What a call gave: the status it returned and its events as name and payload, in the order they
// were emitted.
struct Outcome {
  CallStatus status;
  std::vector<std::pair<std::string, std::string>> events;
};

// Runs `body` under a fresh execution context whose emit appends to a shared list. The lambda owns
// a share of that list, so an emit through a context that outlives this function still has
// somewhere to write. The outcome is a copy taken when `body` returns; later events are not in it.
template <class F>
Outcome in_call(F&& body) {
  auto ctx = std::make_shared<rev::ExecutionContext>();
  auto events = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  ctx->emit = [events](std::string_view n, std::string_view p) {
    events->emplace_back(std::string(n), std::string(p));
  };
  Outcome out;
  out.status = rev::with_execution_context(ctx, std::forward<F>(body));
  out.events = *events;
  return out;
}

// The id comes out of the "storageOpened" payload, as the call itself returns only a status.
// Without that event the test is marked failed and 0 is returned.
std::uint64_t open_in_memory() {
  VornStorageOpenArgs a;
  a.in_memory = 1;
  auto opened = in_call([&] { return storage_open(a); });
  EXPECT_EQ(opened.status.code, 0u);
  for (const auto& [n, p] : opened.events)
    if (n == "storageOpened") return json::parse(p)["handleId"].get<std::uint64_t>();
  ADD_FAILURE() << "no storageOpened";
  return 0;
}

// The close of a handle's two stores returns before they are written out (the immutable
// store's write-out is held until then); the immutable store's flush failing, the mutable store
// is flushed all the same; both run under a context of their own, not the closing call's; and
// the shutdown's drain of the background tasks waits for them.
TEST(StorageClose, TheStoresAreFlushedLaterUnderTheirOwnContextEachWhateverTheOtherGave) {
  namespace st = vorn::storage;
  testing_support::TempDir dir;
  const std::string immutable_folder = (dir / "imm").string();
  const std::string mutable_folder = (dir / "mut").string();
  auto immutable = st::LocalImmutableStore::open({}, {}, dir / "imm");
  ASSERT_TRUE(immutable) << immutable.error().debug_string();
  auto mutable_store = st::LocalMutableStore::open(dir / "mut");
  ASSERT_TRUE(mutable_store) << mutable_store.error().debug_string();
  const std::vector<std::uint8_t> bytes(64, 7);
  st::Address address;
  address.hash = st::content_hash(bytes);
  // Both stores are given unsaved content first, so that the close has something to write in each
  // folder and the counts below can rise.
  ASSERT_TRUE((*immutable)
                  ->put({}, address, st::Fragment{0, 64, 64},
                        io::IoBytes::copy_of(std::span<const std::uint8_t>(bytes)), false));
  st::Hash key{};
  key.bytes[0] = 0x72;
  st::MutableValue value{};
  value.bytes[0] = 1;
  ASSERT_TRUE((*mutable_store)->store({}, key, value, 1));

  std::mutex mu;
  std::condition_variable released;
  bool go = false;
  int immutable_failures = 0, mutable_writes = 0;
  std::set<const void*> contexts;
  io::IoSeam seam;
  // Sees the file calls of both stores. Only opening for write, writing and renaming are looked
  // at; other calls, and paths outside the two folders, go through untouched.
  seam.fail_when([&](const io::IoCall& call) -> std::optional<int> {
    if (call.op != io::IoOp::OpenWrite && call.op != io::IoOp::Write && call.op != io::IoOp::Rename)
      return std::nullopt;
    const std::string path = call.path.string();
    std::unique_lock lock(mu);
    if (path.starts_with(immutable_folder)) {
      contexts.insert(rev::current_execution_context().get());
      // The wait gives up `mu`, so the mutable store's writes can be counted meanwhile. Its 10
      // seconds exceed the 5 allowed to the close below: a close that did the write-out itself
      // would be held here and miss its limit, yet the test would still end.
      released.wait_for(lock, std::chrono::seconds(10), [&] { return go; });
      ++immutable_failures;
      return EIO;
    }
    if (path.starts_with(mutable_folder)) {
      contexts.insert(rev::current_execution_context().get());
      ++mutable_writes;
    }
    return std::nullopt;
  });
  auto caller = std::make_shared<rev::ExecutionContext>();
  const auto start = std::chrono::steady_clock::now();
  rev::with_execution_context(
      caller, [&] { close_stores(std::move(*immutable), std::move(*mutable_store), false); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
      << "the close waited for the stores";
  {
    // `go` changes under `mu`, so the waiting write either sees it or is already asleep when the
    // notify comes.
    std::lock_guard lock(mu);
    go = true;
  }
  released.notify_all();
  // The counts and the set of contexts are read only after this drain; before it the write-outs
  // may not have begun.
  base::drain_background_tasks();
  {
    std::lock_guard lock(mu);
    EXPECT_GE(immutable_failures, 1);
    EXPECT_GE(mutable_writes, 1);
    // A null entry would mean a write with no context at all. `caller` is still alive here, so no
    // later context can have been given its address and the pointer comparison holds.
    EXPECT_FALSE(contexts.contains(nullptr));
    EXPECT_FALSE(contexts.contains(caller.get()));
  }
  // The fault hook goes before the reopen, so that only the close's own writes were watched.
  // Reading the value back shows that it reached the folder although the other store's write-out
  // failed with EIO.
  seam.clear_faults();
  auto reopened = st::LocalMutableStore::open(dir / "mut");
  ASSERT_TRUE(reopened) << reopened.error().debug_string();
  auto got = (*reopened)->get({}, key, 1);
  ASSERT_TRUE(got) << got.error().debug_string();
  EXPECT_EQ(*got, value);
}

// Follows one handle through a flush, a close, a second close and a late flush. An unknown handle
// is code 1 for both calls, but they differ in the log: the flush leaves no command record, the
// close does.
TEST(StorageCalls, FlushAndCloseOfAHandleAndOfOneThatIsGone) {
  testing_support::LogCapture logs;
  const std::uint64_t id = open_in_memory();
  auto flushed = in_call([&] { return storage_flush({id}); });
  EXPECT_EQ(flushed.status.code, 0u);
  ASSERT_EQ(flushed.events.size(), 1u);
  EXPECT_EQ(flushed.events[0].first, "complete");
  EXPECT_EQ(logs.count("Command arguments: VornStorageFlushArgs { handle: VornStore { "
                       "handle_id: " +
                       std::to_string(id) + " } }"),
            1u);

  EXPECT_EQ(in_call([&] { return storage_close({id}); }).status.code, 0u);
  auto again = in_call([&] { return storage_close({id}); });
  EXPECT_EQ(again.status.code, 1u);
  EXPECT_EQ(
      again.status.message,
      std::optional<std::string>("invalid arguments: storage handle is unknown or already closed"));
  EXPECT_EQ(again.status.trace.size(), 1u);

  const std::size_t before = logs.count_prefix("Executing command: vorn::storage::flush");
  // A closed id and 0 get the same answer, so a caller can't tell a handle that once existed from
  // one that never did.
  for (std::uint64_t gone : {id, std::uint64_t{0}}) {
    auto late = in_call([&] { return storage_flush({gone}); });
    EXPECT_EQ(late.status.code, 1u);
    EXPECT_EQ(late.status.message,
              std::optional<std::string>(
                  "invalid arguments: storage handle is unknown or has been closed"));
    ASSERT_EQ(late.events.size(), 1u) << "only complete";
  }
  EXPECT_EQ(logs.count_prefix("Executing command: vorn::storage::flush"), before)
      << "an unknown handle is answered before the frame's records";
  // A close of id 0 still writes its records.
  const std::size_t closes = logs.count_prefix("Executing command: vorn::storage::close");
  EXPECT_EQ(in_call([] { return storage_close({0}); }).status.code, 1u);
  EXPECT_EQ(logs.count_prefix("Executing command: vorn::storage::close"), closes + 1);
}

TEST(StorageCalls, ACloseWaitsForTheCallsStillUsingTheHandle) {
  const std::uint64_t id = open_in_memory();
  auto use = acquire_store(id);
  ASSERT_TRUE(use);
  // Atomic because the closer's thread sets it while this one reads it.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_EQ(in_call([&] { return storage_close({id}); }).status.code, 0u);
    closed = true;
  });
  // Once the close has begun, the handle is refused to new users and their count stays.
  while (acquire_store(id)) std::this_thread::yield();
  // The refused attempts of the loop above must not leave the count raised: 1 is `use` alone. With
  // a count left over, the close would wait for a user that doesn't exist.
  EXPECT_EQ((*use)->users.load(), 1u);
  EXPECT_FALSE(closed.load());
  // Giving up the last use is what lets the closer go on.
  use.reset();
  closer.join();
  EXPECT_TRUE(closed.load());
}

// One handle is kept in use past the 50 ms limit. The result is then false, yet both ids are
// refused afterwards and the count is 0: running out of time on one handle neither keeps it in the
// table nor spares the other.
TEST(StorageCalls, ClosingEveryHandleSkipsNoneForOneThatStaysBusy) {
  const std::uint64_t busy = open_in_memory();
  const std::uint64_t idle = open_in_memory();
  auto use = acquire_store(busy);
  ASSERT_TRUE(use);
  EXPECT_FALSE(close_all_stores(std::chrono::milliseconds(50))) << "the busy one ran out of time";
  EXPECT_FALSE(acquire_store(idle));
  EXPECT_FALSE(acquire_store(busy));
  EXPECT_EQ(storage_handle_count(), 0u);
  use.reset();
  EXPECT_TRUE(close_all_stores(std::chrono::milliseconds(50))) << "nothing left to close";
}

}  // namespace
}  // namespace vorn
