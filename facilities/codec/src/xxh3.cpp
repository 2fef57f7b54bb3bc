/*
 * Computes XXH3-64 in one call or incrementally over a heap-allocated library state. The hasher
 * owns that state by hand: destruction and move assignment must free it explicitly.
 */
#include "facilities/codec/xxh3.hpp"

#include <xxhash.h>

#include <cstdlib>

namespace facilities::codec {

struct Xxh3Hasher::State {
  XXH3_state_t* state;
};

std::uint64_t xxh3_64(std::span<const std::uint8_t> data) {
  return XXH3_64bits(data.data(), data.size());
}

std::uint64_t xxh3_64(std::span<const std::uint8_t> data, std::uint64_t seed) {
  return XXH3_64bits_withSeed(data.data(), data.size(), seed);
}

Xxh3Hasher::Xxh3Hasher(std::uint64_t seed) : state_(new State{XXH3_createState()}), seed_(seed) {
  // The constructor returns no error value, so a failed allocation ends the process.
  if (state_->state == nullptr) std::abort();
  reset();
}

Xxh3Hasher::~Xxh3Hasher() {
  // state_ is null after a move.
  if (state_) XXH3_freeState(state_->state);
}

Xxh3Hasher::Xxh3Hasher(Xxh3Hasher&&) noexcept = default;

Xxh3Hasher& Xxh3Hasher::operator=(Xxh3Hasher&& other) noexcept {
  if (this != &other) {
    // unique_ptr would delete only the State wrapper, so the library state it points to is freed
    // first.
    if (state_) XXH3_freeState(state_->state);
    state_ = std::move(other.state_);
    seed_ = other.seed_;
  }
  return *this;
}

Xxh3Hasher& Xxh3Hasher::update(std::span<const std::uint8_t> data) {
  XXH3_64bits_update(state_->state, data.data(), data.size());
  return *this;
}

std::uint64_t Xxh3Hasher::digest() const { return XXH3_64bits_digest(state_->state); }

void Xxh3Hasher::reset() { XXH3_64bits_reset_withSeed(state_->state, seed_); }

}  // namespace facilities::codec
