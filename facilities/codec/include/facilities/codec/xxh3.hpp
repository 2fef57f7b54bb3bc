#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace facilities::codec {

// The 64-bit XXH3 hash of `data` with seed 0, and with the given seed. Not a cryptographic
// hash: for hash tables and quick change checks only. Thread-safe.
std::uint64_t xxh3_64(std::span<const std::uint8_t> data);
std::uint64_t xxh3_64(std::span<const std::uint8_t> data, std::uint64_t seed);

// Incremental XXH3-64. Any split of the input gives the one-shot result for the same
// seed; digest() does not consume the state. Movable, not copyable; a moved-from hasher may
// only be destroyed or assigned to. Not safe for concurrent use of one instance.
class Xxh3Hasher {
 public:
  explicit Xxh3Hasher(std::uint64_t seed = 0);
  ~Xxh3Hasher();
  Xxh3Hasher(Xxh3Hasher&&) noexcept;
  Xxh3Hasher& operator=(Xxh3Hasher&&) noexcept;

  Xxh3Hasher& update(std::span<const std::uint8_t> data);
  std::uint64_t digest() const;
  // Starts over with the seed given at construction.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t seed_;
};

}  // namespace facilities::codec
