#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace facilities::capture {

// The name of this capture layer, which begins its callers' error texts ("x11 monitors: ...").
inline constexpr const char* kFacilityName = "x11";

// One monitor of the screen, in the root window's pixels.
struct ScreenMonitor {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  bool operator==(const ScreenMonitor&) const = default;
};

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The monitors of the display named by $DISPLAY, in RandR's order (RandR 1.5 monitors; a
// server without them answers its screen as one monitor). The error is a text for a caller
// to put after "x11 monitors: ". Opens its own display connection; thread-safe.
std::expected<std::vector<ScreenMonitor>, std::string> list_monitors();

// The pixels of a rectangle of the root window, clipped to the screen. An empty or wholly
// off-screen rectangle is an error, as is a display that cannot be read; the text is for
// "x11 capture: ". Thread-safe.
std::expected<RgbaImage, std::string> capture_rect(std::int32_t x, std::int32_t y,
                                                   std::uint32_t width, std::uint32_t height);
// The whole of a monitor.
std::expected<RgbaImage, std::string> capture_monitor(const ScreenMonitor& monitor);

// A copy of the rectangle of `image` (clipped to it).
RgbaImage crop(const RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
               std::uint32_t height);

}  // namespace facilities::capture
