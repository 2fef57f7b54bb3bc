#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qm2-core/file_metadata.hpp"
#include "qm2-file-metadata/shared_helpers.hpp"

namespace qm2::file_metadata {

// The records of a schematic's "FileHeader" stream: length-prefixed "|KEY=value" texts, UTF-8
// or else Latin-1. A bad length ends the list; nothing here fails.
std::vector<SchematicRecord> parse_schematic_stream(std::span<const std::uint8_t> stream);

// The records of a schematic document (a structured-storage file). Errors: "not an OLE
// compound file: ", "no schematic stream: ", "reading the schematic stream: " + the reader's text.
std::expected<std::vector<SchematicRecord>, std::string> read_schematic_records(
    std::span<const std::uint8_t> bytes);

// Typed reads of one record; an absent or malformed value is none.
std::optional<std::int64_t> record_i64(const SchematicRecord& record, const std::string& key);
// "#rrggbb" of a 0..4294967295 value (red in the low byte), else `fallback`.
std::string record_color(const SchematicRecord& record, const std::string& key,
                         std::string_view fallback);
// Points 1..LOCATIONCOUNT (at most 4096), leaving out those without both coordinates.
std::vector<std::pair<double, double>> record_points(const SchematicRecord& record);
struct SchematicRect {
  double x, y, width, height;
};
std::optional<SchematicRect> record_rect(const SchematicRecord& record);
double record_line_width(const SchematicRecord& record, double minimum);
std::string record_fill(const SchematicRecord& record);

struct SheetInfo {
  bool use_custom_page = false;
  double page_width = 0;
  double page_height = 0;
  std::vector<SchematicFont> fonts;  // font number 1 first
  std::string background = "#ffffff";
};
SheetInfo read_sheet_info(const std::vector<SchematicRecord>& records);

struct DrawingBox {
  double x, y, width, height;
};
// The area the records cover (with a 2 % margin, or the custom page); none when nothing can
// be drawn.
std::optional<DrawingBox> schematic_drawing_box(const std::vector<SchematicRecord>& records,
                                                const SheetInfo& sheet);

// The SVG document of the records in `box`, drawn for an output `output_width` pixels wide.
std::string schematic_svg(const std::vector<SchematicRecord>& records, const SheetInfo& sheet,
                          const DrawingBox& box, std::uint32_t output_width);

// "&", "<", ">", quotes and apostrophes as entities; control characters as spaces.
std::string xml_escape(std::string_view text);

// The process's font configuration, loaded on first use and shared by every schematic
// rendering afterwards (fonts installed later are seen after a restart). Never fails.
struct FontDatabase;
std::shared_ptr<const FontDatabase> shared_font_database();
// The family the database draws `family` with ("sans-serif" included), or none.
std::optional<std::string> font_family_for(const FontDatabase& database, const std::string& family);

// Thumbnails of Altium-style schematic documents: the sheet's objects drawn as SVG in their own
// colours, at most 2048 pixels on the longer side. No metadata.
class SchematicExtractor final : public core::Extractor {
 public:
  std::vector<std::string> extensions() const override { return {"schdoc"}; }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;
};

}  // namespace qm2::file_metadata
