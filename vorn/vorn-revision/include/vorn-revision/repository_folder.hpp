#pragma once

#include <filesystem>
#include <string_view>

#include "vorn-io/temp_beside.hpp"

namespace vorn::revision {

// Names the library reserves in a working tree.
inline constexpr std::string_view kVornFolder = ".vorn";
inline constexpr std::string_view kHvcFolder = ".hvc";
inline constexpr std::string_view kVornIgnoreFile = ".vornignore";
inline constexpr std::string_view kHvcIgnoreFile = ".hvcignore";
inline constexpr std::string_view kViewFile = "view";
inline constexpr std::string_view kConflictMine = "~mine";
inline constexpr std::string_view kConflictTheirs = "~theirs";
inline constexpr std::string_view kConflictBase = "~base";
// The ending of the library's temporary files (io_create_temp_beside, and older leftovers).
inline constexpr std::string_view kTempFileMarker = io::kTempBesideSuffix;

// False when the working tree holds a folder named ".hvc"; true otherwise (absent, not a
// folder, or not queryable).
bool is_not_hvc_dir(const std::filesystem::path& worktree);

// The repository folder of a working tree: ".hvc" when that folder exists, else ".vorn".
std::filesystem::path repository_folder(const std::filesystem::path& worktree);

}  // namespace vorn::revision
