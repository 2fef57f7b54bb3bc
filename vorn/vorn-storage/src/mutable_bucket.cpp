#include "vorn-storage/mutable_bucket.hpp"
#include "vorn-storage/store_close.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vorn-base/log.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-storage/bucket_file.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;
using io::IoError;
using io::IoErrorKind;

namespace {

constexpr char kTarget[] = "vorn_storage::local::mutable_store";
// File bytes per record: its index entry and the record.
constexpr std::uint64_t kStep = 4 + sizeof(MutableStoreEntry);
constexpr std::size_t kFirstRead = 262144;
constexpr char kIncompatible[] =
    "Incompatible store version encountered, please update your client to the latest version";

std::uint32_t rd32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// memcmp's order, eight bytes at a time: the records that share a key's prefix and the
// index check compare whole keys, whose leading bytes in one bucket are the same.
int compare_words(const std::uint8_t* a, const std::uint8_t* b, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t x, y;
    std::memcpy(&x, a + 8 * i, 8);
    std::memcpy(&y, b + 8 * i, 8);
    static_assert(std::endian::native == std::endian::little);
    if (x != y) return std::byteswap(x) < std::byteswap(y) ? -1 : 1;
  }
  return 0;
}

std::uint64_t key_prefix(const Hash& key) {
  std::uint64_t x;
  std::memcpy(&x, key.bytes.data(), 8);
  return std::byteswap(x);
}

int compare_key(const MutableStoreEntry& e, const Hash& key, const Partition& partition) {
  static_assert(sizeof(e.key.bytes) == 32 && sizeof(e.partition.bytes) == 16);
  if (int c = compare_words(e.key.bytes.data(), key.bytes.data(), 4)) return c;
  return compare_words(e.partition.bytes.data(), partition.bytes.data(), 2);
}

bool incompatible_version(std::uint32_t v) { return v > kMutableCurrentVersion && v < 0xFFFF; }

// Every record number once, in key order; anything else would let a lookup read outside
// the records or miss one.
std::optional<std::string> check_index(const MutableBucket& b) {
  const std::size_t n = b.entries.size();
  std::vector<bool> seen(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = b.index[i];
    if (v >= n || seen[v]) return "mutable store bucket sorted index is not a permutation";
    seen[v] = true;
    if (i > 0) {
      const auto& prev = b.entries[b.index[i - 1]];
      if (compare_key(prev, b.entries[v].key, b.entries[v].partition) >= 0)
        return "mutable store bucket sorted index out of order";
    }
  }
  return std::nullopt;
}

MutableBucket empty_bucket() {
  MutableBucket b;
  b.loaded = true;
  return b;
}

std::string name_with_hex(const char* prefix, std::uint32_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%02x", prefix, v & 0xFF);
  return buf;
}

// Set-aside copies of one bucket: "corrupt.index_<bb>", then "corrupt.index_<bb>.<n>".
constexpr int kMaxSetAside = 1000;
fs::path set_aside_name(const fs::path& folder, std::uint32_t bucket, int n) {
  std::string name = name_with_hex("corrupt.index_", bucket);
  if (n > 0) name += "." + std::to_string(n);
  return folder / name;
}

// The first prefix not below `want`. Keys are hashes, spread evenly over a bucket's range, so a
// guess from the ends of the range lands a few records from the answer and a probe one cache
// line off settles which side it is on; a halving search touches about log2(n) lines across
// the array for every file a status looks at. Each step keeps the answer within [lo, hi], and
// the halving finishes whatever is left, so an uneven spread costs a few probes more, no more.
std::size_t prefix_lower_bound(const std::vector<MutableKeyPrefix>& slots, std::uint64_t want) {
  constexpr std::size_t kWindow = 4;
  struct Prefixes {
    const std::vector<MutableKeyPrefix>& slots;
    std::uint64_t operator[](std::size_t i) const { return slots[i].prefix; }
  } p{slots};
  std::size_t lo = 0, hi = slots.size();
  for (int step = 0; step < 4 && hi - lo > 4 * kWindow; ++step) {
    const std::uint64_t first = p[lo], last = p[hi - 1];
    if (want <= first) return lo;
    if (want > last) return hi;
    const std::size_t guess =
        lo + static_cast<std::size_t>(static_cast<unsigned __int128>(want - first) * (hi - 1 - lo) /
                                      (last - first));
    if (p[guess] < want) {
      lo = guess + 1;
      const std::size_t probe = std::min(guess + kWindow, hi - 1);
      if (p[probe] >= want) hi = probe;
    } else {
      hi = guess;
      const std::size_t probe = guess >= lo + kWindow ? guess - kWindow : lo;
      if (p[probe] < want) lo = probe + 1;
    }
  }
  return static_cast<std::size_t>(
      std::lower_bound(slots.begin() + static_cast<std::ptrdiff_t>(lo),
                       slots.begin() + static_cast<std::ptrdiff_t>(hi), want,
                       [](const MutableKeyPrefix& s, std::uint64_t v) { return s.prefix < v; }) -
      slots.begin());
}

}  // namespace

Hash typed_key(const Hash& key_hash, std::uint32_t key_type) {
  Hash k = key_hash;
  k.bytes[2] = static_cast<std::uint8_t>(key_type & 0xFF);
  return k;
}

MutableSearch find_mutable_entry(const MutableBucket& bucket, const Hash& key,
                                 const Partition& partition) {
  const std::size_t n = bucket.index.size();
  if (bucket.key_prefixes.size() == n) {
    // The prefixes order the records as their whole keys do; the records sharing the key's
    // prefix (another partition, or a rare 8-byte match) are compared in full.
    const std::uint64_t want = key_prefix(key);
    std::size_t at = prefix_lower_bound(bucket.key_prefixes, want);
    for (; at < n && bucket.key_prefixes[at].prefix == want; ++at) {
      const int c = compare_key(bucket.entries[bucket.key_prefixes[at].record], key, partition);
      if (c == 0) return {true, at};
      if (c > 0) break;
    }
    return {false, at};
  }
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = compare_key(bucket.entries[bucket.index[mid]], key, partition);
    if (c == 0) return {true, mid};
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {false, lo};
}

void insert_mutable_entry(MutableBucket& bucket, std::size_t position, const MutableStoreEntry& e) {
  const bool prefixes_current = bucket.key_prefixes.size() == bucket.index.size();
  bucket.index.insert(position, static_cast<std::uint32_t>(bucket.entries.size()));
  bucket.entries.push_back(e);
  if (prefixes_current) {
    bucket.key_prefixes.insert(
        bucket.key_prefixes.begin() + static_cast<std::ptrdiff_t>(position),
        MutableKeyPrefix{key_prefix(e.key), static_cast<std::uint32_t>(bucket.entries.size() - 1)});
  } else {
    index_mutable_key_prefixes(bucket);
  }
}

void index_mutable_key_prefixes(MutableBucket& bucket) {
  const std::size_t n = bucket.index.size();
  bucket.key_prefixes.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    bucket.key_prefixes[i] = {key_prefix(bucket.entries[bucket.index[i]].key), bucket.index[i]};
}

void sort_mutable_index(MutableBucket& bucket) {
  std::vector<std::uint32_t> order(bucket.entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto& eb = bucket.entries[b];
    return compare_key(bucket.entries[a], eb.key, eb.partition) < 0;
  });
  bucket.index.clear();
  bucket.index.fill_from_bytes(
      order.size(), {reinterpret_cast<const std::uint8_t*>(order.data()), order.size() * 4});
  index_mutable_key_prefixes(bucket);
}

std::vector<std::uint8_t> encode_mutable_bucket(const MutableBucket& bucket,
                                                std::uint32_t version) {
  return BucketFileImage(version, bucket.index, bucket.entries).bytes();
}

namespace {

// The header rules shared by the in-memory and the streamed read. Returns the expected
// record count, or sets `out` to the final outcome.
std::optional<std::uint64_t> check_header(std::span<const std::uint8_t> head, std::uint64_t size,
                                          DecodedMutableBucket& out) {
  if (head.size() < kBucketHeaderSize) {
    out.outcome = BucketDecode::Corrupt;
    out.message = "file size " + std::to_string(size) + " smaller than header size 16";
    return std::nullopt;
  }
  if (size - kBucketHeaderSize < kStep) {
    out.bucket = empty_bucket();
    return std::nullopt;
  }
  const std::uint32_t version = rd32(head.data());
  if (incompatible_version(version)) {
    out.outcome = BucketDecode::Incompatible;
    out.message = kIncompatible;
    return std::nullopt;
  }
  const std::uint64_t expected = (size - kBucketHeaderSize) / kStep;
  const std::uint32_t count = rd32(head.data() + 8);
  if (count != expected) {
    out.outcome = BucketDecode::Corrupt;
    out.message = "mutable store bucket header has invalid count " + std::to_string(count) +
                  " when expecting " + std::to_string(expected);
    return std::nullopt;
  }
  out.bucket.version = version;
  return expected;
}

void finish(DecodedMutableBucket& d) {
  if (auto bad = check_index(d.bucket)) {
    d.outcome = BucketDecode::Corrupt;
    d.message = *bad;
    d.bucket = {};
    return;
  }
  index_mutable_key_prefixes(d.bucket);
  d.bucket.loaded = true;
}

}  // namespace

DecodedMutableBucket decode_mutable_bucket(std::span<const std::uint8_t> bytes) {
  DecodedMutableBucket d;
  auto expected = check_header(bytes, bytes.size(), d);
  if (!expected) return d;
  const std::size_t n = *expected;
  // Straight into the pages; the header's count was checked against the length.
  const auto body = bytes.subspan(kBucketHeaderSize);
  (void)d.bucket.index.fill_from_bytes(n, body);
  (void)d.bucket.entries.fill_from_bytes(n, body.subspan(n * 4));
  finish(d);
  return d;
}

std::optional<fs::path> set_aside_bucket_file(const fs::path& root, std::uint32_t group,
                                              std::uint32_t bucket) {
  const fs::path folder = bucket_index_path(root, group, bucket).parent_path();
  std::optional<fs::path> last;
  for (int n = 0; n < kMaxSetAside; ++n) {
    fs::path aside = set_aside_name(folder, bucket, n);
    if (!io::io_file_metadata(aside)) break;
    last = std::move(aside);
  }
  return last;
}

std::optional<fs::path> missing_bucket_file(const fs::path& root, std::uint32_t group,
                                            std::uint32_t bucket, std::uint64_t marker_level) {
  if (marker_level == 0) return std::nullopt;
  fs::path path = bucket_index_path(root, group, bucket);
  auto found = io::io_file_metadata(path);
  if (found || found.error().kind() != IoErrorKind::NotFound) return std::nullopt;
  return path;
}

std::expected<MutableBucket, StoreError> read_mutable_bucket(const fs::path& root,
                                                             std::uint32_t group,
                                                             std::uint32_t bucket, bool strict) {
  const fs::path path = bucket_index_path(root, group, bucket);
  auto opened = io::io_open_with_prefix(path, io::IoOpenOptions::read_only(), kFirstRead);
  if (!opened) {
    if (opened.error().kind() == IoErrorKind::NotFound) return empty_bucket();
    return std::unexpected(
        StoreError::with_context(opened.error(), "opening mutable store bucket file"));
  }
  const std::uint64_t size = opened->metadata.len;
  const auto head = opened->prefix.span();
  DecodedMutableBucket d;
  if (head.size() >= size) {
    d = decode_mutable_bucket(head.first(size));
  } else if (auto expected = check_header(head, size, d)) {
    // Larger than the first read: read the index and the records where they lie.
    const std::size_t n = *expected;
    d.bucket.index.resize(n);
    d.bucket.entries.resize(n);
    std::vector<std::span<std::uint8_t>> pages;
    pages.reserve(d.bucket.index.page_count() + d.bucket.entries.page_count());
    for (std::size_t p = 0; p < d.bucket.index.page_count(); ++p)
      pages.push_back(d.bucket.index.page_bytes(p));
    for (std::size_t p = 0; p < d.bucket.entries.page_count(); ++p)
      pages.push_back(d.bucket.entries.page_bytes(p));
    if (auto r = opened->file.read_into_pages(kBucketHeaderSize, pages); !r) {
      // Only a file shorter than its header says is corrupt. Any other read failure may pass
      // (a device error, an interrupted network mount): resetting would hide every record of
      // the bucket, anchors included, so the load fails and the file stays as it is.
      if (r.error().kind() != IoErrorKind::UnexpectedEof)
        return std::unexpected(StoreError::with_context(
            r.error(), "read bucket data of mutable store bucket " + path.string()));
      d.outcome = BucketDecode::Corrupt;
      d.message = "read bucket data: " + r.error().to_string();
      d.bucket = {};
    } else {
      finish(d);
    }
  }
  switch (d.outcome) {
    case BucketDecode::Loaded:
    case BucketDecode::Converted:
      return std::move(d.bucket);
    case BucketDecode::Incompatible:
      return std::unexpected(
          StoreError::with_context(IoError::with_kind(IoErrorKind::Other, d.message),
                                   "Failed to deserialize storage bucket"));
    case BucketDecode::Corrupt:
      break;
  }
  opened->file = {};
  if (strict) {
    return std::unexpected(StoreError::from_string("corrupt mutable store bucket " + path.string() +
                                                   ": " + d.message));
  }
  if (base::log_level_enabled(base::kLogError)) {
    base::vorn_log(base::kLogError, kTarget,
                   "Resetting corrupt mutable bucket " + path.string() +
                       " after deserialize failure: " + d.message +
                       ". Bucket lookup state lost; entries repopulate from the immutable store / "
                       "remote on next sync.");
  }
  // Kept aside under a name no bucket scan takes for a bucket file, for whoever looks
  // into what broke it.
  const fs::path folder = path.parent_path();
  fs::path aside = set_aside_name(folder, bucket, 0);
  for (int n = 1; io::io_file_metadata(aside) && n < kMaxSetAside; ++n) {
    aside = set_aside_name(folder, bucket, n);
  }
  if (auto r = io::io_rename(path, aside); !r && r.error().kind() != IoErrorKind::NotFound) {
    return std::unexpected(
        StoreError::with_context(r.error(), "Failed to set corrupt mutable store bucket aside"));
  }
  if (base::log_level_enabled(base::kLogInfo)) {
    base::vorn_log(base::kLogInfo, kTarget,
                   "Corrupt mutable bucket " + path.string() + " kept as " + aside.string());
  }
  return empty_bucket();
}

std::expected<void, StoreError> write_bucket(const MutableBucket& bucket, const fs::path& path,
                                             std::uint32_t version, bool durable) {
  if (bucket.entries.size() != bucket.index.size()) {
    return std::unexpected(
        StoreError::from_message("mutable store bucket entry and index count mismatch"));
  }
  const fs::path folder = path.parent_path();
  if (!io::io_file_metadata(folder)) (void)io::io_create_dir_all(folder);
  auto r =
      write_bucket_image(path, BucketFileImage(version, bucket.index, bucket.entries), durable);
  if (!r)
    return std::unexpected(StoreError::with_context(r.error(), "writing mutable store bucket"));
  return {};
}

}  // namespace vorn::storage
