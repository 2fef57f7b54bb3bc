/*
 * Tests the bucket files of the immutable store, the search inside a bucket, and the level files
 * that record how many buckets a group is split into. A bucket keeps its entries apart from an
 * index that lists them in key order, and the file holds a 16-byte header, then the index, then
 * the records. Loading tells damaged files, which are reset, from newer or unreadable ones, which
 * are kept. Changing the bucket count goes through ".new" files and a "level.pending" file, so
 * that an interrupted change can be finished on the next open. The tests inject I/O faults through
 * IoSeam to check this.
 */
#include "vorn-storage/immutable_bucket.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "testing/temp_dir.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-io/io_seam.hpp"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;

// Bytes not set here stay zero, so the arguments alone decide how entries sort. The access stamp
// is nonzero so that a conversion which has to clear it can be seen to do so.
ImmutableStoreEntry entry(std::uint8_t h0, std::uint8_t h1, std::uint8_t ctx,
                          std::uint8_t part = 0) {
  ImmutableStoreEntry e{};
  e.address.hash.bytes[0] = h0;
  e.address.hash.bytes[1] = h1;
  e.address.context.bytes[0] = ctx;
  e.partition.bytes[0] = part;
  e.data.flags = 0x100000;
  e.data.size_payload = 10;
  e.data.size_content = 10;
  e.data.pack_file = 1;
  e.data.last_access = 77;
  return e;
}

ImmutableBucket bucket_of_entries(std::vector<ImmutableStoreEntry> es) {
  ImmutableBucket b;
  // Each search runs on the bucket as built so far, which keeps the index in key order whatever
  // order the entries arrive in.
  for (auto& e : es) insert_entry(b, search_bucket(b, e.partition, e.address).insert, e);
  b.loaded = true;
  return b;
}

// Builds a raw file with the version at byte 0, the count at byte 8 and a zeroed body, so cases
// can describe files the encoder would not produce.
std::vector<std::uint8_t> header(std::uint32_t version, std::uint32_t count, std::size_t body) {
  std::vector<std::uint8_t> out(16 + body, 0);
  std::memcpy(out.data(), &version, 4);
  std::memcpy(out.data() + 8, &count, 4);
  return out;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

TEST(BucketFile, EncodedBucketsReadBackEntryForEntry) {
  // The entries are given out of key order, so the index differs from storage order and both have
  // to survive the round trip.
  auto b = bucket_of_entries({entry(1, 9, 0), entry(1, 2, 1), entry(1, 2, 0), entry(1, 2, 0, 1)});
  auto bytes = encode_bucket_file(b, 5);
  // Each entry costs 100 bytes: a 4-byte index slot and a 96-byte record.
  EXPECT_EQ(bytes.size(), 16u + 4 * 100);
  auto d = decode_bucket_file(bytes, "x");
  ASSERT_EQ(d.outcome, BucketDecode::Loaded);
  ASSERT_EQ(d.bucket.entries.size(), 4u);
  EXPECT_EQ(d.bucket.index, b.index);
  EXPECT_EQ(std::memcmp(d.bucket.entries.page(0).data(), b.entries.page(0).data(), 4 * 96), 0);
}

TEST(BucketFile, FormatAndCorruptCases) {
  auto good =
      encode_bucket_file(bucket_of_entries({entry(1, 1, 0), entry(1, 2, 0), entry(1, 3, 0)}), 5);
  // The index starts at byte 16 with 4 bytes per slot, so the edits below at 16, 20 and 24 change
  // slots 0, 1 and 2.
  auto dup = good;
  put32(dup, 16 + 4, 0);  // index 0, 0, 2
  auto high = good;
  put32(high, 16 + 8, 3);  // index names entry 3 of 3
  auto swapped = good;
  put32(swapped, 16, 1);
  put32(swapped, 20, 0);  // permutation, but out of key order
  auto legacy = header(3, 2, 192);
  // The body size is checked against the count. Cutting the file to 266 bytes leaves a 250-byte
  // body, room for 2 whole entries against a count of 3, which is corrupt. A 99-byte body holds no
  // entry at all and loads as an empty bucket despite its count. Version 6 is incompatible rather
  // than corrupt, and that difference decides whether load_bucket keeps the file.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    BucketDecode outcome;
    std::size_t entries;
    const char* message;
  } cases[] = {
      {"ten bytes", std::vector<std::uint8_t>(10, 0), BucketDecode::Corrupt, 0,
       "file size 10 smaller than header size 16"},
      {"version 6", header(6, 0, 0), BucketDecode::Incompatible, 0,
       "Incompatible store version 6 encountered"},
      {"version 0", header(0, 0, 0), BucketDecode::Corrupt, 0, "invalid store version 0"},
      {"version 65535", header(65535, 0, 0), BucketDecode::Corrupt, 0,
       "invalid store version 65535"},
      {"count 3, 300 bytes", good, BucketDecode::Loaded, 3, ""},
      {"count 3, 250 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 266),
       BucketDecode::Corrupt, 0, "unexpected count 3 when expecting 2"},
      {"less than a record", header(5, 3, 99), BucketDecode::Loaded, 0, ""},
      {"version 3", legacy, BucketDecode::Converted, 2, ""},
      {"index repeats an entry", dup, BucketDecode::Corrupt, 0, "not a permutation"},
      {"index beyond the count", high, BucketDecode::Corrupt, 0, "not a permutation"},
      {"index out of key order", swapped, BucketDecode::Corrupt, 0, "out of order"},
  };
  // The legacy case is picked by its position, so a case inserted before it has to move this index
  // too. Without this edit both slots would name record 0, which is not a permutation.
  put32(cases[7].bytes, 16 + 4, 1);  // legacy index 0, 1
  cases[7].bytes[24 + 88] = 1;       // the second record's hash sorts after the first
  for (const auto& c : cases) {
    auto d = decode_bucket_file(c.bytes, "f");
    EXPECT_EQ(d.outcome, c.outcome) << c.name;
    EXPECT_EQ(d.bucket.entries.size(), c.entries) << c.name;
    // An empty expected message matches any text, so the cases that load do not check it.
    EXPECT_NE(d.message.find(c.message), std::string::npos) << c.name << ": " << d.message;
  }
}

TEST(BucketFile, LegacyRecordsGetNoAccessStamp) {
  auto b = header(2, 1, 96);
  auto e = entry(4, 4, 4);
  // With one entry the index takes bytes 16 to 20 and the record follows at 20. Old records are 88
  // bytes rather than 96.
  std::memcpy(b.data() + 20, &e, 88);
  auto d = decode_bucket_file(b, "f");
  ASSERT_EQ(d.outcome, BucketDecode::Converted);
  EXPECT_EQ(d.bucket.entries[0].address, e.address);
  EXPECT_EQ(d.bucket.entries[0].data.pack_file, 1u);
  // The source entry carried the stamp 77, but a converted record has to start at zero.
  EXPECT_EQ(d.bucket.entries[0].data.last_access, 0u);
}

TEST(BucketFile, LoadResetsCorruptFilesAndKeepsOthers) {
  testing_support::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(group_folder(root, 0));
  const fs::path path = bucket_index_path(root, 0, 0);
  bool converted = false;
  ImmutableBucket b;
  ASSERT_TRUE(load_bucket(b, root, 0, 0, converted));  // missing: empty
  EXPECT_TRUE(b.loaded);

  dir.write(path.lexically_relative(root), "0123456789");
  // Resetting the bucket clears its loaded flag, so the check below sees what this load did and
  // not the one before.
  b = {};
  ASSERT_TRUE(load_bucket(b, root, 0, 0, converted));
  EXPECT_TRUE(b.loaded);
  // A corrupt file is removed and the bucket counts as loaded and empty, so the store can carry
  // on.
  EXPECT_FALSE(fs::exists(path));

  auto newer = header(6, 0, 0);
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // load reads them.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(newer.data()), 16);
  b = {};
  EXPECT_FALSE(load_bucket(b, root, 0, 0, converted));
  EXPECT_FALSE(b.loaded);
  // A newer format may hold good data, so the load fails and leaves the file in place.
  EXPECT_TRUE(fs::exists(path));

  // A read that fails keeps the file: the next load may well succeed.
  ASSERT_TRUE(write_bucket(bucket_of_entries({entry(0, 0, 1)}), path, 5, true));
  {
    // The fault is confined to this block; the load after it has to find the entry still there.
    io::IoSeam seam;
    seam.fail({.op = io::IoOp::OpenRead, .path = path, .error = EIO});
    b = {};
    EXPECT_FALSE(load_bucket(b, root, 0, 0, converted));
  }
  b = {};
  ASSERT_TRUE(load_bucket(b, root, 0, 0, converted));
  EXPECT_EQ(b.entries.size(), 1u);
}

TEST(BucketFile, WriteGoesThroughATemporaryFileAndAFlush) {
  testing_support::TempDir dir;
  const fs::path path = dir / "index_00";
  io::IoSeam seam;
  ASSERT_TRUE(write_bucket(bucket_of_entries({entry(0, 0, 1)}), path, 5, true));
  fs::path tmp = path;
  // This appends to the file name itself; the / operator would have made a child path.
  tmp += ".tmp";
  auto renames = seam.calls(io::IoOp::Rename);
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0].path, tmp);
  EXPECT_EQ(renames[0].target, path);
  // Syncing the file protects its contents and syncing the folder protects the rename, so both are
  // needed for the new bucket to survive a crash.
  EXPECT_GE(seam.count(io::IoOp::Sync, tmp), 1u);
  EXPECT_GE(seam.count(io::IoOp::SyncFolder, dir.path()), 1u);

  // A failed write leaves the old file whole.
  seam.fail({.op = io::IoOp::Write, .path = tmp, .error = ENOSPC});
  EXPECT_FALSE(write_bucket(bucket_of_entries({entry(0, 0, 1), entry(0, 0, 2)}), path, 5, false));
  // 116 bytes is the header plus one entry, so this is still the first bucket; the two-entry one
  // would take 216.
  EXPECT_EQ(fs::file_size(path), 116u);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(BucketSearch, MatchLevels) {
  // Two entries share hash and partition but differ in context, and a third has the same hash
  // under partition 9, so each weaker level has something to match.
  auto b = bucket_of_entries({entry(5, 5, 1), entry(5, 5, 2), entry(5, 5, 1, 9), entry(6, 0, 0)});
  Partition p0{};
  Address a = entry(5, 5, 2).address;
  EXPECT_EQ(search_bucket(b, p0, a, 3).level, MatchFull);
  // The best position counts index slots, not entries, so it has to go through the index to reach
  // the record.
  EXPECT_EQ(b.entries[b.index[search_bucket(b, p0, a, 3).best]].address, a);
  Address other_ctx = entry(5, 5, 3).address;
  EXPECT_EQ(search_bucket(b, p0, other_ctx, 3).level, MatchPartition);
  // The last argument caps the level: the same address that matched fully at 3 stops at the
  // partition level at 2.
  EXPECT_EQ(search_bucket(b, p0, a, 2).level, MatchPartition);
  Partition p7{};
  p7.bytes[0] = 7;
  EXPECT_EQ(search_bucket(b, p7, a, 3).level, MatchHash);
  EXPECT_EQ(search_bucket(b, p0, entry(5, 6, 0).address, 3).level, MatchNone);
  EXPECT_EQ(search_bucket(ImmutableBucket{}, p0, a, 3).level, MatchNone);
}

TEST(Levels, BucketOfAndCountChoice) {
  Address a{};
  a.hash.bytes[0] = 0x0a;
  a.hash.bytes[1] = 0xe7;
  // The bucket comes from the high bits of the second hash byte, since the first one names the
  // group folder. For 32 buckets, 0xe7 is 231 and 231 * 32 / 256 rounds down to 28, which is 0x1c.
  EXPECT_EQ(bucket_of(a, 32), 0x1cu);
  EXPECT_EQ(bucket_of(a, 1), 0u);
  EXPECT_EQ(bucket_of(a, 256), 0xe7u);
  EXPECT_EQ(bucket_index_path("r", 0x0a, 0x1c), fs::path("r/index/0a/index_1c"));
  // The count grows only when the largest bucket is over the threshold, and stops at 256. From 1
  // it jumps to 32; after that each doubling is taken to halve the largest bucket. With 5000
  // entries at 32 that gives 2500, 1250 and 625, so 256 is the first count under 1000.
  struct {
    std::uint64_t count, largest, threshold, want;
  } cases[] = {{1, 1001, 1000, 32},   {1, 1000, 1000, 1},     {32, 1001, 1000, 64},
               {32, 5000, 1000, 256}, {128, 3000, 1000, 256}, {1, UINT64_MAX, 1, 256}};
  for (auto& c : cases)
    EXPECT_EQ(choose_bucket_count(c.count, c.largest, c.threshold), c.want) << c.largest;
}

TEST(Levels, HeaderFormatAndCorruptCases) {
  testing_support::TempDir dir;
  auto write = [&](std::vector<std::uint8_t> b) {
    std::ofstream(dir / "level", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  auto good = encode_level_header(32);
  EXPECT_EQ(std::string(good.begin(), good.begin() + 4), "LVNO");
  auto bad_magic = good;
  // The magic is read as a little-endian number, so the first byte, 'X' or 0x58, shows up as the
  // lowest byte in the message.
  bad_magic[0] = 'X';
  auto bad_version = good;
  bad_version[4] = 2;
  auto off_ladder = encode_level_header(7);
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> count;
    const char* message;
  } cases[] = {
      {good, 32, nullptr},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 12),
       {},
       "level header file is 12 bytes, expected 16"},
      {bad_magic, {}, "invalid magic 0x4f4e5658, expected 0x4f4e564c"},
      {bad_version, {}, "unsupported version 2, expected 1"},
      {off_ladder, {}, "bucket count 7 off the ladder"},
  };
  for (const auto& c : cases) {
    write(c.bytes);
    auto r = read_level_header(dir / "level");
    if (c.message) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    } else {
      ASSERT_TRUE(r);
      // The first dereference unwraps the result and the second the optional count.
      EXPECT_EQ(**r, *c.count);
    }
  }
  fs::remove(dir / "level");
  // A missing file is not an error: the read succeeds with no count, unlike the damaged files
  // above.
  auto none = read_level_header(dir / "level");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Levels, RecoveryFinishesAnInterruptedTransition) {
  testing_support::TempDir dir;
  const fs::path g = dir.path();
  // Two of five buckets already renamed, three still under ".new".
  for (int b = 0; b < 5; ++b) {
    const fs::path p = g / ("index_0" + std::to_string(b) + (b < 2 ? "" : ".new"));
    // The second hash byte is b * 8, which puts the entry in bucket b of 32: for b = 3, 24 * 32 /
    // 256 = 3.
    ASSERT_TRUE(write_bucket(bucket_of_entries({entry(0, static_cast<std::uint8_t>(b * 8), 1)}), p,
                             5, true));
  }
  ASSERT_TRUE(write_level_file(g, "level", 1, true));
  // The pending file is what makes the ".new" files count: it names the level being moved to, so
  // recovery renames the rest and then records 32 in place of 1.
  ASSERT_TRUE(write_level_file(g, "level.pending", 32, true));
  auto r = recover_pending_level(g);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 32u);
  EXPECT_FALSE(fs::exists(g / "level.pending"));
  for (int b = 0; b < 5; ++b) {
    EXPECT_TRUE(fs::exists(g / ("index_0" + std::to_string(b))));
    EXPECT_FALSE(fs::exists(g / ("index_0" + std::to_string(b) + ".new")));
  }
  auto m = read_level_marker(g);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->state, LevelState::Marker);
  EXPECT_EQ(m->level, 32u);

  // With nothing pending, leftovers of an abandoned transition are removed.
  ASSERT_TRUE(write_bucket(bucket_of_entries({}), g / "index_09.new", 5, true));
  ASSERT_TRUE(recover_pending_level(g));
  EXPECT_FALSE(fs::exists(g / "index_09.new"));

  testing_support::TempDir flat;
  ASSERT_TRUE(write_bucket(bucket_of_entries({}), flat / "index_00", 4, true));
  auto fm = read_level_marker(flat.path());
  ASSERT_TRUE(fm);
  // A bucket file with no level file is reported as a state of its own, not as an error.
  EXPECT_EQ(fm->state, LevelState::BucketFilesWithoutMarker);
}

// A rename the recovery cannot make is logged and stops it: the marker is not written over a
// bucket file still under ".new", and the next open tries again.
TEST(Levels, RecoveryStopsAtARenameThatFails) {
  testing_support::TempDir dir;
  const fs::path g = dir.path();
  ASSERT_TRUE(write_bucket(bucket_of_entries({entry(0, 0, 1)}), g / "index_00.new", 5, true));
  ASSERT_TRUE(write_level_file(g, "level", 1, true));
  ASSERT_TRUE(write_level_file(g, "level.pending", 32, true));
  {
    testing_support::LogCapture logs;
    io::IoSeam seam;
    // The fault is keyed by the rename's destination, not by its ".new" source.
    seam.fail({.op = io::IoOp::Rename, .path = g / "index_00", .error = EIO});
    EXPECT_FALSE(recover_pending_level(g));
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::kLogError);
    EXPECT_EQ(records[0].target, "vorn_storage::local::fan_out");
    EXPECT_TRUE(records[0].message.starts_with("Recovery rename " + (g / "index_00.new").string() +
                                               " -> " + (g / "index_00").string() + " failed: "))
        << records[0].message;
  }
  // Both the pending file and the ".new" bucket have to remain, because the second recovery below
  // has nothing else to work from.
  EXPECT_TRUE(fs::exists(g / "level.pending"));
  EXPECT_TRUE(fs::exists(g / "index_00.new"));
  auto r = recover_pending_level(g);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 32u);
  EXPECT_TRUE(fs::exists(g / "index_00"));
}

}  // namespace
}  // namespace vorn::storage
