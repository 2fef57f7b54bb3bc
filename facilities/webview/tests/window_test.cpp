/*
 * Drives webview windows on an X display and checks what the page, the bridge and the run loop
 * report back. Each window test creates an App over a temporary directory, installs handle() for
 * the page's invoke calls, registers listeners, arms a guard timer and then blocks in App::run
 * until the app exits. The page sets things going by emitting test:report. Listeners and run
 * callbacks work on locals captured by reference, which the assertions after run then read. The
 * last test checks drag URIs without a window.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <facilities/runtime/spawn.hpp>
#include <facilities/webview/app.hpp>
#include <facilities/webview/window_state.hpp>
#include <testing/temp_dir.hpp>
#include <testing/xvfb.hpp>

// Must stay outside the unnamed namespace below: declared in there it would have internal linkage
// and name a different function.
facilities::webview::AssetTable webview_test_assets();

namespace {

using facilities::webview::App;
using facilities::webview::AppConfig;
using facilities::webview::InvokeRequest;
using facilities::webview::RunEvent;
using nlohmann::json;

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and
// `display` has to stay in the test's scope. The closing static_cast only takes up the caller's
// semicolon.
#define REQUIRE_DISPLAY()                                                \
  auto display = testing_support::process_display(2560, 1440);           \
  if (!display) {                                                        \
    GTEST_SKIP() << "no X server could be started: " << display.error(); \
  }                                                                      \
  static_cast<void>(0)

// A stuck page must fail the test rather than hang it: a guard, not a measurement.
void arm_guard(App& app) {
  // GLib takes a plain C callback, so the lambda captures nothing and gets the App through the
  // data pointer.
  g_timeout_add_seconds(
      90,
      [](gpointer data) -> gboolean {
        // ADD_FAILURE marks the test as failed without leaving the callback, so the exit request
        // below is still made. Its code, 3, is one that no test here expects.
        ADD_FAILURE() << "the page did not report in time";
        static_cast<App*>(data)->request_exit(3);
        return G_SOURCE_REMOVE;
      },
      &app);
}

AppConfig test_config(const std::filesystem::path& config_dir) {
  AppConfig config;
  config.identifier = "test.webview";
  config.assets = webview_test_assets();
  config.config_dir = config_dir;
  config.plugins = {"clipboard-manager", "dialog", "opener", "window-state", "process"};
  config.windows.push_back({.label = "main", .title = "bridge", .width = 900, .height = 700});
  return config;
}

// Returns true once a command is answered or a thread has taken over the answer. False leaves the
// reply untouched and marks the command as unknown, which the page sees as "Command nope not
// found".
bool handle(App& app, InvokeRequest& req) {
  if (req.name == "echo") return req.reply.resolve(std::get<json>(req.payload)), true;
  if (req.name == "bytes_len") {
    // Null when the payload is JSON instead of raw bytes. The answer is the bytes themselves as a
    // JSON array, not their count: 1, 2, 3, 250 comes back as [1,2,3,250].
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&req.payload);
    req.reply.resolve(bytes ? json(*bytes) : json("not bytes"));
    return true;
  }
  if (req.name == "failing") return req.reply.reject("it failed"), true;
  if (req.name == "from_worker") {
    // The detached thread may still run after this function has returned, when the reference `req`
    // can no longer be relied on, so it holds its own copy of the reply.
    auto reply = req.reply;
    std::thread([reply] { reply.resolve(json{{"thread", "worker"}}); }).detach();
    return true;
  }
  if (req.name == "chan") {
    auto text = std::get<json>(req.payload).at("channel").get<std::string>();
    // The page passes a channel as text, a 12-character prefix followed by the id: "__CHANNEL__:5"
    // opens channel 5. Text without a number after the prefix makes stoull throw.
    auto channel = req.open_channel(std::stoull(text.substr(std::string("__CHANNEL__:").size())));
    auto reply = req.reply;
    // Sent from another thread: order must survive the hop onto the main thread.
    std::thread([channel, reply] {
      for (int i = 0; i < 3; ++i) channel.send(i);
      // Resolved after the three sends.
      reply.resolve(nullptr);
    }).detach();
    return true;
  }
  if (req.name == "ask_ping") {
    app.emit("test:ping", json{{"n", 7}});
    req.reply.resolve(nullptr);
    return true;
  }
  return false;
}

TEST(WebviewWindow, PageRoundTripsThroughTheBridge) {
  REQUIRE_DISPLAY();
  testing_support::TempDir dir;
  auto app = App::create(test_config(dir.path()));
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  a.set_invoke_handler([&a](InvokeRequest& r) { return handle(a, r); });
  json report;
  std::vector<std::string> events;
  // The screenshot is retaken after further frames until the page's colours show: a loaded
  // machine may take a few frames to put the first paint on the screen.
  int shots = 0;
  std::string pixel;
  // Takes one screenshot and either asks the page for another frame or closes the window. A
  // repaint request leads back here through test:painted, so the retry runs through the main loop
  // and does not block it.
  auto shoot = [&] {
    auto shot = testing_support::screenshot(*display, dir / "shot.png");
    EXPECT_TRUE(shot) << shot.error();
    // An unreadable pixel becomes "?", which matches no colour and so counts as a miss.
    pixel = testing_support::pixel_at(dir / "shot.png", 450, 650).value_or("?");
    // Only misses are counted, since && skips the increment on a match. After the 50th miss the
    // window closes anyway, and the pixel check after the run reports the wrong colour.
    if (pixel != "srgb(42,111,151)" && ++shots < 50) {
      a.emit("test:repaint", nullptr);
      return;
    }
    a.get_window("main")->close();
  };
  a.listen("test:report", [&](const json& payload, const std::string& window) {
    report = payload;
    events.push_back("report from " + window);
    shoot();
  });
  a.listen("test:painted", [&](const json&, const std::string&) { shoot(); });
  arm_guard(a);
  int close_requests = 0;
  int code = a.run([&](App& app, RunEvent& ev) {
    switch (ev.kind()) {
      case RunEvent::Kind::CloseRequested:
        events.push_back("close " + ev.label());
        // The first request is held back; the second goes through.
        if (++close_requests == 1) {
          // Traced: shoot() closes the window, the count becomes 1 and the request is held back;
          // the posted close raises the second request, the count becomes 2 and the window is
          // destroyed. Hence two "close main" entries in the expected events.
          ev.prevent();
          app.post([&app] { app.get_window("main")->close(); });
        }
        break;
      case RunEvent::Kind::Destroyed:
        events.push_back("destroyed " + ev.label());
        // The window must already be gone from the app's list when this event is raised.
        EXPECT_TRUE(app.window_labels().empty());
        break;
      case RunEvent::Kind::ExitRequested:
        events.push_back("exit requested");
        break;
      case RunEvent::Kind::Exit:
        events.push_back("exit");
        break;
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"report from main", "close main", "close main",
                                              "destroyed main", "exit requested", "exit"}));
  // U+2028 is a line terminator in JavaScript source, so this text shows that strings cross the
  // bridge unchanged in both directions.
  EXPECT_EQ(report["echo"], (json{{"ok", {{"a", 1}, {"s", "h\u00e9\u2028llo"}}}}));
  EXPECT_EQ(report["bytes"], (json{{"ok", {1, 2, 3, 250}}}));
  EXPECT_EQ(report["unknown"], (json{{"err", "Command nope not found"}}));
  EXPECT_EQ(report["worker"], (json{{"ok", {{"thread", "worker"}}}}));
  EXPECT_EQ(report["failing"], (json{{"err", "it failed"}}));
  // The deepest accepted nesting is 127 levels; past it, slightly or far, the page gets the same
  // error and not a crash.
  EXPECT_EQ(report["at_limit"], (json{{"ok", 127}}));
  const json too_deep{{"err", "unreadable message: arguments nested deeper than 127 levels"}};
  EXPECT_EQ(report["past_limit"], too_deep);
  EXPECT_EQ(report["far_past_limit"], too_deep);
  // Only the start of the message is compared, which leaves the column open.
  ASSERT_TRUE(report["lone_surrogate"].contains("err")) << report["lone_surrogate"];
  EXPECT_TRUE(report["lone_surrogate"]["err"].get<std::string>().starts_with(
      "unreadable message: parse error at line 1, column "))
      << report["lone_surrogate"];
  EXPECT_EQ(report["channel"], (json{0, 1, 2}));
  EXPECT_EQ(report["ping"], (json{{"n", 7}}));
  EXPECT_EQ(report["missing_asset"], "refused");
  EXPECT_EQ(report["style"], "rgb(42, 111, 151)");  // the stylesheet came from the scheme
  EXPECT_EQ(report["location"], "qm://localhost/index.html");
  // The screenshot holds the page's own colours, so the window really showed it.
  ASSERT_TRUE(std::filesystem::exists(dir / "shot.png"));
  testing_support::keep_screenshot(dir / "shot.png", "webview-bridge.png");
  EXPECT_EQ(pixel, "srgb(42,111,151)");
  // Closing saved the window-state file.
  auto state = facilities::webview::load_window_state(dir / ".window-state.json");
  ASSERT_TRUE(state.contains("main"));
  // The width test_config() gave the window, as nothing resized it.
  EXPECT_EQ(state["main"].width, 900u);
}

TEST(WebviewWindow, SizePositionDecorationsAndMonitorInPhysicalPixels) {
  REQUIRE_DISPLAY();
  testing_support::TempDir dir;
  auto config = test_config(dir.path());
  config.plugins.clear();
  auto app = App::create(config);
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  a.set_invoke_handler([&a](InvokeRequest& r) { return handle(a, r); });
  // The checks in this hook are EXPECT_ ones because ASSERT_ returns without a value, which does
  // not compile in a lambda that returns std::expected.
  a.set_setup_hook([&](App& app) -> std::expected<void, std::string> {
    auto monitor = app.primary_monitor();
    EXPECT_TRUE(monitor);
    if (monitor) {
      EXPECT_EQ(monitor->size, (facilities::webview::PhysicalSize{2560, 1440}));
    }
    auto w = app.get_window("main");
    EXPECT_TRUE(w);
    EXPECT_TRUE(w->set_size({1280, 720}));
    // A 1280x720 window at (1280, 720) fills the lower right quarter of the 2560x1440 screen
    // exactly: 1280 + 1280 = 2560 and 720 + 720 = 1440.
    EXPECT_TRUE(w->set_position({1280, 720}));
    EXPECT_TRUE(w->set_decorations(false));
    EXPECT_FALSE(app.get_window("other"));
    // A Window is only a label with its app, so one can be made for a label that has no window;
    // the error comes from the call on it.
    EXPECT_EQ(facilities::webview::Window(&app, "other").set_size({1, 1}).error(),
              "window other not found");
    return {};
  });
  a.listen("test:report", [&](const json&, const std::string&) {
    auto w = a.get_window("main");
    EXPECT_EQ(w->outer_size().value(), (facilities::webview::PhysicalSize{1280, 720}));
    EXPECT_EQ(w->outer_position().value(), (facilities::webview::PhysicalPosition{1280, 720}));
    EXPECT_FALSE(w->is_decorated().value());
    // Ends the run: the app exits once its only window is gone.
    w->destroy();
  });
  arm_guard(a);
  std::vector<RunEvent::Kind> kinds;
  EXPECT_EQ(a.run([&](App&, RunEvent& ev) { kinds.push_back(ev.kind()); }), 0);
  // destroy() raises no close request.
  EXPECT_EQ(kinds,
            (std::vector<RunEvent::Kind>{RunEvent::Kind::Destroyed, RunEvent::Kind::ExitRequested,
                                         RunEvent::Kind::Exit}));
}

TEST(WebviewWindow, PreventedExitKeepsRunningUntilAllowed) {
  REQUIRE_DISPLAY();
  testing_support::TempDir dir;
  auto config = test_config(dir.path());
  config.plugins.clear();
  auto app = App::create(config);
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  a.set_invoke_handler([&a](InvokeRequest& r) { return handle(a, r); });
  // No window is closed here; the exit request alone has to end the run, and its code has to come
  // back from run().
  a.listen("test:report", [&](const json&, const std::string&) { a.request_exit(5); });
  arm_guard(a);
  int requests = 0;
  int code = a.run([&](App& app, RunEvent& ev) {
    if (ev.kind() == RunEvent::Kind::ExitRequested) {
      EXPECT_EQ(ev.exit_code(), 5);
      // The first request is refused and made again, the second passes: two requests, both
      // carrying 5, and run() returns 5.
      if (++requests == 1) {
        ev.prevent();
        app.request_exit(5);
      }
    }
  });
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(code, 5);
}

}  // namespace

namespace {

TEST(WebviewWindow, CrashBridgeReportsPageErrorsAndDragChecksItsFiles) {
  REQUIRE_DISPLAY();
  testing_support::TempDir dir;
  dir.write("art/hero.psd", "8BPS");
  auto config = test_config(dir.path());
  config.plugins.insert(config.plugins.begin(), "sentry");
  config.plugins.push_back("drag");
  std::vector<json> reports;
  json results;
  // The report callback goes into the config before the App exists, so it reaches the app through
  // this pointer, which is set right after creation and before the page can run.
  App* app_ptr = nullptr;
  // The two page errors and the script's results may arrive in either order, so both paths call
  // this and the window closes only when all of them are in.
  auto maybe_close = [&] {
    std::size_t events = 0;
    for (auto& r : reports) events += r["kind"] == "event";
    // `results` stays null until test:plugins arrives.
    if (events >= 2 && !results.is_null()) app_ptr->get_window("main")->close();
  };
  config.front_end_reports = [&](const json& report) {
    reports.push_back(report);
    maybe_close();
  };
  auto app = App::create(std::move(config));
  ASSERT_TRUE(app) << app.error();
  App& a = **app;
  app_ptr = &a;
  a.set_invoke_handler([&a](InvokeRequest& r) { return handle(a, r); });
  const std::string file = (dir / "art/hero.psd").string();
  // The script awaits the breadcrumb first, so it is reports[0]. The timer's throw and the
  // unhandled rejection both happen outside the awaited calls, so they reach the page's global
  // error handling. json(file).dump() turns the path into a quoted, escaped JavaScript string.
  a.listen("test:report", [&](const json&, const std::string&) {
    (void)a.get_window("main")->eval(R"js(
      (async () => {
        const q = window.__QM__;
        const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };
        const r = {};
        r.crumb = await settle(q.breadcrumb("opened the settings", "ui"));
        r.relative = await settle(q.startDrag(["hero.psd"]));
        r.missing = await settle(q.startDrag(["/no/such/file.psd"]));
        r.empty = await settle(q.startDrag([]));
        r.mixed = await settle(q.invoke("plugin:drag|start_drag", { item: [)js" +
                                     json(file).dump() + R"js(, 3] }));
        setTimeout(() => { throw new Error("boom from the page"); }, 0);
        Promise.reject(new Error("nobody caught this"));
        q.emit("test:plugins", r);
      })();
    )js");
  });
  a.listen("test:plugins", [&](const json& payload, const std::string&) {
    results = payload;
    maybe_close();
  });
  arm_guard(a);
  EXPECT_EQ(a.run([](App&, RunEvent&) {}), 0);

  EXPECT_EQ(results["crumb"], (json{{"ok", nullptr}}));
  EXPECT_EQ(results["relative"], (json{{"err", "drag: hero.psd is not an absolute path"}}));
  EXPECT_EQ(results["missing"], (json{{"err", "drag: /no/such/file.psd does not exist"}}));
  EXPECT_EQ(results["empty"], (json{{"err", "drag: `item` must list the files to drag"}}));
  EXPECT_EQ(results["mixed"], (json{{"err", "drag: every item must be a path"}}));
  // One breadcrumb and two error events.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[0]["kind"], "breadcrumb");
  EXPECT_EQ(reports[0]["message"], "opened the settings");
  EXPECT_EQ(reports[0]["category"], "ui");
  EXPECT_EQ(reports[0]["window"], "main");
  // A set, because the order of the two errors is not fixed.
  std::set<std::string> messages;
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i]["kind"], "event");
    EXPECT_EQ(reports[i]["level"], "error");
    messages.insert(reports[i]["message"].get<std::string>());
  }
  // Either wording is accepted, with or without the "Uncaught" prefix.
  EXPECT_TRUE(messages.contains("Uncaught Error: boom from the page") ||
              messages.contains("Error: boom from the page"))
      << json(messages).dump();
  EXPECT_TRUE(messages.contains("nobody caught this")) << json(messages).dump();
}

TEST(DragFiles, UrisOfExistingAbsolutePaths) {
  testing_support::TempDir dir;
  dir.write("a b.txt", "x");
  json args{{"item", {(dir / "a b.txt").string()}}};
  auto uris = facilities::webview::drag_file_uris(&args);
  ASSERT_TRUE(uris) << uris.error();
  ASSERT_EQ(uris->size(), 1u);
  // The space in the file name must be percent-encoded, while the slashes stay as they are.
  EXPECT_EQ((*uris)[0], "file://" + (dir / "a%20b.txt").string());
  EXPECT_FALSE(facilities::webview::drag_file_uris(nullptr));
  json not_list{{"item", "x"}};
  EXPECT_FALSE(facilities::webview::drag_file_uris(&not_list));
}

}  // namespace
