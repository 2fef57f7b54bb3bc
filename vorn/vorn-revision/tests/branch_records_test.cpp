/*
 * Checks the small records that describe a branch in the mutable store: how their keys are
 * derived, how they are read and written, and how names, heads and archived state are worked out
 * from them. A name is lowered and hashed to find the entry holding an id, and that id together
 * with the repository id gives the keys for metadata, head, status, history and last sync. A value
 * of all zeros reads as absent throughout, and this is how a record is cleared. Keys are compared
 * with output of the b3sum and python3 programs, so both must be installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "access_support.hpp"
#include "branch_support.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "revision_fakes/fake_revision_service.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-storage/immutable_bucket.hpp"
#include "vorn-storage/metadata_keys.hpp"

namespace vorn::revision {
namespace {

namespace es = vorn::error_set;
namespace proc = facilities::process;
using facilities::text::hex_encode;
using revision_fakes::FakeRevisionService;
using test::hash_of;
using test::id_of;
using test::make_branch;
using test::memory_repository;
using testing_support::LogCapture;
using testing_support::TempDir;

// BLAKE3 of `bytes` as the b3sum tool prints it.
std::string b3sum(std::string_view bytes) {
  // The bytes go in on standard input, and --no-names leaves just the digest in the output. The
  // first 64 characters are its 32 bytes in hex, without the line end.
  proc::Command cmd("b3sum");
  cmd.arg("--no-names");
  auto out = proc::run(cmd, bytes);
  EXPECT_TRUE(out.has_value());
  return out ? out->out.substr(0, 64) : "";
}

// The text under Python's str.lower().
std::string python_lower(std::string_view text) {
  // Works on the raw byte streams and names UTF-8 explicitly, so the result does not depend on the
  // locale. Lowering here is by Unicode rules, which can look at neighbouring letters and can
  // change the length.
  proc::Command cmd("python3");
  cmd.arg("-c").arg(
      "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8').lower()"
      ".encode('utf-8'))");
  auto out = proc::run(cmd, text);
  EXPECT_TRUE(out.has_value());
  return out ? out->out : "";
}

// Changes the given repository and returns the same pointer, not a copy.
std::shared_ptr<Repository> connected(const std::shared_ptr<Repository>& r,
                                      std::shared_ptr<FakeRevisionService> service) {
  r->connection =
      ConnectionSlot::established(std::make_shared<test::ScriptedConnection>(std::move(service)));
  return r;
}

// A raw record, bypassing the code under test.
void put_raw(const Repository& r, const es::Address& key, const es::Hash& value) {
  // Writes under any key without the write check or the log line of the store functions. It is
  // used to put a zero over a record. A failed ASSERT leaves only this helper, and the calling
  // test goes on.
  ASSERT_TRUE(
      r.mutable_store->store(r.partition(), key.hash, value, key_address_kind(key)).has_value());
}

TEST(BranchKeys, BranchKeyAddressIsTheNamedHashWithItsKind) {
  // The repository id has a different value in each byte, so swapped or reversed bytes in the key
  // text would change the hash.
  const RepositoryId repository = {0xA1, 0xB2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x10};
  const RepositoryId branch = id_of(0x5C);
  // The kind depends on the key name alone. Of these names only metadata, head and id have a kind
  // of their own; status, history and last sync share kind 0.
  struct Case {
    const char* name;
    std::uint32_t kind;
  } cases[] = {{"branch-metadata", 1},    {"branch-head", 3},         {"id", 2},
               {"branch-head-status", 0}, {"branch-head-history", 0}, {"branch-last-sync", 0}};
  for (const auto& c : cases) {
    const es::Address a = branch_key_address(c.name, repository, branch);
    // The hashed text is the prefix, the name and both ids as lowercase hex, with no separators.
    // For "branch-head" that is 3 + 11 + 32 + 32 = 78 characters.
    EXPECT_EQ(hex_encode(a.hash.bytes),
              b3sum(std::string("hvc") + c.name + hex_encode(repository) + hex_encode(branch)))
        << c.name;
    EXPECT_EQ(key_address_kind(a), c.kind) << c.name;
    // The context is zero after its first four bytes, and the kind read back above has to fit in
    // those, because the hash is already fixed by the text.
    EXPECT_TRUE(std::all_of(a.context.bytes.begin() + 4, a.context.bytes.end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
  // Another repository never shares a per-branch key.
  RepositoryId other = repository;
  // A single changed bit in the repository id is enough to give another key.
  other[15] ^= 1;
  EXPECT_NE(branch_key_address("branch-head", other, branch),
            branch_key_address("branch-head", repository, branch));
}

TEST(BranchKeys, TextKeyAddressLowersTheNameAsPythonDoes) {
  // Capital sigma at the end of a word, dotted capital I, ASCII.
  for (const std::string name : {"Main", "main", "ΟΔΟΣ", "İstanbul", "Feature/ΣΑΣ x"}) {
    const std::string lowered = python_lower(name);
    const es::Address a = text_key_address("id", name);
    // No repository id enters a name key. Entries of different repositories are kept apart by the
    // partition that is passed to the store.
    EXPECT_EQ(hex_encode(a.hash.bytes), b3sum("hvcid" + lowered)) << name;
    EXPECT_EQ(key_address_kind(a), kKeyBranchId);
  }
  EXPECT_EQ(text_key_address("id", "Main"), text_key_address("id", "main"));
  EXPECT_EQ(text_key_address("id", "ΟΔΟΣ"), text_key_address("id", "οδος"));
  // The kind follows the key name here too: the same text under "nm" is untyped.
  EXPECT_EQ(key_address_kind(text_key_address("nm", "Main")), kKeyUntyped);
}

TEST(BranchKeys, MergeCarryKeyIsTheFixedHash) {
  // Neither a repository nor a branch id goes into this key, so it is one constant.
  EXPECT_EQ(hex_encode(storage::merge_dirty_tracking_key().bytes),
            b3sum("hvcmerge-dirty-tracking"));
}

TEST(BranchRecords, LoadAndStoreOneRecord) {
  // The capture has to exist before the first call, because the counts below expect exactly one
  // line for each operation.
  LogCapture logs;
  auto r = memory_repository();
  const RepositoryId b = id_of(0x21);
  auto missing = load_branch_value(*r, "branch-last-sync", b);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), es::Kind::BranchNotFound);
  EXPECT_EQ(missing.error().to_string(), "branch not found: " + hex_encode(b));

  ASSERT_TRUE(store_branch_value(*r, "branch-last-sync", b, hash_of(7)).has_value());
  auto loaded = load_branch_value(*r, "branch-last-sync", b);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, hash_of(7));
  EXPECT_EQ(logs.count("Store branch-last-sync = " + hex_encode(hash_of(7).bytes) + " for branch " +
                       hex_encode(b) + " repository " + hex_encode(r->repository_id)),
            1u);
  EXPECT_EQ(logs.count("Load branch-last-sync for branch " + hex_encode(b) + " repository " +
                       hex_encode(r->repository_id) + ": " + hex_encode(hash_of(7).bytes)),
            1u);
  // Goes over everything captured so far, including whatever the failed load logged.
  for (const auto& rec : logs.records()) {
    EXPECT_EQ(rec.target, "vorn_revision::branch");
    EXPECT_EQ(rec.level, base::kLogInfo);
  }
  // The value sits under the derived key and kind, readable without this code.
  const es::Address key = branch_key_address("branch-last-sync", r->repository_id, b);
  // Reads the store directly with a key built by hand. The last argument is the kind, which is 0
  // for "branch-last-sync".
  EXPECT_EQ(*r->mutable_store->get(r->partition(), key.hash, 0), hash_of(7));
  // An all-zero value reads as absent.
  ASSERT_TRUE(store_branch_value(*r, "branch-last-sync", b, es::Hash{}).has_value());
  EXPECT_EQ(load_branch_value(*r, "branch-last-sync", b).error().kind(), es::Kind::BranchNotFound);
}

TEST(BranchRecords, WithoutWriteAccessNothingIsStoredButTheStoreIsLogged) {
  LogCapture logs;
  // The false argument gives a repository without write access; reading from it still works.
  auto r = memory_repository(false);
  const RepositoryId b = id_of(0x22);
  auto refused = store_branch_value(*r, "branch-metadata", b, hash_of(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), es::Kind::WriteRequired);
  EXPECT_EQ(refused.error().to_string(), "Operation requires write access");
  // The line is logged before access is checked, so its presence in a log does not prove that the
  // value was stored.
  EXPECT_EQ(logs.count_prefix("Store branch-metadata = "), 1u);
  auto name = store_name_to_id(*r, "main", b);
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().kind(), es::Kind::WriteRequired);
  auto head = write_branch_head(*r, b, {}, hash_of(3), false);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind(), es::Kind::WriteRequired);
  // Reads back each of the three refused writes, so that an error returned after a partial write
  // would be noticed.
  EXPECT_EQ(load_branch_value(*r, "branch-metadata", b).error().kind(), es::Kind::BranchNotFound);
  EXPECT_EQ(resolve_branch_name(*r, "main").error().kind(), es::Kind::BranchNotFound);
  EXPECT_EQ(load_branch_value(*r, "branch-head", b).error().kind(), es::Kind::BranchNotFound);
}

TEST(BranchRecords, NameToIdEntryIsTheIdThenZeros) {
  auto r = memory_repository();
  const RepositoryId b = id_of(0x33);
  ASSERT_TRUE(store_name_to_id(*r, "Feature", b).has_value());
  const es::Address key = text_key_address("id", "feature");
  // An entry is a 32-byte value, and an id fills just the first 16 bytes of it.
  auto raw = r->mutable_store->get(r->partition(), key.hash, kKeyBranchId);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::memcmp(raw->bytes.data(), b.data(), 16), 0);
  EXPECT_TRUE(std::all_of(raw->bytes.begin() + 16, raw->bytes.end(),
                          [](std::uint8_t v) { return v == 0; }));
  EXPECT_EQ(*resolve_branch_name(*r, "FEATURE"), b);
  auto missing = resolve_branch_name(*r, "Other Name");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "branch not found: Other Name");
  // The later store of a case variant replaces the id.
  ASSERT_TRUE(store_name_to_id(*r, "feature", id_of(0x34)).has_value());
  // There is one entry for each lowered name, and a later store takes it over without an error.
  // The branch that held the name before then counts as archived.
  EXPECT_EQ(*resolve_branch_name(*r, "Feature"), id_of(0x34));
}

TEST(BranchRecords, HeadOfABranchWithAndWithoutRecords) {
  auto r = memory_repository();
  // The zero id makes no store call: even a repository without a store answers.
  auto bare = std::make_shared<Repository>();
  EXPECT_EQ(*load_branch_head(*bare, RepositoryId{}), es::Hash{});

  const RepositoryId with_metadata = id_of(0x41), nothing = id_of(0x42), full = id_of(0x43);
  // Metadata without a head means a branch that exists but has no revision yet, so its head is
  // zero and not an error. Only an id with neither record is not found.
  ASSERT_TRUE(store_branch_value(*r, "branch-metadata", with_metadata, hash_of(9)).has_value());
  EXPECT_EQ(*load_branch_head(*r, with_metadata), es::Hash{});
  auto missing = load_branch_head(*r, nothing);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "branch not found: " + hex_encode(nothing));
  ASSERT_TRUE(write_branch_head(*r, full, {}, hash_of(5), false).has_value());
  EXPECT_EQ(*load_branch_head(*r, full), hash_of(5));

  // Metadata only the server knows also makes the head zero; nothing is written locally.
  auto service = std::make_shared<FakeRevisionService>();
  // The server knows metadata for this branch, which is enough to turn the earlier error into a
  // zero head.
  service->set_branch(nothing, es::Hash{}, hash_of(0x66));
  connected(r, service);
  EXPECT_EQ(*load_branch_head(*r, nothing), es::Hash{});
  EXPECT_FALSE(branch_metadata_exists(*r, nothing));
}

TEST(BranchRecords, FindMetadataFallsBackToTheServerOnly) {
  auto r = memory_repository();
  const RepositoryId b = id_of(0x51);
  // No remote: the local error.
  auto none = find_branch_metadata(*r, b);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "branch not found: " + hex_encode(b));

  // From here the server is asked whenever the local record is missing. Its answer is only
  // returned, and whatever goes wrong on its side leaves the caller with the local error.
  auto service = std::make_shared<FakeRevisionService>();
  connected(r, service);
  // The server does not know it, or knows it without metadata: the local error.
  EXPECT_EQ(find_branch_metadata(*r, b).error().to_string(), "branch not found: " + hex_encode(b));
  service->set_branch(b, hash_of(1), es::Hash{});
  EXPECT_EQ(find_branch_metadata(*r, b).error().kind(), es::Kind::BranchNotFound);
  service->set_branch(b, hash_of(1), hash_of(0x77));
  EXPECT_EQ(*find_branch_metadata(*r, b), hash_of(0x77));
  EXPECT_FALSE(branch_metadata_exists(*r, b));
  // A failing server also leaves the local error.
  service->fail_next(FakeRevisionService::Op::BranchGet, es::Kind::Disconnected);
  EXPECT_EQ(find_branch_metadata(*r, b).error().kind(), es::Kind::BranchNotFound);
  // The local record wins without asking.
  const auto asked = service->calls(FakeRevisionService::Op::BranchGet);
  ASSERT_TRUE(store_branch_value(*r, "branch-metadata", b, hash_of(0x78)).has_value());
  EXPECT_EQ(*find_branch_metadata(*r, b), hash_of(0x78));
  EXPECT_EQ(service->calls(FakeRevisionService::Op::BranchGet), asked);
}

TEST(BranchRecords, ArchivedWhenTheNameIsGoneOrTakenOver) {
  auto r = memory_repository();
  const RepositoryId live = make_branch(*r, 0x61, "art");
  const es::Hash live_metadata = *load_branch_value(*r, "branch-metadata", live);
  // Without a known name, the function reads it from the metadata blob and looks up which id the
  // name leads to now.
  EXPECT_FALSE(branch_is_archived(*r, live, live_metadata, std::nullopt, {}));
  // The known name and id decide without a lookup.
  EXPECT_FALSE(branch_is_archived(*r, live, live_metadata, "art", live));
  // With both given, only the ids are compared: the name leads to 0x99 and not to this branch, so
  // it is archived although its stored entry is intact.
  EXPECT_TRUE(branch_is_archived(*r, live, live_metadata, "art", id_of(0x99)));

  // Deleted: its name entry is zero.
  const RepositoryId deleted = make_branch(*r, 0x62, "old");
  const es::Hash deleted_metadata = *load_branch_value(*r, "branch-metadata", deleted);
  // A zero entry reads as no entry, so the name in the metadata no longer leads anywhere.
  put_raw(*r, text_key_address("id", "old"), es::Hash{});
  EXPECT_TRUE(branch_is_archived(*r, deleted, deleted_metadata, std::nullopt, {}));
  // Taken over: another branch now holds the name.
  ASSERT_TRUE(store_name_to_id(*r, "art", id_of(0x63)).has_value());
  EXPECT_TRUE(branch_is_archived(*r, live, live_metadata, std::nullopt, {}));
  // Unreadable metadata or a nameless record: not archived.
  EXPECT_FALSE(branch_is_archived(*r, live, hash_of(0xEE), std::nullopt, {}));
  MetadataBytes nameless;
  ASSERT_TRUE(metadata_set_text(nameless, "category", "x").has_value());
  auto nameless_hash = serialize_branch_metadata(*r, id_of(0x64), nameless);
  ASSERT_TRUE(nameless_hash.has_value());
  EXPECT_FALSE(branch_is_archived(*r, id_of(0x64), *nameless_hash, std::nullopt, {}));
}

TEST(BranchRecords, ResolveIdTriesEachSourceInTurn) {
  auto r = memory_repository();
  auto service = std::make_shared<FakeRevisionService>();
  connected(r, service);
  // Read after each step to show which sources needed the server.
  const auto asked = [&] { return service->calls(FakeRevisionService::Op::BranchGet); };

  // 1. 32 hex digits that are not all zero: no store, no server.
  EXPECT_EQ(*resolve_branch_id(*r, "0102030405060708090a0b0c0d0e0f10"),
            (RepositoryId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(asked(), 0u);
  // 2. The local entry, by the lowered name; 32 zero digits are a name like any other.
  ASSERT_TRUE(store_name_to_id(*r, std::string(32, '0'), id_of(0x71)).has_value());
  // load_branch treats this same text as the zero id, so the two functions differ on it.
  EXPECT_EQ(*resolve_branch_id(*r, std::string(32, '0')), id_of(0x71));
  ASSERT_TRUE(store_name_to_id(*r, "Local", id_of(0x72)).has_value());
  EXPECT_EQ(*resolve_branch_id(*r, "LOCAL"), id_of(0x72));
  EXPECT_EQ(asked(), 0u);

  // 3. The server by name, remembered: the next lookup is local, even offline.
  service->set_branch(id_of(0x73), hash_of(1), hash_of(0x74));
  service->set_branch_name(id_of(0x73), "Remote Only");
  EXPECT_EQ(*resolve_branch_id(*r, "Remote Only"), id_of(0x73));
  EXPECT_EQ(asked(), 1u);
  // The server's answer is stored in two places, the name entry and the metadata record.
  EXPECT_EQ(*load_branch_value(*r, "branch-metadata", id_of(0x73)), hash_of(0x74));
  // With the connection gone, the next lookup can succeed only from the stored entry, and it does
  // so in another letter case.
  r->connection = ConnectionSlot::none();
  EXPECT_EQ(*resolve_branch_id(*r, "remote only"), id_of(0x73));

  // 4. The id derived from the name's bytes as given, when it has a non-zero head.
  const std::string name = "Derived";
  RepositoryId derived;
  // The derived id is the first 16 bytes of the BLAKE3 hash of the name, hence 32 hex digits. The
  // name is not lowered first, so "Derived" and "derived" give different ids.
  ASSERT_TRUE(facilities::text::hex_decode_into(b3sum(name).substr(0, 32), derived));
  auto not_yet = resolve_branch_id(*r, name);
  ASSERT_FALSE(not_yet.has_value());
  EXPECT_EQ(not_yet.error().to_string(), "branch not found: Derived");
  ASSERT_TRUE(write_branch_head(*r, derived, {}, hash_of(0x75), false).has_value());
  EXPECT_EQ(*resolve_branch_id(*r, name), derived);
  // Success by derivation also stores the name entry, which is why the lowered spelling now
  // resolves even though its own hash is a different id.
  EXPECT_EQ(*resolve_branch_name(*r, "derived"), derived);
  // A derived id whose head is zero does not count.
  const std::string zero_head = "Zero Head";
  RepositoryId zero_id;
  ASSERT_TRUE(facilities::text::hex_decode_into(b3sum(zero_head).substr(0, 32), zero_id));
  // A metadata record makes load_branch_head succeed with zero, so the resolver has to test the
  // value and not just whether the call succeeded.
  ASSERT_TRUE(store_branch_value(*r, "branch-metadata", zero_id, hash_of(1)).has_value());
  EXPECT_EQ(resolve_branch_id(*r, zero_head).error().kind(), es::Kind::BranchNotFound);
}

// write_branch_head replaces the head only if the stored one equals the expected value, and then
// updates status and history. The last argument decides the status: false records the new head in
// it and true clears it.
TEST(BranchHead, CompareAndSwapWithStatusAndHistory) {
  auto r = memory_repository();
  const RepositoryId b = id_of(0x81);
  auto status = [&] { return load_branch_value(*r, "branch-head-status", b); };

  // First head: from zero.
  ASSERT_TRUE(write_branch_head(*r, b, {}, hash_of(1), false).has_value());
  EXPECT_EQ(*load_branch_head(*r, b), hash_of(1));
  EXPECT_EQ(*status(), hash_of(1));
  EXPECT_EQ(read_branch_head_history(*r, b), std::vector<es::Hash>{hash_of(1)});

  // Rewriting the same head appends nothing; a new head appends one entry.
  ASSERT_TRUE(write_branch_head(*r, b, hash_of(1), hash_of(1), false).has_value());
  // The history is a list of changes, not of writes, so repeating a write is harmless.
  EXPECT_EQ(read_branch_head_history(*r, b).size(), 1u);
  ASSERT_TRUE(write_branch_head(*r, b, hash_of(1), hash_of(2), true).has_value());
  EXPECT_EQ(status().error().kind(), es::Kind::BranchNotFound);  // cleared: zero
  // The newest head comes first.
  EXPECT_EQ(read_branch_head_history(*r, b), (std::vector<es::Hash>{hash_of(2), hash_of(1)}));

  // A stale expected value changes nothing, also when the new head equals the stored one.
  LogCapture logs;
  // The second value equals the stored head and is still refused: what counts is whether the
  // expected value matches, not whether the result would be the same.
  for (const auto& next : {hash_of(3), hash_of(2)}) {
    auto stale = write_branch_head(*r, b, hash_of(1), next, false);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().kind(), es::Kind::BranchAdvanced);
    EXPECT_EQ(stale.error().to_string(),
              "Branch has been advanced by another instance, sync and re-stage to commit");
  }
  // The line names all three hashes: the stored one, the one being written and the expected one.
  // It is counted once because the second attempt writes a different value.
  EXPECT_EQ(logs.count("Branch " + hex_encode(b) + " advanced to " + hex_encode(hash_of(2).bytes) +
                       " while storing latest " + hex_encode(hash_of(3).bytes) + " (expected " +
                       hex_encode(hash_of(1).bytes) + ")"),
            1u);
  EXPECT_EQ(*load_branch_head(*r, b), hash_of(2));
  EXPECT_EQ(status().error().kind(), es::Kind::BranchNotFound);
  EXPECT_EQ(read_branch_head_history(*r, b).size(), 2u);

  // A zero head moves the head and the status, not the history.
  ASSERT_TRUE(write_branch_head(*r, b, hash_of(2), es::Hash{}, false).has_value());
  EXPECT_EQ(load_branch_value(*r, "branch-head", b).error().kind(), es::Kind::BranchNotFound);
  EXPECT_EQ(read_branch_head_history(*r, b).size(), 2u);

  // Skipped bookkeeping: only the head.
  auto context = std::make_shared<ExecutionContext>();
  context->skip_head_bookkeeping = true;
  with_execution_context(context, [&] {
    // Zero is expected because the step before removed the head. The flag holds only inside this
    // call, so the write further down does its bookkeeping again.
    ASSERT_TRUE(write_branch_head(*r, b, es::Hash{}, hash_of(4), false).has_value());
  });
  EXPECT_EQ(*load_branch_value(*r, "branch-head", b), hash_of(4));
  EXPECT_EQ(status().error().kind(), es::Kind::BranchNotFound);
  // The head 4 never enters the history, which can therefore lag behind the real sequence of
  // heads.
  EXPECT_EQ(read_branch_head_history(*r, b).size(), 2u);

  // A missing history pointer starts the chain afresh.
  put_raw(*r, branch_key_address("branch-head-history", r->repository_id, b), es::Hash{});
  // The two older entries can no longer be reached, and neither they nor the skipped head 4
  // return.
  ASSERT_TRUE(write_branch_head(*r, b, hash_of(4), hash_of(5), false).has_value());
  EXPECT_EQ(read_branch_head_history(*r, b), std::vector<es::Hash>{hash_of(5)});
}

TEST(BranchHead, TwoWritersFromOneExpectedHeadOneWins) {
  auto r = memory_repository();
  const RepositoryId b = id_of(0x82);
  ASSERT_TRUE(write_branch_head(*r, b, {}, hash_of(1), false).has_value());
  // A thread that fails for some other reason adds to neither counter, so the two totals would
  // reveal it.
  std::atomic<int> won{0}, advanced{0};
  std::vector<std::thread> writers;
  for (std::uint8_t i = 0; i < 8; ++i) {
    // `i` is captured by value; by reference the threads would read it while the loop changes it.
    writers.emplace_back([&, i] {
      auto w =
          write_branch_head(*r, b, hash_of(1), hash_of(static_cast<std::uint8_t>(10 + i)), false);
      if (w)
        ++won;
      else if (w.error().kind() == es::Kind::BranchAdvanced)
        ++advanced;
    });
  }
  // All threads must be joined before the counters are read and before the vector is destroyed.
  for (auto& t : writers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(advanced.load(), 7);
}

TEST(BranchRecords, LastSyncAndCloneRecords) {
  auto r = memory_repository();
  const RepositoryId b = id_of(0x91);
  // Gives the caller no error to handle.
  store_branch_last_sync(*r, b, hash_of(3));
  EXPECT_EQ(*load_branch_value(*r, "branch-last-sync", b), hash_of(3));
  // A failing store is dropped.
  auto read_only = memory_repository(false);
  store_branch_last_sync(*read_only, b, hash_of(3));

  // The arguments after the name are the id, the metadata hash and the head. The head also becomes
  // the last sync value, and the status is left clear.
  ASSERT_TRUE(store_branch_record(*r, "cloned", b, hash_of(0x10), hash_of(0x11)).has_value());
  EXPECT_EQ(*resolve_branch_name(*r, "cloned"), b);
  EXPECT_EQ(*load_branch_value(*r, "branch-metadata", b), hash_of(0x10));
  EXPECT_EQ(*load_branch_head(*r, b), hash_of(0x11));
  EXPECT_EQ(load_branch_value(*r, "branch-head-status", b).error().kind(),
            es::Kind::BranchNotFound);
  EXPECT_EQ(*load_branch_value(*r, "branch-last-sync", b), hash_of(0x11));
  // With its metadata record present, the name entry is left alone; head and sync move on.
  ASSERT_TRUE(store_branch_record(*r, "renamed", b, hash_of(0x20), hash_of(0x12)).has_value());
  EXPECT_EQ(resolve_branch_name(*r, "renamed").error().kind(), es::Kind::BranchNotFound);
  EXPECT_EQ(*load_branch_value(*r, "branch-metadata", b), hash_of(0x10));
  EXPECT_EQ(*load_branch_head(*r, b), hash_of(0x12));
  EXPECT_EQ(*load_branch_value(*r, "branch-last-sync", b), hash_of(0x12));
}

// A store whose bucket cannot be read fails the load with its own kind, never as "absent".
TEST(BranchRecords, AnUnreadableStoreIsNotAMissingRecord) {
  TempDir dir;
  auto made = test::make_disk_repository(dir.path() / "w");
  ASSERT_TRUE(made);
  auto r = std::make_shared<Repository>(*made);
  const RepositoryId b = id_of(0xA1);
  ASSERT_TRUE(store_branch_value(*r, "branch-head", b, hash_of(1)).has_value());
  // The record has to be on disk before the store is closed, or the reopened one would have
  // nothing to read.
  ASSERT_TRUE(r->mutable_store->flush(true).has_value());
  // Both `r` and `made` hold the store, so both have to let go before it is opened again.
  r->mutable_store.reset();
  made.reset();
  // A newly opened store has to read the record from disk. The earlier instance could have
  // answered from memory and never met the injected failure.
  auto reopened = open_repository_mutable_store(RepositoryConfig{}, r->repository_folder());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  r->mutable_store = *reopened;
  // The first byte of the key's hash picks the group folder that holds the record.
  const auto group = branch_key_address("branch-head", r->repository_id, b).hash.bytes[0];
  io::IoSeam seam;
  // Makes opening that one folder for reading fail while the record itself stays intact.
  seam.fail({io::IoOp::OpenRead, storage::group_folder(r->repository_folder() / "mutable", group)});
  auto failed = load_branch_head(*r, b);
  ASSERT_FALSE(failed.has_value());
  // If the failure looked like a missing head, the lookup would go on to the metadata and could
  // report a zero head for a branch that has one.
  EXPECT_NE(failed.error().kind(), es::Kind::BranchNotFound);
  std::string debug = failed.error().debug_string();
  EXPECT_NE(debug.find("Failed to load data from mutable store"), std::string::npos) << debug;
}

}  // namespace
}  // namespace vorn::revision
