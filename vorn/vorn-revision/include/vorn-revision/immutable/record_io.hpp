#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-storage/read.hpp"

namespace vorn::revision {

using error_set::Address;
using error_set::Hash;
using error_set::ImmutableDataError;

// An error converted into Target with one more trace entry carrying `message` (the failure
// path of with_context for an error already taken out of its result).
template <error_set::ErrorSetType Target, class E>
Target error_with_context(E&& error, const error_set::ContextMessage& message,
                          std::source_location site = std::source_location::current()) {
  return error_set::with_context<Target>(
             std::expected<void, std::remove_cvref_t<E>>(std::unexpect, std::forward<E>(error)),
             message, site)
      .error();
}

// Chunk size of every content of a revision state.
inline constexpr std::uint64_t kStateChunkSize = 262144;

// Write option flags of the state's contents: the block lists, the link list, the tree and
// the file-metadata blocks; the state data record; and the bit that also uploads to the
// remote (left out when the repository writes locally only).
inline constexpr std::uint64_t kStateBlockWriteFlags = 0x10100;
inline constexpr std::uint64_t kStateDataWriteFlags = 0x10101;
inline constexpr std::uint64_t kWriteFlagUpload = 0x10000;

// The write flags for `flags` as the repository takes them: without the upload bit when
// the repository writes locally only.
std::uint64_t state_write_flags(const Repository& repository, std::uint64_t flags);

// The options of one read of state content: an optional largest content size and eight
// flag bytes (decompress, verify, use local, use remote, write back, write in place, sync,
// alternate remote read).
struct StateReadOptions {
  std::optional<std::uint64_t> max_size;
  std::array<std::uint8_t, 8> flags{};
};

// Options every state read starts from: the first four flags on, write back unless the
// repository was opened without caching, write in place from the repository, sync from the
// running call's context (off outside a call), alternate read off.
StateReadOptions state_block_read_options(const Repository& repository);

// The storage read context for `options` against the repository's stores; the remote is the
// repository's lazily opened storage session, when it has one.
storage::ReadContext state_read_context(const Repository& repository,
                                        const StateReadOptions& options);

// Writes `content` as immutable content with the all-zero context (or `context`), cut at
// kStateChunkSize. With kWriteFlagUpload in `flags` the fragments also go to the remote
// session. A failure carries the context "writing immutable content". The content may be a
// view of a record's memory: it is neither kept nor freed.
std::expected<Address, ImmutableDataError> write_immutable_content(
    const Repository& repository, std::span<const std::uint8_t> content, std::uint64_t flags,
    const error_set::Context& context = {});

// The whole content at `address` (empty for an all-zero hash, without any store access):
// local store first, the remote when the options allow; fragment lists joined. A content
// larger than the options' maximum fails with "fragment size_content {n} exceeds
// caller-supplied max {max}". Failures carry the context "reading immutable data".
std::expected<io::IoBytes, ImmutableDataError> read_immutable_data(const Repository& repository,
                                                                   const Address& address,
                                                                   const StateReadOptions& options);

// A failed read of a record of known size: the storage error, and for a content of another
// length that length (its message is "unexpected size: slice {record} vs decompressed {n}").
struct RecordReadError {
  ImmutableDataError error;
  std::optional<std::uint64_t> other_size;
  bool size_mismatch() const { return other_size.has_value(); }
};

// Fills `out` with the content at `address`, which must be exactly out.size() bytes long.
// Errors keep the storage read's kind (AddressNotFound when the store does not know the
// address, PayloadNotFound, SlowDown, ...).
std::expected<void, RecordReadError> read_immutable_into(const Repository& repository,
                                                         const Address& address,
                                                         const StateReadOptions& options,
                                                         std::span<std::uint8_t> out);

// A record of N bytes read whole; an all-zero hash gives an all-zero record without a read.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, RecordReadError> read_fixed_record(
    const Repository& repository, const Address& address, const StateReadOptions& options) {
  std::array<std::uint8_t, N> record{};
  if (storage::is_zero_hash(address.hash)) return record;
  auto read = read_immutable_into(repository, address, options, record);
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

// A record of `size` bytes in a heap allocation of its own, aligned to 8 bytes. Sets
// alternate read (flag byte 7) and takes flag byte 4 (write back) from `write_back`. No
// all-zero shortcut: callers test the hash first. On failure the memory is zeroed and freed.
struct BoxedRecord {
  std::unique_ptr<std::uint64_t[]> words;
  std::size_t size = 0;
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(words.get()); }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(words.get()); }
  std::span<std::uint8_t> bytes() { return {data(), size}; }
  std::span<const std::uint8_t> bytes() const { return {data(), size}; }
};
std::expected<BoxedRecord, RecordReadError> read_fixed_record_boxed(const Repository& repository,
                                                                    const Address& address,
                                                                    StateReadOptions options,
                                                                    std::size_t size,
                                                                    bool write_back);

// Writes a record's bytes as one content (chunk size kStateChunkSize, all-zero context).
// The caller keeps the record unchanged until the call returns.
inline std::expected<Address, ImmutableDataError> write_fixed_record(
    const Repository& repository, std::span<const std::uint8_t> record, std::uint64_t flags) {
  return write_immutable_content(repository, record, flags);
}

// The address of a state content named by its 32-byte hash (all-zero context).
inline Address state_content_address(const Hash& hash) {
  Address address;
  address.hash = hash;
  return address;
}

// The remote storage of the repository for reads and writes of state content, or null when
// it has none (local-only repositories, or a connection never set up).
std::shared_ptr<storage::SessionCell> immutable_remote(const Repository& repository);

}  // namespace vorn::revision
