#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-vcs/entry_kinds.hpp"

namespace qm2::git {

// The sparse-checkout mode of a working copy (positions 0, 1, 2).
using SparseMode = vcs::SparseMode;

// "disabled", "cone", "noncone".
std::string_view sparse_mode_text(SparseMode mode);

// Disabled without patterns; else cone or noncone as configured.
SparseMode sparse_mode_from(bool cone_configured,
                            const std::optional<std::vector<std::string>>& patterns);

}  // namespace qm2::git
