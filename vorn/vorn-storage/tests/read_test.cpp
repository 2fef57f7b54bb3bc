/*
 * Drives read_fragment through its sources in order: the local store, then the remote service,
 * with a verify request to the server when the remote copy is damaged. A World supplies an
 * in-memory store, a clock that counts sleeps and, after with_remote, a fake service. The tests
 * build a fragment with make_fragment, place it locally, remotely or in both, inject faults or
 * damage, and read it by address. They then check the result along with call counts, cache entries
 * and log lines, because those show which path the read took.
 */
#include "vorn-storage/read.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "storage_test_support.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/call_timeout.hpp"
#include "vorn-storage/compress.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-storage/in_flight.hpp"

namespace vorn::storage {
namespace {

using error_set::Kind;
using storage_fakes::FakeStorageService;
using storage_fakes::MemoryStore;
using storage_test::World;
using ServiceOp = FakeStorageService::Op;

// Keeps both forms of one fragment: header and payload go into a store, content is what a decoded
// read must give back.
struct Stored {
  Address address;
  Fragment header;
  IoBytes payload;  // as stored (zstd)
  IoBytes content;
};

// Different seeds are meant to give different content and so different addresses, while the
// context stays the same.
Stored make_fragment(std::uint64_t seed) {
  Stored s;
  s.content = storage_test::bytes_of(storage_test::mixed_bytes(100000, seed));
  // The hash covers the uncompressed content, so the same address fits both the zstd payload and a
  // plain copy with flags 0. Several tests below rely on this.
  s.address = Address{content_hash(s.content.span()), storage_test::context(3)};
  // std::get throws if compress_fragment returns any other alternative, so a failed compression
  // stops the test here and not in a later check.
  auto z = std::get<LoadedFragment>(
      compress_fragment(Fragment{0, 100000, 100000}, s.content, CompressionMode::Zstd));
  s.header = z.header;
  s.payload = z.payload;
  return s;
}

// Records the log lines of the read path.
struct LogCapture {
  // The callback is a lambda without captures and gets a null user pointer, so it reaches the
  // mutex and the lines only because they are static. All instances therefore share one list: keep
  // one LogCapture alive at a time, since a second would clear the lines of the first.
  static inline std::mutex mu;
  static inline std::vector<std::pair<std::uint32_t, std::string>> lines;
  LogCapture() {
    std::lock_guard lock(mu);
    lines.clear();
    base::set_log_callback(
        [](std::uint32_t level, std::string_view, std::string_view message, void*) {
          std::lock_guard lock(mu);
          lines.emplace_back(level, std::string(message));
        },
        nullptr);
  }
  // Unhooks the callback so that later tests do not log into this list. Tests declare the capture
  // before their World, so it is destroyed after it.
  ~LogCapture() { base::set_log_callback(nullptr, nullptr); }
  bool has(std::uint32_t level, std::string_view text) const {
    // The read path may log from another thread, so searching takes the same lock as appending.
    std::lock_guard lock(mu);
    for (const auto& [l, m] : lines) {
      if (l == level && m.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(ReadFragment, TheZeroAddressIsEmptyWithoutAnyStore) {
  ReadContext ctx;
  ctx.use_local = false;
  ctx.use_remote = false;
  // Only the context is filled in. The empty result must come from the hash alone, whatever the
  // context holds.
  Address zero;
  zero.context.bytes.fill(9);
  auto r = read_fragment(ctx, zero);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header, Fragment{});
  EXPECT_TRUE(r->payload.empty());
}

TEST(ReadFragment, LocalHitIsDecodedAndVerified) {
  World w;
  Stored s = make_fragment(1);
  w.store->insert(w.part, s.address, s.header, s.payload);
  auto r = read_fragment(w.read_context(), s.address);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->payload.view(), s.content.view());
  EXPECT_EQ(r->header.flags, 0u);
  // With decoding and verification off, the same entry comes back in its stored form: the flags
  // read kFlagZstd here, against 0 for the decoded read above.
  ReadContext raw = w.read_context();
  raw.decompress = false;
  raw.verify = false;
  EXPECT_EQ(read_fragment(raw, s.address)->header.flags, kFlagZstd);
}

TEST(ReadFragment, MissingEverywhereIsAddressNotFound) {
  World w;
  Stored s = make_fragment(2);
  for (bool use_remote : {false, true}) {
    ReadContext ctx = w.read_context();
    // Asking for a remote that was never attached must give the same AddressNotFound, not a
    // connection error.
    ctx.use_remote = use_remote;  // there is no remote handle either way
    auto r = read_fragment(ctx, s.address);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::AddressNotFound);
  }
}

// Local SlowDown answers are retried on the remote policy; past its budget the read goes on
// to the remote.
TEST(ReadFragment, LocalSlowDownTable) {
  struct Case {
    std::uint64_t slowdowns;
    bool from_remote;
  };
  // The budget is one try plus 60 retries. With 60 slowdowns the 61st local get succeeds and the
  // service is not called; with 61 the last local try fails too and one remote get serves the
  // read.
  for (const Case c : {Case{60, false}, Case{61, true}}) {
    World w;
    w.with_remote();
    Stored s = make_fragment(3);
    w.store->insert(w.part, s.address, s.header, s.payload);
    w.service->insert(w.part, s.address, s.header, s.payload);
    w.store->fail_next(MemoryStore::Op::Get, Kind::SlowDown, c.slowdowns);
    auto r = read_fragment(w.read_context(), s.address);
    ASSERT_TRUE(r.has_value()) << c.slowdowns;
    EXPECT_EQ(r->payload.view(), s.content.view());
    EXPECT_EQ(w.service->calls(ServiceOp::Get), c.from_remote ? 1u : 0u);
    // Both cases sleep 60 times: there is no sleep after the final failed try, and moving on to
    // the remote adds none.
    EXPECT_EQ(w.clock->sleep_count(), 60u);
  }
}

TEST(ReadFragment, RemoteFaultTable) {
  // The error field is compared only when the read fails, so its value in the rows with ok set has
  // no effect. The fields gets and starts are exact call counts on the service.
  struct Case {
    const char* name;
    Kind kind;
    std::uint64_t times;
    bool ok;
    Kind error;
    std::uint64_t gets;
    std::uint64_t starts;
  };
  // SlowDown retries stay on one session, hence 61 gets but 1 start. NotAuthenticated opens a new
  // session for each retry: five refusals give 6 gets and 6 starts, and when the sixth get is
  // refused too the read ends as NotConnected. A Disconnected or NotFound answer is final after
  // one get.
  const Case cases[] = {
      {"SlowDown 60", Kind::SlowDown, 60, true, Kind::SlowDown, 61, 1},
      {"SlowDown 61", Kind::SlowDown, 61, false, Kind::SlowDown, 61, 1},
      {"NotAuthenticated 5", Kind::NotAuthenticated, 5, true, Kind::Internal, 6, 6},
      {"NotAuthenticated always", Kind::NotAuthenticated, 100, false, Kind::NotConnected, 6, 6},
      {"Disconnected", Kind::Disconnected, 1, false, Kind::Disconnected, 1, 1},
      {"NotFound", Kind::NotFound, 1, false, Kind::AddressNotFound, 1, 1},
  };
  for (const auto& c : cases) {
    World w;
    w.with_remote();
    Stored s = make_fragment(4);
    w.service->insert(w.part, s.address, s.header, s.payload);
    w.service->fail_next(ServiceOp::Get, c.kind, c.times);
    auto r = read_fragment(w.read_context(), s.address);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), c.error) << c.name;
      if (c.error == Kind::NotConnected) {
        EXPECT_NE(r.error().to_string().find("Not authenticated"), std::string::npos);
      }
    }
    EXPECT_EQ(w.service->calls(ServiceOp::Get), c.gets) << c.name;
    EXPECT_EQ(w.service->calls(ServiceOp::SessionStart), c.starts) << c.name;
    // The count of fetches must return to zero after failed reads as well as successful ones.
    EXPECT_EQ(remote_fetches_in_progress(), 0u);
  }
}

// A get that ran out of its call's time is not retried on a new session: it keeps its
// time-out, once.
TEST(ReadFragment, ATimedOutGetIsFinal) {
  World w;
  w.with_remote();
  Stored s = make_fragment(5);
  w.service->insert(w.part, s.address, s.header, s.payload);
  // The kind is plain Internal, so the message text is what marks this as a time-out. The fault is
  // set for one call only: a retry would succeed and trip the check that the read failed.
  w.service->fail_next(ServiceOp::Get, Kind::Internal,
                       std::string(error_set::kCallTimedOutText) + "30000 ms", 1);
  auto r = read_fragment(w.read_context(), s.address);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Timed out: the server did not answer within 30000 ms"),
            std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(w.service->calls(ServiceOp::Get), 1u);
  EXPECT_EQ(w.service->calls(ServiceOp::SessionStart), 1u);
}

TEST(ReadFragment, FetchedFragmentsCarryTheRemoteBitAndAreCachedByRule) {
  struct Case {
    std::uint8_t local_cache;
    std::uint32_t flags;
    bool cached;
  };
  // Either the reader's local_cache or the fragment's own kFlagKeepLocal is enough to cache. The
  // third row has local_cache 0 and is still cached because of the flag.
  const Case cases[] = {{1, 0, true}, {0, 0, false}, {0, kFlagKeepLocal, true}};
  for (const auto& c : cases) {
    World w;
    w.with_remote();
    Stored s = make_fragment(5);
    w.service->insert(
        w.part, s.address,
        Fragment{s.header.flags | c.flags, s.header.size_payload, s.header.size_content},
        s.payload);
    ReadContext ctx = w.read_context();
    ctx.local_cache = c.local_cache;
    auto r = read_fragment(ctx, s.address);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->header.flags & kFlagRemote);
    auto cached = w.store->entry(w.part, s.address);
    EXPECT_EQ(cached.has_value(), c.cached);
    if (cached) {
      EXPECT_TRUE(cached->header.flags & kFlagRemote);
      // Nothing was stored under this address before, so the put must not ask to overwrite.
      EXPECT_FALSE(w.store->last_put_overwrite());
    }
  }
}

// A read with verification off gets the remote's bytes as they came, but the local cache takes
// only a fragment that matches its address: a damaged one is not stored, so a later verified
// read does not meet it.
TEST(ReadFragment, AnUnverifiedReadCachesOnlyAFragmentThatMatchesItsAddress) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "whole");
    World w;
    w.with_remote();
    Stored s = make_fragment(9);
    w.service->insert(w.part, s.address, s.header, s.payload);
    if (damaged) w.service->corrupt(w.part, s.address, false);
    ReadContext ctx = w.read_context();
    ctx.verify = false;
    ctx.local_cache = 1;
    auto r = read_fragment(ctx, s.address);
    // The read succeeds even for the damaged copy, because the caller turned verification off.
    // Only the cache entry tells the two cases apart.
    ASSERT_TRUE(r.has_value());
    auto cached = w.store->entry(w.part, s.address);
    EXPECT_EQ(cached.has_value(), !damaged);
    if (cached) {
      EXPECT_EQ(*hash_fragment(cached->header, cached->payload->span()), s.address.hash);
    }
  }
}

TEST(ReadFragment, ACorruptLocalCopyIsReplacedFromTheRemote) {
  LogCapture log;
  World w;
  w.with_remote();
  Stored s = make_fragment(6);
  // Stored uncompressed locally, then damaged: only verification can tell.
  w.store->insert(w.part, s.address, Fragment{0, 100000, 100000}, s.content);
  w.store->corrupt(w.part, s.address);
  w.service->insert(w.part, s.address, s.header, s.payload);
  auto r = read_fragment(w.read_context(), s.address);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(log.has(base::kLogInfo, "failed decompression/verification: fragment hash mismatch"));
  // The damaged entry still occupies the address, so the replacement has to be an overwriting put.
  EXPECT_TRUE(w.store->last_put_overwrite());
  auto replaced = w.store->entry(w.part, s.address);
  EXPECT_EQ(*hash_fragment(replaced->header, replaced->payload->span()), s.address.hash);
}

// A damaged local copy counts as a miss. With no remote to fetch from, the caller sees
// AddressNotFound and not a hash error.
TEST(ReadFragment, ACorruptLocalCopyWithoutRemoteIsNotFound) {
  World w;
  Stored s = make_fragment(7);
  w.store->insert(w.part, s.address, Fragment{0, 100000, 100000}, s.content);
  w.store->corrupt(w.part, s.address);
  auto r = read_fragment(w.read_context(), s.address);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::AddressNotFound);
}

TEST(ReadFragment, HealTable) {
  struct Case {
    const char* name;
    bool healable;
    bool ok;
    const char* fatal_line;
  };
  const Case cases[] = {
      {"healed", true, true, nullptr},
      {"not healed", false, false, "Server did not heal fragment"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    World w;
    w.with_remote();
    Stored s = make_fragment(8);
    w.service->insert(w.part, s.address, s.header, s.payload);
    w.service->corrupt(w.part, s.address, c.healable);
    auto r = read_fragment(w.read_context(), s.address);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // The server is asked to verify once, whether or not it can heal.
    EXPECT_EQ(w.service->calls(ServiceOp::Verify), 1u) << c.name;
    EXPECT_TRUE(log.has(base::kLogError, "Attempting heal.")) << c.name;
    if (c.ok) {
      EXPECT_TRUE(log.has(base::kLogInfo, "Server healed fragment")) << c.name;
      // The first get brought the damaged copy, the second the healed one.
      EXPECT_EQ(w.service->calls(ServiceOp::Get), 2u);
    } else {
      EXPECT_TRUE(log.has(base::kLogFatal, c.fatal_line)) << c.name;
    }
  }
}

TEST(ReadFragment, StillCorruptAfterAHealIsReportedOnce) {
  LogCapture log;
  World w;
  w.with_remote();
  Stored s = make_fragment(9);
  // The service claims to heal but keeps serving a damaged copy.
  w.service->insert(w.part, s.address, Fragment{0, 100000, 100000},
                    storage_test::bytes_of(storage_test::random_bytes(100000, 1)));
  w.service->corrupt(w.part, s.address, true);
  auto r = read_fragment(w.read_context(), s.address);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(w.service->calls(ServiceOp::Verify), 1u);
  EXPECT_TRUE(log.has(base::kLogFatal, "still corrupt after heal"));
}

TEST(ReadFragment, ARefusedCodecIsReturnedWithoutRemoteOrHeal) {
  World w;
  w.with_remote();
  Stored s = make_fragment(10);
  // An unsupported codec is not treated as damage: the read returns NotSupported at once, although
  // a remote is attached that a damaged copy would have been replaced from.
  w.store->insert(w.part, s.address, Fragment{kFlagTessel, 10, 100000}, s.payload.slice(0, 10));
  auto r = read_fragment(w.read_context(), s.address);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::NotSupported);
  EXPECT_EQ(w.service->calls(ServiceOp::Get), 0u);
}

TEST(ReadFragment, AMatchWithoutPayloadIsStoreGetFailed) {
  World w;
  Stored s = make_fragment(11);
  // The entry has a header but no payload, so the lookup matches and there is nothing to serve.
  // The error text must carry both the general failure and this cause.
  w.store->insert(w.part, s.address, s.header, std::nullopt);
  auto r = store_get_with_retry(*w.store, w.part, s.address, *w.clock);
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().debug_string();
  EXPECT_NE(text.find("store get failed"), std::string::npos) << text;
  EXPECT_NE(text.find("store reported a match but served no payload"), std::string::npos) << text;
}

// A read of a fragment being written waits for the write and then finds it locally.
TEST(ReadFragment, WaitsForAWriteInProgress) {
  World w;
  Stored s = make_fragment(12);
  // The write is registered before the reader starts, and this thread must be the leader, or the
  // reader would have nothing to wait for.
  auto reg = register_in_flight(w.part, s.address);
  ASSERT_TRUE(reg.leader.has_value());
  // Written by the reader thread and looked at only after join. The outer optional stays empty if
  // the read never stored a result.
  std::optional<std::expected<LoadedFragment, StorageError>> result;
  std::thread reader([&] { result = read_fragment(w.read_context(), s.address); });
  while (reg.leader->signal().waiters() == 0) std::this_thread::yield();
  // The order matters: the fragment is stored first, then the leader is released. Released
  // earlier, the reader could wake to an empty store and, with no remote, report AddressNotFound.
  w.store->insert(w.part, s.address, s.header, s.payload);
  reg.leader.reset();
  reader.join();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ((*result)->payload.view(), s.content.view());
}

}  // namespace
}  // namespace vorn::storage
