#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// The stored list starts with the bytes "pedf" (u32 0x66646570) and version 1.
inline constexpr std::uint32_t kDependencyBlobMagic = 0x66646570;
inline constexpr std::uint32_t kDependencyBlobVersion = 1;
inline constexpr std::string_view kDependencyMetadataKey = "dependencies";

// One dependency of a file: a node of the same state and its tags, in stored order.
struct DependencyEntry {
  std::uint32_t node = 0;
  std::vector<std::string> tags;
  bool operator==(const DependencyEntry&) const = default;
};

// Whether an entry is followed under `tags`: one of its tags equals one of them byte for
// byte; with no tags every entry is.
bool dependency_entry_has_tag(const DependencyEntry& entry, const std::vector<std::string>& tags);

using DependencyResult =
    std::expected<std::vector<DependencyEntry>, error_set::DependencyResolutionError>;

// Parses a stored dependency list; every check names its fault ("dependency blob too short",
// "... bad magic", "... truncated tag padding", ...) and nothing partial is returned. Counts
// are checked against the bytes left before anything is reserved.
DependencyResult read_dependency_blob(std::span<const std::uint8_t> bytes);

// The dependency list of file `node`: its metadata blob's `key` holds the list inline (Bytes)
// or its address (Address); no metadata or no such key is the empty list.
DependencyResult load_file_dependencies(const RevisionState& state, const Repository& repository,
                                        std::uint32_t node,
                                        std::string_view key = kDependencyMetadataKey);

}  // namespace vorn::revision
