/*
 * Reads the monitor layout and root-window pixels of an X11 display and hands them back as plain
 * values. Both querying entry points open a private connection, held in a handle that closes it on
 * each return path, so no X state outlives a call. Monitor rectangles from the listing can go
 * straight into a capture, which clips to the screen, fetches an XImage and converts it to tightly
 * packed RGBA. Cropping works on such an image in memory and needs no display.
 */
#include "facilities/capture/screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace facilities::capture {

namespace {

// Lets unique_ptr own the connection. unique_ptr skips the deleter for a null pointer, so
// XCloseDisplay gets a real display.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

std::expected<DisplayHandle, std::string> open_display() {
  // A connection of our own, used by this thread alone: the shell's connection and its error
  // traps are left untouched. Requests stay within the screen, so none can fail.
  Display* d = XOpenDisplay(nullptr);
  // XOpenDisplay(nullptr) reads $DISPLAY itself; the variable is fetched again here just for the
  // message, where unset and empty are reported alike.
  if (d == nullptr) {
    const char* name = std::getenv("DISPLAY");
    return std::unexpected(std::string("cannot open display ") +
                           (name && *name ? name : "(DISPLAY is not set)"));
  }
  return DisplayHandle(d);
}

// Extracts one colour channel and scales it to 0..255. With mask 0xf800 the shift is 11 and bits
// is 31, so a stored 31 gives 255 and a stored 16 gives 16 * 255 / 31 = 131.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  // A zero mask has no set bit, so the shift loop below would never find its end.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  unsigned long bits = mask >> shift;
  const unsigned long value = (pixel & mask) >> shift;
  if (bits == 0xff) return static_cast<std::uint8_t>(value);
  return static_cast<std::uint8_t>(value * 255 / bits);
}

}  // namespace

std::expected<std::vector<ScreenMonitor>, std::string> list_monitors() {
  auto display = open_display();
  if (!display) return std::unexpected(display.error());
  Display* d = display->get();
  const Window root = DefaultRootWindow(d);
  std::vector<ScreenMonitor> out;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // The monitor calls need RandR 1.5, so 1.4 takes the fallback below while 1.5 and 2.0 pass.
  if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
    for (int i = 0; monitors && i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      // A monitor without a name atom is listed under an empty name. The string from XGetAtomName
      // belongs to Xlib's allocator and is released with XFree once push_back has copied it.
      char* name = m.name != None ? XGetAtomName(d, m.name) : nullptr;
      out.push_back({name ? name : "", m.x, m.y, static_cast<std::uint32_t>(std::max(m.width, 0)),
                     static_cast<std::uint32_t>(std::max(m.height, 0)), m.primary != 0});
      if (name) XFree(name);
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  // Reached when RandR is absent, too old or reports no monitors, so a successful result holds at
  // least one entry.
  if (out.empty()) {
    const int screen = DefaultScreen(d);
    out.push_back({"screen", 0, 0, static_cast<std::uint32_t>(DisplayWidth(d, screen)),
                   static_cast<std::uint32_t>(DisplayHeight(d, screen)), true});
  }
  return out;
}

std::expected<RgbaImage, std::string> capture_rect(std::int32_t x, std::int32_t y,
                                                   std::uint32_t width, std::uint32_t height) {
  auto display = open_display();
  if (!display) return std::unexpected(display.error());
  Display* d = display->get();
  const int screen = DefaultScreen(d);
  const std::int64_t sw = DisplayWidth(d, screen), sh = DisplayHeight(d, screen);
  // The edges are computed in 64 bits because x + width can exceed 32. On a 640-wide screen x =
  // 630, width = 50 gives 630..640, and x = -5, width = 20 gives 0..15.
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + width, sw);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + height, sh);
  if (x1 <= x0 || y1 <= y0) return std::unexpected(std::string("rectangle is off the screen"));
  XImage* image =
      XGetImage(d, DefaultRootWindow(d), static_cast<int>(x0), static_cast<int>(y0),
                static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  if (image == nullptr) return std::unexpected(std::string("XGetImage gave no image"));
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(image->width);
  out.height = static_cast<std::uint32_t>(image->height);
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  // True for the layout where pixel 0xRRGGBB lies in memory as B, G, R, unused; other depths,
  // masks or byte orders go through XGetPixel.
  const bool fast = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
                    image->green_mask == 0xff00 && image->blue_mask == 0xff &&
                    image->byte_order == LSBFirst;
  for (std::uint32_t row = 0; row < out.height; ++row) {
    std::uint8_t* dst = out.pixels.data() + std::size_t{row} * out.width * 4;
    if (fast) {
      // Source rows advance by bytes_per_line, which may include padding, whereas the output rows
      // are packed.
      const auto* src = reinterpret_cast<const std::uint8_t*>(
          image->data + std::size_t{row} * image->bytes_per_line);
      for (std::uint32_t col = 0; col < out.width; ++col) {
        dst[col * 4] = src[col * 4 + 2];
        dst[col * 4 + 1] = src[col * 4 + 1];
        dst[col * 4 + 2] = src[col * 4];
        // The fourth source byte is not alpha, so opacity is written explicitly.
        dst[col * 4 + 3] = 255;
      }
      continue;
    }
    for (std::uint32_t col = 0; col < out.width; ++col) {
      const unsigned long p = XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
      dst[col * 4] = channel(p, image->red_mask);
      dst[col * 4 + 1] = channel(p, image->green_mask);
      dst[col * 4 + 2] = channel(p, image->blue_mask);
      dst[col * 4 + 3] = 255;
    }
  }
  XDestroyImage(image);
  return out;
}

std::expected<RgbaImage, std::string> capture_monitor(const ScreenMonitor& monitor) {
  return capture_rect(monitor.x, monitor.y, monitor.width, monitor.height);
}

RgbaImage crop(const RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
               std::uint32_t height) {
  RgbaImage out;
  // Returning a 0x0 image here also keeps the two subtractions below from wrapping.
  if (x >= image.width || y >= image.height) return out;
  // Comparing against the remaining width avoids computing x + width, which could overflow: 640 -
  // 630 leaves 10 of a requested 50.
  out.width = std::min(width, image.width - x);
  out.height = std::min(height, image.height - y);
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  for (std::uint32_t row = 0; row < out.height; ++row) {
    // Byte offset of the row's first pixel. For a 640-wide image with x = 10, y = 20, row 0 starts
    // at (20 * 640 + 10) * 4 = 51240. It relies on image.pixels holding width * height * 4 bytes.
    const std::uint8_t* src = image.pixels.data() + ((std::size_t{y} + row) * image.width + x) * 4;
    std::copy(src, src + std::size_t{out.width} * 4,
              out.pixels.data() + std::size_t{row} * out.width * 4);
  }
  return out;
}

}  // namespace facilities::capture
