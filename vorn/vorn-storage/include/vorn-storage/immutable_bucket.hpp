#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/grow_vec.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-storage/fragment.hpp"
#include "vorn-storage/store_types.hpp"

namespace vorn::storage {

// Bits of ImmutableData::flags that only the local immutable store gives a meaning.
inline constexpr std::uint32_t kFlagObliterated = 0x100;
inline constexpr std::uint32_t kFlagInPack = 0x100000;

// Where an entry's payload lies and how it is encoded. 32 bytes, little-endian, the same in
// memory and in bucket files.
struct ImmutableData {
  std::uint32_t flags = 0;
  std::uint32_t size_payload = 0;
  std::uint64_t size_content = 0;
  std::uint32_t pack_offset = 0;
  std::uint32_t pack_file = 0;  // 0: no pack location
  std::uint64_t last_access = 0;

  bool obliterated() const { return (flags & kFlagObliterated) != 0; }
  friend bool operator==(const ImmutableData&, const ImmutableData&) = default;
};
static_assert(sizeof(ImmutableData) == 32);

// "ImmutableData { flags: 1, size_payload: 2, ... }": the record's form in log lines.
std::string debug_text(const ImmutableData& d);

// One index record: 96 bytes, written to bucket files byte for byte.
struct ImmutableStoreEntry {
  Address address;
  Partition partition;
  ImmutableData data;
};
static_assert(sizeof(ImmutableStoreEntry) == 96);

// Entries in insertion order (pages of 32) and their order by (hash, partition, context)
// (pages of 256 entry numbers). Pages never move, and a bucket file is written from them.
struct ImmutableBucket {
  using Entries = base::GrowVec<ImmutableStoreEntry, base::kImmutableEntryPage>;
  using Index = base::GrowVec<std::uint32_t, base::kImmutableIndexPage>;
  Entries entries;
  Index index;
  bool loaded = false;
};

struct BucketSearch {
  std::size_t best = 0;    // position in the sorted index of the best match
  std::size_t insert = 0;  // where an entry with this key belongs
  std::uint32_t level = MatchNone;
};

// mode 2 stops at the first entry of the same hash and partition; other modes look for the
// exact key.
BucketSearch search_bucket(const ImmutableBucket& bucket, const Partition& partition,
                           const Address& address, int mode = 3);
// Adds an entry at the insertion position a search returned.
void insert_entry(ImmutableBucket& bucket, std::size_t insert_at, const ImmutableStoreEntry& e);
// Key order of two entries: hash, then partition, then context.
int compare_entry_key(const ImmutableStoreEntry& e, const Partition& partition,
                      const Address& address);

// The bucket count ladder of a group.
inline constexpr std::uint64_t kBucketLadder[] = {1, 32, 64, 128, 256};
bool on_bucket_ladder(std::uint64_t count);
std::uint32_t bucket_of(const Address& address, std::uint64_t bucket_count);
inline std::uint32_t record_bucket(const ImmutableStoreEntry& e, std::uint64_t bucket_count) {
  return bucket_of(e.address, bucket_count);
}
std::uint64_t choose_bucket_count(std::uint64_t count, std::uint64_t largest,
                                  std::uint64_t threshold);

std::filesystem::path group_folder(const std::filesystem::path& root, std::uint32_t group);
std::filesystem::path bucket_index_path(const std::filesystem::path& root, std::uint32_t group,
                                        std::uint32_t bucket);

// The bytes of a bucket file of `version` (4 or 5).
std::vector<std::uint8_t> encode_bucket_file(const ImmutableBucket& bucket, std::uint32_t version);

// How reading a bucket file turned out.
enum class BucketDecode {
  Loaded,       // entries installed (maybe none)
  Converted,    // an older version was read; the bucket must be written again
  Corrupt,      // the file is not a bucket file: reset it
  Incompatible  // a newer version: fail and keep the file
};
struct DecodedBucket {
  BucketDecode outcome = BucketDecode::Loaded;
  ImmutableBucket bucket;
  std::string message;  // Corrupt and Incompatible: why
};
// Parses a whole bucket file. Besides the header rules, the sorted index must be a
// permutation of the entry numbers in key order; anything else is corrupt.
DecodedBucket decode_bucket_file(std::span<const std::uint8_t> bytes, const std::string& path);

// Reads a bucket file into `bucket`. A missing file is an empty bucket; a corrupt one is
// logged, removed and read as empty; an I/O failure or a newer version fails and keeps the
// file. `converted` is set when the bucket must be rewritten.
std::expected<void, StoreError> load_bucket(ImmutableBucket& bucket,
                                            const std::filesystem::path& root, std::uint32_t group,
                                            std::uint32_t bucket_number, bool& converted);

// Writes a bucket file through "<path>.tmp", flushed, renamed over `path`; with `durable`
// the folder is flushed as well. Nothing is left under `path` but the old or the new file.
std::expected<void, StoreError> write_bucket(const ImmutableBucket& bucket,
                                             const std::filesystem::path& path,
                                             std::uint32_t version, bool durable);

// Level files of a group folder ("level", "level.pending"): 16 bytes, "LVNO", 1, count, 0.
std::vector<std::uint8_t> encode_level_header(std::uint32_t count);
// None for a missing file; a header whose count is off the ladder is invalid data.
std::expected<std::optional<std::uint32_t>, io::IoError> read_level_header(
    const std::filesystem::path& path);
std::expected<void, StoreError> write_level_file(const std::filesystem::path& folder,
                                                 const char* name, std::uint32_t count,
                                                 bool durable);

enum class LevelState { NoBucketFiles, BucketFilesWithoutMarker, Marker };
struct LevelMarker {
  LevelState state = LevelState::NoBucketFiles;
  std::uint32_t level = 0;
};
// Finishes an interrupted transition (renames the ".new" files of the pending count, writes
// "level", removes "level.pending") or, with nothing pending, removes stale ".new" files.
// Returns the count it completed.
std::expected<std::optional<std::uint32_t>, StoreError> recover_pending_level(
    const std::filesystem::path& folder);
std::expected<LevelMarker, StoreError> read_level_marker(const std::filesystem::path& folder);
// Removes every "index_*.new" file of the folder.
void remove_stale_new_files(const std::filesystem::path& folder);
// A group folder's names: a bucket file ("index_…" but for a ".new" or ".tmp" one still being
// written) and the stale leftover of a write that did not finish.
bool is_bucket_file_name(std::string_view name);
bool is_stale_bucket_file_name(std::string_view name);

// The furthest byte that the bucket files of a group folder point at in each pack file
// (element id - 1 for pack file `id`; pack files no entry names are left out or 0), over
// every file an open may read: the bucket files and the ".new" files of an unfinished
// change of the bucket count. None when one of them could not be read or decoded, since
// nothing is known then of what it names.
std::optional<std::vector<std::uint64_t>> referenced_pack_ends(const std::filesystem::path& folder);

}  // namespace vorn::storage
