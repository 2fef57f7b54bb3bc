#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "vorn-storage/mutable_bucket.hpp"
#include "vorn-storage/store_types.hpp"

namespace vorn::storage {

// The journal of a mutable store flush ("<store>/journal"): every record of the buckets one
// flush writes, made whole on disk before the first of those bucket files is replaced and
// removed once the last is. A flush cut short (a killed process, a failed write) leaves it
// behind, and the next open of the store writes its records again, so the records of one
// flush reach their buckets all together or not at all.
//
// Layout, little-endian: the magic "VMJ1", a u32 record count, the records as stored in
// bucket files (80 bytes each: partition, typed key, value), then the BLAKE3 hash of every
// byte before it. Anything else (a torn or foreign file) reads as no journal.
inline constexpr char kMutableJournalName[] = "journal";
inline constexpr std::uint8_t kMutableJournalMagic[4] = {'V', 'M', 'J', '1'};
inline constexpr std::size_t kMutableJournalHeaderSize = 8;
inline constexpr std::size_t kMutableJournalHashSize = 32;

std::vector<std::uint8_t> encode_mutable_journal(std::span<const MutableStoreEntry> records);
// The records, or nothing when the bytes are not a whole journal.
std::optional<std::vector<MutableStoreEntry>> decode_mutable_journal(
    std::span<const std::uint8_t> bytes);

// Writes the journal below the store folder `root` through "journal.tmp", flushed, and a
// rename (the folder flushed too with `durable`). Fails with "writing mutable store journal".
std::expected<void, StoreError> write_mutable_journal(const std::filesystem::path& root,
                                                      std::span<const MutableStoreEntry> records,
                                                      bool durable);
// The records of the journal below `root`, or nothing when there is none. A file that is not
// a whole journal is logged and reads as a journal of no records. Fails only when the file
// exists and cannot be read ("reading mutable store journal").
std::expected<std::optional<std::vector<MutableStoreEntry>>, StoreError> read_mutable_journal(
    const std::filesystem::path& root);
// Removes the journal; an absent one is no failure ("removing mutable store journal").
std::expected<void, StoreError> remove_mutable_journal(const std::filesystem::path& root);

}  // namespace vorn::storage
