#include "desktop/region_capture.hpp"

#include <gtest/gtest.h>

#include <facilities/image/image.hpp>

namespace {

namespace cap = facilities::capture;
using desktop::Selection;

// The last rectangle asked of the fake capture, plus a running call count. The table of cases uses
// the same struct for expected values, where a default one means that no capture happened.
struct Asked {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  int calls = 0;
};

// Monitors as given; every capture answers a picture with one odd pixel (not blank) unless
// `flat` is set.
desktop::ScreenSource source(std::vector<cap::ScreenMonitor> monitors, Asked& asked,
                             bool flat = false) {
  desktop::ScreenSource s;
  s.monitors = [monitors] { return monitors; };
  // The record is held by reference, so it must outlive the returned source; the monitor list
  // above is copied, so a temporary is fine there.
  s.capture = [&asked, flat](std::int32_t x, std::int32_t y, std::uint32_t w,
                             std::uint32_t h) -> std::expected<cap::RgbaImage, std::string> {
    asked = {x, y, w, h, asked.calls + 1};
    cap::RgbaImage im{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 9)};
    // Only the last byte of the last pixel differs, and by one, so the smallest possible
    // difference must already count as not blank.
    if (!flat) im.pixels.back() = 10;
    return im;
  };
  return s;
}

const std::vector<cap::ScreenMonitor> kTwo{{"A", 0, 0, 1920, 1080, true},
                                           {"B", 1920, 0, 3840, 2160, false}};

TEST(CropCaptureRegion, ViewportUnitsBecomeTheMonitorsPixels) {
  struct Case {
    Selection s;
    // The corner that picks the monitor: the one whose own corner lies nearest is captured.
    double cx, cy;
    Asked want;  // calls 0: nothing captured
  };
  // The last case has a valid viewport and start, but its width of 0.2 rounds to 0 pixels, so it
  // too captures nothing.
  const Case cases[] = {
      // 3840 x 2160 behind a 1920 x 1080 viewport: twice the numbers, on the second monitor.
      {{100, 50, 640, 360, 1920, 1080}, 1920, 0, {1920 + 200, 100, 1280, 720, 1}},
      // A factor of 1.5: 1 -> 1.5 -> 2 and 3 -> 4.5 -> 5, halves away from zero.
      {{1, 3, 10, 10, 1280, 720}, 0, 0, {2, 5, 15, 15, 1}},
      // Past the right and bottom edges: cut there; the corner stays.
      {{1900, 1000, 100, 100, 1920, 1080}, 0, 0, {1900, 1000, 20, 80, 1}},
      // A negative corner is 0 with the whole width (kept as the rule says).
      {{-10, 0, 100, 20, 1920, 1080}, 0, 0, {0, 0, 100, 20, 1}},
      // Halfway between two corners: the one listed first.
      {{0, 0, 10, 10, 1920, 1080}, 960, 0, {0, 0, 10, 10, 1}},
      // Starting at or beyond the edge, or an empty viewport: nothing.
      {{1920, 0, 10, 10, 1920, 1080}, 0, 0, {}},
      {{0, 0, 10, 10, 0, 1080}, 0, 0, {}},
      {{0, 0, 0.2, 10, 1920, 1080}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so the count starts at 0 and a capture left from an earlier case cannot
    // satisfy this one.
    Asked asked;
    auto out = desktop::crop_capture_region(c.s, c.cx, c.cy, source(kTwo, asked));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(asked.calls, c.want.calls) << c.s.x << "," << c.s.y;
    // Nothing to capture is a success with an empty optional, distinct from an error.
    EXPECT_EQ(out->has_value(), c.want.calls == 1);
    if (c.want.calls == 0) continue;
    EXPECT_EQ(asked.x, c.want.x) << c.s.x;
    EXPECT_EQ(asked.y, c.want.y) << c.s.y;
    EXPECT_EQ(asked.w, c.want.w) << c.s.width;
    EXPECT_EQ(asked.h, c.want.h) << c.s.height;
    // The result is an encoded picture, so it is decoded to show that its width is that of the
    // captured pixels, not of the viewport selection.
    auto png = facilities::image::decode(**out);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, c.want.w);
  }
}

TEST(CropCaptureRegion, BlankRegionsAndFailures) {
  Asked asked;
  auto blank =
      desktop::crop_capture_region({0, 0, 50, 50, 1920, 1080}, 0, 0, source(kTwo, asked, true));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), desktop::kBlankCaptureText);
  // One pixel is one colour.
  auto one = desktop::crop_capture_region({0, 0, 1, 1, 1920, 1080}, 0, 0, source(kTwo, asked));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), desktop::kBlankCaptureText);
  EXPECT_FALSE(desktop::crop_capture_region({0, 0, 1, 1, 1920, 1080}, 0, 0, source({}, asked)));
  EXPECT_EQ(desktop::crop_capture_region({0, 0, 1, 1, 1920, 1080}, 0, 0, source({}, asked)).error(),
            "no matching monitor to capture");
  desktop::ScreenSource broken = source(kTwo, asked);
  broken.monitors = []() -> std::expected<std::vector<cap::ScreenMonitor>, std::string> {
    return std::unexpected(std::string("cannot open display :9"));
  };
  EXPECT_EQ(desktop::crop_capture_region({0, 0, 5, 5, 10, 10}, 0, 0, broken).error(),
            "x11 monitors: cannot open display :9");
  // Rebuilt so that listing monitors works again and the failure can come only from the capture.
  // Half of a 10 x 10 viewport is 960 x 540 pixels here, so the capture is reached.
  broken = source(kTwo, asked);
  broken.capture = [](std::int32_t, std::int32_t, std::uint32_t,
                      std::uint32_t) -> std::expected<cap::RgbaImage, std::string> {
    return std::unexpected(std::string("rectangle is off the screen"));
  };
  EXPECT_EQ(desktop::crop_capture_region({0, 0, 5, 5, 10, 10}, 0, 0, broken).error(),
            "screen capture failed: rectangle is off the screen");
}

TEST(RegionCaptureSelection, ObjectsAndArraysOfSixNumbers) {
  using nlohmann::json;
  auto object = desktop::read_selection(json{{"x", 1.5},
                                             {"y", -2},
                                             {"width", 3},
                                             {"height", 4},
                                             {"viewportWidth", 5},
                                             {"viewportHeight", 6},
                                             {"extra", "ignored"}});
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->x, 1.5);
  EXPECT_EQ(object->y, -2);
  EXPECT_EQ(object->viewport_height, 6);
  // Array elements follow the order x, y, width, height, viewport width, viewport height, so the
  // fifth is the viewport width.
  auto array = desktop::read_selection(json::array({1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->viewport_width, 5);
  // Errors name the field even for arrays: the string at index 3 is reported as `height`.
  const struct {
    json value;
    const char* error;
  } bad[] = {
      {json{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}, {"viewportWidth", 5}},
       "missing field `viewportHeight`"},
      {json::array({1, 2, 3, 4, 5}), "invalid length 5, expected struct Selection with 6 elements"},
      {json::array({1, 2, 3, "4", 5, 6}), "invalid type for `height`, expected f64"},
      {json("x"), "expected struct Selection"},
  };
  for (const auto& c : bad) EXPECT_EQ(desktop::read_selection(c.value).error(), c.error) << c.value;
}

}  // namespace
