// The region-capture commands against real windows of a shell of their own under Xvfb (one
// monitor; more monitors through the slot's list of the shell's monitors).

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <facilities/webview/app.hpp>
#include <qm2-file-metadata/cache_db.hpp>
#include <qm2-file-metadata/pins.hpp>
#include <qm2-file-metadata/provider.hpp>
#include <testing/recording_app_handle.hpp>
#include <testing/shell_output.hpp>
#include <testing/temp_dir.hpp>
#include <testing/xvfb.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "desktop/frontend.hpp"
#include "desktop/project_service.hpp"
#include "desktop/region_capture.hpp"

// Last: its macros (None, Bool, Status) would rename what the headers above declare.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
namespace wv = facilities::webview;
using nlohmann::json;

const std::string kProject = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

// Runs `fn` on the shell's main thread and waits for its value.
template <class F>
auto on_main(wv::App& app, F fn) -> decltype(fn()) {
  std::promise<decltype(fn())> p;
  auto f = p.get_future();
  app.post([&] { p.set_value(fn()); });
  return f.get();
}

// Waits (at most 10 s) for a window condition the X server settles on its own time.
template <class F>
bool eventually(wv::App& app, F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (on_main(app, cond)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool visible(wv::App& app, const std::string& label) {
  return on_main(app, [&] {
    auto w = app.get_window(label);
    return w && w->is_visible().value_or(false);
  });
}

// A pattern that stays on the screen when the windows above it go: the root's background.
void paint_root(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  const Window root = DefaultRootWindow(d);
  const int depth = DefaultDepth(d, DefaultScreen(d));
  Pixmap pm = XCreatePixmap(d, root, 1280, 800, static_cast<unsigned>(depth));
  GC gc = XCreateGC(d, pm, 0, nullptr);
  XSetForeground(d, gc, 0x202020ul);
  XFillRectangle(d, pm, gc, 0, 0, 1280, 800);
  for (int i = 0; i < 16; ++i) {
    XSetForeground(d, gc, 0x102030ul * static_cast<unsigned long>(i + 1));
    XFillRectangle(d, pm, gc, 300 + 20 * i, 200 + 7 * i, 20, 150);
  }
  XSetWindowBackgroundPixmap(d, root, pm);
  XClearWindow(d, root);
  XSync(d, False);
  XFreeGC(d, gc);
  XFreePixmap(d, pm);
  XCloseDisplay(d);
}

struct Commands {
  wv::App& app;
  std::shared_ptr<desktop::RegionCaptureSlot> slot;
  std::shared_ptr<desktop::AppState> state;
  std::shared_ptr<testing_support::RecordingAppHandle> events =
      std::make_shared<testing_support::RecordingAppHandle>();

  std::expected<nlohmann::ordered_json, std::string> call(const std::string& name, json args) {
    desktop::Call c(*desktop::find_command(name));
    c.args = std::move(args);
    c.app = &app;
    c.session = slot;
    c.state = state;
    c.handle = events;
    return c.spec().body(c);
  }
  std::expected<nlohmann::ordered_json, std::string> start(const std::string& key,
                                                           const std::string& rel = "art\\x.png") {
    return call("start_region_capture", {{"key", key}, {"projectId", kProject}, {"relPath", rel}});
  }
  std::expected<nlohmann::ordered_json, std::string> finish(json selection,
                                                            std::uint64_t monitor = 0) {
    return call("finish_region_capture", {{"monitor", monitor}, {"selection", selection}});
  }
  std::optional<desktop::CaptureSession> session() {
    std::lock_guard lock(slot->mutex);
    return slot->session;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : events->events()) out.push_back(e.name);
    return out;
  }
};

TEST(RegionCapture, OverlaysCoverTheMonitorsAndTheWindowsComeBack) {
  auto display = testing_support::process_display(1280, 800);
  if (!display) GTEST_SKIP() << display.error();
  testing_support::TempDir dir{"region"};
  paint_root(*display);

  wv::AppConfig config;
  config.identifier = "test.region";
  config.config_dir = dir / "config";
  config.assets = desktop::shell_config().assets;
  config.windows.push_back(
      {.label = "main", .title = "main", .width = 400, .height = 300, .decorations = false});
  config.windows.push_back(
      {.label = "aux", .title = "aux", .width = 300, .height = 200, .decorations = false});
  config.windows.push_back({.label = "hid",
                            .title = "hid",
                            .width = 200,
                            .height = 100,
                            .decorations = false,
                            .visible = false});
  auto created = wv::App::create(std::move(config));
  ASSERT_TRUE(created) << created.error();
  wv::App& app = **created;
  auto slot = std::make_shared<desktop::RegionCaptureSlot>();
  app.manage(slot);
  auto state = std::make_shared<desktop::AppState>();
  state->data_dir = dir / "data";
  const fs::path db = dir / "data" / "thumbnails" / "file-metadata.db";
  fs::create_directories(db.parent_path());
  auto registry = std::make_shared<qm2::core::ExtractorRegistry>();
  state->metadata_provider = std::make_shared<qm2::file_metadata::MetadataProvider>(
      dir / "data" / "thumbnails" / "files",
      *qm2::file_metadata::open_thumbnail_cache(db, dir / "data" / "thumbnails" / "files"),
      registry);
  Commands cmd{app, slot, state};
  std::mutex seen_mu;
  std::vector<std::string> ready;
  std::vector<std::pair<std::string, json>> seen;  // window, payload
  app.listen("ready", [&](const json&, const std::string& window) {
    std::lock_guard lock(seen_mu);
    ready.push_back(window);
  });
  app.listen("seen", [&](const json& payload, const std::string& window) {
    std::lock_guard lock(seen_mu);
    seen.emplace_back(window, payload);
  });

  std::thread worker;
  g_timeout_add(
      700,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>([&] {
        worker = std::thread([&] {
          auto checks = [&] {
            // "aux" has the focus; "hid" is hidden before anything starts.
            on_main(app, [&] { return app.get_window("aux")->focus().has_value(); });
            ASSERT_TRUE(eventually(
                app, [&] { return app.get_window("aux")->is_focused().value_or(false); }));

            // Three monitors (through the slot's list): one overlay each, covering it; the
            // first focused; the visible windows hidden, the hidden one left alone.
            const std::vector<wv::Monitor> three{{"A", {0, 0}, {640, 400}, 1},
                                                 {"B", {640, 0}, {640, 400}, 1},
                                                 {"C", {0, 400}, {1280, 400}, 1}};
            slot->shell_monitors = [&](wv::App&) { return three; };
            auto started = cmd.start("wc:3_1000:art/x.png");
            ASSERT_TRUE(started) << started.error();
            EXPECT_TRUE(started->is_null());
            auto s = cmd.session();
            ASSERT_TRUE(s);
            EXPECT_EQ(s->rel_path, "art/x.png");
            EXPECT_EQ(s->hidden_windows, (std::vector<std::string>{"main", "aux"}));
            EXPECT_EQ(s->focused_window, "aux");
            EXPECT_EQ(s->overlay_labels,
                      (std::vector<std::string>{"qm-screenshot-0", "qm-screenshot-1",
                                                "qm-screenshot-2"}));
            EXPECT_FALSE(visible(app, "main"));
            EXPECT_FALSE(visible(app, "aux"));
            EXPECT_FALSE(visible(app, "hid"));
            for (std::size_t i = 0; i < 3; ++i) {
              const std::string label = "qm-screenshot-" + std::to_string(i);
              EXPECT_TRUE(eventually(app, [&] {
                auto w = app.get_window(label);
                return w &&
                       w->outer_position().value_or(wv::PhysicalPosition{-1, -1}) ==
                           three[i].position &&
                       w->outer_size().value_or(wv::PhysicalSize{}) == three[i].size;
              })) << label;
              EXPECT_EQ(on_main(app, [&] { return *app.get_window(label)->url(); }),
                        "qm://localhost/overlay.html?monitor=" + std::to_string(i));
            }
            EXPECT_TRUE(eventually(app, [&] {
              return app.get_window("qm-screenshot-0")->is_focused().value_or(false);
            }));
            // A second start is refused and leaves the capture as it is.
            EXPECT_EQ(cmd.start("wc:3_1000:b.png").error(),
                      "a thumbnail capture is already in progress");
            EXPECT_EQ(cmd.session()->overlay_labels.size(), 3u);
            // One overlay destroyed by other means ends the whole capture.
            on_main(app, [&] { return app.get_window("qm-screenshot-1")->destroy().has_value(); });
            EXPECT_FALSE(cmd.session());
            EXPECT_TRUE(eventually(app, [&] {
              return !app.get_window("qm-screenshot-0") && !app.get_window("qm-screenshot-2");
            }));
            EXPECT_TRUE(visible(app, "main"));
            EXPECT_TRUE(visible(app, "aux"));
            EXPECT_FALSE(visible(app, "hid"));
            EXPECT_TRUE(eventually(
                app, [&] { return app.get_window("aux")->is_focused().value_or(false); }));

            // A window left in the way of the second overlay: the first is closed again, the
            // windows return, the slot is empty; the leftover is neither hidden nor recorded.
            on_main(app, [&] {
              return app
                  .create_window({.label = "qm-screenshot-1", .title = "", .decorations = false})
                  .has_value();
            });
            EXPECT_EQ(cmd.start("wc:3_1000:art/x.png").error(),
                      "could not open capture overlay: a window labelled qm-screenshot-1 exists");
            EXPECT_FALSE(cmd.session());
            EXPECT_TRUE(eventually(app, [&] { return !app.get_window("qm-screenshot-0"); }));
            EXPECT_TRUE(visible(app, "main"));
            EXPECT_TRUE(visible(app, "qm-screenshot-1"));
            on_main(app, [&] { return app.get_window("qm-screenshot-1")->destroy().has_value(); });

            // The real monitor from here on.
            slot->shell_monitors = nullptr;
            // Nothing to capture: null, no event, the windows back and the overlay gone.
            ASSERT_TRUE(cmd.start("wc:3_1000:art/x.png"));
            auto none = cmd.finish({{"x", 10},
                                    {"y", 10},
                                    {"width", 50},
                                    {"height", 50},
                                    {"viewportWidth", 0},
                                    {"viewportHeight", 400}});
            ASSERT_TRUE(none) << none.error();
            EXPECT_TRUE(none->is_null());
            EXPECT_TRUE(cmd.event_names().empty());
            EXPECT_TRUE(visible(app, "main"));
            EXPECT_TRUE(eventually(app, [&] { return !app.get_window("qm-screenshot-0"); }));
            EXPECT_EQ(cmd.finish(json::array({1, 1, 1, 1, 2, 2})).error(),
                      "no thumbnail capture in progress");

            // A monitor that is gone fails, the windows come back, and the failure goes to the
            // window that had the focus only, naming it as its origin. (The pages hand what
            // they receive back to the test.)
            for (const char* label : {"main", "aux"})
              EXPECT_TRUE(eventually(app, [&] {
                (void)app.get_window(label)->eval(
                    "if (window.__QM__ && !window.__seen) { window.__seen = true;"
                    " __QM__.listen('thumbnail://custom-failed', (e) => __QM__.emit('seen', "
                    "e.payload));"
                    " __QM__.emit('ready', null); }");
                std::lock_guard lock(seen_mu);
                return std::count(ready.begin(), ready.end(), label) > 0;
              })) << label;
            on_main(app, [&] { return app.get_window("aux")->focus().has_value(); });
            ASSERT_TRUE(eventually(
                app, [&] { return app.get_window("aux")->is_focused().value_or(false); }));
            cmd.events = std::make_shared<testing_support::RecordingAppHandle>();
            ASSERT_TRUE(cmd.start("wc:3_1000:art/x.png"));
            EXPECT_EQ(cmd.finish(json::array({1, 1, 1, 1, 2, 2}), 1).error(), "monitor 1 is gone");
            EXPECT_TRUE(visible(app, "aux"));
            EXPECT_TRUE(eventually(app, [&] {
              std::lock_guard lock(seen_mu);
              return !seen.empty();
            }));
            {
              std::lock_guard lock(seen_mu);
              ASSERT_EQ(seen.size(), 1u);
              EXPECT_EQ(seen[0].first, "aux");
              EXPECT_EQ(seen[0].second, (json{{"key", "wc:3_1000:art/x.png"},
                                              {"message", "monitor 1 is gone"},
                                              {"origin", "aux"}}));
            }
            EXPECT_TRUE(cmd.events->events().empty());

            // With the remembered window gone, the failure goes to every window without an
            // origin: a plain region is refused as blank.
            ASSERT_TRUE(cmd.start("wc:3_1000:art/x.png"));
            on_main(app, [&] { return app.get_window("aux")->destroy().has_value(); });
            cmd.events = std::make_shared<testing_support::RecordingAppHandle>();
            EXPECT_EQ(cmd.finish(json::array({0, 0, 100, 100, 1280, 800})).error(),
                      desktop::kBlankCaptureText);
            ASSERT_EQ(cmd.events->events().size(), 1u);
            EXPECT_EQ(cmd.events->events()[0].name, "thumbnail://custom-failed");
            EXPECT_EQ(
                json::parse(cmd.events->events()[0].payload),
                (json{{"key", "wc:3_1000:art/x.png"}, {"message", desktop::kBlankCaptureText}}));
            EXPECT_TRUE(visible(app, "main"));

            // A committed key of a file whose project is not open fails before pinning.
            ASSERT_TRUE(cmd.start("blob:" + std::string(40, 'a')));
            EXPECT_EQ(cmd.finish(json::array({150, 100, 160.25, 75, 640, 400})).error(),
                      "project " + kProject + " is not open");

            // The drawn pattern becomes the file's pin under its working-copy key. (The
            // window that comes back is moved off the region first, so the screen shows there
            // afterwards what was captured.)
            on_main(app, [&] {
              return app.get_window("main")->set_position({800, 450}).has_value();
            });
            ASSERT_TRUE(eventually(app, [&] {
              return app.get_window("main")->outer_position().value_or(wv::PhysicalPosition{}) ==
                     wv::PhysicalPosition{800, 450};
            }));
            cmd.events = std::make_shared<testing_support::RecordingAppHandle>();
            ASSERT_TRUE(cmd.start("wc:3_1000:art/x.png", "art\\x.png"));
            auto stored = cmd.finish(json::array({150, 100, 160.25, 75, 640, 400}));
            ASSERT_TRUE(stored) << stored.error();
            const std::string path = stored->get<std::string>();
            EXPECT_TRUE(fs::exists(path));
            // 321 x 150 pixels captured; the grid picture fits 256.
            EXPECT_EQ(testing_support::identified_size(path), "256 x 120");
            ASSERT_EQ(cmd.events->events().size(), 1u);
            EXPECT_EQ(cmd.events->events()[0].name, "thumbnail://custom-set");
            EXPECT_EQ(
                json::parse(cmd.events->events()[0].payload),
                (json{{"key", "wc:3_1000:art/x.png"}, {"path", path}, {"relPath", "art/x.png"}}));
            // The high-res pin keeps every captured pixel: ImageMagick's crop of the same
            // rectangle of the screen (viewport 640 x 400 over 1280 x 800: twice the numbers).
            auto high = state->metadata_provider->override_image(
                {"art/x.png", *facilities::text::parse_uuid(kProject)}, "",
                qm2::core::Resolution::high(qm2::file_metadata::kPinHighResSide));
            ASSERT_TRUE(high && *high);
            const fs::path theirs = dir / "theirs.png";
            ASSERT_EQ(testing_support::shell_output("DISPLAY=" + *display +
                                                    " import -window root -crop 321x150+300+200 "
                                                    "+repage '" +
                                                    theirs.string() + "' 2>&1"),
                      "");
            EXPECT_EQ(testing_support::identified_size(high->value().string()), "321 x 150");
            EXPECT_EQ(
                testing_support::shell_output("compare -metric AE '" + high->value().string() +
                                              "' '" + theirs.string() + "' null: 2>&1"),
                "0");
            auto pinned = qm2::file_metadata::find_pinned_thumbnails(
                *state->metadata_provider, *facilities::text::parse_uuid(kProject),
                {"art/x.png", "art/y.png"});
            ASSERT_TRUE(pinned) << pinned.error();
            EXPECT_EQ(*pinned, (std::vector<bool>{true, false}));

            // A committed key: the pin is stored under the file's working-copy key as it is now,
            // and the address is recorded; a file that is gone fails the capture.
            auto project = std::make_shared<desktop::ProjectService>();
            project->root = dir / "root";
            fs::create_directories(project->root / "art");
            std::ofstream(project->root / "art" / "v.png") << "12345";
            state->open_projects.write()->insert_or_assign(*facilities::text::parse_uuid(kProject),
                                                           project);
            const std::string address(40, 'b');
            const auto current =
                qm2::core::ContentRef::working_copy(project->root / "art" / "v.png", "art/v.png");
            ASSERT_TRUE(current);
            cmd.events = std::make_shared<testing_support::RecordingAppHandle>();
            ASSERT_TRUE(cmd.start("ver:" + address + "|art/v.png", "art/v.png"));
            auto committed = cmd.finish(json::array({150, 100, 160.25, 75, 640, 400}));
            ASSERT_TRUE(committed) << committed.error();
            ASSERT_EQ(cmd.events->events().size(), 1u);
            EXPECT_EQ(json::parse(cmd.events->events()[0].payload)["key"], current->text());
            EXPECT_TRUE(current->text().starts_with("wc:5_"));
            fs::remove(project->root / "art" / "v.png");
            ASSERT_TRUE(cmd.start("ver:" + address + "|art/v.png", "art/v.png"));
            EXPECT_EQ(
                cmd.finish(json::array({150, 100, 160.25, 75, 640, 400})).error(),
                "cannot read " + (project->root / "art" / "v.png").string() + " to key its pin");

            // Cancel with and without a session.
            ASSERT_TRUE(cmd.start("wc:3_1000:art/x.png"));
            EXPECT_TRUE(cmd.call("cancel_region_capture", json::object())->is_null());
            EXPECT_FALSE(cmd.session());
            EXPECT_TRUE(visible(app, "main"));
            EXPECT_TRUE(cmd.call("cancel_region_capture", json::object())->is_null());
            EXPECT_EQ(cmd.start("zip:1").error(), "invalid thumbnail key: zip:1");
          };
          checks();
          app.request_exit(0);
        });
      }));
  EXPECT_EQ(app.run([](wv::App& a, wv::RunEvent& e) {
    if (e.kind() == wv::RunEvent::Kind::Destroyed) desktop::on_window_destroyed(a, e.label());
    if (e.kind() == wv::RunEvent::Kind::ExitRequested && !e.exit_code()) e.prevent();
  }),
            0);
  if (worker.joinable()) worker.join();
}

}  // namespace
