#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "vorn-base/grow_vec.hpp"
#include "vorn-storage/fragment.hpp"
#include "vorn-storage/immutable_bucket.hpp"
#include "vorn-storage/store_types.hpp"

namespace vorn::storage {

// What a mutable record holds; 32 zero bytes mean "no value".
using MutableValue = Hash;

// The kind of a mutable record, carried as byte 2 of its typed key. The names are the
// serialized names of the remote interface.
enum class MutableKeyType : std::uint8_t {
  untyped = 0,
  branchMetadata = 1,
  branchId = 2,
  branchLatestPointer = 3,
  repositoryMetadata = 4,
  repositoryId = 5,
  instance = 6,
  resolve = 7,
};

// The format versions of a mutable store: its "version" file and its bucket file headers.
inline constexpr std::uint32_t kMutableInitial = 1;
inline constexpr std::uint32_t kMutableTypedItems = 2;
inline constexpr std::uint32_t kMutableLazyFanOut = 3;
// The newest version this code reads.
inline constexpr std::uint32_t kMutableCurrentVersion = kMutableLazyFanOut;

// The key under which a record is stored: the caller's key hash with byte 2 replaced by the
// low byte of the key type, so two hashes that differ only in byte 2 name one record.
Hash typed_key(const Hash& key_hash, std::uint32_t key_type);

// One record: 80 bytes, the same in memory and in bucket files.
struct MutableStoreEntry {
  Partition partition;
  Hash key;  // the typed key
  MutableValue value;

  friend bool operator==(const MutableStoreEntry&, const MutableStoreEntry&) = default;
};
static_assert(sizeof(MutableStoreEntry) == 80);

// Records in insertion order (never removed; pages of 8) and their order by (typed key,
// partition) (pages of 32 record numbers). A bucket file is written from the pages.
// `key_prefixes` holds, in index order, the first 8 key bytes of each record as a big-endian
// number beside the record's number: a lookup searches that one contiguous array and goes
// straight to the record, instead of following the index's and the records' pages per step.
// It is used only while it is as long as `index` (whoever fills `index` by hand leaves it
// shorter, and lookups then search the records; the next insert or sort rebuilds it).
struct MutableKeyPrefix {
  std::uint64_t prefix;
  std::uint32_t record;
};
struct MutableBucket {
  using Entries = base::GrowVec<MutableStoreEntry, base::kMutableEntryPage>;
  using Index = base::GrowVec<std::uint32_t, base::kMutableIndexPage>;
  Entries entries;
  Index index;
  std::vector<MutableKeyPrefix> key_prefixes;
  std::uint32_t version = kMutableCurrentVersion;  // the header version it was read with
  bool loaded = false;
};

inline std::uint32_t record_bucket(const MutableStoreEntry& e, std::uint64_t bucket_count) {
  Address a;
  a.hash = e.key;
  return bucket_of(a, bucket_count);
}

struct MutableSearch {
  bool found = false;
  std::size_t position = 0;  // in the sorted index: the match, or where the key belongs
};
MutableSearch find_mutable_entry(const MutableBucket& bucket, const Hash& key,
                                 const Partition& partition);
// Inserts the record's number at `position` of the sorted index and appends the record.
void insert_mutable_entry(MutableBucket& bucket, std::size_t position, const MutableStoreEntry& e);
// Rebuilds the sorted index over all records.
void sort_mutable_index(MutableBucket& bucket);
// Rebuilds `key_prefixes` from the sorted index.
void index_mutable_key_prefixes(MutableBucket& bucket);

// The bytes of a bucket file: header (version, 0, count, 0), sorted index, records.
std::vector<std::uint8_t> encode_mutable_bucket(const MutableBucket& bucket, std::uint32_t version);

struct DecodedMutableBucket {
  BucketDecode outcome = BucketDecode::Loaded;  // Loaded, Corrupt or Incompatible
  MutableBucket bucket;
  std::string message;  // Corrupt and Incompatible: why
};
// Parses a whole bucket file: a file of 16 to 99 bytes is empty whatever its header says;
// a header version from 4 to 65534 is Incompatible; a short file, a count that does not
// match the length, or a sorted index that is not every record number once in key order is
// Corrupt. Bytes past the last whole record are ignored.
DecodedMutableBucket decode_mutable_bucket(std::span<const std::uint8_t> bytes);

// Reads the bucket file of (group, bucket) below `root` ("index/<gg>/index_<bb>"). A missing
// file is an empty bucket of version 3. A file of a newer version fails with "Failed to
// deserialize storage bucket" and is kept. A corrupt file fails with "corrupt mutable store
// bucket <path>: <why>" when `strict`; otherwise it is logged, renamed aside to
// "corrupt.index_<bb>" (or "corrupt.index_<bb>.<n>" when that name is taken) and read as
// empty. Other I/O failures fail and keep the file. Blocks the calling thread.
std::expected<MutableBucket, StoreError> read_mutable_bucket(const std::filesystem::path& root,
                                                             std::uint32_t group,
                                                             std::uint32_t bucket, bool strict);

// Writes a bucket file through "<path>.tmp" and a rename over `path` (the folder flushed too
// with `durable`); nothing is left under `path` but the old or the whole new file. Fails
// with "writing mutable store bucket", or "mutable store bucket entry and index count
// mismatch" before touching any file.
std::expected<void, StoreError> write_bucket(const MutableBucket& bucket,
                                             const std::filesystem::path& path,
                                             std::uint32_t version, bool durable);

}  // namespace vorn::storage
