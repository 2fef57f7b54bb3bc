#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <facilities/capture/screen.hpp>
#include <facilities/text/uuid.hpp>
#include <facilities/webview/app.hpp>
#include <nlohmann/json.hpp>

namespace desktop {

class Call;

// The rectangle the overlay page sends, in its viewport's units.
struct Selection {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double viewport_width = 0;
  double viewport_height = 0;
};

// The selection as the page sends it: an object of the six numbers (`x`, `y`, `width`,
// `height`, `viewportWidth`, `viewportHeight`) or an array of them in that order.
std::expected<Selection, std::string> read_selection(const nlohmann::json& v);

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

// Overlay windows are labelled with this prefix and their monitor's index; no other window is.
inline constexpr const char* kOverlayLabelPrefix = "qm-screenshot-";

// One region capture, from its start to its finish or cancellation.
struct CaptureSession {
  std::string key;       // as start_region_capture received it
  std::string rel_path;  // "/" separators
  facilities::text::Uuid project_id;
  std::vector<std::string> hidden_windows;  // in the order they were hidden
  std::vector<std::string> overlay_labels;  // in creation order
  std::optional<std::string> focused_window;
};

// The application's one capture slot. The mutex is held only to store, take, check or add to
// the session, never across a window operation or a wait.
struct RegionCaptureSlot {
  std::mutex mutex;
  std::optional<CaptureSession> session;
  // The monitors as the shell lists them (physical pixels, the shell's order), and what the
  // crop reads of the screen: the shell's and the capture facility's unless a test gives its
  // own.
  std::function<std::vector<facilities::webview::Monitor>(facilities::webview::App&)>
      shell_monitors;
  ScreenSource screen;
};

// The window work of a capture, run on the shell's main thread: from a command's thread each
// step is posted there (questions and window creation wait for the answer); `on_main` says
// the caller is the main thread already. Failed window operations and windows that are gone
// are skipped.
struct CaptureWindows {
  facilities::webview::App& app;
  bool on_main = false;

  std::vector<facilities::webview::Monitor> monitors(RegionCaptureSlot& slot) const;
  // Hides the visible windows that are no overlays and records them (and the last one that
  // had the focus) in the session when it is still in the slot.
  void hide_app_windows(RegionCaptureSlot& slot) const;
  // One overlay per monitor, covering it, the first focused; each is recorded in the session
  // while it is in the slot. When one cannot be made the capture is ended and the shell's
  // error returned.
  std::expected<void, std::string> open_overlays(
      RegionCaptureSlot& slot, const std::vector<facilities::webview::Monitor>& monitors) const;
  void close_overlays(const std::vector<std::string>& labels) const;
  // Shows the hidden windows again and gives the remembered one the focus.
  void restore_windows(const CaptureSession& session) const;
  // Takes the session out of the slot and, when there was one, closes its overlays and
  // restores its windows.
  void end_capture(RegionCaptureSlot& slot) const;
};

// "a thumbnail capture is already in progress" when the slot holds one (left as it is).
std::expected<void, std::string> open_capture_session(RegionCaptureSlot& slot,
                                                      CaptureSession session);
std::optional<CaptureSession> take_session(RegionCaptureSlot& slot);

// What the shell's run-event handler does when a window is destroyed: an overlay's end ends
// the capture. Main thread.
void on_window_destroyed(facilities::webview::App& app, const std::string& label);

std::expected<nlohmann::ordered_json, std::string> body_start_region_capture(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_finish_region_capture(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_cancel_region_capture(Call& call);

}  // namespace desktop
