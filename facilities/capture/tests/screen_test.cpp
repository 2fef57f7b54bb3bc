/*
 * Checks capture against a display whose contents the test paints itself, using an independent
 * screenshot as the reference for pixel colours. Painting connects by display name while the
 * capture code follows $DISPLAY, so both must refer to the same server. A second test points
 * $DISPLAY at an address where no server is expected and checks the error path.
 */
#include "facilities/capture/screen.hpp"

#include <gtest/gtest.h>

#include <testing/temp_dir.hpp>
#include <testing/xvfb.hpp>

// Last: its macros (None, Bool, Status) would rename what the headers above declare.
#include <X11/Xlib.h>

namespace {

namespace cap = facilities::capture;

// Paints rectangles straight onto the root window of the test's display.
void paint(const std::string& display, int x, int y, int w, int h, unsigned long rgb) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, DefaultRootWindow(d), gc, x, y, static_cast<unsigned>(w),
                 static_cast<unsigned>(h));
  // Waits until the server has carried out the fill, since the capture arrives over another
  // connection and has no ordering with this one.
  XSync(d, False);
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

// Formats a pixel the way the reference reports it, so the two can be compared as strings.
std::string rgb_text(const cap::RgbaImage& im, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = im.pixels.data() + (std::size_t{y} * im.width + x) * 4;
  return "srgb(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) +
         ")";
}

TEST(Screen, MonitorsAndPixelsAgreeWithTheServerAndImageMagick) {
  auto display = testing_support::process_display(640, 480);
  if (!display) GTEST_SKIP() << display.error();
  auto monitors = cap::list_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].x, 0);
  EXPECT_EQ((*monitors)[0].width, 640u);
  EXPECT_EQ((*monitors)[0].height, 480u);

  // Black over the whole root gives every later sample a known background.
  paint(*display, 0, 0, 640, 480, 0x000000);
  paint(*display, 10, 20, 30, 40, 0xff8000);
  paint(*display, 100, 50, 5, 5, 0x2a6f97);
  auto whole = cap::capture_monitor((*monitors)[0]);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->width, 640u);
  ASSERT_EQ(whole->height, 480u);
  testing_support::TempDir dir{"capture"};
  ASSERT_TRUE(testing_support::screenshot(*display, dir / "root.png"));
  // The orange rectangle covers x 10..39 and y 20..59, so (39,59) is its last pixel and (40,60)
  // lies just outside. The remaining points are the second rectangle's centre and two opposite
  // screen corners.
  for (auto [x, y] : {std::pair{0, 0}, {10, 20}, {39, 59}, {40, 60}, {102, 52}, {639, 479}}) {
    auto oracle = testing_support::pixel_at(dir / "root.png", x, y);
    ASSERT_TRUE(oracle) << oracle.error();
    EXPECT_EQ(rgb_text(*whole, x, y), *oracle) << x << "," << y;
    EXPECT_EQ(whole->pixels[(std::size_t{static_cast<std::uint32_t>(y)} * 640 + x) * 4 + 3], 255);
  }
  // A rectangle reaching past the screen is clipped to it; one wholly off it is refused.
  auto part = cap::capture_rect(630, 470, 50, 50);
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(part->width, 10u);
  EXPECT_EQ(part->height, 10u);
  EXPECT_FALSE(cap::capture_rect(700, 10, 5, 5));
  // Zero width makes the right edge equal the left, which counts as empty.
  EXPECT_FALSE(cap::capture_rect(0, 0, 0, 5));
  auto corner = cap::crop(*whole, 10, 20, 30, 40);
  EXPECT_EQ(corner.width, 30u);
  EXPECT_EQ(rgb_text(corner, 0, 0), "srgb(255,128,0)");
  // The last pixel of the 30x40 crop, which would differ if the row stride or an offset were
  // wrong.
  EXPECT_EQ(rgb_text(corner, 29, 39), "srgb(255,128,0)");
  EXPECT_EQ(cap::crop(*whole, 630, 0, 50, 5).width, 10u);
  EXPECT_EQ(cap::crop(*whole, 700, 0, 5, 5).width, 0u);
}

TEST(Screen, NoDisplayIsAnError) {
  const char* old = std::getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards `old` is used
  // only to tell set from unset.
  const std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":9731", 1);
  auto monitors = cap::list_monitors();
  ASSERT_FALSE(monitors);
  EXPECT_EQ(monitors.error(), "cannot open display :9731");
  EXPECT_FALSE(cap::capture_rect(0, 0, 4, 4));
  if (old)
    ::setenv("DISPLAY", saved.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

}  // namespace
