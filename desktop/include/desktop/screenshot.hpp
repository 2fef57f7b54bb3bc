#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <facilities/capture/screen.hpp>
#include <nlohmann/json.hpp>

namespace facilities::webview {
class App;
}

namespace desktop {

class Call;

// Where on the monitors a window's outer rectangle lies, and which part of a monitor's image
// it covers: the first monitor holding the window's centre (else the first one), and the
// rectangle from the window's origin (raised to the monitor's edge, lowered to the image)
// with the window's size, limited by the image. A window that starts left of or above its
// monitor keeps its full width or height from that edge.
struct WindowCrop {
  std::size_t monitor = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// REQUIRES: `monitors` is not empty.
std::size_t monitor_under(const std::vector<facilities::capture::ScreenMonitor>& monitors,
                          std::int32_t x, std::int32_t y, std::uint32_t width,
                          std::uint32_t height);
WindowCrop window_crop(const facilities::capture::ScreenMonitor& monitor, std::uint32_t image_width,
                       std::uint32_t image_height, std::int32_t x, std::int32_t y,
                       std::uint32_t width, std::uint32_t height);

// The main window as the screen shows it, as PNG bytes: focused, 500 ms later its outer
// rectangle read and cut out of its monitor's capture. Errors: "main window not found", the
// shell's text, "x11 monitors: ...", "no monitors found", "x11 capture: ...", "encode: ...".
// Not on the main thread: the window steps are posted there and waited for.
std::expected<std::vector<std::uint8_t>, std::string> capture_main_window_png(
    facilities::webview::App* app);

// The folder the screenshot file goes to: "$XDG_RUNTIME_DIR/qm2", else "$TMPDIR/qm2-<uid>"
// (or /tmp), made 0700 when missing and refused when it is a link, another user's, or open to
// others: a shared temporary folder lets another user put a link where the file goes.
std::expected<std::filesystem::path, std::string> screenshot_folder();

// Captures and writes "qm2-screenshot.png" in screenshot_folder() through a new temporary
// file (exclusive, no links followed, 0600) renamed over the last one; answers its path.
std::expected<nlohmann::ordered_json, std::string> body_take_screenshot(Call& call);

}  // namespace desktop
