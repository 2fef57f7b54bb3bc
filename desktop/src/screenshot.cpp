/*
 * Takes a picture of the main window and saves it as a PNG in a folder private to the user. The
 * window is focused and given time to settle, its rectangle is read on the main thread, the
 * monitor under its centre is captured, and the picture is cut to the window. The bytes go to a
 * temporary file that is then renamed over a fixed name, so each successful shot replaces the one
 * before.
 */
#include "desktop/screenshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <thread>

#include <facilities/image/image.hpp>
#include <facilities/text/utf8_lossy.hpp>
#include <facilities/text/uuid.hpp>
#include <facilities/webview/app.hpp>
#include <qm2-vcs/vcs_error.hpp>

#include "desktop/call.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace cap = facilities::capture;
namespace wv = facilities::webview;

namespace {

constexpr auto kSettleTime = std::chrono::milliseconds(500);
constexpr auto kMainThreadLimit = std::chrono::seconds(10);
constexpr const char* kFileName = "qm2-screenshot.png";

std::string os_text(int err) {
  return qm2::vcs::IoFailure{std::error_code(err, std::generic_category()), {}}.display();
}

// Runs `fn` on the shell's main thread and waits for its value; a loop that does not answer
// (it is ending) is reported instead of waited for without end.
template <class F>
auto on_main_thread(wv::App& app, F fn) -> decltype(fn()) {
  // The promise is shared with the posted job because the caller may give up first; a late job
  // then still has a valid promise to set. For the same reason fn must not refer to the caller's
  // locals.
  auto done = std::make_shared<std::promise<decltype(fn())>>();
  auto answer = done->get_future();
  app.post([done, fn = std::move(fn)]() mutable { done->set_value(fn()); });
  if (answer.wait_for(kMainThreadLimit) != std::future_status::ready)
    return std::unexpected(std::string("the main window did not answer"));
  return answer.get();
}

struct WindowFacts {
  wv::PhysicalPosition position;
  wv::PhysicalSize size;
};

// Right and bottom edges are outside, so neighbours do not overlap: with widths of 1920, x = 1920
// belongs to the monitor starting there, not to the one starting at 0. The sums are 64-bit to
// avoid overflow.
bool contains(const cap::ScreenMonitor& m, std::int64_t x, std::int64_t y) {
  return m.x <= x && x < std::int64_t{m.x} + m.width && m.y <= y &&
         y < std::int64_t{m.y} + m.height;
}

}  // namespace

// Picks by the window's centre: x = 1900 and width 100 give cx = 1950, which lies on a monitor
// starting at 1920. When no monitor holds the centre the answer is 0, so the caller must rule out
// an empty list.
std::size_t monitor_under(const std::vector<cap::ScreenMonitor>& monitors, std::int32_t x,
                          std::int32_t y, std::uint32_t width, std::uint32_t height) {
  const std::int64_t cx = std::int64_t{x} + static_cast<std::int32_t>(width) / 2;
  const std::int64_t cy = std::int64_t{y} + static_cast<std::int32_t>(height) / 2;
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (contains(monitors[i], cx, cy)) return i;
  return 0;
}

// Moves the window's rectangle from desktop to image coordinates and cuts it to the image. For a
// monitor at 1920 with an image 1920 wide, a window at 3640 of width 400 gives out.x = 1720 and
// out.width = 200.
WindowCrop window_crop(const cap::ScreenMonitor& monitor, std::uint32_t iw, std::uint32_t ih,
                       std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  WindowCrop out;
  const std::int64_t x0 = std::clamp<std::int64_t>(std::int64_t{x} - monitor.x, 0, iw);
  const std::int64_t y0 = std::clamp<std::int64_t>(std::int64_t{y} - monitor.y, 0, ih);
  out.x = static_cast<std::uint32_t>(x0);
  out.y = static_cast<std::uint32_t>(y0);
  // out.x was clamped to at most iw, so this cannot wrap; a window starting beyond the right edge
  // gets width 0.
  out.width = std::min<std::uint32_t>(width, iw - out.x);
  out.height = std::min<std::uint32_t>(height, ih - out.y);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> capture_main_window_png(wv::App* app) {
  if (app == nullptr) return std::unexpected(std::string("main window not found"));
  auto focused = on_main_thread(*app, [app]() -> std::expected<void, std::string> {
    auto window = app->get_window("main");
    if (!window) return std::unexpected(std::string("main window not found"));
    return window->focus();
  });
  if (!focused) return std::unexpected(focused.error());
  // Waits on the calling thread, leaving the main thread free to bring the window forward and
  // redraw it.
  std::this_thread::sleep_for(kSettleTime);
  // The shell reports the outer rectangle in physical pixels already (its position and size
  // carry the window's scale), the space of the root window that the capture reads.
  auto facts = on_main_thread(*app, [app]() -> std::expected<WindowFacts, std::string> {
    // Looked up again, since the window may have closed during the wait.
    auto window = app->get_window("main");
    if (!window) return std::unexpected(std::string("main window not found"));
    auto position = window->outer_position();
    if (!position) return std::unexpected(position.error());
    auto size = window->outer_size();
    if (!size) return std::unexpected(size.error());
    return WindowFacts{*position, *size};
  });
  if (!facts) return std::unexpected(facts.error());
  auto monitors = cap::list_monitors();
  if (!monitors)
    return std::unexpected(std::string(cap::kFacilityName) + " monitors: " + monitors.error());
  if (monitors->empty()) return std::unexpected(std::string("no monitors found"));
  const auto& [pos, size] = *facts;
  const auto& monitor =
      (*monitors)[monitor_under(*monitors, pos.x, pos.y, size.width, size.height)];
  auto image = cap::capture_monitor(monitor);
  if (!image)
    return std::unexpected(std::string(cap::kFacilityName) + " capture: " + image.error());
  const WindowCrop c =
      window_crop(monitor, image->width, image->height, pos.x, pos.y, size.width, size.height);
  cap::RgbaImage cut = cap::crop(*image, c.x, c.y, c.width, c.height);
  auto png = facilities::image::encode_png(facilities::image::Image{
      cut.width, cut.height, facilities::image::Layout::Rgba8, std::move(cut.pixels)});
  if (!png) return std::unexpected("encode: " + png.error().message);
  return std::move(*png);
}

// Returns an existing folder owned by this user and closed to others, creating it if needed. Only
// the last level is created, so its parent must exist.
std::expected<fs::path, std::string> screenshot_folder() {
  fs::path folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') {
    folder = fs::path(runtime) / "qm2";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    // The user id in the name keeps users apart in a shared temporary folder. A relative TMPDIR is
    // ignored in favour of /tmp.
    folder = fs::path(tmp && *tmp == '/' ? tmp : "/tmp") / ("qm2-" + std::to_string(::getuid()));
  }
  // A folder left by an earlier run is fine here; the checks below decide whether it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_text(errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in this place fails the directory test. Any
  // permission for group or others, such as mode 0750, is refused as well.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(os_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(facilities::text::path_to_utf8_lossy(folder) +
                           " is not a private folder of this user");
  return folder;
}

std::expected<nlohmann::ordered_json, std::string> body_take_screenshot(Call& call) {
  auto png = capture_main_window_png(call.app);
  if (!png) return std::unexpected(png.error());
  auto folder = screenshot_folder();
  if (!folder) return std::unexpected("save: " + folder.error());
  const fs::path target = *folder / kFileName;
  // The temporary file lies in the target's folder so that the rename stays within one file system
  // and swaps the picture in whole. The random part of the name keeps parallel shots apart.
  const fs::path temp = *folder / (std::string(kFileName) + ".tmp." +
                                   facilities::text::uuid_to_string(facilities::text::uuid_v4()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("save: " + os_text(errno));
  std::size_t done = 0;
  while (done < png->size()) {
    const ssize_t n = ::write(fd, png->data() + done, png->size() - done);
    // An interrupted write is repeated with done unchanged.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is kept first because close and unlink can overwrite it.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected("save: " + os_text(err));
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // A failed close skips the rename, so the previous screenshot stays in place.
  if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected("save: " + os_text(err));
  }
  return facilities::text::path_to_utf8_lossy(target);
}

}  // namespace desktop
