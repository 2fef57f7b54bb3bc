#pragma once

#include <cstdint>
#include <expected>

#include "vorn-revision/state/scan/scan.hpp"

namespace vorn::revision {

// How a plain file compares with its File node (the codes of FileChangeCheck), through the
// check registered with set_file_change_check, else the built-in one.
std::expected<std::uint8_t, StateError> run_file_change_check(
    std::int64_t last_write_ms, std::uint64_t size, const Repository& repository,
    const StateNode& node, const SharedPath& path, bool same_as_base);

}  // namespace vorn::revision
