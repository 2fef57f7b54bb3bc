/*
 * Draws a schematic stored in an OLE compound file as a WebP thumbnail, going through SVG. The
 * /FileHeader stream is split into length-prefixed records of KEY=VALUE fields; read_sheet_info
 * takes page, fonts and background from them, and schematic_drawing_box finds the area to show.
 * schematic_svg then passes the records in file order to a Drawer, which gathers shapes and texts,
 * and SchematicExtractor::extract rasterises and encodes the result. Record positions matter
 * throughout, because children name their owner by index. Drawing coordinates have y pointing up,
 * so the SVG flips the whole group and flips each text back.
 */
#include "qm2-file-metadata/extractors/schematic.hpp"

#include <fontconfig/fontconfig.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "../compound_file.hpp"
#include "../svg_render.hpp"
#include "facilities/image/image.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "facilities/text/white_space.hpp"
#include "qm2-file-metadata/shared_helpers.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;
using core::ExtractError;
using Record = SchematicRecord;
using Point = std::pair<double, double>;

namespace {

// Each Latin-1 byte equals its Unicode code point, so bytes from 0x80 up become two UTF-8 bytes:
// 0xE9 turns into 0xC3 0xA9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Splits on bars, then at the first equals sign, so a value may itself contain one: A=B=C stores
// B=C under A. Pieces without an equals sign are dropped, and a repeated key keeps its last value.
Record parse_record(std::string_view text) {
  Record record;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto bar = text.find('|', start);
    const auto piece = text.substr(start, bar == std::string_view::npos ? text.npos : bar - start);
    if (const auto eq = piece.find('='); eq != std::string_view::npos)
      record[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return record;
}

std::optional<double> f64(const Record& r, const std::string& key) {
  return schematic_number(r, key);
}

// Shortest text that reads back as the same double, never with an exponent.
std::string num(double v) {
  // Fixed notation can be long: the largest double needs 309 digits, and the smallest ones have
  // over 300 zeros after the point.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Writes the value as it stands, so text taken from the file has to pass through xml_escape first,
// as the font name does in Drawer::text.
std::string attr(std::string_view name, std::string_view value) {
  std::string out = " ";
  out += name;
  out += "=\"";
  out += value;
  out += '"';
  return out;
}

std::string points_attr(const std::vector<Point>& points) {
  std::string out;
  for (const auto& [x, y] : points) {
    if (!out.empty()) out += ' ';
    out += num(x) + "," + num(y);
  }
  return out;
}

// OWNERINDEX counts from the record after the first, so 0 means records[1] and, with 6 records, 4
// is the highest usable index. A missing, negative or too large index gives null. The pointer
// refers into the vector, which must not change while it is in use.
const Record* owner_of(const std::vector<Record>& records, const Record& r) {
  const auto index = record_i64(r, "OWNERINDEX");
  if (!index || *index < 0 || static_cast<std::uint64_t>(*index) + 1 >= records.size())
    return nullptr;
  return &records[static_cast<std::size_t>(*index + 1)];
}

// Lengths in drawing units, filled in by schematic_svg. px is the width of one output pixel; the
// others are at least that wide, so thin lines and small marks survive scaling down.
struct Sizes {
  double px, one, two, three, marker;
};

// Turns records into SVG fragments. Shapes and texts are collected separately so that text is
// painted over every shape, whatever the record order. It holds references to the records and the
// sheet, which must outlive it.
struct Drawer {
  const std::vector<Record>& records;
  const SheetInfo& sheet;
  Sizes s;
  std::string shapes, texts;

  std::string stroke(const Record& r, const char* fallback, double width) {
    return attr("stroke", record_color(r, "COLOR", fallback)) + attr("stroke-width", num(width));
  }
  void line(double x1, double y1, double x2, double y2, const std::string& stroke_attrs) {
    shapes += "<line" + attr("x1", num(x1)) + attr("y1", num(y1)) + attr("x2", num(x2)) +
              attr("y2", num(y2)) + stroke_attrs + "/>";
  }
  void stroked_rect(double x, double y, double w, double h, const std::string& fill,
                    const std::string& stroke_attrs) {
    shapes += "<rect" + attr("x", num(x)) + attr("y", num(y)) + attr("width", num(w)) +
              attr("height", num(h)) + attr("fill", fill) + stroke_attrs + "/>";
  }

  // Appends the graphic for one record, chosen by its RECORD number. Unknown kinds, and records
  // lacking a field the shape needs, add nothing, so one bad record does not stop the drawing.
  void shape(const Record& r) {
    const auto kind = record_i64(r, "RECORD");
    if (!kind) return;
    const auto x = f64(r, "LOCATION.X"), y = f64(r, "LOCATION.Y");
    const bool at = x && y;
    const double lw = record_line_width(r, s.px);
    switch (*kind) {
      case 2: {
        if (!at) return;
        const double len = f64(r, "PINLENGTH").value_or(0);
        static constexpr int dirs[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        // The low two bits choose right, up, left or down, with y pointing up. A value of 6 gives
        // 6 & 3 = 2, so the line runs left.
        const auto d = dirs[record_i64(r, "PINCONGLOMERATE").value_or(0) & 3];
        line(*x, *y, *x + d[0] * len, *y + d[1] * len, stroke(r, "#800000", s.one));
        return;
      }
      case 6:
      case 27: {
        const auto pts = record_points(r);
        if (pts.size() < 2) return;
        shapes += "<polyline" + attr("points", points_attr(pts)) + attr("fill", "none") +
                  stroke(r, "#000000", lw) + "/>";
        return;
      }
      case 7: {
        const auto pts = record_points(r);
        if (pts.size() < 3) return;
        shapes += "<polygon" + attr("points", points_attr(pts)) + attr("fill", record_fill(r)) +
                  stroke(r, "#000000", lw) + "/>";
        return;
      }
      case 8: {
        const auto radius = f64(r, "RADIUS");
        if (!at || !radius) return;
        const double rx = std::abs(*radius);
        // Without a second radius the ellipse becomes a circle.
        const double ry = std::abs(f64(r, "SECONDARYRADIUS").value_or(*radius));
        shapes += "<ellipse" + attr("cx", num(*x)) + attr("cy", num(*y)) + attr("rx", num(rx)) +
                  attr("ry", num(ry)) + attr("fill", record_fill(r)) + stroke(r, "#000000", lw) +
                  "/>";
        return;
      }
      case 12: {
        const auto radius = f64(r, "RADIUS");
        if (!at || !radius) return;
        const double rad = std::abs(*radius);
        const double a = f64(r, "STARTANGLE").value_or(0), b = f64(r, "ENDANGLE").value_or(360);
        // Brings the sweep into 0 to 360 degrees: from 90 to 0 gives -90, then 270, which needs
        // the large-arc flag; from 270 to 90 gives 180, which does not.
        double sweep = std::fmod(b - a, 360.0);
        if (sweep < 0) sweep += 360;
        // A full turn such as 0 to 360 reduces to 0. It is drawn as a circle because an SVG arc
        // whose ends coincide shows nothing. The upper test catches a tiny negative sweep that
        // rounds to exactly 360 after the addition.
        if (sweep < 2.220446049250313e-16 || sweep >= 360) {
          shapes += "<circle" + attr("cx", num(*x)) + attr("cy", num(*y)) + attr("r", num(rad)) +
                    attr("fill", "none") + stroke(r, "#000000", lw) + "/>";
          return;
        }
        constexpr double k = 0.017453292519943295;
        const std::string d =
            "M " + num(*x + rad * std::cos(a * k)) + " " + num(*y + rad * std::sin(a * k)) + " A " +
            num(rad) + " " + num(rad) + " 0 " + (sweep > 180 ? "1" : "0") + " 1 " +
            num(*x + rad * std::cos(b * k)) + " " + num(*y + rad * std::sin(b * k));
        shapes += "<path" + attr("d", d) + attr("fill", "none") + stroke(r, "#000000", lw) + "/>";
        return;
      }
      case 13: {
        const auto cx = f64(r, "CORNER.X"), cy = f64(r, "CORNER.Y");
        if (!at || !cx || !cy) return;
        line(*x, *y, *cx, *cy, stroke(r, "#000000", lw));
        return;
      }
      case 14:
        if (auto rect = record_rect(r))
          stroked_rect(rect->x, rect->y, rect->width, rect->height, record_fill(r),
                       stroke(r, "#000000", lw));
        return;
      case 15: {
        const double w = std::abs(f64(r, "XSIZE").value_or(0));
        const double h = std::abs(f64(r, "YSIZE").value_or(0));
        // Written as negated comparisons so that a NaN size is rejected too. LOCATION is the top
        // left corner, hence the y - h below.
        if (!at || !(w > 0) || !(h > 0)) return;
        stroked_rect(*x, *y - h, w, h, record_color(r, "AREACOLOR", "#ffffe0"),
                     stroke(r, "#000080", s.one));
        return;
      }
      // Kind 16 is placed along an edge of its kind 15 owner. With the owner at (100, 200), 80
      // wide and 60 high, and a distance of 20, side 0 gives (100, 180), side 1 (180, 180), side 2
      // (120, 200) and side 3 (120, 140).
      case 16: {
        const Record* owner = owner_of(records, r);
        if (!owner || record_i64(*owner, "RECORD") != 15) return;
        const auto ox = f64(*owner, "LOCATION.X"), oy = f64(*owner, "LOCATION.Y");
        if (!ox || !oy) return;
        const double w = std::abs(f64(*owner, "XSIZE").value_or(0));
        const double h = std::abs(f64(*owner, "YSIZE").value_or(0));
        const double t = f64(r, "DISTANCEFROMTOP").value_or(0);
        double ax = *ox, ay = *oy - t;
        switch (record_i64(r, "SIDE").value_or(0)) {
          case 1:
            ax = *ox + w;
            break;
          case 2:
            ax = *ox + t;
            ay = *oy;
            break;
          case 3:
            ax = *ox + t;
            ay = *oy - h;
            break;
          default:
            break;
        }
        // Centres a marker twice as wide as it is high on the computed point.
        shapes += "<rect" + attr("x", num(ax - s.marker)) + attr("y", num(ay - s.marker / 2)) +
                  attr("width", num(2 * s.marker)) + attr("height", num(s.marker)) +
                  attr("fill", record_color(r, "COLOR", "#000080")) + "/>";
        return;
      }
      case 17: {
        if (!at) return;
        double dx = 0, dy = 1;
        switch (record_i64(r, "ORIENTATION").value_or(1)) {
          case 0:
            dx = 1;
            dy = 0;
            break;
          case 1:
            dx = 0;
            dy = 1;
            break;
          case 2:
            dx = -1;
            dy = 0;
            break;
          case 3:
            dx = 0;
            dy = -1;
            break;
          default:
            break;
        }
        const std::string st = stroke(r, "#000080", s.one);
        // A stem of 10 units leads from the location to the first crossbar.
        const double ex = *x + 10 * dx, ey = *y + 10 * dy;
        line(*x, *y, ex, ey, st);
        const auto style = record_i64(r, "STYLE");
        // Styles 4 to 6 get three bars that shrink away from the stem, with half lengths 8, 5.5
        // and 3 at steps of 3 units; other styles get one.
        const int bars = style && *style >= 4 && *style <= 6 ? 3 : 1;
        for (int i = 0; i < bars; ++i) {
          const double half = 8 - 2.5 * i;
          const double cx = ex + 3 * i * dx, cy = ey + 3 * i * dy;
          // Swapping dx and dy with one sign changed turns the direction by 90 degrees, so each
          // bar lies across the stem.
          line(cx + half * dy, cy - half * dx, cx - half * dy, cy + half * dx, st);
        }
        return;
      }
      case 18: {
        if (!at) return;
        const double len = f64(r, "WIDTH").value_or(30);
        const auto height = f64(r, "HEIGHT");
        const double h = height ? *height / 2 : 5;
        // Capping the slant at half the length keeps the two pointed ends from crossing. Length 30
        // with the default half height 5 gives slants of 5; length 6 gives 3, and the hexagon
        // closes into a diamond.
        const double tip = std::min(h, len / 2);
        const std::vector<Point> pts = {
            {*x, *y},       {*x + tip, *y + h},       {*x + len - tip, *y + h},
            {*x + len, *y}, {*x + len - tip, *y - h}, {*x + tip, *y - h}};
        shapes += "<polygon" + attr("points", points_attr(pts)) +
                  attr("fill", record_color(r, "AREACOLOR", "#ffffe0")) +
                  stroke(r, "#000080", s.one) + "/>";
        return;
      }
      case 22: {
        if (!at) return;
        const double d = s.three;
        const std::string st = stroke(r, "#ff0000", s.one);
        line(*x - d, *y - d, *x + d, *y + d, st);
        line(*x - d, *y + d, *x + d, *y - d, st);
        return;
      }
      case 28:
        if (auto rect = record_rect(r))
          stroked_rect(rect->x, rect->y, rect->width, rect->height,
                       record_color(r, "AREACOLOR", "#ffffff"), stroke(r, "#000000", s.one));
        return;
      case 29:
        if (!at) return;
        shapes += "<circle" + attr("cx", num(*x)) + attr("cy", num(*y)) + attr("r", num(s.two)) +
                  attr("fill", record_color(r, "COLOR", "#000080")) + "/>";
        return;
      default:
        return;
    }
  }

  // Appends the label of one record, if its kind has one. This is separate from shape, so kinds
  // such as 16, 17 and 18 get both a graphic and a text.
  void text(const Record& r) {
    const auto kind = record_i64(r, "RECORD");
    if (!kind) return;
    std::optional<std::string> value;
    switch (*kind) {
      case 16:
      case 18:
        value = schematic_property(r, "NAME");
        break;
      case 17:
        if (schematic_flag(r, "SHOWNETNAME")) value = schematic_property(r, "TEXT");
        break;
      case 25:
      case 32:
      case 33:
      case 34:
      case 4:
        value = schematic_property(r, "TEXT");
        break;
      case 28:
        value = schematic_property(r, "TEXT");
        // Keeps the part before the first tilde; when there is none, find returns npos and the
        // whole text stays.
        if (value) value = value->substr(0, value->find('~'));
        break;
      case 41:
        if (!schematic_flag(r, "ISHIDDEN")) value = schematic_property(r, "TEXT");
        break;
      default:
        return;
    }
    if (!value) return;
    // For these two kinds, text opening with an equals sign is left out of the drawing.
    if ((*kind == 4 || *kind == 41) && value->starts_with("=")) return;
    if (facilities::text::trim_white_space(*value).empty()) return;
    double tx, ty;
    if (*kind == 16) {
      // The label takes its position from the owner: 6 units in from its x, and the record's
      // distance below its y.
      const Record* owner = owner_of(records, r);
      if (!owner) return;
      const auto ox = f64(*owner, "LOCATION.X"), oy = f64(*owner, "LOCATION.Y");
      if (!ox || !oy) return;
      tx = *ox + 6;
      ty = *oy - f64(r, "DISTANCEFROMTOP").value_or(0);
    } else {
      const auto x = f64(r, "LOCATION.X"), y = f64(r, "LOCATION.Y");
      if (!x || !y) return;
      tx = *kind == 18 ? *x + 4 : *x;
      ty = *kind == 18 ? *y - 3 : *y;
    }
    SchematicFont font{"sans-serif", 10.0, false, false};
    auto number = record_i64(r, "FONTID");
    if (!number) number = record_i64(r, "TEXTFONTID");
    // Font numbers start at 1, so FONTID 1 selects fonts[0]. A missing or out of range number
    // keeps the 10-unit sans-serif default.
    if (number && *number >= 1 && static_cast<std::uint64_t>(*number) <= sheet.fonts.size())
      font = sheet.fonts[static_cast<std::size_t>(*number - 1)];
    // The enclosing group mirrors y, which would turn letters upside down. The second mirroring
    // here, around the text's own origin, sets them upright again.
    texts += "<text" + attr("transform", "translate(" + num(tx) + " " + num(ty) + ") scale(1 -1)") +
             attr("font-size", num(font.size)) + attr("font-family", xml_escape(font.name));
    if (font.italic) texts += attr("font-style", "italic");
    if (font.bold) texts += attr("font-weight", "bold");
    texts +=
        attr("fill", record_color(r, "COLOR", "#000000")) + ">" + xml_escape(*value) + "</text>";
  }
};

}  // namespace

// Reads records made of a 4-byte little-endian length and that many bytes. A record cut off by the
// end of the stream ends the loop, and those before it are kept. An empty payload still adds a
// record, which keeps the positions that owner_of relies on.
std::vector<Record> parse_schematic_stream(std::span<const std::uint8_t> s) {
  std::vector<Record> records;
  std::uint64_t p = 0;
  while (p + 4 <= s.size()) {
    // The 64-bit length keeps p + 4 + n from wrapping in the check below.
    const std::uint64_t n = std::uint64_t{s[p]} | std::uint64_t{s[p + 1]} << 8 |
                            std::uint64_t{s[p + 2]} << 16 | std::uint64_t{s[p + 3]} << 24;
    if (p + 4 + n > s.size()) break;
    std::string_view payload(reinterpret_cast<const char*>(s.data() + p + 4), n);
    if (!payload.empty() && payload.back() == '\0') payload.remove_suffix(1);
    // The encoding is decided for each record: bytes that are not valid UTF-8 are taken as
    // Latin-1.
    records.push_back(facilities::text::is_valid_utf8(payload)
                          ? parse_record(payload)
                          : parse_record(latin1_to_utf8(payload)));
    p += 4 + n;
  }
  return records;
}

std::expected<std::vector<Record>, std::string> read_schematic_records(
    std::span<const std::uint8_t> bytes) {
  auto file = CompoundFile::open(bytes);
  if (!file) return std::unexpected("not an OLE compound file: " + file.error());
  auto stream = file->read_stream("/FileHeader");
  // Two failures are told apart: an empty optional means the stream does not exist, while an error
  // inside it means that reading failed.
  if (!stream)
    return std::unexpected(std::string("no schematic stream: stream \"/FileHeader\" not found"));
  if (!*stream) return std::unexpected("reading the schematic stream: " + stream->error());
  return parse_schematic_stream(**stream);
}

// Accepts a whole decimal integer with white space around it. Text such as 12.5, or a number too
// large for 64 bits, gives nullopt and not a partial value.
std::optional<std::int64_t> record_i64(const Record& r, const std::string& key) {
  auto value = schematic_property(r, key);
  if (!value) return std::nullopt;
  std::string_view t = facilities::text::trim_white_space(*value);
  // std::from_chars does not accept a plus sign, so one is removed here; the second test rejects
  // forms like +-5, which would otherwise pass as -5.
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.starts_with('-') || t.starts_with('+')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// The lowest byte is red, so 255 becomes #ff0000 and 8388608 becomes #000080. Bits 24 to 31 are
// ignored. Missing, negative or larger values give the fallback, which is returned unchanged.
std::string record_color(const Record& r, const std::string& key, std::string_view fallback) {
  const auto v = record_i64(r, key);
  if (!v || *v < 0 || *v > 4294967295LL) return std::string(fallback);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "#";
  for (int shift : {0, 8, 16}) {
    const auto byte = static_cast<unsigned>((*v >> shift) & 0xFF);
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

std::vector<Point> record_points(const Record& r) {
  // The clamp bounds the loop whatever count the file claims. Points that cannot be read are
  // skipped, so the result can be shorter than the count and callers check its size.
  const auto n = std::clamp<std::int64_t>(record_i64(r, "LOCATIONCOUNT").value_or(0), 0, 4096);
  std::vector<Point> out;
  for (int i = 1; i <= n; ++i) {
    if (auto p = schematic_point(r, i)) out.push_back(*p);
  }
  return out;
}

// The two corners may come in any order: (50, 80) and (10, 20) give x 10, y 20, width 40 and
// height 60.
std::optional<SchematicRect> record_rect(const Record& r) {
  const auto x = f64(r, "LOCATION.X"), y = f64(r, "LOCATION.Y");
  const auto cx = f64(r, "CORNER.X"), cy = f64(r, "CORNER.Y");
  if (!x || !y || !cx || !cy) return std::nullopt;
  return SchematicRect{std::min(*x, *cx), std::min(*y, *cy), std::abs(*x - *cx),
                       std::abs(*y - *cy)};
}

// LINEWIDTH is a class, not a length: 0 to 3 stand for 1, 2, 4 and 6 units, and other values count
// as 0. The minimum, one output pixel in Drawer, then applies.
double record_line_width(const Record& r, double minimum) {
  double w = 1.0;
  switch (record_i64(r, "LINEWIDTH").value_or(0)) {
    case 1:
      w = 2.0;
      break;
    case 2:
      w = 4.0;
      break;
    case 3:
      w = 6.0;
      break;
    default:
      break;
  }
  return std::max(w, minimum);
}

// A shape is filled when ISSOLID is set and AREACOLOR is usable; otherwise it stays an outline.
std::string record_fill(const Record& r) {
  return schematic_flag(r, "ISSOLID") ? record_color(r, "AREACOLOR", "none") : "none";
}

// The first record of kind 31 describes the sheet and ends the search; without one the defaults of
// SheetInfo stand. A custom page needs the flag and two positive sizes. Fonts are added in number
// order, which the lookup in Drawer::text depends on.
SheetInfo read_sheet_info(const std::vector<Record>& records) {
  SheetInfo info;
  for (const auto& r : records) {
    if (record_i64(r, "RECORD") != 31) continue;
    const auto cx = f64(r, "CUSTOMX"), cy = f64(r, "CUSTOMY");
    if (cx && cy && *cx > 0 && *cy > 0 && schematic_flag(r, "USECUSTOMSHEET")) {
      info.use_custom_page = true;
      info.page_width = *cx;
      info.page_height = *cy;
    }
    const auto n = std::clamp<std::int64_t>(record_i64(r, "FONTIDCOUNT").value_or(0), 0, 256);
    for (int i = 1; i <= n; ++i) push_schematic_font(info.fonts, r, i);
    info.background = record_color(r, "AREACOLOR", "#ffffff");
    break;
  }
  return info;
}

// Finds the area that covers the coordinates of all records, joined with the custom page if there
// is one. With neither coordinates nor a custom page it returns nullopt, which extract reports as
// nothing to draw.
std::optional<DrawingBox> schematic_drawing_box(const std::vector<Record>& records,
                                                const SheetInfo& sheet) {
  constexpr double big = std::numeric_limits<double>::max();
  double min_x = big, min_y = big, max_x = -big, max_y = -big;
  bool seen = false;
  auto extend = [&](double x, double y) {
    // Skipping NaN keeps seen from being set while the limits still hold their extreme starting
    // values.
    if (std::isnan(x) || std::isnan(y)) return;
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
    max_x = std::max(max_x, x);
    max_y = std::max(max_y, y);
    seen = true;
  };
  for (const auto& r : records) {
    const auto x = f64(r, "LOCATION.X"), y = f64(r, "LOCATION.Y");
    if (x && y) {
      const double rad = std::abs(f64(r, "RADIUS").value_or(0));
      extend(*x - rad, *y - rad);
      extend(*x + rad, *y + rad);
      if (record_i64(r, "RECORD") == 15)
        extend(*x + f64(r, "XSIZE").value_or(0), *y - f64(r, "YSIZE").value_or(0));
    }
    const auto cx = f64(r, "CORNER.X"), cy = f64(r, "CORNER.Y");
    if (cx && cy) extend(*cx, *cy);
    for (const auto& [px, py] : record_points(r)) extend(px, py);
  }
  if (!seen) {
    if (!sheet.use_custom_page) return std::nullopt;
    return DrawingBox{0, 0, sheet.page_width, sheet.page_height};
  }
  // A single point or a straight line has no extent in some direction, so each side is at least 1
  // to avoid an empty box.
  const double w = std::max(max_x - min_x, 1.0), h = std::max(max_y - min_y, 1.0);
  if (sheet.use_custom_page) {
    // The box grows past the page where content does: content from -20 to 600 on a page 1000 wide
    // gives x0 -20 and width 1020.
    const double x0 = std::min(min_x, 0.0), y0 = std::min(min_y, 0.0);
    const double right = std::max(min_x + w, sheet.page_width);
    const double top = std::max(min_y + h, sheet.page_height);
    return DrawingBox{x0, y0, right - x0, top - y0};
  }
  // Without a page, a 2 percent margin of the longer side is added, at least 1 unit: 500 by 200
  // gets a margin of 10 and becomes 520 by 220.
  const double m = std::max(0.02 * std::max(w, h), 1.0);
  return DrawingBox{min_x - m, min_y - m, w + 2 * m, h + 2 * m};
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters, line breaks included, become spaces, since XML 1.0 forbids most of
        // them. The cast matters where char is signed: UTF-8 bytes from 0x80 up would compare as
        // negative and be lost.
        out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }
  return out;
}

// Builds the SVG text. The background lies outside the mirrored group and the shapes come before
// the texts. output_width sets the size of a pixel in drawing units: a box 1000 wide at 250 pixels
// gives 4, so the thinnest stroke is 4 units.
std::string schematic_svg(const std::vector<Record>& records, const SheetInfo& sheet,
                          const DrawingBox& box, std::uint32_t output_width) {
  const double px = box.width / std::max<std::uint32_t>(output_width, 1);
  Drawer d{records,
           sheet,
           {px, std::max(px, 1.0), std::max(px, 2.0), std::max(px, 3.0), std::max(2 * px, 4.0)},
           {},
           {}};
  for (const auto& r : records) {
    // When the owner is of kind 1, children belonging to a part other than its current one are
    // skipped. With CURRENTPARTID 1, a child with OWNERPARTID 2 is left out, while -1 or a missing
    // number is drawn.
    if (const Record* owner = owner_of(records, r); owner && record_i64(*owner, "RECORD") == 1) {
      const auto part = record_i64(r, "OWNERPARTID");
      const auto current = record_i64(*owner, "CURRENTPARTID");
      if (part && current && *part >= 0 && *part != *current) continue;
    }
    d.shape(r);
    d.text(r);
  }
  const std::string view =
      num(box.x) + " " + num(box.y) + " " + num(box.width) + " " + num(box.height);
  // The translation keeps the mirrored drawing inside the same box: y becomes 2 * box.y +
  // box.height - y. For box.y 10 and height 100, 10 maps to 110 and 110 to 10.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\"" + attr("viewBox", view) + "><rect" +
         attr("x", num(box.x)) + attr("y", num(box.y)) + attr("width", num(box.width)) +
         attr("height", num(box.height)) + attr("fill", sheet.background) + "/><g" +
         attr("transform", "translate(0 " + num(2 * box.y + box.height) + ") scale(1 -1)") +
         attr("stroke-linecap", "round") + attr("stroke-linejoin", "round") + ">" + d.shapes +
         d.texts + "</g></svg>";
}

// config stays null when Fontconfig cannot start, and font_family_for then returns nullopt.
struct FontDatabase {
  FcConfig* config = nullptr;
};

// Sets up Fontconfig once for the process, even when several threads arrive together. A failed
// start is not retried: callers still get a database, but with a null config. extract calls this
// before rendering and discards the result.
std::shared_ptr<const FontDatabase> shared_font_database() {
  static std::once_flag once;
  static std::shared_ptr<const FontDatabase> database;
  std::call_once(once, [] {
    auto db = std::make_shared<FontDatabase>();
    // The renderer finds its fonts through the same configuration.
    if (FcInit()) db->config = FcConfigReference(nullptr);
    database = std::move(db);
  });
  return database;
}

// Asks Fontconfig for the closest installed font, so the returned family may differ from the one
// requested. Both substitution steps have to run on the pattern before FcFontMatch.
std::optional<std::string> font_family_for(const FontDatabase& database,
                                           const std::string& family) {
  if (!database.config) return std::nullopt;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcConfigSubstitute(database.config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(database.config, pattern, &result);
  std::optional<std::string> out;
  FcChar8* name = nullptr;
  // name points into match, so it is copied into out before match is destroyed.
  if (match && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch)
    out = reinterpret_cast<const char*>(name);
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return out;
}

core::ExtractResult<core::Extraction> SchematicExtractor::extract(
    std::span<const std::uint8_t> bytes, std::uint32_t resolution, std::string_view,
    std::string_view) const {
  auto records = read_schematic_records(bytes);
  if (!records) return std::unexpected(ExtractError::failed(records.error()));
  const SheetInfo sheet = read_sheet_info(*records);
  const auto box = schematic_drawing_box(*records, sheet);
  if (!box) return std::unexpected(ExtractError::failed("schematic has nothing to draw"));
  // A resolution of 0 is drawn as 1 pixel.
  const std::uint32_t r = std::max<std::uint32_t>(std::min<std::uint32_t>(resolution, 2048), 1);
  // The longer side is fitted to r: a 1000 by 500 box at 512 gives a scale of 0.512 and 512 by 256
  // pixels.
  const double scale = r / std::max({box->width, box->height, 1.0});
  auto side = [&](double v) {
    const double rounded = std::round(v * scale);
    return static_cast<std::uint32_t>(
        std::clamp(std::isnan(rounded) ? 1.0 : rounded, 1.0, double(r)));
  };
  const auto size = img::fit_within(side(box->width), side(box->height), r, r);
  // Uses the final width, so that the minimum stroke widths match real output pixels.
  const std::string svg = schematic_svg(*records, sheet, *box, size.width);
  (void)shared_font_database();
  auto image = render_svg_text(svg, size.width, size.height);
  if (!image) {
    if (image.error().kind == SvgRenderError::Kind::Parse)
      return std::unexpected(
          ExtractError::failed("schematic SVG parse error: " + image.error().message));
    return std::unexpected(ExtractError::failed("failed to create pixmap"));
  }
  auto webp = img::encode_webp_lossless(*image);
  if (!webp) return std::unexpected(ExtractError::failed("WebP encode: " + webp.error().message));
  return core::Extraction{core::Thumbnail{std::move(*webp), "webp", size.width, size.height},
                          std::nullopt};
}

}  // namespace qm2::file_metadata
