#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <facilities/capture/screen.hpp>

namespace desktop {

// The rectangle the overlay page sends, in its viewport's units.
struct Selection {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double viewport_width = 0;
  double viewport_height = 0;
};

// What cropping reads of the screen; the capture facility unless a test gives its own.
struct ScreenSource {
  std::function<std::expected<std::vector<facilities::capture::ScreenMonitor>, std::string>()>
      monitors = facilities::capture::list_monitors;
  std::function<std::expected<facilities::capture::RgbaImage, std::string>(
      std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height)>
      capture = facilities::capture::capture_rect;
};

inline constexpr const char* kBlankCaptureText =
    "The captured area was blank \u2014 try selecting a region with visible content.";

// The pixels of `selection` on the monitor nearest to (capture_x, capture_y) (the overlay's
// monitor as the shell places it; the first of equally near ones), scaled from viewport units
// to the monitor's pixels (each value rounded half away from zero, then saturated to unsigned
// 32 bits) and cut at its right and bottom edges, as PNG bytes. None when the viewport or the
// cut rectangle is empty. Errors: "x11 monitors: ...", "no matching monitor to capture",
// "screen capture failed: ...", the blank text for a region of one colour (a single pixel
// included), "encode: ...". Blocking.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> crop_capture_region(
    const Selection& selection, double capture_x, double capture_y,
    const ScreenSource& screen = {});

}  // namespace desktop
