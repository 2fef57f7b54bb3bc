#pragma once

#include <cstdint>
#include <optional>

namespace vorn::revision {

// The cache settings of a store: the `store` table of a repository's "config.toml" and the
// `store_config` table of a shared store's "shared_store.toml". Every field may be absent.
struct StoreConfig {
  std::optional<std::uint64_t> max_capacity;      // fragments
  std::optional<std::uint64_t> eviction_delay;    // seconds
  std::optional<std::uint64_t> max_size;          // bytes
  std::optional<std::uint64_t> compaction_delay;  // seconds
  std::optional<bool> verify_write;

  friend bool operator==(const StoreConfig&, const StoreConfig&) = default;

  // The record a new shared store (and a new repository) writes.
  static StoreConfig defaults() {
    return StoreConfig{2000000, 30, 10737418240ULL, 50, std::nullopt};
  }
};

}  // namespace vorn::revision
