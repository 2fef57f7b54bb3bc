/*
 * Orders addresses by hash and then context, and computes BLAKE3 hashes of content. hash_fragment
 * checks the payload length against the header before hashing.
 */
#include "vorn-storage/hash.hpp"

#include <cstring>

#include "facilities/codec/blake3.hpp"
#include "vorn-storage/compress.hpp"

namespace vorn::storage {

bool address_less(const Address& a, const Address& b) {
  const int h = std::memcmp(a.hash.bytes.data(), b.hash.bytes.data(), a.hash.bytes.size());
  if (h != 0) return h < 0;
  return std::memcmp(a.context.bytes.data(), b.context.bytes.data(), a.context.bytes.size()) < 0;
}

Hash content_hash(std::span<const std::uint8_t> bytes) {
  Hash out;
  out.bytes = facilities::codec::blake3(bytes);
  return out;
}

std::expected<Hash, StorageError> hash_fragment(const Fragment& header,
                                                std::span<const std::uint8_t> payload) {
  if (payload.size() != header.size_payload) {
    return std::unexpected(StorageError::from_message("Invalid payload size for fragment hash"));
  }
  // The hash covers the decompressed content, so a fragment hashes the same whether or not it is
  // stored compressed. The decoded length must match size_content, or a short result would get a
  // plausible hash.
  if (!header.compressed()) return content_hash(payload);
  auto decoded = decompress_fragment(header, payload);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (decoded->payload.size() != header.size_content) {
    return std::unexpected(
        StorageError::from_message("Invalid content size for fragment hash after decompression"));
  }
  return content_hash(decoded->payload.span());
}

}  // namespace vorn::storage
