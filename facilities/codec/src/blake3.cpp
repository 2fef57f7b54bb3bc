/*
 * Wraps the BLAKE3 C library's hasher state in a value type. The one-shot functions build a
 * temporary hasher, feed it once and finalize it, so they share the incremental path.
 */
#include "facilities/codec/blake3.hpp"

namespace facilities::codec {

Blake3Hash blake3(std::span<const std::uint8_t> data) {
  return Blake3Hasher().update(data).finalize();
}

Blake3Hash blake3_keyed(const Blake3Key& key, std::span<const std::uint8_t> data) {
  return Blake3Hasher::keyed(key).update(data).finalize();
}

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

Blake3Hasher Blake3Hasher::keyed(const Blake3Key& key) {
  // The plain initialisation done by the constructor is overwritten by the keyed one on the next
  // line.
  Blake3Hasher h;
  blake3_hasher_init_keyed(&h.state_, key.data());
  return h;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher h;
  // The raw variant takes a length, so the context needs no terminating NUL.
  blake3_hasher_init_derive_key_raw(&h.state_, context.data(), context.size());
  return h;
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(&state_, data.data(), data.size());
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view data) {
  blake3_hasher_update(&state_, data.data(), data.size());
  return *this;
}

Blake3Hash Blake3Hasher::finalize() const {
  Blake3Hash out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
  blake3_hasher_finalize_seek(&state_, seek, out.data(), out.size());
}

void Blake3Hasher::reset() { blake3_hasher_reset(&state_); }

}  // namespace facilities::codec
