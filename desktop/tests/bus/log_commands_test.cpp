/*
 * Calls track_event, log_frontend and log_subscribe through a FrontEnd and checks what each leaves
 * behind: a longer telemetry queue, log records, or messages on a channel. To see the records of
 * one call, a test takes a mark from next_record_id first and then reads records_since that mark;
 * a mark taken after the call would miss them. The subscription test emits its own records and
 * reads what the channel received.
 */
#include <gtest/gtest.h>

#include <qm2-logging/event.hpp>
#include <qm2-telemetry/telemetry.hpp>

#include "front_end.hpp"

namespace desktop::test {
namespace {

using nlohmann::json;
namespace lg = qm2::logging;

TEST(TrackEvent, OnlyTheAllowListReachesAnalytics) {
  FrontEnd fe;
  auto client = queued_analytics();
  *fe.telemetry = *client;
  struct Case {
    json args;
    bool queued;
  };
  // Names match byte for byte: a capital or a trailing blank makes an unknown name, while null
  // props count the same as absent ones.
  const std::vector<Case> cases{
      {{{"name", "settings_opened"}}, true},
      {{{"name", "settings_opened"}, {"props", nullptr}}, true},
      {{{"name", "view_mode_changed"}, {"props", {{"mode", "grid"}}}}, true},
      {{{"name", "Settings_opened"}}, false},
      {{{"name", "settings_opened "}}, false},
      {{{"name", ""}}, false},
      {{{"name", "other"}, {"props", {{"k", 1}}}}, false},
  };
  for (const auto& c : cases) {
    // Read anew for each case, because accepted events add up: the third case starts two higher
    // than the first.
    const auto before = qm2::telemetry::telemetry_queued(*fe.telemetry);
    const auto mark = next_record_id();
    auto out = fe.call("track_event", c.args);
    EXPECT_TRUE(out.ok) << c.args.dump();
    EXPECT_TRUE(out.value.is_null());
    EXPECT_EQ(qm2::telemetry::telemetry_queued(*fe.telemetry), before + (c.queued ? 1 : 0))
        << c.args.dump();
    bool dropped = false;
    for (const auto& r : records_since(mark, "app"))
      if (r.message == "track_event: unknown event dropped") {
        dropped = true;
        EXPECT_EQ(r.level, lg::Level::Debug);
        EXPECT_EQ(r.fields.at("event"), c.args["name"].get<std::string>());
      }
    EXPECT_EQ(dropped, !c.queued) << c.args.dump();
  }
  // An unknown name still answers ok with null, but props of the wrong type fail the call itself.
  auto bad = fe.call("track_event", {{"name", "settings_opened"}, {"props", 3}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value,
            "invalid args `props` for command `track_event`: invalid type: integer `3`, expected a "
            "map");
}

TEST(LogFrontend, LevelsAndSortedFields) {
  FrontEnd fe;
  struct Case {
    std::string level;
    lg::Level expected;
  };
  // Levels match in lower case only; "ERROR", an unlisted name and an empty one all fall back to
  // Warn.
  for (const auto& c : std::vector<Case>{{"error", lg::Level::Error},
                                         {"info", lg::Level::Info},
                                         {"ERROR", lg::Level::Warn},
                                         {"debug", lg::Level::Warn},
                                         {"", lg::Level::Warn}}) {
    const auto mark = next_record_id();
    json args{{"level", c.level}, {"scope", "ui"}, {"message", "m " + c.level}};
    if (c.level == "info") args["detail"] = "more";
    auto out = fe.call("log_frontend", args);
    ASSERT_TRUE(out.ok) << out.value.dump();
    auto records = records_since(mark, "app");
    ASSERT_EQ(records.size(), 1u) << c.level;
    EXPECT_EQ(records[0].level, c.expected) << c.level;
    EXPECT_EQ(records[0].message, "m " + c.level);
    // The keys come out sorted although scope was passed first, and an absent detail is recorded
    // as an empty string.
    EXPECT_EQ(
        lg::log_record_json(records[0])["fields"].dump(),
        c.level == "info" ? R"({"detail":"more","scope":"ui"})" : R"({"detail":"","scope":"ui"})");
  }
}

TEST(LogSubscribe, ASlowPageGetsOneLaggedThenTheHeldRecordsInOrder) {
  FrontEnd fe;
  auto slow = fe.channel(1);
  auto gone = fe.channel(2);
  gone->close();
  // Channel 2 is already closed here, yet subscribing it must still answer ok.
  for (int n : {1, 2})
    ASSERT_TRUE(fe.call("log_subscribe", {{"channel", "__CHANNEL__:" + std::to_string(n)}}).ok);
  slow->hold(true);
  lg::emit("test", lg::Level::Info, {{"message", "first"}});
  // The slow page's forwarder now waits in its first send while 1,100 more records arrive.
  ASSERT_TRUE(slow->wait_for_held_delivery());
  for (int i = 0; i < 1100; ++i) lg::emit("test", lg::Level::Info, {{"message", "burst"}});
  slow->hold(false);
  // The first record, one lagged notice and 1,024 burst records make 1,026 messages, so at most 76
  // of the 1,100 may be lost.
  ASSERT_TRUE(slow->wait_until([](const auto& m) {
    return !m.empty() && m.back()["kind"] == "record" && m.size() >= 1 + 1 + 1024;
  }));
  auto got = slow->messages();
  EXPECT_EQ(got[0]["message"], "first");
  EXPECT_EQ(got[0].begin().key(), "kind");
  std::size_t lagged = 0;
  std::uint64_t last = 0;
  for (const auto& m : got) {
    if (m["kind"] == "lagged") {
      ++lagged;
      EXPECT_EQ(m.dump(), R"({"kind":"lagged"})");
      continue;
    }
    // Ids must rise strictly, which rules out repeats as well as swaps; the lagged notice has no
    // id and is skipped above.
    EXPECT_GT(m["id"].get<std::uint64_t>(), last);
    last = m["id"].get<std::uint64_t>();
  }
  EXPECT_EQ(lagged, 1u);
  EXPECT_EQ(got[1]["kind"], "lagged");
  EXPECT_TRUE(gone->messages().empty());
  std::string keys;
  for (auto it = got[0].begin(); it != got[0].end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "kind,id,ts_ms,level,target,message,fields,");
}

}  // namespace
}  // namespace desktop::test
