/*
 * Exercises the on-disk format of a mutable store bucket and the lookup in its sorted index. The
 * format tests build a valid image from a small bucket, damage chosen bytes, and check what
 * read_mutable_bucket returns and what it leaves on disk, in strict mode and in the mode that
 * resets a corrupt bucket. Write tests compare the stored bytes with the arrays in memory and
 * inject I/O failures to see that the old file survives. The search tests fill buckets by calling
 * find_mutable_entry and then insert_mutable_entry at the position it gave, and compare the
 * results with a plain list of the same records.
 */
#include "vorn-storage/mutable_bucket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <tuple>

#include "storage_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
using storage_test::file_bytes;
using storage_test::put_file;

// Byte 0 of the key is the same for every entry, so byte 1, which holds k, decides the order. Two
// entries with the same k and different part share a key and differ only by partition.
MutableStoreEntry entry(std::uint8_t k, std::uint8_t part = 0, std::uint8_t value = 1) {
  MutableStoreEntry e{};
  e.partition.bytes[0] = part;
  e.key.bytes[0] = 0x3a;
  e.key.bytes[1] = k;
  e.key.bytes[2] = 1;
  e.key.bytes[31] = k;
  e.value.bytes[0] = value;
  return e;
}

// For n = 3 the keys go in as 9, 6, 3 while the index lists them as 3, 6, 9. The factor 3 has to
// fit a byte, so n must not exceed 85.
MutableBucket bucket_of_entries(std::uint8_t n) {
  MutableBucket b;
  // Inserted in reverse key order, so record order and index order differ.
  for (int i = n; i > 0; --i) {
    auto e = entry(static_cast<std::uint8_t>(i * 3));
    insert_mutable_entry(b, find_mutable_entry(b, e.key, e.partition).position, e);
  }
  b.loaded = true;
  return b;
}

// Overwrites four bytes in the host's byte order. memcpy is used because the position need not be
// aligned; at + 4 must not pass the end of the vector.
void set32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

// A well-formed file of `n` records, then edited by the case.
std::vector<std::uint8_t> image(std::uint8_t n, std::uint32_t version = 3) {
  // The image is a 16-byte header with the version at offset 0 and the count at offset 8, then n
  // index entries of 4 bytes, then n records of 80 bytes. The edits in format_cases rely on these
  // offsets.
  return encode_mutable_bucket(bucket_of_entries(n), version);
}

// Empty and Loaded succeed in both modes, and Incompatible fails in both. Only Corrupt depends on
// the mode: strict reports it, and otherwise the bucket starts over empty.
enum class Expect { Empty, Loaded, Corrupt, Incompatible };

struct FormatCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  Expect expect;
  std::size_t records = 0;    // Loaded
  std::uint32_t version = 3;  // Loaded
  const char* message = "";   // Corrupt: the reason after "<path>: "
};

// A record costs 84 bytes, 4 in the index and 80 for itself, so the expected count is (size - 16)
// / 84 rounded down. Below 16 bytes there is no header and the file is corrupt; from 16 to 99
// bytes the count is 0 and the bucket is empty whatever the bytes say.
std::vector<FormatCase> format_cases() {
  std::vector<FormatCase> c;
  c.push_back({"empty file", {}, Expect::Corrupt, 0, 3, "file size 0 smaller than header size 16"});
  c.push_back({"7 bytes", std::vector<std::uint8_t>(7, 0xAB), Expect::Corrupt, 0, 3,
               "file size 7 smaller than header size 16"});
  c.push_back({"15 bytes", std::vector<std::uint8_t>(15, 0), Expect::Corrupt, 0, 3,
               "file size 15 smaller than header size 16"});
  c.push_back({"16 bytes, header ignored", std::vector<std::uint8_t>(16, 0xFF), Expect::Empty});
  {
    auto b = std::vector<std::uint8_t>(60, 0x11);
    set32(b, 0, 4);  // even a newer version is not looked at
    c.push_back({"60 bytes of anything", b, Expect::Empty});
  }
  c.push_back({"99 bytes", std::vector<std::uint8_t>(99, 0x22), Expect::Empty});
  {
    auto b = image(3);
    // Offset 8 is the count. The file still has room for three records, so the header contradicts
    // the size.
    set32(b, 8, 2);
    c.push_back({"count 2 for a file of 3", b, Expect::Corrupt, 0, 3,
                 "mutable store bucket header has invalid count 2 when expecting 3"});
  }
  {
    auto b = image(5);
    set32(b, 8, 4);
    c.push_back({"count 4 for a file of 5", b, Expect::Corrupt, 0, 3,
                 "mutable store bucket header has invalid count 4 when expecting 5"});
  }
  // The version check is more than a comparison with 3: 4 and 65534 are refused, while 65535 and
  // 0xFFFFFFFF load, as do 0, 2 and 3. A loaded bucket keeps the number found in its file.
  c.push_back({"version 4", image(2, 4), Expect::Incompatible});
  c.push_back({"version 65534", image(2, 65534), Expect::Incompatible});
  c.push_back({"version 0", image(2, 0), Expect::Loaded, 2, 0});
  c.push_back({"version 2 with 5 records", image(5, 2), Expect::Loaded, 5, 2});
  c.push_back({"version 3", image(3, 3), Expect::Loaded, 3, 3});
  c.push_back({"version 65535", image(2, 65535), Expect::Loaded, 2, 65535});
  c.push_back({"version 0xFFFFFFFF", image(2, 0xFFFFFFFF), Expect::Loaded, 2, 0xFFFFFFFF});
  {
    auto b = image(5, 2);
    // Trailing bytes short of a whole record are ignored: 16 + 5 * 84 + 30 = 466, and 450 / 84
    // still gives 5.
    b.insert(b.end(), 30, 0x5A);
    c.push_back({"30 stray bytes after 5 records", b, Expect::Loaded, 5, 2});
  }
  {
    auto b = image(3);
    // 83 is the largest tail that can be ignored. One more byte would make room for a fourth
    // record, and the count of 3 would no longer fit the size.
    b.insert(b.end(), 83, 0);
    c.push_back({"83 stray bytes", b, Expect::Loaded, 3, 3});
  }
  {
    auto b = image(3);
    set32(b, 16 + 4, 7);  // an index entry beyond the records
    c.push_back({"index entry out of range", b, Expect::Corrupt, 0, 3,
                 "mutable store bucket sorted index is not a permutation"});
  }
  {
    auto b = image(3);
    // b[16] is the low byte of the first index entry, which is enough for a record number this
    // small. The second entry then names the same record and another record is named by none.
    set32(b, 16 + 4, b[16]);  // the same record twice
    c.push_back({"index entry repeated", b, Expect::Corrupt, 0, 3,
                 "mutable store bucket sorted index is not a permutation"});
  }
  {
    auto b = image(3);
    // Swapping the first two entries leaves a valid permutation, so the file passes that check and
    // fails only on key order.
    std::uint32_t i0, i1;
    std::memcpy(&i0, b.data() + 16, 4);
    std::memcpy(&i1, b.data() + 20, 4);
    set32(b, 16, i1);
    set32(b, 20, i0);
    c.push_back({"index out of key order", b, Expect::Corrupt, 0, 3,
                 "mutable store bucket sorted index out of order"});
  }
  return c;
}

TEST(MutableBucketFormat, TableOfFiles) {
  testing_support::TempDir dir;
  const fs::path path = bucket_index_path(dir.path(), 0x3a, 7);
  for (const auto& c : format_cases()) {
    for (bool strict : {true, false}) {
      // Each run starts without the index directory. A file set aside by an earlier case would
      // otherwise still hold the name corrupt.index_07, and the next one would go to a numbered
      // name.
      fs::remove_all(dir.path() / "index");
      put_file(path, c.bytes);
      auto r = read_mutable_bucket(dir.path(), 0x3a, 7, strict);
      const std::string label = std::string(c.name) + (strict ? " strict" : " reset");
      switch (c.expect) {
        case Expect::Empty:
          ASSERT_TRUE(r) << label;
          EXPECT_TRUE(r->loaded && r->entries.empty() && r->index.empty()) << label;
          // The version is 3 even where the file's header said something else, as in the 60-byte
          // case with a 4 in it.
          EXPECT_EQ(r->version, 3u) << label;
          EXPECT_EQ(file_bytes(path), c.bytes) << label;
          break;
        case Expect::Loaded:
          ASSERT_TRUE(r) << label << ": " << r.error().debug_string();
          EXPECT_EQ(r->entries.size(), c.records) << label;
          EXPECT_EQ(r->version, c.version) << label;
          for (std::size_t i = 1; i < r->index.size(); ++i) {
            // Walking the index must give strictly rising keys. Comparing byte 1 is enough,
            // because entry() puts a different k there for each record and keeps byte 0 fixed.
            EXPECT_LT(r->entries[r->index[i - 1]].key.bytes[1],
                      r->entries[r->index[i]].key.bytes[1]);
          }
          break;
        case Expect::Incompatible:
          // Both modes must refuse here. Resetting would push aside a bucket that another version
          // of the store can still read.
          ASSERT_FALSE(r) << label;
          EXPECT_NE(r.error().debug_string().find("Failed to deserialize storage bucket"),
                    std::string::npos)
              << label;
          EXPECT_NE(r.error().debug_string().find("Incompatible store version encountered, please "
                                                  "update your client to the latest version"),
                    std::string::npos)
              << label;
          EXPECT_EQ(file_bytes(path), c.bytes) << label << ": the file is kept";
          break;
        case Expect::Corrupt:
          // Strict mode returns the reason and leaves the file alone. The other mode hands back an
          // empty bucket and renames the file with a "corrupt." prefix, so its bytes stay
          // available.
          if (strict) {
            ASSERT_FALSE(r) << label;
            EXPECT_NE(r.error().debug_string().find("corrupt mutable store bucket " +
                                                    path.string() + ": " + c.message),
                      std::string::npos)
                << label << ": " << r.error().debug_string();
            EXPECT_EQ(file_bytes(path), c.bytes) << label;
          } else {
            ASSERT_TRUE(r) << label;
            EXPECT_TRUE(r->loaded && r->entries.empty()) << label;
            EXPECT_EQ(r->version, 3u) << label;
            EXPECT_FALSE(fs::exists(path)) << label;
            EXPECT_EQ(file_bytes(path.parent_path() / "corrupt.index_07"), c.bytes)
                << label << ": set aside, not deleted";
          }
          break;
      }
    }
  }
}

TEST(MutableBucketFormat, MissingFileIsAnEmptyBucketAndCreatesNothing) {
  testing_support::TempDir dir;
  // Strict mode too treats absence as an empty bucket, not as corruption, and reading must not
  // create directories.
  auto r = read_mutable_bucket(dir.path(), 1, 2, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->loaded && r->entries.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "index"));
}

TEST(MutableBucketFormat, SecondCorruptFileGoesAsideUnderANewName) {
  testing_support::TempDir dir;
  const fs::path path = bucket_index_path(dir.path(), 0, 0);
  // Three bytes, and later two, are less than a header, so both files count as corrupt. The second
  // must not overwrite the first one's copy, hence the .1 suffix.
  put_file(path, {1, 2, 3});
  ASSERT_TRUE(read_mutable_bucket(dir.path(), 0, 0, false));
  put_file(path, {4, 5});
  ASSERT_TRUE(read_mutable_bucket(dir.path(), 0, 0, false));
  EXPECT_EQ(file_bytes(path.parent_path() / "corrupt.index_00"),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(file_bytes(path.parent_path() / "corrupt.index_00.1"),
            (std::vector<std::uint8_t>{4, 5}));
}

TEST(MutableBucketFormat, WritesHeaderIndexAndRecords) {
  testing_support::TempDir dir;
  const MutableBucket b = bucket_of_entries(3);
  const fs::path path = bucket_index_path(dir.path(), 0x3a, 0);
  ASSERT_TRUE(write_bucket(b, path, 3, true));
  const auto bytes = file_bytes(path);
  // 16 bytes of header, 3 * 4 of index and 3 * 80 of records make 268.
  ASSERT_EQ(bytes.size(), 268u);
  std::uint32_t h[4];
  std::memcpy(h, bytes.data(), 16);
  EXPECT_EQ(h[0], 3u);
  EXPECT_EQ(h[1], 0u);
  EXPECT_EQ(h[2], 3u);
  EXPECT_EQ(h[3], 0u);
  // The arrays are stored in pages; three records fit in the first, so page(0) can be compared
  // with the file directly. The index starts at byte 16 and the records follow at 16 + 12 = 28
  // with no padding.
  EXPECT_EQ(std::memcmp(bytes.data() + 16, b.index.page(0).data(), 12), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 28, b.entries.page(0).data(), 240), 0);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  auto back = read_mutable_bucket(dir.path(), 0x3a, 0, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, b.entries);
  EXPECT_EQ(back->index, b.index);
}

// Buckets above the first 256 KiB read come in through positional reads into the arrays; a
// read that fails there is an error, never a reason to reset the bucket.
TEST(MutableBucketFormat, LargeBucketReadsWholeAndAFailedReadKeepsTheFile) {
  testing_support::TempDir dir;
  MutableBucket b;
  // Bytes 1 and 3 hold the high and low part of i, so the 4000 keys are distinct: 3999 is 0x0F9F
  // and gives 0x0F and 0x9F. The file comes to 16 + 4000 * 84 = 336016 bytes, past the 262144 of
  // the first read.
  for (std::uint32_t i = 0; i < 4000; ++i) {
    MutableStoreEntry e{};
    e.key.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    e.key.bytes[3] = static_cast<std::uint8_t>(i);
    e.value.bytes[0] = 1;
    b.entries.push_back(e);
  }
  // The records were pushed straight into entries, so the index has to be built before the bucket
  // can be written; the counts would not match otherwise.
  sort_mutable_index(b);
  const fs::path path = bucket_index_path(dir.path(), 0, 0);
  ASSERT_TRUE(write_bucket(b, path, 3, false));
  ASSERT_GT(fs::file_size(path), 262144u);
  auto r = read_mutable_bucket(dir.path(), 0, 0, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries, b.entries);
  EXPECT_EQ(r->index, b.index);

  const auto whole = fs::file_size(path);
  // The copy lies outside the bucket's own directory, so it does not disturb the count of files
  // there.
  const fs::path copy = dir.path() / "whole";
  fs::copy_file(path, copy);
  for (bool strict : {true, false}) {
    io::IoSeam seam;
    seam.fail({io::IoOp::Read, path, EIO, 1});  // the first read passes, the next fails
    auto bad = read_mutable_bucket(dir.path(), 0, 0, strict);
    ASSERT_FALSE(bad) << strict;
    EXPECT_NE(bad.error().debug_string().find("read bucket data of mutable store bucket " +
                                              path.string()),
              std::string::npos)
        << bad.error().debug_string();
    // A read that fails may pass: the file stays where it is, whole, and nothing went aside.
    EXPECT_EQ(fs::file_size(path), whole);
    // Exactly one name in the directory means that no corrupt.* file and no temporary file was
    // made.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), {}), 1);
    EXPECT_EQ(file_bytes(path), file_bytes(copy));
  }
  auto back = read_mutable_bucket(dir.path(), 0, 0, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, b.entries);
}

TEST(MutableBucketFormat, WriteRefusesMismatchedCountsAndKeepsTheOldFileOnFailure) {
  testing_support::TempDir dir;
  const fs::path path = bucket_index_path(dir.path(), 2, 0);
  MutableBucket bad = bucket_of_entries(2);
  // Two records with one index entry must be refused before anything reaches the disk.
  bad.index.pop_back();
  auto r = write_bucket(bad, path, 3, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().debug_string().find("mutable store bucket entry and index count mismatch"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(write_bucket(bucket_of_entries(2), path, 3, true));
  const auto before = file_bytes(path);
  // Each step of replacing the file fails in turn. The new bucket has five records against two, so
  // even a partly replaced file would differ from the bytes saved before; the temporary file must
  // be gone as well.
  for (io::IoOp op : {io::IoOp::Write, io::IoOp::Sync, io::IoOp::Rename}) {
    io::IoSeam seam;
    seam.fail({op, dir.path()});
    auto w = write_bucket(bucket_of_entries(5), path, 3, true);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().debug_string().find("writing mutable store bucket"), std::string::npos);
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  }
}

TEST(MutableBucketFormat, TypedKeyReplacesByteTwo) {
  Hash h{};
  for (int i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(i + 1);
  Hash other = h;
  other.bytes[2] = 0xEE;
  // Only the low byte of the type is used: 0x105 becomes 5. The two hashes differ in byte 2 alone,
  // the one that is replaced, so their typed keys are equal.
  EXPECT_EQ(typed_key(h, 0x105), typed_key(other, 5));
  EXPECT_EQ(typed_key(h, 5).bytes[2], 5);
  EXPECT_EQ(typed_key(h, 5).bytes[1], 2);
  EXPECT_EQ(typed_key(h, 5).bytes[3], 4);
}

// Lookups halve the records' 8-byte key prefixes, then compare whole keys among the records
// that share one: keys alike in their first 24 bytes, in several partitions, inserted out of
// order, are each found, and the index stays in whole-key order (the decode checks it).
// A bucket whose index was filled by hand, as a fan-out fills it, is searched too.
TEST(MutableBucketSearch, KeysSharingTheirLeadingBytesAreFoundAndKeptInOrder) {
  // The first eight bytes are the same in every key, so prefixes alone cannot tell the records
  // apart. Bytes 24 and 31 give 11 * 4 = 44 different keys, and after that keys repeat under
  // another partition: i = 0 and i = 44 share a key but have partitions 0 and 2.
  auto key_entry = [](std::uint32_t i) {
    MutableStoreEntry e{};
    e.key.bytes[0] = 0x3a;
    e.key.bytes[2] = 1;
    for (int k = 3; k < 24; ++k) e.key.bytes[k] = 0x55;
    e.key.bytes[24] = static_cast<std::uint8_t>((i * 37) % 11);
    e.key.bytes[31] = static_cast<std::uint8_t>(i % 4);
    e.partition.bytes[0] = static_cast<std::uint8_t>((i * 7) % 3);
    e.value.bytes[0] = static_cast<std::uint8_t>(i + 1);
    return e;
  };
  MutableBucket b;
  std::vector<MutableStoreEntry> all;
  for (std::uint32_t i = 0; i < 60; ++i) {
    const MutableStoreEntry e = key_entry(i);
    // When nothing is found, position is the place where the entry belongs, and inserting there
    // keeps the index sorted.
    const auto found = find_mutable_entry(b, e.key, e.partition);
    if (found.found) continue;  // the same key and partition came up before
    insert_mutable_entry(b, found.position, e);
    all.push_back(e);
  }
  ASSERT_GT(all.size(), 40u);
  b.loaded = true;
  auto decoded = decode_mutable_bucket(encode_mutable_bucket(b, 3));
  ASSERT_EQ(decoded.outcome, BucketDecode::Loaded) << decoded.message;

  // Here the records themselves lie in key order and the index counts 0, 1, 2 and so on.
  // key_prefixes is not filled, so the lookup must not depend on insert_mutable_entry having done
  // it.
  MutableBucket by_hand;  // the same records, their index pushed in key order
  for (std::uint32_t i : b.index) {
    by_hand.index.push_back(static_cast<std::uint32_t>(by_hand.entries.size()));
    by_hand.entries.push_back(b.entries[i]);
  }
  for (MutableBucket* bucket : {&b, &decoded.bucket, &by_hand}) {
    for (const MutableStoreEntry& e : all) {
      const auto found = find_mutable_entry(*bucket, e.key, e.partition);
      ASSERT_TRUE(found.found);
      EXPECT_EQ(bucket->entries[bucket->index[found.position]], e);
    }
    // Stored keys have 0 in byte 30, so this key matches none of them while sharing their prefix.
    // It sorts behind the six records whose byte 24 is 0, at position 6. After the insertion,
    // decoding checks the order again and every older record must still be found.
    MutableStoreEntry absent = all.front();
    absent.key.bytes[30] = 0x77;
    const auto missing = find_mutable_entry(*bucket, absent.key, absent.partition);
    EXPECT_FALSE(missing.found);
    insert_mutable_entry(*bucket, missing.position, absent);
    auto again = decode_mutable_bucket(encode_mutable_bucket(*bucket, 3));
    EXPECT_EQ(again.outcome, BucketDecode::Loaded) << again.message;
    for (const MutableStoreEntry& e : all)
      EXPECT_TRUE(find_mutable_entry(*bucket, e.key, e.partition).found);
    EXPECT_TRUE(find_mutable_entry(*bucket, absent.key, absent.partition).found);
  }
}

// The lookup guesses a record's place from how the prefixes spread, then narrows to a halving:
// on hashes spread evenly, on prefixes bunched together, repeated, skewed or few, every stored
// key is found and an absent key's place is where it sorts among the records.
TEST(MutableBucketSearch, EverySpreadOfPrefixesFindsEachKeyAndPlacesAnAbsentOne) {
  // A fixed seed repeats the same keys from run to run, so a failure can be reproduced.
  std::mt19937_64 random(7);
  // The prefix goes in with its highest byte first, so comparing key bytes gives the same order as
  // comparing the numbers. The rest lands in bytes 24 to 31 and separates keys whose prefixes are
  // equal.
  auto prefix_entry = [](std::uint64_t prefix, std::uint64_t rest) {
    MutableStoreEntry e{};
    for (int k = 0; k < 8; ++k) e.key.bytes[k] = static_cast<std::uint8_t>(prefix >> (56 - 8 * k));
    for (int k = 0; k < 8; ++k) e.key.bytes[24 + k] = static_cast<std::uint8_t>(rest >> (8 * k));
    e.value.bytes[0] = 1;
    return e;
  };
  struct Spread {
    const char* name;
    std::function<std::uint64_t(std::uint64_t i)> prefix;
  };
  // Narrow draws from 5000 neighbouring values and repeated from just three, so 2000 records share
  // about 667 to a prefix. Bunched makes four clusters 2^62 apart, each under 100 wide. Skewed
  // takes the fifth power of i, with small gaps at the start and huge ones at the end, where a
  // guess by even spread lands far off.
  const std::vector<Spread> spreads = {
      {"even", [&](std::uint64_t) { return random(); }},
      {"narrow", [&](std::uint64_t) { return 0x3a02010000000000ull + random() % 5000; }},
      {"repeated", [&](std::uint64_t i) { return 0x3a02010000000000ull + i % 3; }},
      {"bunched", [&](std::uint64_t i) { return (i % 4) << 62 | random() % 100; }},
      {"skewed", [&](std::uint64_t i) { return i * i * i * i * i; }},
  };
  // This is the order the index must follow: the whole key first, then the partition. It is
  // written out here so that the expected places do not come from the code under test.
  auto less = [](const MutableStoreEntry& a, const MutableStoreEntry& b) {
    return std::tie(a.key.bytes, a.partition.bytes) < std::tie(b.key.bytes, b.partition.bytes);
  };
  for (const Spread& spread : spreads) {
    for (std::uint64_t n : {1u, 5u, 33u, 40u, 2000u}) {
      SCOPED_TRACE(std::string(spread.name) + " " + std::to_string(n));
      MutableBucket b;
      std::vector<MutableStoreEntry> all;
      for (std::uint64_t i = 0; i < n; ++i) {
        const MutableStoreEntry e = prefix_entry(spread.prefix(i), random());
        const auto found = find_mutable_entry(b, e.key, e.partition);
        if (found.found) continue;
        insert_mutable_entry(b, found.position, e);
        all.push_back(e);
      }
      // Inserting must keep one prefix per index entry, or the search would run over a list out of
      // step with the index.
      ASSERT_EQ(b.key_prefixes.size(), b.index.size());
      for (const MutableStoreEntry& e : all) {
        const auto found = find_mutable_entry(b, e.key, e.partition);
        ASSERT_TRUE(found.found);
        EXPECT_EQ(b.entries[b.index[found.position]], e);
      }
      std::vector<MutableStoreEntry> absent;
      for (int k = 0; k < 50; ++k) absent.push_back(prefix_entry(spread.prefix(n + k), random()));
      // These two probe the ends: no key sorts below all zeros, so its place is 0, and no
      // generated key sorts above the second, so its place is past the last record.
      absent.push_back(prefix_entry(0, 0));
      absent.push_back(prefix_entry(~0ull, ~0ull));
      for (const MutableStoreEntry& e : absent) {
        // The number of records that sort below the probe is its place in the index, found by a
        // full scan: among keys 1, 3 and 5, a probe of 4 has two below it and belongs at position
        // 2. The same count holds if the probe is stored, so stored is worked out and not assumed
        // false.
        const std::size_t below = static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const MutableStoreEntry& x) { return less(x, e); }));
        const bool stored = std::any_of(all.begin(), all.end(), [&](const MutableStoreEntry& x) {
          return x.key == e.key && x.partition == e.partition;
        });
        const auto found = find_mutable_entry(b, e.key, e.partition);
        EXPECT_EQ(found.found, stored);
        EXPECT_EQ(found.position, below);
      }
    }
  }
}

}  // namespace
}  // namespace vorn::storage
