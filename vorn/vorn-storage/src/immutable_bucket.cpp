/*
 * Keeps the buckets of an on-disk index that maps a partition and address to a place in a pack
 * file. In a bucket, entries stay in arrival order while index lists their positions in key order,
 * so search_bucket can bisect and insert_entry need not move records. load_bucket reads a file
 * through decode_bucket_file, and write_bucket writes one back. A level file in each group folder
 * records its bucket count; a change of count leaves level.pending and .new files, which
 * recover_pending_level finishes moving into place before the marker is relied on.
 */
#include "vorn-storage/immutable_bucket.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "vorn-base/log.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-storage/bucket_file.hpp"
#include "vorn-storage/pack_store.hpp"
#include "vorn-storage/storage_utils.hpp"
#include "vorn-storage/store_files.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;
using io::IoError;
using io::IoErrorKind;

namespace {

constexpr std::uint32_t kHeaderSize = 16;
constexpr char kTarget[] = "vorn_storage::local::immutable_store";

// memcpy allows p to be unaligned; the value is taken in the host's byte order, matching wr32.
std::uint32_t rd32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void wr32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + 4);
}

std::uint32_t record_size(std::uint32_t version) {
  switch (version) {
    case 1:
      return 100;
    case 2:
    case 3:
      return 96;
    default:
      return 100;
  }
}

// The mask keeps the text to two digits, which is what buf has room for beside the terminator.
// Bucket 10 becomes "0a", and names stay distinct for buckets 0 to 255.
std::string hex2(std::uint32_t v) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", v & 0xFF);
  return buf;
}

}  // namespace

std::string debug_text(const ImmutableData& d) {
  return "ImmutableData { flags: " + std::to_string(d.flags) +
         ", size_payload: " + std::to_string(d.size_payload) +
         ", size_content: " + std::to_string(d.size_content) +
         ", pack_offset: " + std::to_string(d.pack_offset) +
         ", pack_file: " + std::to_string(d.pack_file) +
         ", last_access: " + std::to_string(d.last_access) + " }";
}

// Keys sort by hash, then partition, then context. search_bucket compares in the same order and
// decode_bucket_file checks files against it, so the three must change together.
int compare_entry_key(const ImmutableStoreEntry& e, const Partition& partition,
                      const Address& address) {
  if (int c = std::memcmp(e.address.hash.bytes.data(), address.hash.bytes.data(), 32)) return c;
  if (int c = std::memcmp(e.partition.bytes.data(), partition.bytes.data(), 16)) return c;
  return std::memcmp(e.address.context.bytes.data(), address.context.bytes.data(), 16);
}

// Bisects for the full key and notes the closest match on the way. best and insert are positions
// in bucket.index, not in bucket.entries. Without a full match, the search has compared both
// neighbours of the insertion point, and entries sharing the hash or partition sit next to it, so
// a partial match cannot be missed.
BucketSearch search_bucket(const ImmutableBucket& bucket, const Partition& partition,
                           const Address& address, int mode) {
  BucketSearch out;
  std::size_t lo = 0, hi = bucket.index.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    const ImmutableStoreEntry& e = bucket.entries[bucket.index[mid]];
    int c = std::memcmp(address.hash.bytes.data(), e.address.hash.bytes.data(), 32);
    if (c == 0) {
      if (out.level == MatchNone) {
        out.best = mid;
        out.level = MatchHash;
      }
      c = std::memcmp(partition.bytes.data(), e.partition.bytes.data(), 16);
      if (c == 0) {
        // Mode 2 settles for any entry with this hash and partition. insert is then just the lower
        // bound reached so far, which need not be the sorted place for the key.
        if (mode == 2 && out.level < MatchPartition) {
          out.best = mid;
          out.level = MatchPartition;
          out.insert = lo;
          return out;
        }
        if (out.level < MatchPartition) {
          out.best = mid;
          out.level = MatchPartition;
        }
        c = std::memcmp(address.context.bytes.data(), e.address.context.bytes.data(), 16);
        if (c == 0) {
          out.best = mid;
          out.level = MatchFull;
          out.insert = mid;
          return out;
        }
      }
    }
    // c holds the first part of the key that differed, so entries with equal hashes are still
    // steered by partition and then context.
    if (c > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  out.insert = lo;
  return out;
}

// insert_at should be the insert of a search that found no full match, or the key order breaks.
// With 5 entries and insert_at 2, index[2] becomes 5 and the record lands in entries[5]; the size
// must therefore be read before push_back.
void insert_entry(ImmutableBucket& bucket, std::size_t insert_at, const ImmutableStoreEntry& e) {
  bucket.index.insert(insert_at, static_cast<std::uint32_t>(bucket.entries.size()));
  bucket.entries.push_back(e);
}

bool on_bucket_ladder(std::uint64_t count) {
  return std::find(std::begin(kBucketLadder), std::end(kBucketLadder), count) !=
         std::end(kBucketLadder);
}

// Uses the top bits of the second hash byte. For 16 buckets the shift stops at 4, since 256 >> 4
// is 16, and a byte of 0xA7 goes to bucket 10.
std::uint32_t bucket_of(const Address& address, std::uint64_t bucket_count) {
  if (bucket_count <= 1) return 0;
  int shift = 0;
  while ((256u >> shift) > bucket_count) ++shift;
  return address.hash.bytes[1] >> shift;
}

// Takes the first ladder step that reaches count * largest / threshold, rounded up. With 4, 1000
// and 600 the quotient is 6 remainder 400, so at least 7 buckets are needed. threshold must not be
// zero.
std::uint64_t choose_bucket_count(std::uint64_t count, std::uint64_t largest,
                                  std::uint64_t threshold) {
  std::uint64_t product;
  // Saturating keeps a huge product huge; a wrapped one could pick far too few buckets.
  if (__builtin_mul_overflow(count, largest, &product)) product = UINT64_MAX;
  const std::uint64_t need = product / threshold + (product % threshold != 0 ? 1 : 0);
  for (std::uint64_t c : kBucketLadder) {
    if (c >= need) return c;
  }
  // One hash byte and two hex digits can tell apart no more than 256 buckets.
  return 256;
}

fs::path group_folder(const fs::path& root, std::uint32_t group) {
  return bucket_group_dir(root / "index", static_cast<std::uint8_t>(group));
}

fs::path bucket_index_path(const fs::path& root, std::uint32_t group, std::uint32_t bucket) {
  return group_folder(root, group) / ("index_" + hex2(bucket));
}

std::vector<std::uint8_t> encode_bucket_file(const ImmutableBucket& bucket, std::uint32_t version) {
  return BucketFileImage(version, bucket.index, bucket.entries).bytes();
}

// Three kinds of answer matter to the caller: a usable bucket (Loaded or Converted), Incompatible
// for a newer format, and Corrupt. load_bucket deletes the file only for the last, so moving a
// case between them decides whether data on disk survives.
DecodedBucket decode_bucket_file(std::span<const std::uint8_t> bytes, const std::string& path) {
  DecodedBucket d;
  auto corrupt = [&](std::string why) {
    d.outcome = BucketDecode::Corrupt;
    d.message = std::move(why);
    // Clears whatever was already filled in, so a corrupt file never yields a partial bucket.
    d.bucket = {};
    return std::move(d);
  };
  const std::uint64_t size = bytes.size();
  if (size < kHeaderSize) {
    return corrupt("file size " + std::to_string(size) + " smaller than header size 16");
  }
  const std::uint32_t version = rd32(bytes.data());
  // A newer client may have written this file, so it is kept apart from Corrupt and stays on disk.
  if (version >= 6 && version <= 65534) {
    d.outcome = BucketDecode::Incompatible;
    d.message = "Incompatible store version " + std::to_string(version) +
                " encountered, please update your client to the latest version";
    return d;
  }
  if (version == 0 || version >= 65535) {
    return corrupt("invalid store version " + std::to_string(version));
  }
  const std::uint32_t r = record_size(version);
  d.bucket.loaded = true;
  // Too short for even one record: the bucket comes back loaded and empty, without a look at the
  // header's count.
  if (size - kHeaderSize < r) return d;
  const std::uint64_t computed = (size - kHeaderSize) / r;
  const std::uint32_t header_count = rd32(bytes.data() + 8);
  // The division above rounds down, so stray bytes after the last whole record are tolerated. For
  // version 4, 316 and 320 bytes both give 3, and the header must then say 3.
  if (header_count != static_cast<std::uint32_t>(computed)) {
    return corrupt("bad index file, unexpected count " + std::to_string(header_count) +
                   " when expecting " + std::to_string(computed) + " for index file " + path);
  }
  const std::uint32_t count = header_count;
  const std::uint8_t* p = bytes.data() + kHeaderSize;
  // Straight into the pages; the count was checked against the file's length above.
  const std::span<const std::uint8_t> body(p, bytes.data() + bytes.size());
  (void)d.bucket.index.fill_from_bytes(count, body);
  const auto records = body.subspan(std::size_t(count) * 4);
  if (version >= 4) {
    (void)d.bucket.entries.fill_from_bytes(count, records);
  } else {
    d.bucket.entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      ImmutableStoreEntry e{};
      std::memcpy(static_cast<void*>(&e), records.data() + std::size_t(i) * 88, 88);
      // Entries from versions below 4 start with no access time.
      e.data.last_access = 0;
      d.bucket.entries.push_back(e);
    }
    d.outcome = BucketDecode::Converted;
  }
  // The index must name every entry once, in key order; a file that says otherwise would
  // make lookups read past the entries or miss what is there.
  std::vector<bool> seen(count, false);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t v = d.bucket.index[i];
    if (v >= count || seen[v]) return corrupt("bad index file, sorted index is not a permutation");
    seen[v] = true;
    if (i > 0) {
      const auto& a = d.bucket.entries[d.bucket.index[i - 1]];
      const auto& b = d.bucket.entries[v];
      // Equality fails too, so two entries with the same key make the file corrupt. Entry a needs
      // no range check, as its position passed in the previous round.
      if (compare_entry_key(a, b.partition, b.address) >= 0) {
        return corrupt("bad index file, sorted index out of order");
      }
    }
  }
  return d;
}

// On each error return the bucket is left as it was. converted is true only when the file had an
// older layout, which tells the caller that memory and disk differ in format.
std::expected<void, StoreError> load_bucket(ImmutableBucket& bucket, const fs::path& root,
                                            std::uint32_t group, std::uint32_t bucket_number,
                                            bool& converted) {
  converted = false;
  const fs::path path = bucket_index_path(root, group, bucket_number);
  auto bytes = io::io_read_whole_file(path);
  if (!bytes) {
    // A bucket without a file is simply empty, and is marked loaded like one that was read.
    if (bytes.error().kind() == IoErrorKind::NotFound) {
      bucket = {};
      bucket.loaded = true;
      return {};
    }
    // A transient failure keeps the file: only what was read and found malformed is reset.
    return std::unexpected(
        StoreError::with_context(bytes.error(), "Failed to deserialize storage bucket"));
  }
  DecodedBucket d = decode_bucket_file(bytes->span(), path.string());
  switch (d.outcome) {
    case BucketDecode::Loaded:
    case BucketDecode::Converted:
      bucket = std::move(d.bucket);
      bucket.loaded = true;
      converted = d.outcome == BucketDecode::Converted;
      return {};
    case BucketDecode::Incompatible:
      return std::unexpected(
          StoreError::with_context(IoError::with_kind(IoErrorKind::InvalidData, d.message),
                                   "Failed to deserialize storage bucket"));
    case BucketDecode::Corrupt:
      break;
  }
  if (base::log_level_enabled(base::kLogError)) {
    base::vorn_log(base::kLogError, kTarget,
                   "Resetting corrupt immutable bucket " + path.string() +
                       " after deserialize failure: " + d.message +
                       ". Bucket lookup state lost; pack file payloads remain until compaction.");
  }
  // The bad file has to be gone before the bucket counts as empty. A file that is already missing
  // is fine, but another failure is returned and the bucket stays unreset.
  if (auto r = io::io_remove_file(path); !r && r.error().kind() != IoErrorKind::NotFound) {
    return std::unexpected(
        StoreError::with_context(r.error(), "Failed to remove corrupt storage bucket"));
  }
  bucket = {};
  bucket.loaded = true;
  return {};
}

std::expected<void, StoreError> write_bucket(const ImmutableBucket& bucket, const fs::path& path,
                                             std::uint32_t version, bool durable) {
  // The file carries a single count for both arrays, so unequal sizes could not be read back.
  if (bucket.entries.size() != bucket.index.size()) {
    return std::unexpected(
        StoreError::with_context(IoError::other("Immutable store entry and index count mismatch"),
                                 "Failed to serialize storage bucket"));
  }
  auto r =
      write_bucket_image(path, BucketFileImage(version, bucket.index, bucket.entries), durable);
  if (!r)
    return std::unexpected(
        StoreError::with_context(r.error(), "Failed to serialize storage bucket"));
  return {};
}

// Sixteen bytes: four letters, version 1, the count and a zero word. Read as a little-endian u32
// the letters give the 0x4f4e564c that read_level_header expects.
std::vector<std::uint8_t> encode_level_header(std::uint32_t count) {
  std::vector<std::uint8_t> out = {'L', 'V', 'N', 'O'};
  wr32(out, 1);
  wr32(out, count);
  wr32(out, 0);
  return out;
}

// A missing file gives an empty optional rather than an error, so callers can tell "no marker"
// from "unreadable marker".
std::expected<std::optional<std::uint32_t>, IoError> read_level_header(const fs::path& path) {
  auto bytes = io::io_read_whole_file(path, 4096);
  if (!bytes) {
    if (bytes.error().kind() == IoErrorKind::NotFound) return std::optional<std::uint32_t>{};
    return std::unexpected(bytes.error());
  }
  if (bytes->size() < 16) {
    return std::unexpected(IoError::with_kind(
        IoErrorKind::UnexpectedEof,
        "level header file is " + std::to_string(bytes->size()) + " bytes, expected 16"));
  }
  const std::uint32_t magic = rd32(bytes->data());
  if (magic != 0x4f4e564cu) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "level header file has invalid magic 0x%x, expected 0x4f4e564c",
                  magic);
    return std::unexpected(IoError::with_kind(IoErrorKind::InvalidData, buf));
  }
  const std::uint32_t version = rd32(bytes->data() + 4);
  if (version != 1) {
    return std::unexpected(IoError::with_kind(
        IoErrorKind::InvalidData,
        "level header file has unsupported version " + std::to_string(version) + ", expected 1"));
  }
  const std::uint32_t count = rd32(bytes->data() + 8);
  // The count drives the rename loop in recovery and the choice of bucket, so a value off the
  // ladder is refused here.
  if (!on_bucket_ladder(count)) {
    return std::unexpected(IoError::with_kind(
        IoErrorKind::InvalidData,
        "level header file has bucket count " + std::to_string(count) + " off the ladder"));
  }
  return std::optional<std::uint32_t>{count};
}

std::expected<void, StoreError> write_level_file(const fs::path& folder, const char* name,
                                                 std::uint32_t count, bool durable) {
  const std::string what = std::string_view(name) == "level" ? "level marker" : std::string(name);
  const auto bytes = encode_level_header(count);
  const auto r = replace_small_file(folder / name, bytes, durable);
  if (!r)
    return std::unexpected(
        StoreError::with_context(r.error(), std::string("Failed to write ") + what));
  return {};
}

// "index_0a.new" and "index_0a.tmp" are leftovers, while "index_0a" is a live bucket.
bool is_stale_bucket_file_name(std::string_view name) {
  return name.starts_with("index_") && (name.ends_with(".new") || name.ends_with(".tmp"));
}

bool is_bucket_file_name(std::string_view name) {
  return name.starts_with("index_") && !is_stale_bucket_file_name(name);
}

// Best effort: listing and removal errors are ignored. Call it only when no pending level still
// needs the .new files, since it deletes them all.
void remove_stale_new_files(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_stale_bucket_file_name(name)) {
      stale.push_back(it->path());
    }
  }
  // Removal waits until the listing is done, so the folder does not change under the iterator.
  for (const auto& p : stale) (void)io::io_remove_file(p);
}

// Finishes a change of bucket count that was interrupted, and returns the new count, or an empty
// optional if none was pending. Each step can be repeated: level.pending goes only after the
// renames and the marker are done, so a stop in between leads to another full pass.
std::expected<std::optional<std::uint32_t>, StoreError> recover_pending_level(
    const fs::path& folder) {
  auto pending = read_level_header(folder / "level.pending");
  if (!pending) {
    return std::unexpected(
        StoreError::with_context(pending.error(), "Failed to read level.pending"));
  }
  // Without level.pending the .new files were never committed, so the current buckets stand and
  // the leftovers go.
  if (!*pending) {
    remove_stale_new_files(folder);
    return std::optional<std::uint32_t>{};
  }
  const std::uint32_t count = **pending;
  for (std::uint32_t b = 0; b < count; ++b) {
    fs::path final_path = folder / ("index_" + hex2(b));
    fs::path np = final_path;
    np += ".new";
    auto r = io::io_rename(np, final_path);
    // NotFound is expected on a repeat. If a run with count 4 stopped after index_01, the next one
    // finds no .new file for 0 and 1 and renames 2 and 3.
    if (!r && r.error().kind() != IoErrorKind::NotFound) {
      // Not skipped: a marker written over a bucket file not yet in place would hide the
      // records that moved into it.
      if (base::log_level_enabled(base::kLogError)) {
        base::vorn_log(base::kLogError, "vorn_storage::local::fan_out",
                       "Recovery rename " + np.string() + " -> " + final_path.string() +
                           " failed: " + r.error().to_string());
      }
      return std::unexpected(StoreError::with_context(r.error(), "Failed to rename bucket file"));
    }
  }
  // Written durably before level.pending is deleted; in the other order a crash could leave
  // neither file to tell the bucket count.
  if (auto w = write_level_file(folder, "level", count, true); !w)
    return std::unexpected(std::move(w.error()));
  if (auto r = io::io_remove_file(folder / "level.pending");
      !r && r.error().kind() != IoErrorKind::NotFound) {
    return std::unexpected(StoreError::with_context(r.error(), "Failed to delete level.pending"));
  }
  remove_stale_new_files(folder);
  return std::optional<std::uint32_t>{count};
}

// Tells apart a group with a marker, one holding bucket files but no marker, and one with neither,
// which includes a missing folder. Leftover .new and .tmp files do not count as buckets.
std::expected<LevelMarker, StoreError> read_level_marker(const fs::path& folder) {
  auto h = read_level_header(folder / "level");
  if (!h)
    return std::unexpected(
        StoreError::with_context(h.error(), "Failed to read level marker for group"));
  if (*h) return LevelMarker{LevelState::Marker, **h};
  // A listing that fails proves no absence: taking the group as empty would give it the
  // initial bucket count and hide, then overwrite, the buckets it holds.
  auto dir = io::io_read_dir(folder);
  if (!dir) {
    if (dir.error().kind() == IoErrorKind::NotFound) return LevelMarker{};
    return std::unexpected(
        StoreError::with_context(dir.error(), "Failed to read level marker for group"));
  }
  while (auto item = dir->next()) {
    if (!*item)
      return std::unexpected(
          StoreError::with_context(item->error(), "Failed to read level marker for group"));
    const std::string& name = (*item)->name;
    if (is_bucket_file_name(name)) {
      return LevelMarker{LevelState::BucketFilesWithoutMarker, 0};
    }
  }
  return LevelMarker{};
}

// Slot id - 1 holds the furthest byte that an index entry uses in pack id. Entries in pack 3 at
// offset 100 size 50 and offset 400 size 20 give ends[2] = 420, with zeros for packs 1 and 2 if
// nothing refers to them. A missing folder gives an empty list.
std::optional<std::vector<std::uint64_t>> referenced_pack_ends(const fs::path& folder) {
  std::vector<std::uint64_t> ends;
  auto names = io::io_read_dir_names(folder);
  if (!names) {
    if (names.error().kind() == IoErrorKind::NotFound) return ends;
    return std::nullopt;
  }
  for (const std::string& name : *names) {
    // .new files are read as well, unlike in is_bucket_file_name, because recovery may still
    // rename them into place and their entries then count.
    if (!name.starts_with("index_") || name.ends_with(".tmp")) continue;
    const fs::path path = folder / name;
    auto bytes = io::io_read_whole_file(path);
    // One unreadable file voids the whole answer: a partial list would set some ends too low and
    // make payloads in use look unreferenced.
    if (!bytes) return std::nullopt;
    DecodedBucket d = decode_bucket_file(bytes->span(), path.string());
    if (d.outcome != BucketDecode::Loaded && d.outcome != BucketDecode::Converted)
      return std::nullopt;
    for (const auto& e : d.bucket.entries) {
      const std::uint32_t id = e.data.pack_file;
      // The store reads no pack file past the limit, nor can anything be cut there.
      if (id == 0 || id > kMaxPackNumber) continue;
      // Pack 0 was skipped above, so id - 1 cannot wrap, and packs first reached by the resize
      // start at zero.
      if (ends.size() < id) ends.resize(id, 0);
      ends[id - 1] = std::max<std::uint64_t>(
          ends[id - 1], std::uint64_t(e.data.pack_offset) + e.data.size_payload);
    }
  }
  return ends;
}

}  // namespace vorn::storage
