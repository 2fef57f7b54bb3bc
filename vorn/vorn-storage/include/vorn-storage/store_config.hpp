#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-storage/store_types.hpp"

namespace vorn::storage {

// The settings of a store's local cache as a repository or shared-store configuration
// carries them. Every field may be absent; what an absent field means belongs to the
// readers and the maintenance loops.
struct StoreConfig {
  std::optional<std::uint64_t> max_capacity;      // fragments the evictor keeps at most
  std::optional<std::uint64_t> eviction_delay;    // seconds between evictor passes
  std::optional<std::uint64_t> max_size;          // pack bytes the compactor works towards
  std::optional<std::uint64_t> compaction_delay;  // seconds between compactions
  std::optional<bool> verify_write;               // read back every immutable store write

  friend bool operator==(const StoreConfig&, const StoreConfig&) = default;
};

// The record a new shared store writes: 2000000 fragments, 30 s, 10 GiB, 50 s.
StoreConfig default_store_config();

// The fields that are set as TOML "name = value" lines, in field order. The numbers must fit
// the TOML integer range (at most 2^63 - 1); a larger one fails with InvalidInput naming
// the field.
std::expected<std::string, StoreError> store_config_toml_fields(const StoreConfig& config);

// Appends the record as the TOML table `[<key>]` (the header line, then the fields) to
// `out`; an absent record appends nothing. The key is written bare when it is a bare TOML
// key, else quoted. On failure `out` is left as it was. A table header ends the plain keys
// of the document: the caller appends its tables after them.
std::expected<void, StoreError> write_store_config(std::string& out, std::string_view key,
                                                   const std::optional<StoreConfig>& config);

}  // namespace vorn::storage
