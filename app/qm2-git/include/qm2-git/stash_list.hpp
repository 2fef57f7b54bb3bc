#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm2::git {

// The format the stash list is read with.
inline constexpr std::string_view STASH_LIST_FORMAT = "--format=%gd%x00%gs%x00%s%x00%at%x00%P";

struct StashListEntry {
  std::uint64_t index = 0;
  std::string message;
  std::optional<std::string> branch;
  std::int64_t timestamp = 0;
  std::string base_commit;
  friend bool operator==(const StashListEntry&, const StashListEntry&) = default;
};

std::vector<StashListEntry> parse_stash_list(std::string_view output);
std::optional<StashListEntry> parse_stash_line(std::string_view line);

// The lines that are not empty (a line of spaces is kept).
std::vector<std::string> non_empty_lines(std::string_view text);

// At least 7 characters, all hexadecimal digits.
bool is_hex_hash(std::string_view text);

// Both sides of a conflicted text: git's marker lines ("<<<<<<<" and ">>>>>>>" alone or with a
// space and a label, "=======") and a diff3 base section ("|||||||" up to "=======") go, then
// repeated lines; the result ends in a line feed. Content lines that merely begin with "<",
// "=" or ">" stay.
std::string union_merge_lines(std::string_view text);

}  // namespace qm2::git
