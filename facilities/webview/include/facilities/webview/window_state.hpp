#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

namespace facilities::webview {

// The remembered geometry of one window, in physical pixels.
struct WindowGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool decorated = true;
};

// The window-state file ".window-state.json": one object per window label,
// {"main":{"x":..,"y":..,"width":..,"height":..,"maximized":..,"fullscreen":..,"visible":..,
// "decorated":..}}. Reading is lenient (a missing, unreadable or malformed file, or a
// malformed entry, is skipped); writing goes through a temporary file and a rename.
inline constexpr const char* kWindowStateFileName = ".window-state.json";

std::map<std::string, WindowGeometry> load_window_state(const std::filesystem::path& file);

// Replaces the file with `states`; the error text names the failing step.
std::expected<void, std::string> save_window_state(
    const std::filesystem::path& file, const std::map<std::string, WindowGeometry>& states);

}  // namespace facilities::webview
