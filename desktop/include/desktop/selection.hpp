#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace desktop {

// Which changes an operation takes: exactly the listed paths, or every change less `excluded`.
struct PathsSelection {
  std::vector<std::string> paths;
  bool operator==(const PathsSelection&) const = default;
};
struct AllSelection {
  std::vector<std::string> excluded;
  bool operator==(const AllSelection&) const = default;
};
using CommitSelection = std::variant<PathsSelection, AllSelection>;

// A CommitSelection with a filter text beside it in the same object.
struct HighlightSelection {
  CommitSelection selection;
  std::optional<std::string> filter;
  bool operator==(const HighlightSelection&) const = default;
};

// Readers of the argument values; the error is the reason text that the dispatcher wraps
// ("missing field `mode`", "unknown variant `All`, expected `paths` or `all`", ...).
std::expected<CommitSelection, std::string> read_commit_selection(const nlohmann::json& value);
std::expected<HighlightSelection, std::string> read_highlight_selection(
    const nlohmann::json& value);

// How a JSON value is named in a type-mismatch message: "string \"x\"", "integer `5`", "map".
std::string describe_unexpected(const nlohmann::json& value);

// "unknown variant `{value}`, expected ..." listing `words` in the reader's style.
std::string unknown_variant_text(std::string_view value, const std::vector<std::string>& words);

}  // namespace desktop
