/*
 * Tests how a fragment is written, using in-memory doubles for the local store and the remote
 * service and a clock that counts sleeps. A write checks its arguments, asks the store what is
 * already held, then uploads, copies or puts only what is lacking. An in-flight table keyed by
 * partition and address makes one caller the leader, and others wait for its signal and then
 * confirm its result. With a WriteTracker the work runs in the background and its first error
 * comes out of await_all, which must be given the last handle.
 */
#include "vorn-storage/write.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "storage_test_support.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-storage/immutable_store.hpp"

namespace vorn::storage {
namespace {

using error_set::Kind;
using storage_fakes::FakeStorageService;
using storage_fakes::MemoryStore;
using storage_test::World;

// A fragment whose parts agree: the hash is that of the raw bytes and both header sizes equal
// their length. Tests spoil one part at a time to reach a given check.
struct Piece {
  IoBytes bytes;
  Address address;
  Fragment header;
};

Piece piece(std::size_t n, std::uint64_t seed, bool compressible = true, std::uint32_t flags = 0) {
  Piece p;
  p.bytes = storage_test::bytes_of(compressible ? storage_test::mixed_bytes(n, seed)
                                                : storage_test::random_bytes(n, seed));
  // The context is the same for every piece, so pieces of different content differ by hash alone.
  p.address = Address{content_hash(p.bytes.span()), storage_test::context(3)};
  p.header = Fragment{flags, static_cast<std::uint32_t>(n), n};
  return p;
}

// Uses the World's target unchanged. Tests that need a tracker set it on their own copy of the
// target and call store_fragment directly.
std::expected<FragmentStoreResult, StorageError> store(const World& w, const Piece& p,
                                                       bool keep_local = false,
                                                       std::optional<Hash> resolved = {}) {
  return store_fragment(p.bytes, p.address, p.header, std::nullopt, w.target(), keep_local,
                        resolved);
}

TEST(StoreFragment, ArgumentChecksInOrder) {
  World w;
  Piece p = piece(100, 1);
  struct Case {
    IoBytes bytes;
    Address address;
    Fragment header;
    const char* message;
  };
  // Several cases break more than one rule, which pins the order of the checks. The empty buffer
  // also disagrees with its header's 100, yet the zero check answers. The header of 262145 also
  // disagrees with the 100-byte buffer, yet the threshold check answers before the length check.
  const Case cases[] = {
      {p.bytes, Address{}, p.header, "zero size or zero hash buffers can not be stored"},
      {IoBytes(), p.address, p.header, "zero size or zero hash buffers can not be stored"},
      {p.bytes, p.address, Fragment{0, 0, 0}, "zero size or zero hash buffers can not be stored"},
      {p.bytes, p.address, Fragment{0, 262145, 262145},
       "fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144 on store_fragment"},
      {p.bytes, p.address, Fragment{0, 99, 99},
       "store_fragment buffer length mismatch: buffer 100 vs size_payload 99"},
  };
  for (const auto& c : cases) {
    auto r = store_fragment(c.bytes, c.address, c.header, std::nullopt, w.target(), false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  EXPECT_EQ(w.store->size(), 0u);
  // The threshold is inclusive: exactly 262144 bytes are accepted.
  Piece full = piece(262144, 2);
  EXPECT_TRUE(store(w, full).has_value());
}

TEST(StoreFragment, LocalOnlyStoresCompressedWithoutTheRemoteBit) {
  World w;
  Piece p = piece(200000, 3, true, kFlagRemote | kFlagKeepLocal);
  auto r = store(w, p);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stored_local);
  EXPECT_FALSE(r->stored_remote);
  EXPECT_FALSE(r->known_before);
  auto e = w.store->entry(w.part, p.address);
  ASSERT_TRUE(e && e->payload);
  // The caller's header claimed the remote bit, but nothing was uploaded, so it is dropped. The
  // keep-local bit is the caller's wish and stays.
  EXPECT_EQ(e->header.flags, kFlagZstd | kFlagKeepLocal);
  EXPECT_LT(e->header.size_payload, 200000u);
  // The address names the uncompressed content, so the hash must still match when it is computed
  // from the compressed payload and its header.
  EXPECT_EQ(*hash_fragment(e->header, e->payload->span()), p.address.hash);
  // Written again: found present, nothing new is put.
  const auto puts = w.store->calls(MemoryStore::Op::Put);
  auto again = store(w, p);
  EXPECT_TRUE(again->known_before);
  EXPECT_TRUE(again->stored_local);
  EXPECT_EQ(w.store->calls(MemoryStore::Op::Put), puts);
}

TEST(StoreFragment, PresenceDependsOnKeepLocalAndTheRemote) {
  World w;
  w.with_remote();
  Piece p = piece(5000, 4);
  // Held by the remote only (no local payload).
  w.store->insert(w.part, p.address, Fragment{kFlagRemote, 5000, 5000}, std::nullopt);
  // Without keep_local, a copy held by the remote is enough, so neither side is sent the bytes.
  auto skip = store(w, p, false);
  EXPECT_TRUE(skip->known_before);
  EXPECT_FALSE(skip->stored_local);
  EXPECT_TRUE(skip->stored_remote);
  EXPECT_EQ(w.service->calls(FakeStorageService::Op::Put), 0u);
  // keep_local wants the payload here too: written again, kept local with bit 18.
  auto keep = store(w, p, true);
  EXPECT_TRUE(keep->stored_local);
  EXPECT_TRUE(keep->stored_remote);
  // Still no upload: the remote already has the fragment, so only the local half was missing.
  EXPECT_EQ(w.service->calls(FakeStorageService::Op::Put), 0u);
  auto e = w.store->entry(w.part, p.address);
  ASSERT_TRUE(e->payload.has_value());
  EXPECT_TRUE(e->header.flags & kFlagRemote);
}

TEST(StoreFragment, UploadsWhatTheRemoteLacks) {
  World w;
  w.with_remote();
  Piece p = piece(30000, 5);
  // The stored header lacks the remote bit. That is how the write learns that the remote still
  // needs the fragment although the payload is here.
  w.store->insert(w.part, p.address, p.header, p.bytes);
  auto r = store(w, p);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stored_remote);
  EXPECT_TRUE(r->stored_local);
  EXPECT_EQ(w.service->calls(FakeStorageService::Op::Put), 1u);
  // The verified local copy was reused as stored (uncompressed), not compressed again.
  EXPECT_EQ(w.service->entry(w.part, p.address)->header.flags, 0u);
}

TEST(Upload, RemoteFailuresNeverFailTheWrite) {
  struct Case {
    Kind kind;
    std::uint64_t times;
    bool lands;
  };
  // Only SlowDown is retried, at most 60 times after the first attempt. Sixty failures therefore
  // still land on attempt 61, and sixty-one do not; both cases sleep 60 times. The other kinds
  // give up at once, with no sleep.
  const Case cases[] = {{Kind::NotAuthorized, 1, false},
                        {Kind::Disconnected, 1, false},
                        {Kind::SlowDown, 60, true},
                        {Kind::SlowDown, 61, false}};
  for (const auto& c : cases) {
    World w;
    w.with_remote();
    Piece p = piece(20000, 6);
    w.service->fail_next(FakeStorageService::Op::Put, c.kind, c.times);
    auto r = store(w, p);
    ASSERT_TRUE(r.has_value());
    // Once the remote holds it, the payload is not kept locally (keep_local is off).
    EXPECT_EQ(r->stored_local, !c.lands);
    EXPECT_EQ(r->stored_remote, c.lands);
    // The bit must mirror what really happened. If it were set after a failed upload, a later
    // write would take the remote copy for granted and never send it.
    const bool remote_bit = w.store->entry(w.part, p.address)->header.flags & kFlagRemote;
    EXPECT_EQ(remote_bit, c.lands);
    EXPECT_EQ(w.clock->sleep_count(), c.kind == Kind::SlowDown ? 60u : 0u);
  }
}

// Unlike a failed upload, a failed local put fails the whole write, because the fragment may then
// be held nowhere.
TEST(Upload, LocalPutRetriesSlowDownAndWrapsOtherErrors) {
  World w;
  Piece p = piece(1000, 7);
  w.store->fail_next(MemoryStore::Op::Put, Kind::SlowDown, 2);
  ASSERT_TRUE(store(w, p).has_value());
  EXPECT_EQ(w.clock->sleep_count(), 2u);
  EXPECT_GE(w.clock->total_slept(), std::chrono::milliseconds(150));

  World w2;
  // One failure more than the 60 retries can absorb. The error keeps its SlowDown kind, so a
  // caller can still tell overload from other failures.
  w2.store->fail_next(MemoryStore::Op::Put, Kind::SlowDown, 61);
  auto slow = store(w2, p);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind(), Kind::SlowDown);

  World w3;
  w3.with_remote();
  w3.store->fail_next(MemoryStore::Op::Put, Kind::Disconnected);
  auto failed = store(w3, p);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().debug_string().find("store put failed"), std::string::npos);
  // The in-flight entry went away with the failed leader.
  EXPECT_FALSE(lookup_in_flight(w3.part, p.address).has_value());
}

TEST(Upload, ResolvedHashGoesWithPutResolved) {
  for (const bool keep_local : {false, true}) {
    World w;
    w.with_remote();
    Piece p = piece(3000, 8);
    Hash resolved;
    // A pattern unrelated to the content hash, so the check below can only pass if this value
    // itself reached the service.
    resolved.bytes.fill(0xAB);
    auto r = store(w, p, keep_local, resolved);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->resolved_stored);
    EXPECT_TRUE(r->stored_remote);
    EXPECT_EQ(r->stored_local, keep_local);
    EXPECT_EQ(w.service->resolved_hash(w.part, p.address), resolved);
    // The local entry exists in both rounds. Without keep_local it holds just the header, which
    // still records that the remote has the fragment.
    EXPECT_EQ(w.store->entry(w.part, p.address)->payload.has_value(), keep_local);
    // Not registered in the in-flight table while it ran, so nothing is left behind.
    EXPECT_FALSE(lookup_in_flight(w.part, p.address).has_value());
  }
}

TEST(Upload, CopiesFromAnotherPartitionInsteadOfSending) {
  World w;
  w.with_remote();
  Piece p = piece(4000, 9);
  const Partition other = storage_test::partition(9);
  const Context other_ctx = storage_test::context(9);
  // This entry is the hint: the same hash under another partition and context, marked as remote
  // and without a payload. It tells the write where the service could copy from.
  w.store->insert(other, Address{p.address.hash, other_ctx}, Fragment{kFlagRemote, 4000, 4000},
                  std::nullopt);
  w.service->insert(other, Address{p.address.hash, other_ctx}, p.header, p.bytes);
  auto r = store(w, p);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stored_remote);
  // A copied fragment counts as known before, since its content was already held by the remote.
  EXPECT_TRUE(r->known_before);
  EXPECT_EQ(w.service->calls(FakeStorageService::Op::Copy), 1u);
  EXPECT_EQ(w.service->calls(FakeStorageService::Op::Put), 0u);
  EXPECT_TRUE(w.service->entry(w.part, p.address).has_value());
  // A source the service cannot copy from: uploaded as if there were no hint.
  World w2;
  w2.with_remote();
  // The same hint as above, but this service never received the source, so the hint proves nothing
  // and the bytes have to be sent.
  w2.store->insert(other, Address{p.address.hash, other_ctx}, Fragment{kFlagRemote, 4000, 4000},
                   std::nullopt);
  ASSERT_TRUE(store(w2, p).has_value());
  EXPECT_EQ(w2.service->calls(FakeStorageService::Op::Put), 1u);
}

TEST(InFlight, LeaderFollowerAndRelease) {
  const Partition a = storage_test::partition(0x31);
  const Partition b = storage_test::partition(0x32);
  Address addr;
  addr.hash.bytes.fill(0x77);
  // The first caller for a partition and address gets the leader handle; while that handle lives,
  // later callers get a follower signal.
  auto first = register_in_flight(a, addr);
  ASSERT_TRUE(first.leader.has_value());
  auto second = register_in_flight(a, addr);
  ASSERT_TRUE(second.follower.has_value());
  // Another partition has its own entry, so this is a leader too. The temporary handle is dropped
  // at the end of the statement, which frees the entry again.
  EXPECT_TRUE(register_in_flight(b, addr).leader.has_value());
  EXPECT_FALSE(second.follower->fired());
  // Dropping the handle both fires the signal and removes the entry. The wait below therefore
  // returns at once, and the next registration leads again.
  first.leader.reset();
  EXPECT_TRUE(second.follower->fired());
  second.follower->wait();
  EXPECT_FALSE(lookup_in_flight(a, addr).has_value());
  EXPECT_TRUE(register_in_flight(a, addr).leader.has_value());
}

TEST(WriteTracker, AwaitAllReportsTheFirstError) {
  WriteTracker empty;
  EXPECT_TRUE(WriteTracker::await_all(std::move(empty)).has_value());

  WriteTracker tracker;
  // The gate fixes the order of completion: the write spawned second cannot fail until the other
  // two are done. The first error is thus first in time, "third", and not first in spawn order. At
  // least two writes must be able to run at once, or the gated one would hold up the last and the
  // loop below would not end.
  CompletionSignal gate;
  tracker.spawn([] { return std::expected<void, StorageError>(); });
  // The lambda takes a copy of the gate; copies share one state, so firing the original releases
  // it.
  tracker.spawn([gate]() -> std::expected<void, StorageError> {
    gate.wait();
    return std::unexpected(StorageError::from_message("second"));
  });
  tracker.spawn([]() -> std::expected<void, StorageError> {
    return std::unexpected(StorageError::from_message("third"));
  });
  while (tracker.pending() > 1) std::this_thread::yield();
  gate.fire();
  auto r = WriteTracker::await_all(std::move(tracker));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "third");
}

TEST(WriteTracker, RefusesWhileAnotherHandleLives) {
  WriteTracker tracker;
  // A copy is a second handle on the same tracker and could still spawn writes, so await_all
  // refuses instead of waiting for a set that may grow.
  WriteTracker clone = tracker;
  auto r = WriteTracker::await_all(std::move(tracker));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "WriteTracker::await_all called while another Arc handle is live");
}

// A write that throws is an error, not a silent success, and its count still comes back.
TEST(WriteTracker, AThrowingWriteIsRecordedAndReleased) {
  WriteTracker tracker;
  tracker.spawn([]() -> std::expected<void, StorageError> { throw std::runtime_error("boom"); });
  auto r = WriteTracker::await_all(std::move(tracker));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("task failure"), std::string::npos);
}

// A write whose pool is gone before it runs still gives its count back, and the tracker
// reports it as not done instead of success.
TEST(WriteTracker, AWriteDroppedBeforeItRanIsAnError) {
  // The pool is shut down before the tracker gets its handle, so the job spawned below is dropped
  // without being run.
  auto pool = facilities::runtime::ThreadPool::fixed("tracker-test", 1);
  ASSERT_TRUE(pool.shutdown(std::chrono::seconds(5)));
  WriteTracker tracker(nullptr, pool.handle());
  bool ran = false;
  tracker.spawn([&ran]() -> std::expected<void, StorageError> {
    ran = true;
    return {};
  });
  // The count is already back when spawn returns. If a dropped job kept it, await_all would wait
  // for a write that can no longer finish.
  EXPECT_EQ(tracker.pending(), 0u);
  auto r = WriteTracker::await_all(std::move(tracker));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "write task did not run to its end");
  EXPECT_FALSE(ran);
}

struct Observer : WriteObserver {
  std::mutex mu;
  std::vector<std::pair<Fragment, bool>> reports;
  void fragment_stored(const Fragment& h, bool known) override {
    // Tracked writes may report from pool threads, so the list is guarded.
    std::lock_guard lock(mu);
    reports.emplace_back(h, known);
  }
};

TEST(StoreFragment, TrackedWritesRunInTheBackgroundWithOneLeader) {
  World w;
  auto observer = std::make_shared<Observer>();
  Piece p = piece(10000, 10);
  StoreTarget t = w.target();
  t.tracker = WriteTracker(observer);
  auto first = store_fragment(p.bytes, p.address, p.header, std::nullopt, t, false);
  auto second = store_fragment(p.bytes, p.address, p.header, std::nullopt, t, false);
  ASSERT_TRUE(first && second);
  // The first returns before its write is done; the second follows it or finds it stored.
  EXPECT_FALSE(first->stored_local);
  EXPECT_FALSE(first->known_before);
  EXPECT_TRUE(second->known_before);
  // The target's own tracker is a live handle too. It is moved out and the optional emptied, so
  // that await_all receives the only one left.
  WriteTracker tracker = std::move(*t.tracker);
  t.tracker.reset();
  ASSERT_TRUE(WriteTracker::await_all(std::move(tracker)).has_value());
  EXPECT_TRUE(w.store->entry(w.part, p.address).has_value());
  // Two calls, one put: the second call wrote nothing of its own, whether it followed the first or
  // found its result.
  EXPECT_EQ(w.store->calls(MemoryStore::Op::Put), 1u);
  ASSERT_EQ(observer->reports.size(), 2u);
  // A fragment found present reports bits 20 and 18 from the store's answer.
  StoreTarget t2 = w.target();
  t2.tracker = WriteTracker(observer);
  auto third = store_fragment(p.bytes, p.address, p.header, std::nullopt, t2, false);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->known_before);
  // Compared for equality and not tested as a bit: with no remote and no keep_local, no other flag
  // may appear.
  EXPECT_EQ(observer->reports.back().first.flags, kFlagStoredLocally);
  EXPECT_TRUE(observer->reports.back().second);
}

// A follower whose leader stored nothing fails: the tracker reports it, inline callers get it.
TEST(StoreFragment, AFollowerConfirmsTheLeadersResult) {
  World w;
  w.with_remote();
  Piece p = piece(10000, 11);
  // The test takes the leader's place itself. Both calls below must then become followers, and the
  // test decides when and how the leader ends.
  auto leader = register_in_flight(w.part, p.address);
  ASSERT_TRUE(leader.leader.has_value());
  StoreTarget t = w.target();
  t.tracker = WriteTracker();
  // A tracked follower returns success at once, before the outcome is known. The confirmation runs
  // in the tracker, so its failure appears only in await_all.
  auto follower = store_fragment(p.bytes, p.address, p.header, std::nullopt, t, false);
  ASSERT_TRUE(follower.has_value());
  EXPECT_TRUE(follower->known_before);
  // The inline call blocks until the leader ends, so it needs a thread of its own; on this one the
  // reset below would never be reached.
  std::thread inline_follower([&] {
    auto r = store(w, p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "leader upload failed for " + error_set::address_to_text(p.address));
  });
  // Both followers (the tracked check and the inline call) wait on the leader's signal.
  while (leader.leader->signal().waiters() < 2) std::this_thread::yield();
  // Both waiters must be in place first. An inline call that came after this reset would find no
  // entry, lead its own write and succeed.
  leader.leader.reset();  // the leader ends without storing anything
  inline_follower.join();
  WriteTracker tracker = std::move(*t.tracker);
  t.tracker.reset();
  auto r = WriteTracker::await_all(std::move(tracker));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "leader upload failed for " + error_set::address_to_text(p.address));
}

TEST(StoreFragment, AFailingResolveCountsAsNew) {
  World w;
  Piece p = piece(1000, 12);
  // The lookup for presence fails, not the put. The write treats the fragment as new and goes on,
  // at worst storing it again, instead of giving up over an unanswered question.
  w.store->fail_next(MemoryStore::Op::Query, Kind::Disconnected);
  auto r = store(w, p);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->known_before);
  EXPECT_TRUE(w.store->entry(w.part, p.address).has_value());
}


TEST(ImmutableStoreCallPoll, OneAddressOfTheRealStoreAndFailuresAsTheyCame) {
  auto store = LocalImmutableStore::open({}, {}, std::nullopt);
  ASSERT_TRUE(store) << store.error().to_string();
  Piece held = piece(3000, 7);
  Piece missing = piece(3000, 8);
  const Partition part = storage_test::context(5);
  ASSERT_TRUE((*store)->put(part, held.address, held.header, held.bytes, false));
  auto found = immutable_store_call_poll(**store, part, held.address);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->kind, MatchFull);
  EXPECT_TRUE(found->locally_present);
  // Absence is an ordinary answer with no match, not an error, so callers must look at the kind as
  // well as at success.
  auto absent = immutable_store_call_poll(**store, part, missing.address);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->kind, MatchNone);
  EXPECT_FALSE(absent->locally_present);

  MemoryStore failing;
  // The store's error passes through with its kind unchanged, which leaves it to the caller to
  // react to SlowDown.
  failing.fail_next(MemoryStore::Op::Query, Kind::SlowDown);
  auto refused = immutable_store_call_poll(failing, part, held.address);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::SlowDown);
}

}  // namespace
}  // namespace vorn::storage
