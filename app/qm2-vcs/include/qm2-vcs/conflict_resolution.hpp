#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm2::vcs {

// How one conflicted path is settled: our side, their side, or the working file (replaced by
// `content` first when given) as the resolution. Shared by the Git and Vorn sides.
struct ConflictResolution {
  enum class Kind : std::uint8_t { Ours, Theirs, Resolved };
  Kind kind = Kind::Ours;
  std::optional<std::string> content;  // Resolved only
};

}  // namespace qm2::vcs
