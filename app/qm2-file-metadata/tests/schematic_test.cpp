/*
 * Checks the path from schematic bytes to thumbnail one stage at a time. Helpers build
 * length-prefixed streams and key/value records in memory, so parsing, typed reads, sheet
 * settings, the drawing box and the SVG text are each tested without a sample file. The later
 * tests send whole files through the extractor, decode the thumbnail it returns and compare single
 * pixels or error texts. The tests share no mutable state of their own, so they can run in any
 * order.
 */
#include "qm2-file-metadata/extractors/schematic.hpp"

#include "extractor_support.hpp"

using namespace extractor_test;
namespace fm = qm2::file_metadata;
using Record = qm2::file_metadata::SchematicRecord;

namespace {

// The build has to define this macro, since the sample files are read relative to it.
const std::filesystem::path kData = QM_TEST_DATA_DIR;

// Writes each text after its length as four bytes, lowest first, so "|A=1" becomes 4, 0, 0, 0 and
// then its four characters. The loop spells out the byte order so that it does not depend on the
// machine.
Bytes stream_of(const std::vector<std::string>& texts) {
  Bytes out;
  for (const auto& t : texts) {
    const auto n = static_cast<std::uint32_t>(t.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> 8 * i));
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

Record rec(std::initializer_list<std::pair<const std::string, std::string>> kv) { return kv; }

// Expects tightly packed RGBA rows, so the image must have gone through to_rgba8 first. Widening y
// before the multiplication keeps the offset from wrapping at 32 bits. There is no bounds check: x
// and y must lie inside the image. Returning ints makes a failed comparison print numbers instead
// of characters.
std::array<int, 4> pixel(const img::Image& im, std::uint32_t x, std::uint32_t y) {
  const auto* p = &im.pixels[(std::size_t{y} * im.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST(SchematicRecords, StreamsSplitIntoKeyedRecords) {
  // The explicit length 20 keeps the closing NUL in the string, which a plain literal would lose.
  // The expected record shows that the NUL is dropped, a value keeps its later equals signs, a
  // piece without one is skipped, and the second A replaces the first.
  auto records = fm::parse_schematic_stream(
      stream_of({std::string("|A=1|B=x=y|junk|A=2\0", 20), "|RECORD=4|TEXT=Caf\xe9"}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (Record{{"A", "2"}, {"B", "x=y"}}));
  EXPECT_EQ(records[1].at("TEXT"), "Caf\xc3\xa9");  // Latin-1 when not UTF-8
  // A length one byte past the end, or with a fourth byte of 1, ends the list there.
  Bytes cut = stream_of({"|A=1", "|B=2"});
  // The second length still says 4 but only three bytes are left, so just the first record
  // survives.
  cut.pop_back();
  EXPECT_EQ(fm::parse_schematic_stream(cut).size(), 1u);
  Bytes huge = stream_of({"|A=1"});
  // Read lowest byte first, 0, 0, 0, 1 is a length of 16777216 with two bytes behind it. The
  // record before it must still be returned.
  huge.insert(huge.end(), {0, 0, 0, 1, 'x', 'y'});
  EXPECT_EQ(fm::parse_schematic_stream(huge).size(), 1u);
}

TEST(SchematicRecords, TypedReads) {
  const Record r = {{"TEXT", "plain"}, {"%UTF8%TEXT", "wide"},
                    {"COLOR", "255"},  {"BAD", "-1"},
                    {"N", " +42 "},    {"LOCATIONCOUNT", "5000"},
                    {"X1", "1"},       {"Y1", "2"},
                    {"Y2", "5"},       {"X3", "3"},
                    {"Y3", "4"},       {"LINEWIDTH", "2"},
                    {"ISSOLID", "t"},  {"AREACOLOR", "8388608"}};
  EXPECT_EQ(fm::schematic_property(r, "TEXT"), "wide");
  // The lowest byte of the number is red: 255 gives #ff0000, while the area colour 8388608, which
  // is 0x800000, gives #000080 below. A negative or non-numeric value yields the fallback passed
  // in.
  EXPECT_EQ(fm::record_color(r, "COLOR", "#000000"), "#ff0000");
  EXPECT_EQ(fm::record_color(r, "BAD", "#123456"), "#123456");
  EXPECT_EQ(fm::record_color(r, "TEXT", "#123456"), "#123456");
  // Surrounding blanks and a plus sign are accepted, but a sign without digits or a value beyond
  // 64 bits gives no number rather than zero or a clamped one.
  EXPECT_EQ(fm::record_i64(r, "N"), 42);
  EXPECT_EQ(fm::record_i64(rec({{"N", "+"}}), "N"), std::nullopt);
  EXPECT_EQ(fm::record_i64(rec({{"N", "99999999999999999999"}}), "N"), std::nullopt);
  // The count claims 5000 points, but only 1 and 3 have both coordinates. Point 2 lacks its X and
  // is skipped without ending the list.
  EXPECT_EQ(fm::record_points(r), (std::vector<std::pair<double, double>>{{1, 2}, {3, 4}}));
  // The stored width 2 is an index that stands for 4 units, and the second argument is a lower
  // limit: 0.5 leaves the 4 alone, 7 replaces it.
  EXPECT_EQ(fm::record_line_width(r, 0.5), 4.0);
  EXPECT_EQ(fm::record_line_width(r, 7.0), 7.0);
  EXPECT_EQ(fm::record_fill(r), "#000080");
  auto rect = fm::record_rect(
      rec({{"LOCATION.X", "10"}, {"LOCATION.Y", "50"}, {"CORNER.X", "4"}, {"CORNER.Y", "20"}}));
  // The location and the corner may be any two opposite corners. The smaller values become the
  // origin, so (10, 50) and (4, 20) give x 4, y 20, width 6, height 30.
  ASSERT_TRUE(rect);
  EXPECT_EQ(std::vector<double>({rect->x, rect->y, rect->width, rect->height}),
            std::vector<double>({4, 20, 6, 30}));
}

TEST(SchematicRecords, SheetSettings) {
  auto sheet = fm::read_sheet_info({rec({{"RECORD", "1"}}), rec({{"RECORD", "31"},
                                                                 {"FONTIDCOUNT", "300"},
                                                                 {"FONTNAME1", "Arial"},
                                                                 {"BOLD1", "T"},
                                                                 {"USECUSTOMSHEET", "T"},
                                                                 {"CUSTOMX", "0"},
                                                                 {"CUSTOMY", "800"}})});
  // A zero width rejects the custom page even though the flag is set and the height is valid.
  EXPECT_FALSE(sheet.use_custom_page);
  // The requested 300 fonts are capped at 256. Font keys count from 1 and the list from 0, so
  // FONTNAME1 lands in fonts[0], and numbers without keys are filled with defaults.
  ASSERT_EQ(sheet.fonts.size(), 256u);
  EXPECT_EQ(sheet.fonts[0], (qm2::file_metadata::SchematicFont{"Arial", 10.0, false, true}));
  EXPECT_EQ(sheet.fonts[1].name, "sans-serif");
  EXPECT_EQ(sheet.background, "#ffffff");
}

TEST(SchematicDrawing, BoxesWithMarginOrPage) {
  fm::SheetInfo plain;
  // Without a coordinate or a custom page there is nothing to measure, so no box is returned.
  EXPECT_FALSE(fm::schematic_drawing_box({rec({{"TEXT", "x"}})}, plain));
  auto box = fm::schematic_drawing_box({rec({{"LOCATION.X", "0"}, {"LOCATION.Y", "1000"}}),
                                        rec({{"LOCATION.X", "3000"}, {"LOCATION.Y", "4000"}})},
                                       plain);
  ASSERT_TRUE(box);
  // The points span 3000 units each way and the margin adds 60 on every side: 0 - 60 = -60, 1000 -
  // 60 = 940, and 3000 + 120 = 3120.
  EXPECT_EQ(std::vector<double>({box->x, box->y, box->width, box->height}),
            std::vector<double>({-60, 940, 3120, 3120}));
  fm::SheetInfo page;
  page.use_custom_page = true;
  page.page_width = 1000;
  page.page_height = 800;
  // With a custom page the box comes from the page, so even an empty record list has one.
  box = fm::schematic_drawing_box({}, page);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->width, 1000);
}

TEST(SchematicDrawing, ShapesAndTextsAsSvgElements) {
  const fm::DrawingBox box{0, 0, 10000, 10000};
  fm::SheetInfo sheet;
  // The default width equals the box width, so one unit is one pixel and the minimum line width
  // does not disturb the other shapes.
  auto svg = [&](std::vector<Record> records, std::uint32_t width = 10000) {
    return fm::schematic_svg(records, sheet, box, width);
  };
  // No start angle is given, so the arc begins at 0 degrees, at x 10 + 5 = 15.
  auto arc = svg({rec({{"RECORD", "12"},
                       {"LOCATION.X", "10"},
                       {"LOCATION.Y", "20"},
                       {"RADIUS", "5"},
                       {"ENDANGLE", "270"}})});
  // Large arc flag 1 for 270 degrees; the end point is where the cosine puts it.
  EXPECT_NE(arc.find(R"(<path d="M 15 20 A 5 5 0 1 1 9.999999999999998 15")"), std::string::npos)
      << arc;
  // Equal start and end angles mean a full circle, not an empty arc, and the radius loses its
  // sign.
  auto circle = svg({rec({{"RECORD", "12"},
                          {"LOCATION.X", "10"},
                          {"LOCATION.Y", "20"},
                          {"RADIUS", "-5"},
                          {"STARTANGLE", "30"},
                          {"ENDANGLE", "30"}})});
  EXPECT_NE(circle.find(R"(<circle cx="10" cy="20" r="5" fill="none")"), std::string::npos);
  auto pin = svg({rec({{"RECORD", "2"},
                       {"LOCATION.X", "10"},
                       {"LOCATION.Y", "20"},
                       {"PINLENGTH", "30"},
                       {"PINCONGLOMERATE", "6"}})});
  // The pin is 30 long and points left here, so it ends at 10 - 30 = -20.
  EXPECT_NE(
      pin.find(R"(<line x1="10" y1="20" x2="-20" y2="20" stroke="#800000" stroke-width="1"/>)"),
      std::string::npos)
      << pin;
  auto power =
      svg({rec({{"RECORD", "17"}, {"LOCATION.X", "0"}, {"LOCATION.Y", "0"}, {"STYLE", "4"}})});
  // Three bars, 3 units apart and each 2.5 shorter per side than the one before. Only the
  // coordinates are matched, so colour and line width may change.
  for (const char* bar :
       {R"(x1="8" y1="10" x2="-8" y2="10")", R"(x1="5.5" y1="13" x2="-5.5" y2="13")",
        R"(x1="3" y1="16" x2="-3" y2="16")"}) {
    EXPECT_NE(power.find(bar), std::string::npos) << bar << "\n" << power;
  }
  // Thin lines never get thinner than one output pixel: 100 units at 100 pixels wide.
  auto thin = svg({rec({{"RECORD", "6"},
                        {"LOCATIONCOUNT", "2"},
                        {"X1", "0"},
                        {"Y1", "0"},
                        {"X2", "5"},
                        {"Y2", "5"}})},
                  100);
  EXPECT_NE(thin.find(R"(stroke-width="100")"), std::string::npos);
  auto texts =
      svg({rec({{"RECORD", "4"}, {"LOCATION.X", "1"}, {"LOCATION.Y", "2"}, {"TEXT", "a&b\tc"}}),
           rec({{"RECORD", "4"}, {"LOCATION.X", "1"}, {"LOCATION.Y", "2"}, {"TEXT", "=Value"}}),
           rec({{"RECORD", "41"},
                {"LOCATION.X", "1"},
                {"LOCATION.Y", "2"},
                {"TEXT", "hidden"},
                {"ISHIDDEN", "T"}})});
  // The x in the raw string delimiter is needed because the text itself contains a bracket
  // followed by a quote. The second scale factor of -1 turns the letters upright again in a
  // drawing whose y axis points up.
  EXPECT_NE(texts.find(R"x(<text transform="translate(1 2) scale(1 -1)" font-size="10" )x"
                       R"x(font-family="sans-serif" fill="#000000">a&amp;b c</text>)x"),
            std::string::npos)
      << texts;
  EXPECT_EQ(texts.find("Value"), std::string::npos);
  EXPECT_EQ(texts.find("hidden"), std::string::npos);
  // Only the component's current part is drawn; part -1 always is.
  auto parts =
      svg({rec({{"HEADER", "x"}}), rec({{"RECORD", "1"}, {"CURRENTPARTID", "2"}}),
           rec({{"RECORD", "29"}, {"OWNERINDEX", "-1"}, {"LOCATION.X", "1"}, {"LOCATION.Y", "1"}}),
           rec({{"RECORD", "29"},
                {"OWNERINDEX", "0"},
                {"OWNERPARTID", "1"},
                {"LOCATION.X", "2"},
                {"LOCATION.Y", "2"}}),
           rec({{"RECORD", "29"},
                {"OWNERINDEX", "0"},
                {"OWNERPARTID", "-1"},
                {"LOCATION.X", "3"},
                {"LOCATION.Y", "3"}})});
  // Each dot has its own cx, which tells the three apart. Owner index 0 means the component in
  // second place, as the header record is not counted.
  EXPECT_NE(parts.find(R"(cx="1")"), std::string::npos);
  EXPECT_EQ(parts.find(R"(cx="2")"), std::string::npos);
  EXPECT_NE(parts.find(R"(cx="3")"), std::string::npos);
  EXPECT_EQ(fm::xml_escape("<\"'>\n"), "&lt;&quot;&apos;&gt; ");
}

TEST(Schematic, ADocumentIsDrawnInItsColours) {
  auto r = fm::SchematicExtractor().extract(read_file(kData / "sheet.schdoc"), 256, "schdoc", "");
  ASSERT_TRUE(r) << r.error().display();
  // At 0.256 pixels a unit, 256 pixels cover 1000 units, and a height of 800 gives 204.8, rounded
  // to 205.
  EXPECT_EQ(r->thumbnail->width, 256u);
  EXPECT_EQ(r->thumbnail->height, 205u);
  EXPECT_FALSE(r->metadata);
  auto image = img::to_rgba8(*img::decode(r->thumbnail->bytes));
  // The page (y up) maps to pixels (y down) at 0.256 pixels a unit.
  EXPECT_EQ(pixel(image, 20, 20), (std::array<int, 4>{255, 255, 255, 255}));  // background
  EXPECT_EQ(pixel(image, 77, 128), (std::array<int, 4>{0, 255, 0, 255}));     // solid rectangle
  // Smoothed edges may blend the line with the background, so the test sets limits instead of an
  // exact colour.
  const auto line = pixel(image, 128, 179);                                   // the red line
  EXPECT_GT(line[0], 200);
  EXPECT_LT(line[2], 80);
  // The line of the component's other part is not drawn.
  EXPECT_EQ(pixel(image, 128, 26), (std::array<int, 4>{255, 255, 255, 255}));
}

TEST(Schematic, AnEmptyCustomPageAndTheFailures) {
  auto page =
      fm::SchematicExtractor().extract(read_file(kData / "empty_page.schdoc"), 4096, "", "");
  ASSERT_TRUE(page) << page.error().display();
  // The requested 4096 is limited to 2048, and the height follows the page's shape.
  EXPECT_EQ(page->thumbnail->width, 2048u);
  EXPECT_EQ(page->thumbnail->height, 1638u);
  auto image = img::to_rgba8(*img::decode(page->thumbnail->bytes));
  EXPECT_EQ(pixel(image, 1000, 800), (std::array<int, 4>{255, 255, 224, 255}));
  // This file gets past the container check and fails only at the stream lookup, unlike the WAV
  // file below, which is refused at the first step.
  auto no_stream = fm::SchematicExtractor().extract(read_file(kData / "both.max"), 256, "", "");
  ASSERT_FALSE(no_stream);
  EXPECT_TRUE(no_stream.error().message().starts_with("no schematic stream: "));
  auto not_ole = fm::SchematicExtractor().extract(read_file(kData / "tone.wav"), 256, "", "");
  EXPECT_TRUE(not_ole.error().message().starts_with("not an OLE compound file: "));
}

TEST(Schematic, OneFontDatabaseForTheProcess) {
  auto a = fm::shared_font_database();
  auto b = fm::shared_font_database();
  ASSERT_EQ(a.get(), b.get());
  const auto family = fm::font_family_for(*a, "sans-serif");
  // A family is demanded only where fc-list runs and lists something, so a machine without fonts
  // still passes.
  if (run("fc-list") == 0 && !capture("fc-list").empty()) {
    ASSERT_TRUE(family);
    EXPECT_FALSE(family->empty());
  }
}

TEST(Schematic, MutatedDocumentsNeverCrash) {
  // The result is thrown away because a damaged document may either fail or still draw; both are
  // fine as long as the call returns.
  fuzz(
      read_file(kData / "sheet.schdoc"),
      [](const Bytes& b) { (void)fm::SchematicExtractor().extract(b, 64, "schdoc", ""); }, 200);
}
