#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::revision {

// Whether `dir` holds an entry stored exactly as `name` (letter case included). A name with
// a wildcard character, a path too long to look up and every failure read as false.
bool exact_case_exists(const std::filesystem::path& dir, std::string_view name);

// One entry's letter case as found on disk: `corrected` is "<parent_text>/<name on disk>"
// (the name alone below the root), or empty when no single spelling was found.
struct ResolvedEntryCase {
  std::string entry_path;
  std::optional<std::string> corrected;
};

// Task body for one entry of a staging walk: `entry_path` is its repository path, `dir` the
// folder on disk that holds it and `parent_text` the spelling of its parent already resolved.
// The exact name is checked first with one lookup; only when it is missing is `dir` listed.
ResolvedEntryCase resolve_entry_case(std::string entry_path, const std::filesystem::path& dir,
                                     std::string_view parent_text);

}  // namespace vorn::revision
