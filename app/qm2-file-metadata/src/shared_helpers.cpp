/*
 * Turns raw text and bytes into typed values: lines of a path list, archive entry names, schematic
 * record properties and UTF-16 units. The schematic getters all read through schematic_property,
 * and a missing or malformed value becomes nullopt, false or a default instead of an error.
 */
#include "qm2-file-metadata/shared_helpers.hpp"

#include <charconv>
#include <cstdlib>

namespace qm2::file_metadata {

// Blank lines are kept, but a final newline adds no element: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_staged_paths(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) out.emplace_back(text.substr(start));
      return out;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    out.emplace_back(text.substr(start, end - start));
    start = nl + 1;
  }
}

// Only ASCII letters are folded, so the result does not depend on the locale.
bool is_thumbnail_png_entry(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.size() >= 11 && lower.starts_with("thumbnails/") && lower.ends_with(".png");
}

// The "%UTF8%" form of a property wins over the plain one when a record has both.
std::optional<std::string> schematic_property(const SchematicRecord& record,
                                              const std::string& name) {
  if (auto it = record.find("%UTF8%" + name); it != record.end()) return it->second;
  if (auto it = record.find(name); it != record.end()) return it->second;
  return std::nullopt;
}

std::optional<double> schematic_number(const SchematicRecord& record, const std::string& name) {
  auto value = schematic_property(record, name);
  if (!value) return std::nullopt;
  const auto first = value->find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = value->find_last_not_of(" \t\r\n\f\v");
  const std::string text = value->substr(first, last - first + 1);
  double v = 0;
  // The whole trimmed text must be a number: " 12.5 " gives 12.5, while "12mil" gives nullopt.
  // from_chars ignores the locale, so the decimal separator is always a point.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

bool schematic_flag(const SchematicRecord& record, const std::string& name) {
  auto value = schematic_property(record, name);
  return value && (*value == "T" || *value == "t");
}

// A point needs both coordinates; one alone gives nullopt.
std::optional<std::pair<double, double>> schematic_point(const SchematicRecord& record, int index) {
  auto x = schematic_number(record, "X" + std::to_string(index));
  auto y = schematic_number(record, "Y" + std::to_string(index));
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

void push_schematic_font(std::vector<SchematicFont>& fonts, const SchematicRecord& record,
                         int index) {
  const std::string n = std::to_string(index);
  fonts.push_back({schematic_property(record, "FONTNAME" + n).value_or("sans-serif"),
                   schematic_number(record, "SIZE" + n).value_or(10.0),
                   schematic_flag(record, "ITALIC" + n), schematic_flag(record, "BOLD" + n)});
}

// Reads little-endian pairs, so bytes 34 12 become 0x1234. An odd last byte is dropped.
std::vector<std::uint16_t> utf16_units(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return out;
}

}  // namespace qm2::file_metadata
