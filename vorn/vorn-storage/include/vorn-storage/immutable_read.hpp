#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <vector>

#include "vorn-storage/read.hpp"

namespace vorn::storage {

// How the revision code reads what it keeps in the immutable store.
struct ReadOptions {
  std::optional<std::uint64_t> max_size;  // the largest content accepted
  bool decompress = true;
  bool verify_hash = true;
  bool use_local = true;
  bool use_remote = true;
  bool write_back = false;      // a fragment fetched from the remote is put in the local store
  bool write_in_place = false;  // for reads into files; carried unchanged here
  bool sync_file = false;       // for reads into files; carried unchanged here
  bool alt_read = false;        // the session's second fragment-read operation
};

// Content offsets [start, end); cut to the content, an end below the start is empty.
struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The read context a fetch runs with: the store, partition, remote and clock of `handle`,
// the flags of `options`.
ReadContext read_context_for(const ReadContext& handle, const ReadOptions& options);

// The content under `address` (or the range of it) as one shared buffer: a plain fragment's
// payload without a copy, a fragment list reassembled straight into one allocation of the
// range's size. `handle` gives the store, partition, remote connection and clock; its flags
// are replaced by those of `options`, decompression forced on. Content above max_size fails
// with "fragment size_content <n> exceeds caller-supplied max <max>" before anything is
// reassembled. Every error carries the context "reading immutable data" at the caller's site.
std::expected<IoBytes, StorageError> read_immutable_data(
    const ReadContext& handle, const Address& address, const ReadOptions& options,
    std::optional<ContentRange> range = std::nullopt,
    std::source_location site = std::source_location::current());

// Like read_immutable_data, into `out`, whose length must equal the cut range's length
// ("unexpected size: slice <out> vs range <len>" otherwise, before anything is decoded). An
// empty range succeeds without touching `out`. On error the bytes of `out` are unspecified.
std::expected<void, StorageError> read_immutable_data_into(
    const ReadContext& handle, const Address& address, const ReadOptions& options,
    std::optional<ContentRange> range, std::span<std::uint8_t> out,
    std::source_location site = std::source_location::current());

// The size of an old (format 2) state node block: a 128-byte header and 512 slots of 88.
inline constexpr std::size_t kLegacyNodeBlockSize = 128 + 512 * 88;

// The old node block stored under `address`, read with the alternative read operation and
// `write_back` as given. On failure the buffer is wiped before it is released.
std::expected<std::vector<std::uint8_t>, StorageError> read_legacy_node_block(
    const ReadContext& handle, const Address& address, bool write_back);

// Items of 32 bytes (hashes), `count` of them: `source` at the front, zeros after it.
// REQUIRES: source.size() <= count x 32 (a broken invariant ends the process).
std::vector<std::uint8_t> typed_bytes_from(std::span<const std::uint8_t> source, std::size_t count);

}  // namespace vorn::storage
