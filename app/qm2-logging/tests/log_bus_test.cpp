/*
 * Tests the in-memory log bus: events are captured as records with rising ids, held in a bounded
 * ring for snapshots and sent to subscribers. Each test uses its own bus, so ids can be checked as
 * exact numbers.
 */
#include "qm2-logging/log_bus.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qm2::logging;
namespace rt = facilities::runtime;

// The event only borrows the fields, and the list lives until the call ends, which covers the
// capture. The fixed time of 1234567 ms makes ts_ms predictable.
void publish(LogBus& bus, std::initializer_list<Field> fields, Level level = Level::Info,
             std::string_view target = "app") {
  Event ev{target, level, std::span<const Field>(fields.begin(), fields.size()),
           std::chrono::system_clock::time_point(std::chrono::milliseconds(1234567))};
  bus.capture(ev);
}

// Clearing empties the ring but not the counter, so the next id is 3 and ids are not reused.
TEST(LogBus, IdsStartAtOneAndContinueAfterClear) {
  LogBus bus;
  publish(bus, {{"message", "a"}});
  publish(bus, {{"message", "b"}});
  auto snap = bus.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].id, 1u);
  EXPECT_EQ(snap[1].id, 2u);
  bus.clear();
  EXPECT_TRUE(bus.snapshot().empty());
  publish(bus, {{"message", "c"}});
  ASSERT_EQ(bus.snapshot().size(), 1u);
  EXPECT_EQ(bus.snapshot()[0].id, 3u);
}

// One record more than the ring holds pushes out id 1, leaving 2 to 5001.
TEST(LogBus, RingKeepsTheNewest5000) {
  LogBus bus;
  for (int i = 0; i < 5001; ++i) publish(bus, {{"n", i}});
  auto snap = bus.snapshot();
  ASSERT_EQ(snap.size(), 5000u);
  EXPECT_EQ(snap.front().id, 2u);
  EXPECT_EQ(snap.back().id, 5001u);
}

// Values become text: 3.0 gives "3", and infinity and NaN are kept as words, unlike in the log
// files. Of two fields with one name the later wins, and message gets its own place outside
// fields.
TEST(LogBus, RecordFieldsAreTextsRedactedAndSortedByName) {
  LogBus bus;
  publish(bus,
          {{"zeta", std::int64_t{-5}},
           {"message", "push to https://me:pw@host/r"},
           {"alpha", "Bearer abc"},
           {"flag", true},
           {"big", std::uint64_t{18446744073709551615ull}},
           {"ratio", 0.1},
           {"whole", 3.0},
           {"inf", -std::numeric_limits<double>::infinity()},
           {"nan", std::numeric_limits<double>::quiet_NaN()},
           {"dbg", DebugText{"Some(1)"}},
           {"alpha", "second wins"}},
          Level::Warn, "git");
  auto snap = bus.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  const LogRecord& r = snap[0];
  EXPECT_EQ(r.message, "push to https://[REDACTED]@host/r");
  EXPECT_EQ(r.ts_ms, 1234567);
  EXPECT_EQ(r.fields.at("alpha"), "second wins");
  EXPECT_EQ(r.fields.at("zeta"), "-5");
  EXPECT_EQ(r.fields.at("flag"), "true");
  EXPECT_EQ(r.fields.at("big"), "18446744073709551615");
  EXPECT_EQ(r.fields.at("ratio"), "0.1");
  EXPECT_EQ(r.fields.at("whole"), "3");
  EXPECT_EQ(r.fields.at("inf"), "-inf");
  EXPECT_EQ(r.fields.at("nan"), "NaN");
  EXPECT_EQ(r.fields.at("dbg"), "Some(1)");
  EXPECT_EQ(
      log_record_json(r).dump(),
      R"j({"id":1,"ts_ms":1234567,"level":"warn","target":"git","message":"push to https://[REDACTED]@host/r","fields":{"alpha":"second wins","big":"18446744073709551615","dbg":"Some(1)","flag":"true","inf":"-inf","nan":"NaN","ratio":"0.1","whole":"3","zeta":"-5"}})j");
  // The 24 characters cover the text up to and including the comma after the id, which shows that
  // kind comes before the record's own keys.
  EXPECT_EQ(log_record_stream_json(r).dump().substr(0, 24), R"({"kind":"record","id":1,)");
  EXPECT_EQ(log_lagged_stream_json().dump(), R"({"kind":"lagged"})");
}

TEST(LogBus, EventWithoutMessageHasEmptyMessage) {
  LogBus bus;
  publish(bus, {{"a", "b"}});
  EXPECT_EQ(bus.snapshot()[0].message, "");
  EXPECT_EQ(bus.snapshot()[0].fields.at("a"), "b");
}

// Id 1 is published before subscribing, then ids 2 to 1026 follow. That is one more than the
// subscriber's buffer keeps, so id 2 is lost and reported as a lag of 1; reading then goes on at
// id 3.
TEST(LogBus, SubscriberSeesOnlyLaterRecordsAndIsToldWhenItLagged) {
  LogBus bus;
  publish(bus, {{"message", "before"}});
  auto rx = bus.subscribe();
  for (int i = 0; i < 1025; ++i) publish(bus, {{"message", "x"}});
  auto first = rx.try_recv();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, rt::BroadcastRecvErrorKind::Lagged);
  EXPECT_EQ(first.error().lagged, 1u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id, 3u);  // the second of the 1025 published after subscribing
}

// A new subscriber gets no replay of the three older records; those are available through a
// snapshot. Its first record is therefore id 4.
TEST(LogBus, StreamStartsWithFirstRecordAfterSubscribe) {
  LogBus bus;
  for (int i = 0; i < 3; ++i) publish(bus, {{"message", "old"}});
  auto rx = bus.subscribe();
  publish(bus, {{"message", "new"}});
  auto r = rx.try_recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, 4u);
  EXPECT_EQ(r->message, "new");
}

}  // namespace
