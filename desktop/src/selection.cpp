/*
 * Turns JSON arguments into commit and highlight selections, or into an error text for the first
 * mismatch met. A commit selection comes either as an array read by position or as an object
 * flattened into key and value pairs. The highlight reader takes its own `filter` key out first
 * and gives the remaining pairs to the same member reader. The pairs hold pointers into the
 * caller's JSON, so that value has to outlive the walk. The two text helpers at the top keep no
 * state and also word the errors of the settings and sparse commands.
 */
#include "desktop/selection.hpp"

#include <fmt/format.h>

#include "facilities/json/lossy_dump.hpp"

namespace desktop {

using nlohmann::json;

// Scalars are shown with their value and containers only by kind, so a large array or map never
// lands in an error text. For example 1.5 gives "floating point `1.5`" and [1, 2] gives
// "sequence".
std::string describe_unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Unsigned numbers have a type of their own in this JSON library; reading them as signed would
    // turn values above the int64 maximum negative.
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case json::value_t::string:
      return "string " + facilities::json::dump_lossy(json(value.get<std::string>()));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      // Binary and discarded values end up here.
      return "value";
  }
}

// The wording follows the number of words: none gives "no variants", two give "`a` or `b`", and
// three give "one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view value, const std::vector<std::string>& words) {
  std::string expected;
  if (words.empty()) {
    expected = "no variants";
  } else if (words.size() == 1) {
    expected = fmt::format("`{}`", words[0]);
  } else if (words.size() == 2) {
    expected = fmt::format("`{}` or `{}`", words[0], words[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i)
      expected += fmt::format("{}`{}`", i ? ", " : "", words[i]);
  }
  return fmt::format("unknown variant `{}`, expected {}", value, expected);
}

namespace {

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

// Stops at the first item that is not a string and describes that item, not its position. An empty
// array is valid and gives an empty list.
std::expected<std::vector<std::string>, std::string> read_strings(const json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Walks (key, value) pairs in order; an object is its members, kept in input order.
using Members = std::vector<std::pair<std::string, const json*>>;

// Looks for `mode` in a first pass and for the field it calls for in a second, so the order of the
// members does not matter. Other keys are ignored: `excluded` next to mode "paths" has no effect.
std::expected<CommitSelection, std::string> selection_from_members(const Members& members) {
  const json* mode = nullptr;
  for (const auto& [key, value] : members) {
    if (key != "mode") continue;
    if (mode) return std::unexpected("duplicate field `mode`");
    mode = value;
  }
  if (!mode) return std::unexpected("missing field `mode`");
  if (!mode->is_string()) return std::unexpected(invalid_type(*mode, "variant identifier"));
  auto word = mode->get<std::string>();
  bool paths = word == "paths";
  if (!paths && word != "all") return std::unexpected(unknown_variant_text(word, {"paths", "all"}));
  const char* field = paths ? "paths" : "excluded";
  const json* list = nullptr;
  for (const auto& [key, value] : members) {
    if (key != field) continue;
    if (list) return std::unexpected(fmt::format("duplicate field `{}`", field));
    list = value;
  }
  if (!list) return std::unexpected(fmt::format("missing field `{}`", field));
  auto strings = read_strings(*list);
  if (!strings) return std::unexpected(strings.error());
  if (paths) return PathsSelection{std::move(*strings)};
  return AllSelection{std::move(*strings)};
}

Members members_of(const json& object) {
  Members out;
  // Stores the address of the member inside `object`, not a copy; the pairs are good only while
  // that object lives unchanged.
  for (auto it = object.begin(); it != object.end(); ++it) out.emplace_back(it.key(), &*it);
  return out;
}

}  // namespace

// In the array form ["paths", ["a.txt"]] becomes a PathsSelection holding a.txt, and elements
// after the second are ignored.
std::expected<CommitSelection, std::string> read_commit_selection(const json& value) {
  if (value.is_array()) {
    // [mode, field value]
    if (value.empty()) return std::unexpected("missing field `mode`");
    const json& mode = value[0];
    if (!mode.is_string()) return std::unexpected(invalid_type(mode, "variant identifier"));
    auto word = mode.get<std::string>();
    bool paths = word == "paths";
    if (!paths && word != "all")
      return std::unexpected(unknown_variant_text(word, {"paths", "all"}));
    // The length in the text leaves out the mode itself, so an array of one element is reported as
    // length 0.
    if (value.size() < 2)
      return std::unexpected(fmt::format(
          "invalid length 0, expected struct variant CommitSelection::{} with 1 element",
          paths ? "Paths" : "All"));
    auto strings = read_strings(value[1]);
    if (!strings) return std::unexpected(strings.error());
    if (paths) return PathsSelection{std::move(*strings)};
    return AllSelection{std::move(*strings)};
  }
  if (!value.is_object())
    return std::unexpected(invalid_type(value, "internally tagged enum CommitSelection"));
  return selection_from_members(members_of(value));
}

// Takes objects only, unlike the commit reader. {"mode": "all", "excluded": [], "filter": null}
// gives an AllSelection with no exclusions and an unset filter.
std::expected<HighlightSelection, std::string> read_highlight_selection(const json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct HighlightSelection"));
  HighlightSelection out;
  bool seen_filter = false;
  Members rest;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() != "filter") {
      rest.emplace_back(it.key(), &*it);
      continue;
    }
    if (seen_filter) return std::unexpected("duplicate field `filter`");
    seen_filter = true;
    if (it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
    out.filter = it->get<std::string>();
  }
  auto selection = selection_from_members(rest);
  if (!selection) return std::unexpected(selection.error());
  out.selection = std::move(*selection);
  return out;
}

}  // namespace desktop
