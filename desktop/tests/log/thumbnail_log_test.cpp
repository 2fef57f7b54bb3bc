// The log records of thumbnail replies, read back from a capturing pipeline.

#include <gtest/gtest.h>

#include "desktop/thumbnail_commands.hpp"
#include "testing/log_capture.hpp"

namespace {

namespace fm = qm2::file_metadata;

// Empties the capture and keeps the events of target "app", in the order they were logged.
std::vector<testing_support::CapturedEvent> reply_events() {
  std::vector<testing_support::CapturedEvent> out;
  for (auto& e : testing_support::take_captured_events())
    if (e.target == "app") out.push_back(std::move(e));
  return out;
}

TEST(ThumbnailLog, FailuresWarnFreshPicturesInformTheRestIsQuiet) {
  testing_support::install_log_capture();
  (void)testing_support::take_captured_events();
  // Shared between the test and the channel's callback, so the texts can be inspected after the
  // deliveries.
  auto sent = std::make_shared<std::vector<std::string>>();
  auto channel = std::make_shared<const facilities::webview::Channel>(
      1, [sent](std::uint64_t, std::string text) {
        sent->push_back(std::move(text));
        return false;  // the page is gone: dropped
      });
  // Turns a reply's key into the path to log. "blob:zz" is left out on purpose, to reach the case
  // of an unknown path.
  auto paths = std::make_shared<const std::unordered_map<std::string, std::string>>(
      std::unordered_map<std::string, std::string>{{"blob:a", "Art/a.PSD"}, {"wc:1_2:n", "n"}});
  // The two contexts differ in the last flag alone, the read-only one, under which a failure is
  // not logged.
  desktop::ThumbnailReplyContext ctx{paths, channel, false};
  desktop::ThumbnailReplyContext read_only{paths, channel, true};

  // The values after the key are the picture's path, the error, the metadata, the elapsed
  // milliseconds, the cancelled flag and the flag for a newly made picture.
  desktop::deliver_thumbnail_outcome(
      ctx, {"blob:a", std::nullopt, "io error: gone", std::nullopt, 12, false, false});
  // Neither a picture nor an error, and not cancelled: this counts as a failure too, and the log
  // supplies the reason itself.
  desktop::deliver_thumbnail_outcome(
      ctx, {"blob:zz", std::nullopt, std::nullopt, std::nullopt, 3, false, false});
  // The last flag is what sets this apart from the cached picture below, which also has a path but
  // logs nothing.
  desktop::deliver_thumbnail_outcome(
      ctx, {"wc:1_2:n", "/c/p.webp", std::nullopt, std::nullopt, 40, false, true});
  // Quiet: a cached picture, a cancellation, a read-only failure.
  desktop::deliver_thumbnail_outcome(
      ctx, {"blob:a", "/c/p.webp", std::nullopt, std::nullopt, 1, false, false});
  desktop::deliver_thumbnail_outcome(
      ctx, {"blob:a", std::nullopt, std::nullopt, std::nullopt, 0, true, false});
  desktop::deliver_thumbnail_outcome(
      read_only, {"blob:a", std::nullopt, "unsupported format", std::nullopt, 0, false, false});
  auto events = reply_events();
  // Three of the six deliveries log, in the order they were made.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, qm2::logging::Level::Warn);
  EXPECT_EQ(events[0].names(), (std::vector<std::string>{"message", "key", "rel_path", "extension",
                                                         "elapsed_ms", "reason"}));
  EXPECT_EQ(events[0].text("message"), "preview: no thumbnail could be generated");
  EXPECT_EQ(events[0].text("rel_path"), "Art/a.PSD");
  // The extension keeps the spelling of the path; it is not lowercased.
  EXPECT_EQ(events[0].text("extension"), "PSD");
  EXPECT_EQ(events[0].text("elapsed_ms"), "12");
  EXPECT_EQ(events[0].text("reason"), "io error: gone");
  EXPECT_EQ(events[1].text("rel_path"), "<unknown>");
  // With no path known there is no extension to take, yet the field is still present.
  EXPECT_EQ(events[1].text("extension"), "");
  EXPECT_EQ(events[1].text("reason"), "produced no image");
  EXPECT_EQ(events[2].level, qm2::logging::Level::Info);
  EXPECT_EQ(events[2].names(),
            (std::vector<std::string>{"message", "key", "rel_path", "elapsed_ms"}));
  EXPECT_EQ(events[2].text("message"), "preview: thumbnail generated");
  // Every outcome was sent, the failed sends changing nothing.
  ASSERT_EQ(sent->size(), 6u);
  EXPECT_EQ(
      (*sent)[0],
      R"({"key":"blob:a","path":null,"metadata":null,"cancelled":false,"unsupported":false,"error":"io error: gone"})");
  // Without an error the "error" key is left out altogether, whereas a missing path or metadata is
  // written as null.
  EXPECT_EQ((*sent)[4],
            R"({"key":"blob:a","path":null,"metadata":null,"cancelled":true,"unsupported":false})");
}

}  // namespace
