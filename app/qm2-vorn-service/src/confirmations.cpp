/*
 * Words the confirmation for undoing revisions, counting the distinct files that would lose later
 * changes, and gives a path as text with forward slashes.
 */
#include "qm2-vorn-service/confirmations.hpp"

#include <algorithm>

#include "facilities/text/utf8_lossy.hpp"

namespace qm2::vorn_service {

namespace fs = std::filesystem;

std::string undo_confirmation_text(std::uint64_t count,
                                   const std::vector<std::string>& changed_since,
                                   const std::vector<std::string>& local_changes) {
  std::string text = count == 1 ? std::string("This will undo this revision")
                                : "This will undo " + std::to_string(count) + " revisions";
  text += " by creating new changed files.";
  std::vector<fs::path> paths(changed_since.begin(), changed_since.end());
  paths.insert(paths.end(), local_changes.begin(), local_changes.end());
  // A path in both lists must count once, and unique drops only neighbouring equals, so the sort
  // comes first: {a, b} and {b} give n = 2, not 3. With n = 0 no second paragraph is added.
  std::sort(paths.begin(), paths.end());
  const auto n = static_cast<std::size_t>(std::unique(paths.begin(), paths.end()) - paths.begin());
  if (n == 1) {
    text += "\n\n1 file has changed since and will lose that change.";
  } else if (n > 1) {
    text += "\n\n" + std::to_string(n) + " files have changed since and will lose those changes.";
  }
  return text;
}

std::string slash_text(const fs::path& path) {
  std::string text = facilities::text::path_to_utf8_lossy(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace qm2::vorn_service
