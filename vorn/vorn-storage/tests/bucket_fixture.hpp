#pragma once

// The buckets of the checked-in bucket files in tests/data: the same entries, inserted in
// the same order, so a test can compare what it reads and writes with those files.

#include <cstdint>

#include "vorn-storage/immutable_bucket.hpp"
#include "vorn-storage/mutable_bucket.hpp"

namespace storage_test {

using vorn::storage::ImmutableBucket;
using vorn::storage::ImmutableStoreEntry;
using vorn::storage::MutableBucket;
using vorn::storage::MutableStoreEntry;

inline std::uint8_t fixture_byte(std::uint32_t i, std::uint32_t k) {
  std::uint64_t x = (std::uint64_t{i} << 32 | k) + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint8_t>(x ^ (x >> 31));
}

// 257 entries of group 0x0a: two index pages (256 + 1) and nine record pages (8 x 32 + 1).
inline ImmutableBucket fixture_immutable_bucket(std::uint32_t n = 257) {
  ImmutableBucket b;
  for (std::uint32_t i = 0; i < n; ++i) {
    ImmutableStoreEntry e{};
    for (std::uint32_t k = 0; k < 32; ++k) e.address.hash.bytes[k] = fixture_byte(i, k);
    e.address.hash.bytes[0] = 0x0a;
    for (std::uint32_t k = 0; k < 16; ++k) e.address.context.bytes[k] = fixture_byte(i, 40 + k);
    e.partition.bytes[0] = static_cast<std::uint8_t>(i % 2);
    e.data.flags = 0x100000 | (i % 3 == 0 ? 0x8u : 0u);
    e.data.size_payload = 100 + i;
    e.data.size_content = 200 + i;
    e.data.pack_offset = i * 1000;
    e.data.pack_file = 1 + i % 3;
    e.data.last_access = 1700000000 + i;
    vorn::storage::insert_entry(b, vorn::storage::search_bucket(b, e.partition, e.address).insert,
                                e);
  }
  b.loaded = true;
  return b;
}

// 41 records: two index pages (32 + 9) and six record pages (5 x 8 + 1).
inline MutableBucket fixture_mutable_bucket(std::uint32_t n = 41) {
  MutableBucket b;
  for (std::uint32_t i = 0; i < n; ++i) {
    MutableStoreEntry e{};
    e.partition.bytes[0] = static_cast<std::uint8_t>(i % 3);
    for (std::uint32_t k = 0; k < 32; ++k) e.key.bytes[k] = fixture_byte(i, 100 + k);
    e.key.bytes[0] = 0x3a;
    e.key.bytes[2] = 1;
    for (std::uint32_t k = 0; k < 32; ++k) e.value.bytes[k] = fixture_byte(i, 200 + k);
    vorn::storage::insert_mutable_entry(
        b, vorn::storage::find_mutable_entry(b, e.key, e.partition).position, e);
  }
  b.loaded = true;
  return b;
}

}  // namespace storage_test
