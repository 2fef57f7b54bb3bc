/*
 * Runs the upgrade of a version 1 mutable store, whose records carry no kind, to the typed version
 * 2, and checks the outcome in the files. An upgrade test writes bucket files and a version file
 * by hand, opens a store over them, calls upgrade_mutable_store with a set of probe callbacks,
 * then compares versions, bucket bytes and lookups. The probes answer what the store alone cannot
 * tell, such as whether a value is held content, a metadata blob or a state. They are in-memory
 * fakes at first; towards the end the library's own run against a memory repository and a loopback
 * remote. The old files must exist before the store is opened over them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>

#include "facilities/text/hex.hpp"
#include "log_records.hpp"
#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/mutable_upgrade.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-storage/immutable_bucket.hpp"
#include "vorn-transport/connection.hpp"

namespace vorn::revision {
namespace {

using storage::Hash;
using storage::MutableKeyType;
using storage::MutableStoreEntry;
using testing_support::TempDir;
namespace fs = std::filesystem;

// A connection that can be named but carries no traffic. The upgrade of an old store refuses to
// start on a null connection, and this satisfies it while the probes give the answers.
struct Connection : RemoteConnection {
  std::string remote_url() const override { return "vorn://h/p"; }
  std::string identity() const override { return ""; }
};

// Bytes 0 and 1 choose the bucket file and the tag in byte 3 keeps keys of one bucket apart:
// (0x10, 0x01, 1) and (0x10, 0x01, 2) are two records in the same file.
Hash hash_of(std::uint8_t g, std::uint8_t b, std::uint8_t tag) {
  Hash h;
  h.bytes[0] = g;
  h.bytes[1] = b;
  h.bytes[2] = 0x77;  // an untyped key's byte 2 is whatever its hash holds
  h.bytes[3] = tag;
  return h;
}
// A value naming content: no zero tail.
Hash content_value(std::uint8_t tag) {
  Hash h;
  h.bytes[0] = tag;
  // One byte set in the last 16 is enough to keep the upgrade from reading the value as an ID.
  h.bytes[31] = 0xCC;
  return h;
}
// A value holding an ID: 16 bytes, then 16 zero bytes.
Hash id_value(std::uint8_t tag) {
  Hash h;
  h.bytes[0] = 0xD0;
  // The tag goes into the ID's last byte because the fake key probes build their record keys from
  // id[15]: id_value(6) leads to the branch record key hash_of(0xE0, 6, 0xB0).
  h.bytes[15] = tag;
  return h;
}
std::array<std::uint8_t, 16> id_of(const Hash& v) {
  std::array<std::uint8_t, 16> id;
  std::copy_n(v.bytes.begin(), 16, id.begin());
  return id;
}

// The partition write_initial_store puts its records in; the fake branch key probe expects to be
// called with exactly this one.
const storage::Partition kPartition{{1, 2, 3}};

// Writes a first-format store below `base` ("mutable/index/.." and "version" = 1) holding
// `records`, one bucket per (byte 0, byte 1) of the key as a store of 256 buckets per group
// keeps them.
void write_initial_entries(const fs::path& base, const std::vector<MutableStoreEntry>& records) {
  const fs::path root = base / "mutable";
  fs::create_directories(root / "index");
  std::map<std::pair<int, int>, storage::MutableBucket> buckets;
  for (const MutableStoreEntry& e : records)
    buckets[{e.key.bytes[0], e.key.bytes[1]}].entries.push_back(e);
  for (auto& [gb, bucket] : buckets) {
    // Sorting fills the bucket's index, which holds positions into the entries; readers go through
    // it, so it has to be built before the bucket is written.
    storage::sort_mutable_index(bucket);
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but
    // carries on with whatever files were written so far.
    ASSERT_TRUE(storage::write_bucket(bucket, storage::bucket_index_path(root, gb.first, gb.second),
                                      storage::kMutableInitial, false)
                    .has_value());
  }
  // The version is four bytes, lowest first. The tests below compare the same layout as strings: 1
  // before an upgrade, 2 after it, 3 for a store created new.
  const std::uint8_t one[4] = {1, 0, 0, 0};
  ASSERT_TRUE(io::io_write_file(root / "version", one, false).has_value());
}
void write_initial_store(const fs::path& base, const std::vector<std::pair<Hash, Hash>>& records) {
  std::vector<MutableStoreEntry> entries;
  for (auto& [key, value] : records) entries.push_back({kPartition, key, value});
  write_initial_entries(base, entries);
}

std::string version_bytes(const fs::path& base) {
  auto b = io::io_read_file(base / "mutable" / "version");
  return b ? std::string(b->view()) : "<none>";
}

std::string file_bytes(const fs::path& p) {
  auto b = io::io_read_file(p);
  return b ? std::string(b->view()) : "<none>";
}

// On failure this records the error and returns null. Callers use the handle unchecked, so a store
// that does not open ends the test run there.
MutableStoreHandle open_store(const fs::path& base) {
  auto s = storage::LocalMutableStore::open(base);
  EXPECT_TRUE(s.has_value());
  return s ? *s : nullptr;
}

// The content and branch code as the upgrade sees it, in memory.
struct FakeProbes {
  // The sets are filled by the test before the upgrade and only read while it runs; remote_asked
  // is the one the probes write to, under the mutex.
  std::set<std::array<std::uint8_t, 32>> local, remote;
  std::map<std::array<std::uint8_t, 32>, MetadataBytes> blobs;
  std::set<std::array<std::uint8_t, 32>> states;
  std::atomic<int> remote_asks{0};
  std::set<std::array<std::uint8_t, 32>> remote_asked;
  std::mutex mu;
  bool throw_on_blob = false;

  // The callbacks capture this object by pointer, so it has to outlive every use of the returned
  // probes.
  MutableUpgradeProbes probes() {
    MutableUpgradeProbes p;
    p.immutable_contains = [this](const ImmutableStoreHandle&, const storage::Partition&,
                                  const Hash& v) { return local.contains(v.bytes); };
    p.remote_contains = [this](const std::shared_ptr<RemoteConnection>& c,
                               const std::array<std::uint8_t, 16>&, const Hash& v) {
      EXPECT_NE(c, nullptr);
      // The question is noted before it is answered, whatever the answer, so a test can prove that
      // a value was never sent to the remote at all.
      std::lock_guard l(mu);
      remote_asked.insert(v.bytes);
      return remote.contains(v.bytes);
    };
    p.read_metadata_blob = [this](const Repository&,
                                  const Hash& v) -> std::optional<MetadataBytes> {
      // The failure leaves the probe as an exception, not as an empty result, to show that the
      // upgrade turns it into an error of its own.
      if (throw_on_blob) throw std::runtime_error("blob reader gave up");
      auto it = blobs.find(v.bytes);
      if (it == blobs.end()) return std::nullopt;
      return it->second;
    };
    p.state_address = [this](const Repository&, const Hash& v) -> std::optional<Hash> {
      if (!states.contains(v.bytes)) return std::nullopt;
      // Each known revision gets this same nonzero address: the cases differ only in whether there
      // is a state, not in where it lies.
      Hash a;
      a.bytes[5] = 1;
      return a;
    };
    // Record keys derived from the ID: group 0xE0 for branches, 0xE1 for repositories.
    p.branch_metadata_key = [](const storage::Partition& leading,
                               const std::array<std::uint8_t, 16>& id) {
      EXPECT_EQ(leading, kPartition);
      return hash_of(0xE0, id[15], 0xB0);
    };
    p.repository_metadata_key = [](const std::array<std::uint8_t, 16>& id) {
      return hash_of(0xE1, id[15], 0xB1);
    };
    return p;
  }
};

// The default value is one byte long, which matters for "protect": with "x" the blob counts as
// branch metadata, with the two bytes "xy" it does not.
MetadataBytes blob_with(std::string_view key, std::string_view value = "x") {
  MetadataBytes r;
  EXPECT_TRUE(metadata_set_text(r, key, value).has_value());
  return r;
}

// Puts one record per case into a single store and upgrades it once. Names are resolved through
// other records of the same store, so the rows depend on each other and cannot be split up or
// dropped one by one.
TEST(MutableUpgrade, EveryRecordGetsItsKind) {
  TempDir dir;
  FakeProbes fake;
  struct Row {
    const char* what;
    Hash key, value;
    MutableKeyType kind;
  };
  const Hash branch_meta = content_value(1), repo_meta = content_value(2),
             latest = content_value(3), remote_only = content_value(4), nowhere = content_value(5),
             branch_name = id_value(6), repo_name = id_value(7), unknown_name = id_value(8),
             both_meta = content_value(9), long_protect = content_value(10),
             parent_meta = content_value(11), short_parent = content_value(12),
             both_names = id_value(10), zero_record = id_value(11);
  Hash small;  // a counter: 8 bytes, then zeros
  small.bytes.fill(0);
  for (int i = 0; i < 8; ++i) small.bytes[i] = static_cast<std::uint8_t>(0x40 + i);
  fake.local = {branch_meta.bytes,  repo_meta.bytes,   latest.bytes,      both_meta.bytes,
                long_protect.bytes, parent_meta.bytes, short_parent.bytes};
  // The remote holds branch_name as well, so if the upgrade did ask about an ID, it would get a
  // yes and the check on remote_asked would catch it.
  fake.remote = {remote_only.bytes, branch_name.bytes};
  fake.blobs[branch_meta.bytes] = blob_with("protect");
  fake.blobs[repo_meta.bytes] = blob_with("description");
  // This blob has a key of each sort, "default-branch" for a repository and "category" for a
  // branch; its row expects the branch to win.
  MetadataBytes both = blob_with("default-branch");
  ASSERT_TRUE(metadata_set_text(both, "category", "c").has_value());
  fake.blobs[both_meta.bytes] = both;
  fake.blobs[long_protect.bytes] = blob_with("protect", "xy");
  fake.blobs[parent_meta.bytes] = blob_with("parent", std::string(16, 'p'));
  fake.blobs[short_parent.bytes] = blob_with("parent", std::string(15, 'p'));
  // repo_meta is listed as a state too, yet its row expects repositoryMetadata: what the blob's
  // keys say outranks a state found at the same address.
  fake.states = {latest.bytes, repo_meta.bytes};
  // An ID gets its kind from the record it leads to. branch_name is id_value(6), the probe derives
  // hash_of(0xE0, 6, 0xB0), and the row with that key makes it a branchId. id_value(8) leads to
  // keys no row has, so it stays untyped. The record rows themselves hold a value no store has,
  // which leaves them untyped as well.
  const std::vector<Row> rows = {
      {"protect key", hash_of(0x10, 0x01, 1), branch_meta, MutableKeyType::branchMetadata},
      {"description only", hash_of(0x10, 0x01, 2), repo_meta, MutableKeyType::repositoryMetadata},
      {"branch key wins", hash_of(0x11, 0x02, 3), both_meta, MutableKeyType::branchMetadata},
      {"stored state", hash_of(0x12, 0x03, 4), latest, MutableKeyType::branchLatestPointer},
      {"remote content, no keys", hash_of(0x13, 0x04, 5), remote_only, MutableKeyType::untyped},
      {"held nowhere", hash_of(0x13, 0x04, 6), nowhere, MutableKeyType::untyped},
      // An ID tail is never looked up remotely even when the remote would say yes.
      {"branch name", hash_of(0x14, 0x05, 7), branch_name, MutableKeyType::branchId},
      {"repository name", hash_of(0x14, 0x06, 8), repo_name, MutableKeyType::repositoryId},
      {"unknown name", hash_of(0x15, 0x07, 9), unknown_name, MutableKeyType::untyped},
      {"branch metadata record", hash_of(0xE0, 6, 0xB0), nowhere, MutableKeyType::untyped},
      {"repository metadata record", hash_of(0xE1, 7, 0xB1), nowhere, MutableKeyType::untyped},
      {"a counter", hash_of(0x16, 0x08, 10), small, MutableKeyType::untyped},
      {"protect of two bytes", hash_of(0x17, 0x09, 11), long_protect, MutableKeyType::untyped},
      {"parent of 16 bytes", hash_of(0x17, 0x09, 12), parent_meta, MutableKeyType::branchMetadata},
      {"parent of 15 bytes", hash_of(0x17, 0x09, 13), short_parent, MutableKeyType::untyped},
      // Both a branch and a repository record for the ID: the branch wins.
      {"branch and repository name", hash_of(0x18, 0x0A, 14), both_names, MutableKeyType::branchId},
      {"its branch record", hash_of(0xE0, 10, 0xB0), nowhere, MutableKeyType::untyped},
      {"its repository record", hash_of(0xE1, 10, 0xB1), nowhere, MutableKeyType::untyped},
      // A record holding zero is no record.
      {"name of a zero record", hash_of(0x19, 0x0B, 15), zero_record, MutableKeyType::untyped},
      {"the zero record", hash_of(0xE0, 11, 0xB0), Hash{}, MutableKeyType::untyped},
  };
  std::vector<std::pair<Hash, Hash>> records;
  for (auto& r : rows) records.push_back({r.key, r.value});
  write_initial_store(dir.path(), records);

  auto store = open_store(dir.path());
  ASSERT_TRUE(store->needs_upgrade());
  // Log capture has to start before the upgrade, since the checks below read the lines it writes.
  test::LogRecords logs;
  auto up =
      upgrade_mutable_store(store, nullptr, std::make_shared<Connection>(), {}, fake.probes());
  ASSERT_TRUE(up.has_value()) << up.error().to_string();
  EXPECT_FALSE(store->needs_upgrade());
  EXPECT_EQ(version_bytes(dir.path()), std::string("\x02\x00\x00\x00", 4));
  EXPECT_FALSE(fake.remote_asked.contains(branch_name.bytes));
  EXPECT_FALSE(fake.remote_asked.contains(small.bytes));
  // Row 11 is the counter: the upgrade must not log its key. The index is a plain position, so a
  // row inserted above it means changing this number, and likewise row 0 below.
  EXPECT_TRUE(logs.with(facilities::text::hex_encode(rows[11].key.bytes)).empty());
  EXPECT_TRUE(fake.remote_asked.contains(remote_only.bytes));
  EXPECT_EQ(logs.with("Upgrading mutable store from initial to typed items").at(0).level,
            base::kLogWarn);
  const std::string branch_meta_line = "Mutable key " +
                                       facilities::text::hex_encode(rows[0].key.bytes) +
                                       " found to be branch metadata";
  EXPECT_EQ(logs.with(branch_meta_line).size(), 1u);
  EXPECT_EQ(logs.with(" found to be branch name -> ID: " +
                      facilities::text::hex_encode(id_of(branch_name)))
                .size(),
            1u);

  // The upgraded handle is let go so that the lookups below run on a store opened from the files.
  store.reset();
  auto reopened = open_store(dir.path());
  EXPECT_FALSE(reopened->needs_upgrade());
  for (auto& r : rows) {
    // The kind is part of the lookup, so a hit proves both the value and the kind the upgrade
    // chose.
    auto got = reopened->get(kPartition, r.key, static_cast<std::uint32_t>(r.kind));
    // A record whose value is zero reads as absent, so there is no value to compare for this row.
    if (r.value == Hash{}) {
      EXPECT_FALSE(got.has_value()) << r.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << r.what;
    EXPECT_EQ(*got, r.value) << r.what;
    // A typed record must no longer answer to kind 0, which shows it was moved to its typed key
    // and not stored under both.
    if (r.kind != MutableKeyType::untyped) {
      EXPECT_FALSE(reopened->get(kPartition, r.key, 0).has_value()) << r.what;
    }
  }
}

// Covers the two early ways out: a store that needs no upgrade succeeds without a connection,
// while one that needs it fails without one and keeps its files byte for byte.
TEST(MutableUpgrade, NothingToDoOrNothingToDoItWith) {
  TempDir fresh, old;
  FakeProbes fake;
  auto probes = fake.probes();
  // A new store (version 3): returns at once, even without a connection.
  auto store = open_store(fresh.path());
  ASSERT_FALSE(store->needs_upgrade());
  EXPECT_TRUE(upgrade_mutable_store(store, nullptr, nullptr, {}, probes).has_value());
  EXPECT_EQ(version_bytes(fresh.path()), std::string("\x03\x00\x00\x00", 4));

  // An old store without a connection is left as it was.
  write_initial_store(old.path(), {{hash_of(1, 1, 1), content_value(1)}});
  const fs::path bucket = storage::bucket_index_path(old / "mutable", 1, 1);
  // TempDir reads by a path relative to its own folder, hence the conversion from the full bucket
  // path.
  const std::string before = old.read(bucket.lexically_relative(old.path()));
  auto needs = open_store(old.path());
  auto up = upgrade_mutable_store(needs, nullptr, nullptr, {}, probes);
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().to_string(), "Mutable store upgrade requires a remote connection");
  EXPECT_TRUE(needs->needs_upgrade());
  EXPECT_EQ(old.read(bucket.lexically_relative(old.path())), before);
  EXPECT_EQ(version_bytes(old.path()), std::string("\x01\x00\x00\x00", 4));
}

TEST(MutableUpgrade, AnEmptyIndexWritesNoBuckets) {
  TempDir dir;
  // With no records the helper still makes the index folder and the version file, so the store
  // opens as an old one that holds nothing.
  write_initial_store(dir.path(), {});
  auto store = open_store(dir.path());
  ASSERT_TRUE(store->needs_upgrade());
  FakeProbes fake;
  ASSERT_TRUE(
      upgrade_mutable_store(store, nullptr, std::make_shared<Connection>(), {}, fake.probes())
          .has_value());
  EXPECT_EQ(version_bytes(dir.path()), std::string("\x02\x00\x00\x00", 4));
  // Only regular files are counted; empty folders below the index would be no fault.
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(dir / "mutable" / "index")) {
    files += e.is_regular_file();
  }
  EXPECT_EQ(files, 0u);
}

// An exception while kinds are being decided must stop the upgrade before it writes. The bucket
// compared is the one of the other record, whose value is not held locally, so even a record
// without trouble of its own stays unconverted.
TEST(MutableUpgrade, AFailedTaskWritesNothing) {
  TempDir dir;
  write_initial_store(dir.path(),
                      {{hash_of(1, 1, 1), content_value(1)}, {hash_of(9, 9, 2), content_value(2)}});
  const fs::path bucket = storage::bucket_index_path(dir / "mutable", 9, 9);
  const std::string before = file_bytes(bucket);
  FakeProbes fake;
  // Only the first value is held here, so its blob is the one that gets read, and reading it
  // throws.
  fake.local = {content_value(1).bytes};
  fake.throw_on_blob = true;
  auto store = open_store(dir.path());
  auto up =
      upgrade_mutable_store(store, nullptr, std::make_shared<Connection>(), {}, fake.probes());
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().to_string(), "Failed to migrate initial version to typed version");
  EXPECT_TRUE(store->needs_upgrade());
  EXPECT_EQ(file_bytes(bucket), before);
  EXPECT_EQ(version_bytes(dir.path()), std::string("\x01\x00\x00\x00", 4));
}

// Buckets are converted in ascending order of group and the run stops at the first failure. With
// groups 0x10, 0x80 and 0xF0 and the middle one blocked, the first is converted, the last is
// untouched and the version stays 1, so the next run picks up the rest.
TEST(MutableUpgrade, ARunAfterAFailedWriteConvertsOnlyTheRest) {
  TempDir dir;
  const Hash early = hash_of(0x10, 0x01, 1), failing = hash_of(0x80, 0x10, 2),
             late = hash_of(0xF0, 0x02, 3);
  write_initial_store(
      dir.path(),
      {{early, content_value(1)}, {failing, content_value(2)}, {late, content_value(3)}});
  const fs::path root = dir / "mutable";
  auto path_of = [&](const Hash& k) {
    return storage::bucket_index_path(root, k.bytes[0], k.bytes[1]);
  };
  // A folder in the way of the temporary file makes that bucket's write fail.
  fs::path blocker = path_of(failing);
  blocker += ".tmp";
  // The entry inside keeps the folder from being empty, so neither a plain remove nor a rename
  // over it clears the way.
  fs::create_directories(blocker / "x");
  FakeProbes fake;
  const std::string late_before = file_bytes(path_of(late));
  {
    auto store = open_store(dir.path());
    auto up =
        upgrade_mutable_store(store, nullptr, std::make_shared<Connection>(), {}, fake.probes());
    ASSERT_FALSE(up.has_value());
    EXPECT_NE(up.error().to_string().find("serialize failed"), std::string::npos)
        << up.error().to_string();
    EXPECT_TRUE(store->needs_upgrade());
  }
  EXPECT_EQ(version_bytes(dir.path()), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(file_bytes(path_of(late)), late_before);
  struct stat converted {};
  // Taken after the failed run, so this is the inode of the bucket as that run left it.
  ASSERT_EQ(::stat(path_of(early).c_str(), &converted), 0);

  fs::remove_all(blocker);
  auto store = open_store(dir.path());
  ASSERT_TRUE(store->needs_upgrade());
  ASSERT_TRUE(
      upgrade_mutable_store(store, nullptr, std::make_shared<Connection>(), {}, fake.probes())
          .has_value());
  struct stat after {};
  ASSERT_EQ(::stat(path_of(early).c_str(), &after), 0);
  // A bucket is written to a temporary file beside the old one, so a rewrite would give the path
  // another inode. The same number also proves that the first run had converted it, or this run
  // would have had to.
  EXPECT_EQ(after.st_ino, converted.st_ino);  // left alone, not rewritten
  EXPECT_EQ(version_bytes(dir.path()), std::string("\x02\x00\x00\x00", 4));
  store.reset();
  auto reopened = open_store(dir.path());
  // The fake knows none of the three values, so each record ends up untyped and is found with kind
  // 0.
  for (const Hash& k : {early, failing, late}) {
    EXPECT_TRUE(reopened->get(kPartition, k, 0).has_value());
  }
}

// Equal keys of two partitions are indexed partition by partition; a bucket already in the
// typed format is left as it is.
TEST(MutableUpgrade, EqualKeysGoInPartitionOrderAndTypedBucketsStay) {
  TempDir dir;
  const Hash key = hash_of(0x20, 0x01, 1), typed = storage::typed_key(hash_of(0x21, 0x02, 2), 0);
  const storage::Partition low{{1}}, high{{2}};
  // The higher partition is listed first on purpose: an index that merely followed the order of
  // the records would put it ahead of the lower one.
  write_initial_entries(dir.path(), {{high, key, content_value(1)}, {low, key, content_value(2)}});
  storage::MutableBucket kept;
  kept.entries.push_back({kPartition, typed, content_value(3)});
  storage::sort_mutable_index(kept);
  // The typed bucket is placed next to the old one while the version file still says 1, the same
  // mix an upgrade stopped halfway leaves behind.
  const fs::path kept_path = storage::bucket_index_path(dir / "mutable", 0x21, 0x02);
  ASSERT_TRUE(
      storage::write_bucket(kept, kept_path, storage::kMutableTypedItems, false).has_value());
  const std::string kept_bytes = file_bytes(kept_path);
  FakeProbes fake;
  auto store = open_store(dir.path());
  ASSERT_TRUE(
      upgrade_mutable_store(store, nullptr, std::make_shared<Connection>(), {}, fake.probes())
          .has_value());
  EXPECT_EQ(file_bytes(kept_path), kept_bytes);
  auto bucket = storage::read_mutable_bucket(dir / "mutable", 0x20, 0x01, true);
  ASSERT_TRUE(bucket.has_value());
  ASSERT_EQ(bucket->entries.size(), 2u);
  // The index gives the order and the entries may lie in any, so the check goes through index[0]
  // and index[1].
  EXPECT_EQ(bucket->entries[bucket->index[0]].partition, low);
  EXPECT_EQ(bucket->entries[bucket->index[1]].partition, high);
  store.reset();
  auto reopened = open_store(dir.path());
  // Each partition keeps its own value: the low one was written with 2 and the high one with 1, so
  // a mix-up of the equal keys would show here.
  EXPECT_EQ(*reopened->get(low, key, 0), content_value(2));
  EXPECT_EQ(*reopened->get(high, key, 0), content_value(1));
  EXPECT_EQ(*reopened->get(kPartition, typed, 0), content_value(3));
}

// The library's own probes over the records a repository really keeps: every record gets the
// kind its own code reads it with.
TEST(MutableUpgrade, TheLibrarysProbesTypeARepositorysRecords) {
  TempDir dir;
  auto repository = test::memory_repository(0x42);
  const storage::Partition partition = repository->partition();
  RepositoryId branch;
  for (std::size_t i = 0; i < branch.size(); ++i) branch[i] = static_cast<std::uint8_t>(0xB0 + i);

  MetadataBytes branch_record;
  ASSERT_TRUE(metadata_set_text(branch_record, "name", "main").has_value());
  // "category" is a key that marks a blob as a branch's; without one of that sort the record would
  // have no branch kind to be recognised by.
  ASSERT_TRUE(metadata_set_text(branch_record, "category", "project").has_value());
  auto branch_meta = write_metadata_blob(*repository, branch_record);
  ASSERT_TRUE(branch_meta) << branch_meta.error().to_string();
  RepositoryMetadata about;
  about.name = "project";
  about.description = "a repository";
  about.default_branch = branch;
  auto repository_record = repository_metadata_record(about);
  ASSERT_TRUE(repository_record);
  auto repository_meta = write_metadata_blob(*repository, *repository_record);
  ASSERT_TRUE(repository_meta) << repository_meta.error().to_string();
  auto revision = test::write_state(*repository, {test::StateRow::file("a.txt", "alpha")});
  ASSERT_TRUE(revision) << revision.error().to_string();

  // Copies the ID to the front of the hash and leaves the rest zero, the tail by which the upgrade
  // tells an ID from content.
  auto id_value_of = [](const RepositoryId& id) {
    Hash v;
    std::copy(id.begin(), id.end(), v.bytes.begin());
    return v;
  };
  Hash elsewhere;  // content no store here holds
  elsewhere.bytes.fill(0x5C);
  struct Row {
    const char* what;
    storage::Partition partition;
    Hash key, value;
    MutableKeyType kind;
  };
  // The keys come from the library's own key functions, so the test breaks if these and the probes
  // drift apart. Both name rows need their metadata rows in the same store to get their kind. The
  // repository's name lies in the default partition and its metadata in the repository's, so that
  // match has to work across partitions.
  const std::vector<Row> rows = {
      {"branch name to ID", partition, text_key_address("id", "main").hash, id_value_of(branch),
       MutableKeyType::branchId},
      {"branch metadata", partition,
       branch_key_address("branch-metadata", repository->repository_id, branch).hash, *branch_meta,
       MutableKeyType::branchMetadata},
      {"branch head", partition,
       branch_key_address("branch-head", repository->repository_id, branch).hash, revision->address,
       MutableKeyType::branchLatestPointer},
      {"repository metadata", partition, repository_metadata_key(repository->repository_id),
       *repository_meta, MutableKeyType::repositoryMetadata},
      {"repository name to ID", storage::Partition{}, repository_name_key("project"),
       id_value_of(repository->repository_id), MutableKeyType::repositoryId},
      // Not held here, and the remote cannot be asked: a plain value.
      {"content held nowhere", partition, hash_of(0x30, 0x01, 1), elsewhere,
       MutableKeyType::untyped},
  };
  std::vector<MutableStoreEntry> entries;
  for (const Row& r : rows) entries.push_back({r.partition, r.key, r.value});
  write_initial_entries(dir.path(), entries);

  auto store = open_store(dir.path());
  ASSERT_TRUE(store->needs_upgrade());
  const auto probes = record_upgrade_probes();
  // The probes are listed by hand; one added to the struct later is not checked until it is added
  // here too.
  for (bool set :
       {static_cast<bool>(probes.immutable_contains), static_cast<bool>(probes.remote_contains),
        static_cast<bool>(probes.read_metadata_blob), static_cast<bool>(probes.state_address),
        static_cast<bool>(probes.branch_metadata_key),
        static_cast<bool>(probes.repository_metadata_key)}) {
    EXPECT_TRUE(set);
  }
  // The immutable store passed is the repository's, where the blobs and the state were written;
  // the mutable store is the one on disk, not the repository's own.
  auto up =
      upgrade_mutable_store(store, repository->immutable_store, std::make_shared<Connection>(),
                            repository->repository_id, branch_services().upgrade_probes);
  ASSERT_TRUE(up.has_value()) << up.error().to_string();
  store.reset();
  auto reopened = open_store(dir.path());
  for (const Row& r : rows) {
    auto got = reopened->get(r.partition, r.key, static_cast<std::uint32_t>(r.kind));
    ASSERT_TRUE(got.has_value()) << r.what;
    EXPECT_EQ(*got, r.value) << r.what;
  }
}

// The remote probe asks the loopback remote's storage about the one address: held there
// (under the zero context) is yes; held under another context, missing, or a failed query is
// no.
TEST(MutableUpgradeRemote, TheRemoteIsAskedAboutTheValueAlone) {
  (void)transport::take_registered_connections();
  vorn::testing::LoopbackRemote remote;
  const RepositoryId repository{0x42, 0x43};
  transport::ConnectOptions options;
  options.repository = repository;
  auto connected = transport::connect(remote.address(), options);
  ASSERT_TRUE(connected) << connected.error().to_string();
  auto connection = std::make_shared<TransportConnection>(*connected);
  const auto partition = vorn::testing::partition_of(repository);
  Hash held, other_context, missing;
  held.bytes.fill(0x11);
  other_context.bytes.fill(0x22);
  missing.bytes.fill(0x33);
  // Stores one byte of content under the given hash, with each byte of the context set to the
  // given number; 0 gives the zero context the probe asks for.
  auto hold = [&](const Hash& h, std::uint8_t context) {
    storage::Address a;
    a.hash = h;
    a.context.bytes.fill(context);
    remote.store().insert(partition, a, storage::Fragment{0, 1, 1}, storage::IoBytes::copy_of("x"));
  };
  hold(held, 0);
  hold(other_context, 7);
  const auto ask = record_upgrade_probes().remote_contains;
  const std::string query = vorn::testing::LoopbackRemote::kStorage + "Query";
  // Counted after connecting, so that queries made before this point do not enter the total.
  const std::size_t before = remote.server().calls(query).size();
  EXPECT_TRUE(ask(connection, repository, held));
  EXPECT_FALSE(ask(connection, repository, other_context));
  EXPECT_FALSE(ask(connection, repository, missing));
  // Three questions, three queries: a miss is not asked again and no answer comes without asking
  // the remote.
  EXPECT_EQ(remote.server().calls(query).size() - before, 3u);
  // The failing query is about the value that is held, so the no can only come from the failure. A
  // retry would succeed and turn it into a yes.
  remote.fail_next("Query", grpc::StatusCode::INTERNAL, "broken");
  EXPECT_FALSE(ask(connection, repository, held));
  // Without a connection the probe answers no and does not touch the pointer.
  EXPECT_FALSE(ask(nullptr, repository, held));
  // The test's handle is dropped, then the registered connections are taken and discarded, both
  // while the loopback remote still exists.
  connection.reset();
  (void)transport::take_registered_connections();
}

}  // namespace
}  // namespace vorn::revision
