// take_screenshot against a real window of a shell of its own under Xvfb, with ImageMagick's
// capture of the same screen as the oracle.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <facilities/webview/app.hpp>
#include <testing/scoped_env.hpp>
#include <testing/shell_output.hpp>
#include <testing/temp_dir.hpp>
#include <testing/xvfb.hpp>

#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "desktop/region_capture.hpp"
#include "desktop/screenshot.hpp"

// Last: its macros (None, Bool, Status) would rename what the headers above declare.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
namespace wv = facilities::webview;
namespace cap = facilities::capture;

void move_main(wv::App& app, int x, int y) {
  std::promise<void> done;
  app.post([&] {
    if (auto w = app.get_window("main")) (void)w->set_position({x, y});
    done.set_value();
  });
  done.get_future().get();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void write(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Pixels that differ between two pictures of the same size, as ImageMagick counts them.
std::string differing_pixels(const fs::path& a, const fs::path& b) {
  return testing_support::shell_output("compare -metric AE '" + a.string() + "' '" + b.string() +
                                       "' null: 2>&1");
}

TEST(Screenshot, TheMainWindowIsCutFromItsMonitorAsImageMagickSeesIt) {
  auto display = testing_support::process_display(1280, 800);
  if (!display) GTEST_SKIP() << display.error();
  testing_support::TempDir dir{"screenshot"};
  testing_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").c_str());
  fs::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);

  wv::AppConfig config;
  config.identifier = "test.screenshot";
  config.config_dir = dir / "config";
  config.windows.push_back(
      {.label = "main", .title = "shot", .width = 400, .height = 300, .decorations = false});
  auto created = wv::App::create(std::move(config));
  ASSERT_TRUE(created) << created.error();
  wv::App& app = **created;
  std::thread worker;
  g_timeout_add(
      700,
      [](gpointer data) -> gboolean {
        auto* start = static_cast<std::function<void()>*>(data);
        (*start)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>([&] {
        worker = std::thread([&] {
          // The checks in a function of their own, so a failed one still ends the loop.
          auto checks = [&] {
            struct Case {
              int x, y;
              std::string crop;  // ImageMagick's rectangle of the same pixels
            };
            // On the monitor; 50 pixels left of it (cut at its edge, full width kept); centre
            // off every monitor (the first one, cut by the image).
            for (const Case& c : {Case{100, 80, "400x300+100+80"}, Case{-50, 80, "400x300+0+80"},
                                  Case{1200, 700, "80x100+1200+700"}}) {
              move_main(app, c.x, c.y);
              // On a loaded machine the move and the page's paint can land after the first
              // pictures: both are taken again until the screen holds still (a wrong cut never
              // agrees, however long it waits).
              std::string differing;
              for (int attempt = 0; attempt < 40; ++attempt) {
                if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
                auto png = desktop::capture_main_window_png(&app);
                ASSERT_TRUE(png) << png.error();
                write(dir / "ours.png", *png);
                ASSERT_EQ(testing_support::shell_output(
                              "DISPLAY=" + *display + " import -window root -crop " + c.crop +
                              " +repage '" + (dir / "theirs.png").string() + "' 2>&1"),
                          "");
                differing = differing_pixels(dir / "ours.png", dir / "theirs.png");
                if (differing == "0") break;
              }
              const std::string size = c.crop.substr(0, c.crop.find('+'));
              EXPECT_EQ(testing_support::identified_size((dir / "ours.png").string()),
                        size.substr(0, size.find('x')) + " x " + size.substr(size.find('x') + 1));
              EXPECT_EQ(differing, "0") << c.crop;
            }
            // The command writes the private file, replacing a link planted where it goes.
            move_main(app, 100, 80);
            std::ofstream(dir / "victim") << "keep";
            fs::create_directories(dir / "run" / "qm2");
            ::chmod((dir / "run" / "qm2").c_str(), 0700);
            fs::create_symlink(dir / "victim", dir / "run" / "qm2" / "qm2-screenshot.png");
            desktop::Call call(*desktop::find_command("take_screenshot"));
            call.app = &app;
            auto path = call.spec().body(call);
            ASSERT_TRUE(path) << path.error();
            EXPECT_EQ(path->get<std::string>(),
                      (dir / "run" / "qm2" / "qm2-screenshot.png").string());
            EXPECT_EQ(testing_support::shell_output("cat '" + (dir / "victim").string() + "'"),
                      "keep");
            struct stat st {};
            ASSERT_EQ(::lstat(path->get<std::string>().c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(testing_support::identified_size(path->get<std::string>()), "400 x 300");
            // A folder others may write into is refused, and nothing is written there.
            ::chmod((dir / "run" / "qm2").c_str(), 0777);
            auto refused = call.spec().body(call);
            ASSERT_FALSE(refused);
            EXPECT_TRUE(refused.error().starts_with("save: ")) << refused.error();
            // Without the shell's window there is nothing to capture.
            EXPECT_EQ(desktop::capture_main_window_png(nullptr).error(), "main window not found");
          };
          checks();
          app.request_exit(0);
        });
      }));
  EXPECT_EQ(app.run([](wv::App&, wv::RunEvent&) {}), 0);
  if (worker.joinable()) worker.join();
}

TEST(Screenshot, TheWindowsCentreChoosesTheMonitor) {
  const std::vector<cap::ScreenMonitor> two{{"A", 0, 0, 1920, 1080, true},
                                            {"B", 1920, -200, 1280, 1024, false}};
  EXPECT_EQ(desktop::monitor_under(two, 100, 100, 800, 600), 0u);
  EXPECT_EQ(desktop::monitor_under(two, 1700, 100, 800, 600), 1u);  // centre at 2100
  EXPECT_EQ(desktop::monitor_under(two, 5000, 5000, 10, 10), 0u);
  // A window larger than its monitor gives at most the monitor.
  auto c = desktop::window_crop(two[1], 1280, 1024, 1800, -300, 4000, 4000);
  EXPECT_EQ(c.x, 0u);
  EXPECT_EQ(c.y, 0u);
  EXPECT_EQ(c.width, 1280u);
  EXPECT_EQ(c.height, 1024u);
  c = desktop::window_crop(two[0], 1920, 1080, 1900, 1070, 100, 100);
  EXPECT_EQ(c.width, 20u);
  EXPECT_EQ(c.height, 10u);
}

// Where the file goes: the user's runtime folder, else a folder of this user in the
// temporary folder; made private, and refused when it is a link or open to others.
TEST(ScreenshotFolder, APrivateFolderOfThisUserOrNone) {
  testing_support::TempDir dir{"shot-folder"};
  const std::string uid = std::to_string(::getuid());
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "tmp");
  const std::string run = (dir / "run").string();
  const struct {
    const char* runtime;  // null: unset
    fs::path want;
  } cases[] = {
      {run.c_str(), dir / "run" / "qm2"},
      {nullptr, dir / "tmp" / ("qm2-" + uid)},
      {"", dir / "tmp" / ("qm2-" + uid)},
      {"relative/run", dir / "tmp" / ("qm2-" + uid)},
  };
  testing_support::ScopedEnv tmp("TMPDIR", (dir / "tmp").c_str());
  for (const auto& c : cases) {
    testing_support::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    auto folder = desktop::screenshot_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, c.want) << (c.runtime ? c.runtime : "(unset)");
    struct stat st {};
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A link planted in its place, or a folder others may enter, is refused and left alone.
  testing_support::ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
  const fs::path mine = dir / "tmp" / ("qm2-" + uid);
  fs::remove(mine);
  fs::create_directories(dir / "theirs");
  fs::create_directory_symlink(dir / "theirs", mine);
  auto linked = desktop::screenshot_folder();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), mine.string() + " is not a private folder of this user");
  EXPECT_TRUE(fs::is_symlink(mine));
  fs::remove(mine);
  fs::create_directory(mine);
  ::chmod(mine.c_str(), 0755);
  EXPECT_FALSE(desktop::screenshot_folder());
  EXPECT_EQ(fs::status(mine).permissions(), static_cast<fs::perms>(0755));
}

// A drawn pattern cut out through the overlay's viewport units equals ImageMagick's crop of
// the same pixels.
TEST(RegionCrop, ASelectionOnTheScreenMatchesImageMagicksCrop) {
  auto display = testing_support::process_display(1280, 800);
  if (!display) GTEST_SKIP() << display.error();
  Display* d = XOpenDisplay(display->c_str());
  ASSERT_NE(d, nullptr);
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  for (int i = 0; i < 16; ++i) {
    XSetForeground(d, gc, 0x102030ul * static_cast<unsigned long>(i + 1));
    XFillRectangle(d, DefaultRootWindow(d), gc, 300 + 20 * i, 200 + 7 * i, 20, 150);
  }
  XSync(d, False);
  XFreeGC(d, gc);
  XCloseDisplay(d);
  testing_support::TempDir dir{"crop"};
  // A 640 x 400 viewport over the 1280 x 800 monitor: twice the numbers.
  auto png = desktop::crop_capture_region({150, 100, 160.25, 75, 640, 400}, 0, 0);
  ASSERT_TRUE(png) << png.error();
  ASSERT_TRUE(*png);
  write(dir / "ours.png", **png);
  ASSERT_EQ(testing_support::shell_output("DISPLAY=" + *display +
                                          " import -window root -crop 321x150+300+200 +repage '" +
                                          (dir / "theirs.png").string() + "' 2>&1"),
            "");
  EXPECT_EQ(testing_support::identified_size((dir / "ours.png").string()), "321 x 150");
  EXPECT_EQ(differing_pixels(dir / "ours.png", dir / "theirs.png"), "0");
  // Plain background only: refused as blank.
  auto blank = desktop::crop_capture_region({0, 0, 50, 50, 1280, 800}, 0, 0);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), desktop::kBlankCaptureText);
}

}  // namespace
