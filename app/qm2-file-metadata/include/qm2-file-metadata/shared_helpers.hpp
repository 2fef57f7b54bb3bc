#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qm2::file_metadata {

// A stored promotion's staged paths: one per line, a line feed (with one carriage return
// before it) ending each; a last line without a line feed counts when not empty.
std::vector<std::string> split_staged_paths(std::string_view text);

// True for ZIP entry names "thumbnails/…png" (ASCII case ignored), at least 11 bytes long.
bool is_thumbnail_png_entry(std::string_view name);

using SchematicRecord = std::map<std::string, std::string>;

struct SchematicFont {
  std::string name;
  double size = 10.0;
  bool italic = false;
  bool bold = false;
  friend bool operator==(const SchematicFont&, const SchematicFont&) = default;
};

// "%UTF8%" + name when present, else name.
std::optional<std::string> schematic_property(const SchematicRecord& record,
                                              const std::string& name);
std::optional<double> schematic_number(const SchematicRecord& record, const std::string& name);
// True exactly for "T" or "t".
bool schematic_flag(const SchematicRecord& record, const std::string& name);
std::optional<std::pair<double, double>> schematic_point(const SchematicRecord& record, int index);
void push_schematic_font(std::vector<SchematicFont>& fonts, const SchematicRecord& record,
                         int index);

// Little-endian 16-bit code units; a trailing odd byte is ignored.
std::vector<std::uint16_t> utf16_units(std::span<const std::uint8_t> bytes);

}  // namespace qm2::file_metadata
