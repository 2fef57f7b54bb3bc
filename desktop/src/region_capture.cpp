#include "desktop/region_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <facilities/image/image.hpp>

namespace desktop {

namespace cap = facilities::capture;

namespace {

// Half away from zero, as std::round does.
std::uint32_t scaled(double value, double factor) {
  return facilities::image::saturate_to_u32(std::round(value * factor));
}

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> crop_capture_region(
    const Selection& s, double cx, double cy, const ScreenSource& screen) {
  auto monitors = screen.monitors();
  if (!monitors)
    return std::unexpected(std::string(cap::kFacilityName) + " monitors: " + monitors.error());
  const cap::ScreenMonitor* chosen = nullptr;
  double best = 0;
  for (const auto& m : *monitors) {
    const double dx = static_cast<double>(m.x) - cx, dy = static_cast<double>(m.y) - cy;
    const double d = dx * dx + dy * dy;
    // Total order: a NaN distance sorts after every number and never replaces one.
    if (!chosen || (std::isnan(best) ? !std::isnan(d) : d < best)) {
      chosen = &m;
      best = d;
    }
  }
  if (!chosen) return std::unexpected(std::string("no matching monitor to capture"));
  const std::uint32_t W = chosen->width, H = chosen->height;
  if (!(s.viewport_width > 0) || !(s.viewport_height > 0)) return std::nullopt;
  const double sx = W / s.viewport_width, sy = H / s.viewport_height;
  const std::uint32_t x0 = scaled(s.x, sx), y0 = scaled(s.y, sy);
  const std::uint32_t w = std::min(scaled(s.width, sx), x0 > W ? 0u : W - x0);
  const std::uint32_t h = std::min(scaled(s.height, sy), y0 > H ? 0u : H - y0);
  if (w == 0 || h == 0) return std::nullopt;
  auto image =
      screen.capture(static_cast<std::int32_t>(chosen->x + static_cast<std::int64_t>(x0)),
                     static_cast<std::int32_t>(chosen->y + static_cast<std::int64_t>(y0)), w, h);
  if (!image) return std::unexpected("screen capture failed: " + image.error());
  const auto& px = image->pixels;
  bool blank = true;
  for (std::size_t i = 4; blank && i + 4 <= px.size(); i += 4)
    blank = std::memcmp(px.data(), px.data() + i, 4) == 0;
  if (blank) return std::unexpected(std::string(kBlankCaptureText));
  auto png = facilities::image::encode_png(facilities::image::Image{
      image->width, image->height, facilities::image::Layout::Rgba8, std::move(image->pixels)});
  if (!png) return std::unexpected("encode: " + png.error().message);
  return std::optional<std::vector<std::uint8_t>>(std::move(*png));
}

}  // namespace desktop
