/*
 * Lets a user pick a screen rectangle as the thumbnail of a file. Starting stores one session in
 * the shared slot, hides the app's visible windows and opens an overlay for each monitor.
 * Finishing takes the session out, destroys the overlays, crops the screen, records the picture as
 * a pin and then brings the windows back. Cancelling, or the destruction of an overlay, takes the
 * session and undoes the window changes without a picture. Whoever takes the session out of the
 * slot, under its mutex, owns the clean-up, so it runs once per session.
 */
#include "desktop/region_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <future>

#include <facilities/image/image.hpp>
#include <facilities/text/utf8_lossy.hpp>
#include <qm2-file-metadata/pins.hpp>
#include <qm2-file-metadata/provider.hpp>
#include <qm2-logging/event.hpp>

#include "desktop/app_state.hpp"
#include "desktop/blocking_task.hpp"
#include "desktop/call.hpp"
#include "facilities/json/lossy_dump.hpp"

namespace desktop {

namespace cap = facilities::capture;

namespace {

// Half away from zero, as std::round does.
std::uint32_t scaled(double value, double factor) {
  return facilities::image::saturate_to_u32(std::round(value * factor));
}

}  // namespace

// Crops the monitor whose origin lies nearest to (cx, cy); a point that is exactly an origin has
// distance 0. A result without a value means the rectangle covers no pixel, which callers treat as
// no picture rather than as an error.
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
  // The negated comparison also catches a NaN viewport, before anything is divided by it.
  if (!(s.viewport_width > 0) || !(s.viewport_height > 0)) return std::nullopt;
  // Converts from viewport units to monitor pixels. A monitor 3840 wide shown in a viewport 1920
  // wide gives sx = 2, so s.x = 100 becomes x0 = 200.
  const double sx = W / s.viewport_width, sy = H / s.viewport_height;
  const std::uint32_t x0 = scaled(s.x, sx), y0 = scaled(s.y, sy);
  // Cuts the width at the monitor's right edge: with W = 3840, x0 = 3800 and a scaled width of
  // 100, w is 40. The x0 > W test keeps the unsigned subtraction from wrapping round to a huge
  // width.
  const std::uint32_t w = std::min(scaled(s.width, sx), x0 > W ? 0u : W - x0);
  const std::uint32_t h = std::min(scaled(s.height, sy), y0 > H ? 0u : H - y0);
  if (w == 0 || h == 0) return std::nullopt;
  // Monitor origins can be negative and x0 is unsigned, so the sum is made in 64 bits before it is
  // narrowed.
  auto image =
      screen.capture(static_cast<std::int32_t>(chosen->x + static_cast<std::int64_t>(x0)),
                     static_cast<std::int32_t>(chosen->y + static_cast<std::int64_t>(y0)), w, h);
  if (!image) return std::unexpected("screen capture failed: " + image.error());
  const auto& px = image->pixels;
  // The picture counts as blank when each 4-byte pixel equals the first one, whatever its colour.
  // The loop stops at the first difference; an empty or one-pixel buffer never enters it and stays
  // blank.
  bool blank = true;
  for (std::size_t i = 4; blank && i + 4 <= px.size(); i += 4)
    blank = std::memcmp(px.data(), px.data() + i, 4) == 0;
  if (blank) return std::unexpected(std::string(kBlankCaptureText));
  auto png = facilities::image::encode_png(facilities::image::Image{
      image->width, image->height, facilities::image::Layout::Rgba8, std::move(image->pixels)});
  if (!png) return std::unexpected("encode: " + png.error().message);
  return std::optional<std::vector<std::uint8_t>>(std::move(*png));
}

// Accepts either an array of exactly six numbers in the order of kFields or an object with those
// names, whose other keys are ignored. Both forms fill the same pointer table, so the checks below
// are shared.
std::expected<Selection, std::string> read_selection(const nlohmann::json& v) {
  static const char* const kFields[] = {
      "x", "y", "width", "height", "viewportWidth", "viewportHeight"};
  // These point into v and are not copies; a field that stays null was not found.
  const nlohmann::json* fields[6] = {};
  if (v.is_array()) {
    if (v.size() != 6)
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected struct Selection with 6 elements");
    for (std::size_t i = 0; i < 6; ++i) fields[i] = &v[i];
  } else if (v.is_object()) {
    for (int i = 0; i < 6; ++i)
      if (auto it = v.find(kFields[i]); it != v.end()) fields[i] = &*it;
  } else {
    return std::unexpected(std::string("expected struct Selection"));
  }
  double out[6];
  for (int i = 0; i < 6; ++i) {
    if (!fields[i]) return std::unexpected(std::string("missing field `") + kFields[i] + "`");
    // Integers pass as well as fractions. A key that is present with a JSON null fails here as a
    // wrong type, not above as missing.
    if (!fields[i]->is_number())
      return std::unexpected(std::string("invalid type for `") + kFields[i] + "`, expected f64");
    out[i] = fields[i]->get<double>();
  }
  // The order of kFields must match the order of Selection's members, since the values are handed
  // over by position.
  return Selection{out[0], out[1], out[2], out[3], out[4], out[5]};
}

namespace {

namespace wv = facilities::webview;
using Result = std::expected<nlohmann::ordered_json, std::string>;

bool is_overlay(std::string_view label) { return label.starts_with(kOverlayLabelPrefix); }

// The payload's text, or none (with a warning) when it does not serialize.
std::optional<std::string> event_text(const char* event, const nlohmann::json& payload) {
  // Only JSON exceptions are turned into a dropped event; others pass through to the caller.
  try {
    return facilities::json::dump_lossy(payload);
  } catch (const nlohmann::json::exception& e) {
    qm2::logging::emit(
        "app", qm2::logging::Level::Warn,
        {{"message", std::string(event) + " payload did not serialize, dropping: " + e.what()}});
    return std::nullopt;
  }
}

}  // namespace

// The test and the store happen under one lock, so of two starts at the same time one gets the
// slot and the other gets the error.
std::expected<void, std::string> open_capture_session(RegionCaptureSlot& slot,
                                                      CaptureSession session) {
  std::lock_guard lock(slot.mutex);
  if (slot.session)
    return std::unexpected(std::string("a thumbnail capture is already in progress"));
  slot.session = std::move(session);
  return {};
}

// Empties the slot in the same locked step that hands the session over. When finish, cancel and a
// destroyed overlay compete, the first gets the session and the others get none.
std::optional<CaptureSession> take_session(RegionCaptureSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.session, std::nullopt);
}

namespace {

// Runs `fn` on the main thread and waits for its value; inline when already there.
template <class F>
auto run_on_main(wv::App& app, bool on_main, F fn) -> decltype(fn()) {
  if (on_main) return fn();
  using R = decltype(fn());
  std::promise<R> promise;
  auto answer = promise.get_future();
  // Capturing locals by reference works because this frame stays alive in answer.get() until the
  // job has set the promise.
  app.post([&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise.set_value();
    } else {
      promise.set_value(fn());
    }
  });
  return answer.get();
}

}  // namespace

// A monitor source set in the slot takes precedence over the shell's own list.
std::vector<wv::Monitor> CaptureWindows::monitors(RegionCaptureSlot& slot) const {
  if (slot.shell_monitors) return slot.shell_monitors(app);
  return run_on_main(app, on_main, [this] { return app.monitors(); });
}

// Hides the visible windows and notes in the session what restore_windows needs later. The session
// must already be in the slot, or there is nowhere to keep the notes.
void CaptureWindows::hide_app_windows(RegionCaptureSlot& slot) const {
  struct Hidden {
    std::vector<std::string> labels;
    std::optional<std::string> focused;
  };
  Hidden hidden = run_on_main(app, on_main, [this] {
    Hidden out;
    for (const auto& label : app.window_labels()) {
      if (is_overlay(label)) continue;
      auto window = app.get_window(label);
      if (!window) continue;
      auto visible = window->is_visible();
      if (!visible || !*visible) continue;
      // Focus is read before hiding, because a hidden window can lose it. A label is listed only
      // if hide succeeded, so windows that were hidden before the capture are not shown by it
      // afterwards.
      if (auto focused = window->is_focused(); focused && *focused) out.focused = label;
      if (window->hide()) out.labels.push_back(label);
    }
    return out;
  });
  // Locked only after the main-thread step. on_window_destroyed takes this mutex on the main
  // thread, so holding it while waiting for that thread could lock both up.
  std::lock_guard lock(slot.mutex);
  if (!slot.session) return;
  slot.session->hidden_windows = std::move(hidden.labels);
  slot.session->focused_window = std::move(hidden.focused);
}

// Opens the overlays one after another, tying the index in the label and in the page address to
// the position in monitors. Each label goes into the session once its window exists, so
// end_capture knows what to destroy.
std::expected<void, std::string> CaptureWindows::open_overlays(
    RegionCaptureSlot& slot, const std::vector<wv::Monitor>& monitors) const {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const wv::Monitor& m = monitors[i];
    const std::string label = kOverlayLabelPrefix + std::to_string(i);
    auto made = run_on_main(app, on_main, [&]() -> std::expected<void, std::string> {
      wv::WindowConfig config;
      config.label = label;
      config.title = "Select a thumbnail region";
      config.url = "overlay.html?monitor=" + std::to_string(i);
      config.width = m.size.width;
      config.height = m.size.height;
      config.decorations = false;
      config.always_on_top = true;
      auto window = app.create_window(config);
      if (!window) return std::unexpected(window.error());
      (void)window->set_position(m.position);
      (void)window->set_size(m.size);
      (void)window->show();
      // Only the first overlay asks for focus, so later ones do not pull it away.
      if (i == 0) (void)window->focus();
      return {};
    });
    // One failed overlay ends the whole capture. If number 2 fails, end_capture destroys overlays
    // 0 and 1 and shows the hidden windows again.
    if (!made) {
      end_capture(slot);
      return made;
    }
    std::lock_guard lock(slot.mutex);
    if (slot.session) slot.session->overlay_labels.push_back(label);
  }
  return {};
}

// Destroyed at once rather than asked to close: the labels are free again when this returns,
// so a next capture can open its overlays, and no late destruction of these windows can end
// that next capture.
void CaptureWindows::close_overlays(const std::vector<std::string>& labels) const {
  run_on_main(app, on_main, [&] {
    for (const auto& label : labels)
      if (auto window = app.get_window(label)) (void)window->destroy();
  });
}

// Windows are shown before focus is given back, so the target is visible by then. Labels whose
// window has gone in the meantime are skipped.
void CaptureWindows::restore_windows(const CaptureSession& session) const {
  run_on_main(app, on_main, [&] {
    for (const auto& label : session.hidden_windows)
      if (auto window = app.get_window(label)) (void)window->show();
    if (session.focused_window)
      if (auto window = app.get_window(*session.focused_window)) (void)window->focus();
  });
}

// Does nothing when no session is open, so repeated calls are harmless. The session leaves the
// slot before the overlays are destroyed, so a destruction notice caused by this call finds
// nothing left to end.
void CaptureWindows::end_capture(RegionCaptureSlot& slot) const {
  auto session = take_session(slot);
  if (!session) return;
  close_overlays(session->overlay_labels);
  restore_windows(*session);
}

void on_window_destroyed(wv::App& app, const std::string& label) {
  if (!is_overlay(label)) return;
  // The true marks this as already on the main thread, so the window work runs inline instead of
  // being posted and waited for.
  if (auto slot = app.state<RegionCaptureSlot>()) CaptureWindows{app, true}.end_capture(*slot);
}

namespace {

std::expected<wv::App*, std::string> shell_of(const Call& call) {
  if (!call.app) return std::unexpected(std::string("the window shell is not running"));
  return call.app;
}

}  // namespace

// Checks that can fail without side effects come first: a bad key, no shell or no monitors leaves
// the slot empty and the windows untouched.
Result body_start_region_capture(Call& call) {
  const std::string key = text_arg(call, "key");
  if (!qm2::core::ContentRef::parse(key)) return std::unexpected("invalid thumbnail key: " + key);
  auto app = shell_of(call);
  if (!app) return std::unexpected(app.error());
  RegionCaptureSlot& slot = *call.session;
  const CaptureWindows windows{**app};
  const auto monitors = windows.monitors(slot);
  if (monitors.empty()) return std::unexpected(std::string("no monitors available"));
  CaptureSession session;
  session.key = key;
  session.rel_path = qm2::core::path_with_slashes(text_arg(call, "relPath"));
  session.project_id = uuid_arg(call, "projectId");
  if (auto opened = open_capture_session(slot, std::move(session)); !opened)
    return std::unexpected(opened.error());
  // The app's windows go before the overlays come, so the user selects from what lies behind them.
  windows.hide_app_windows(slot);
  if (auto overlays = windows.open_overlays(slot, monitors); !overlays)
    return std::unexpected("could not open capture overlay: " + overlays.error());
  // An overlay destroyed while the others were opening has already ended the session, so success
  // is reported only if it is still there.
  std::lock_guard lock(slot.mutex);
  if (!slot.session)
    return std::unexpected(std::string("the capture overlay closed before it was ready"));
  return nullptr;
}

namespace {

// key_text is the key the pin was recorded under, which can differ from the key the session began
// with.
struct StoredPin {
  std::string key_text;
  std::string path;
};

// The captured picture stored as the file's pin; none when the rectangle covered no pixel.
std::expected<std::optional<StoredPin>, std::string> capture_and_pin(
    Call& call, const CaptureSession& session, const CaptureWindows* windows) {
  RegionCaptureSlot& slot = *call.session;
  const std::uint64_t index = call.args.at("monitor").get<std::uint64_t>();
  // Without a shell the list is empty, so any index is reported as gone.
  const auto monitors = windows ? windows->monitors(slot) : std::vector<wv::Monitor>{};
  if (index >= monitors.size())
    return std::unexpected("monitor " + std::to_string(index) + " is gone");
  const wv::PhysicalPosition point = monitors[index].position;
  // The overlays have been asked to close: give the screen a moment to show what lies below.
  (void)call.state->clock->sleep_for(std::chrono::milliseconds(180),
                                     facilities::runtime::CancellationToken());
  const Selection selection = *read_selection(call.args.at("selection"));
  auto cropped =
      run_blocking([&] { return crop_capture_region(selection, point.x, point.y, slot.screen); });
  // Three layers are peeled off: the blocking task's own failure, then the crop's error, then the
  // empty optional for a rectangle without pixels.
  if (!cropped) return std::unexpected(cropped.error());
  if (!*cropped) return std::unexpected(cropped->error());
  if (!**cropped) return std::optional<StoredPin>();

  auto key = qm2::core::ContentRef::parse(session.key);
  if (!key) return std::unexpected("invalid thumbnail key: " + session.key);
  std::optional<std::string> address;
  // A key that is not for a working copy is replaced by one made from the file now on disk, and
  // its committed address is passed along with the pin. A working-copy key is used as it is, with
  // no address.
  if (key->kind() != qm2::core::ContentRef::Kind::WorkingCopy) {
    address = key->committed_address();
    auto project = lookup_project(*call.state, session.project_id);
    if (!project) return std::unexpected(project.error());
    const std::filesystem::path file = (*project)->root / session.rel_path;
    auto current = qm2::core::ContentRef::working_copy(file, session.rel_path);
    if (!current)
      return std::unexpected("cannot read " + facilities::text::path_to_utf8_lossy(file) +
                             " to key its pin");
    key = std::move(current);
  }
  auto cache = call.state->metadata_provider;
  if (!cache) return std::unexpected(std::string("thumbnail cache is not open"));
  const std::string key_text = key->text();
  auto stored = run_blocking([&] {
    return qm2::file_metadata::record_thumbnail_pin(
        *cache, *key, std::move(***cropped),
        qm2::file_metadata::OverrideTarget{session.rel_path, session.project_id}, address);
  });
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(stored->error());
  return StoredPin{key_text, **stored};
}

}  // namespace

// Taking the session first makes this call its sole owner, so a second finish gets the error
// below.
Result body_finish_region_capture(Call& call) {
  auto session = take_session(*call.session);
  if (!session) return std::unexpected(std::string("no thumbnail capture in progress"));
  std::optional<CaptureWindows> windows;
  if (call.app) windows.emplace(CaptureWindows{*call.app});
  // The overlays must be gone before the screen is read, or they would be in the picture. The
  // app's own windows stay hidden until after it, and come back before the outcome is examined, so
  // a returned error restores them too.
  if (windows) windows->close_overlays(session->overlay_labels);
  auto outcome = capture_and_pin(call, *session, windows ? &*windows : nullptr);
  if (windows) windows->restore_windows(*session);
  auto events = event_handle(call);
  if (outcome && *outcome) {
    const nlohmann::json payload{
        {"key", (*outcome)->key_text}, {"path", (*outcome)->path}, {"relPath", session->rel_path}};
    // An event that cannot be serialized is dropped, yet the pin is stored and its path is still
    // returned.
    if (auto text = event_text("thumbnail://custom-set", payload))
      (void)events->emit("thumbnail://custom-set", std::move(*text));
    return (*outcome)->path;
  }
  // No pixel covered: the answer is null and no event is sent.
  if (outcome) return nullptr;
  nlohmann::json payload{{"key", session->key}, {"message", outcome.error()}};
  // Tries the payload once before choosing a receiver; if it does not serialize, the error is
  // returned without an event.
  if (!event_text("thumbnail://custom-failed", payload)) return std::unexpected(outcome.error());
  bool sent = false;
  // The failure goes to the window that had focus at the start, if it still exists; otherwise it
  // goes out through the general event handle.
  if (call.app && session->focused_window) {
    const std::string origin = *session->focused_window;
    const bool exists =
        run_on_main(*call.app, false, [&] { return call.app->get_window(origin).has_value(); });
    if (exists) {
      payload["origin"] = origin;
      call.app->emit_to(origin, "thumbnail://custom-failed", payload);
      sent = true;
    }
  }
  // The payload is unchanged since the trial above, because origin is added only on the path that
  // sets sent. The empty name would appear only in a warning.
  if (!sent) (void)events->emit("thumbnail://custom-failed", *event_text("", payload));
  return std::unexpected(outcome.error());
}

// Succeeds even when no capture is open. Without a shell there are no windows to put back, so
// dropping the session is enough.
Result body_cancel_region_capture(Call& call) {
  if (call.app) {
    CaptureWindows{*call.app}.end_capture(*call.session);
  } else {
    (void)take_session(*call.session);
  }
  return nullptr;
}

}  // namespace desktop
