#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace desktop {

class Call;

// One side of a diff: the path, the revision whose LFS object it needs (none: no download)
// and the expected size (weights the progress only).
struct DiffContentSide {
  std::string rel_path;
  std::optional<std::string> fetch_rev;
  std::optional<std::uint64_t> size;
};
// An object {"rel_path", "fetch_rev"?, "size"?} (other keys ignored) or the array of the three.
std::expected<DiffContentSide, std::string> read_diff_content_side(const nlohmann::json& value);

// The sides that name one revision: their paths in input order and their summed weight.
struct LfsFetchGroup {
  std::string rev;
  std::vector<std::string> paths;
  std::uint64_t weight = 0;
};
// Groups in the order their revisions first appear; a size of 0 or none weighs 1.
std::vector<LfsFetchGroup> group_diff_sides(const std::vector<DiffContentSide>& sides);

// load_diff_content: on a Git project fetches the LFS objects of the sides that name a
// revision, one git-lfs fetch per revision, as the operation "Loading <filename>"; null on a
// Vorn project or when no side names a revision (no operation then). A revision starting with
// "-" is refused before anything runs.
std::expected<nlohmann::ordered_json, std::string> body_load_diff_content(Call& call);

// get_commit_offset: first-parent steps from `branchRef` down to `commitSha` (rev-list
// --count), null when git's answer is no number.
std::expected<nlohmann::ordered_json, std::string> body_get_commit_offset(Call& call);

}  // namespace desktop
