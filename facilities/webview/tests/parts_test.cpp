/*
 * Tests asset lookup, MIME types, the window state file, event names and the settle-once rule of
 * Reply. The asset tests use a small table built here, while the window state tests work on real
 * files in a temporary folder. The Reply test runs real threads against one shared reply.
 */
#include <gtest/gtest.h>

#include <thread>

#include <facilities/webview/app.hpp>
#include <facilities/webview/window_state.hpp>
#include <testing/temp_dir.hpp>

namespace {

using namespace facilities::webview;

const unsigned char kIndex[] = "<html></html>";
const unsigned char kScript[] = "x";
// The "- 1" leaves out the terminating null of the string literal, which is not part of the page.
const Asset kTable[] = {
    {"index.html", "text/html; charset=utf-8", {kIndex, sizeof kIndex - 1}},
    {"js/app.js", "text/javascript; charset=utf-8", {kScript, 1}},
};

// The null cases show that paths are refused, not resolved: "/js/../index.html" fails although
// index.html exists. Matching is also case-sensitive, so "/INDEX.HTML" finds nothing.
TEST(Assets, RequestPathsFindOnlyEmbeddedFiles) {
  struct Case {
    const char* path;
    const char* found;  // null: no asset
  } cases[] = {
      {"/index.html", "index.html"}, {"", "index.html"},
      {"/", "index.html"},           {"js/app.js", "js/app.js"},
      {"/js/app.js", "js/app.js"},   {"/js/../index.html", nullptr},
      {"/./index.html", nullptr},    {"/js//app.js", nullptr},
      {"/js\\app.js", nullptr},      {"/js/", nullptr},
      {"/other.html", nullptr},      {"/INDEX.HTML", nullptr},
  };
  for (const auto& c : cases) {
    const Asset* a = find_asset(kTable, c.path);
    if (c.found) {
      ASSERT_NE(a, nullptr) << c.path;
      EXPECT_EQ(a->path, c.found) << c.path;
    } else {
      EXPECT_EQ(a, nullptr) << c.path;
    }
  }
}

TEST(Assets, MimeTypesByExtension) {
  // The extension is lowercased before the table lookup.
  EXPECT_EQ(mime_type_for("a/b.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("f.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("noext"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("dir.d/noext"), "application/octet-stream");
}

TEST(WindowStateFile, RoundTripsAndSkipsMalformedEntries) {
  testing_support::TempDir dir;
  // Nothing in the test creates the "cfg" folder, so saving has to do it.
  auto file = dir / "cfg" / kWindowStateFileName;
  std::map<std::string, WindowGeometry> states{
      {"main", {.x = -5, .y = 7, .width = 1024, .height = 768, .maximized = true}},
      {"qm-window-2", {.x = 0, .y = 0, .width = 10, .height = 20, .decorated = false}}};
  ASSERT_TRUE(save_window_state(file, states));
  auto back = load_window_state(file);
  ASSERT_EQ(back.size(), 2u);
  // A negative position must survive, since a window can lie left of or above the origin.
  EXPECT_EQ(back["main"].x, -5);
  EXPECT_EQ(back["main"].height, 768u);
  EXPECT_TRUE(back["main"].maximized);
  EXPECT_FALSE(back["qm-window-2"].decorated);
  // A successful save renames the temporary file, so none is left.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // Only "a" is usable. "b" has a string for x, "c" a zero width, "d" is an array and "e" has a
  // negative width.
  dir.write(
      "bad.json",
      R"({"a":{"x":1,"y":2,"width":3,"height":4},"b":{"x":"1","y":2,"width":3,"height":4},)"
      R"("c":{"x":1,"y":2,"width":0,"height":4},"d":[1],"e":{"x":1,"y":2,"width":-3,"height":4}})");
  auto partial = load_window_state(dir / "bad.json");
  EXPECT_EQ(partial.size(), 1u);
  EXPECT_TRUE(partial.contains("a"));
  // Broken JSON and a missing file both load as an empty map, not as an error.
  dir.write("junk.json", "{not json");
  EXPECT_TRUE(load_window_state(dir / "junk.json").empty());
  EXPECT_TRUE(load_window_state(dir / "missing.json").empty());
}

TEST(WindowStateFile, FailedWriteKeepsThePreviousFile) {
  testing_support::TempDir dir;
  auto file = dir / kWindowStateFileName;
  ASSERT_TRUE(save_window_state(file, {{"main", {.width = 5, .height = 6}}}));
  // A folder where the temporary file goes makes the write fail before any rename.
  std::filesystem::create_directory(file.string() + ".tmp");
  auto failed = save_window_state(file, {{"main", {.width = 7, .height = 8}}});
  EXPECT_FALSE(failed);
  // The width is still 5 from the first save, not 7 from the failed one.
  EXPECT_EQ(load_window_state(file)["main"].width, 5u);
}

TEST(EventNames, AllowedCharacters) {
  // The empty name and accented letters in UTF-8 are accepted.
  for (const char* ok : {"", "op:started", "vcs://state/history", "a-b_c",
                         "\xc3\xa9v\xc3\xa9nement", "app://shutdown/flushing"})
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  // Spaces, dots, tabs, question marks, invalid UTF-8 and emoji are refused.
  for (const char* bad :
       {"has space", "dot.name", "tab\t", "q?x", "\xff\xfe", "emoji\xf0\x9f\x98\x80"})
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

// Eight threads compete to settle one reply, then a late reject is tried, and the inner scope ends
// so that the state is destroyed. The sink must have run once through all of this.
TEST(ReplyOnce, FirstSettleWinsAcrossThreadsAndDropRejects) {
  std::atomic<int> calls{0};
  std::string last;
  {
    Reply reply([&](bool ok, nlohmann::json v) {
      ++calls;
      last = (ok ? "ok:" : "err:") + v.dump();
    });
    std::vector<std::thread> threads;
    std::atomic<int> wins{0};
    // Each thread captures its own copy of i, because the loop variable changes while the threads
    // run.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { wins += reply.resolve(i) ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_FALSE(reply.reject("late"));
  }
  // Checked after the scope so that a second call from the destructor would be counted too.
  EXPECT_EQ(calls.load(), 1);
  // Which thread wins is not fixed, so only the prefix is compared and not the number.
  EXPECT_EQ(last.substr(0, 3), "ok:");

  std::string dropped;
  {
    // The temporary dies at the end of this statement without being settled, which makes the
    // destructor send the rejection. The quotes in the expected text come from dump.
    Reply([&](bool ok, nlohmann::json v) { dropped = (ok ? "ok:" : "err:") + v.dump(); });
  }
  EXPECT_EQ(dropped, "err:\"command reply dropped\"");

  // A result reaches the sink with its members in the order they were written.
  std::string ordered;
  // The sink takes ordered_json here because plain nlohmann::json would sort the keys by name.
  Reply([&](bool, nlohmann::ordered_json v) {
    ordered = v.dump();
  }).resolve(nlohmann::ordered_json::parse(R"({"local":1,"remote":2,"lanes":null})"));
  EXPECT_EQ(ordered, R"({"local":1,"remote":2,"lanes":null})");
}

}  // namespace
