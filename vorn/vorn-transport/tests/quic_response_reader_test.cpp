/*
 * Drives the response reader without a network: stream events go in, and what comes out is a reply
 * for a waiting command or a reason why reading ended. A test registers receivers in the pending
 * table first, then plays a script through run_response_reader or calls on_data itself, then polls
 * the receivers. Everything runs on the test's thread, so try_recv needs no waiting and the manual
 * clock gives exact times. Reader and test share the table, through which replies find their
 * command.
 */
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "vorn-transport/quic/response_reader.hpp"

namespace vorn::transport::quic {
namespace {

namespace rt = facilities::runtime;
using Bytes = std::vector<std::uint8_t>;

Bytes response(std::uint8_t cmd, std::uint32_t id, const Bytes& body, bool error = false,
               std::uint32_t status = 0) {
  // The length field doubles as the status: with error set it carries status and the body length
  // is not stated, so error replies here are built with empty bodies.
  CommandHeader h{cmd, error, error ? status : static_cast<std::uint32_t>(body.size()),
                  id,  1,     true};
  auto head = encode_long_header(h);
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Plays a script of stream events, in the order given.
class ScriptedSource final : public StreamSource {
 public:
  void piece(std::uint64_t offset, const Bytes& bytes) {
    events_.push_back(StreamPiece{offset, io::IoBytes::copy_of(bytes)});
  }
  // Splits `bytes` into pieces of the given sizes, in stream order from `offset`.
  void split(std::uint64_t offset, const Bytes& bytes, std::initializer_list<std::size_t> sizes) {
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      piece(offset + at, Bytes(bytes.begin() + at, bytes.begin() + at + n));
      at += n;
    }
  }
  void end() { events_.push_back(StreamEnd{}); }
  void fail(std::optional<std::uint64_t> code) { events_.push_back(StreamFailure{"lost", code}); }
  StreamEvent next(std::uint64_t) override {
    if (events_.empty()) return StreamEnd{};
    StreamEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::deque<StreamEvent> events_;
};

struct Harness {
  rt::ManualClock clock;
  std::shared_ptr<std::atomic<std::uint64_t>> last_receive =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<PendingTable> table = std::make_shared<PendingTable>();
  ResponseReader reader;
  Harness(std::uint64_t max = 262224)
      : reader(ReaderInputs{0, max, last_receive, clock.now(), &clock, true}, table) {}
  // Registers before any data is played, since a reply for an id the table does not know ends the
  // reader. The receiver is the caller's to keep: dropping it makes the command a gone one.
  ReplyReceiver wait_for(std::uint32_t id) {
    auto [tx, rx] = rt::oneshot<CommandReply>();
    EXPECT_TRUE(table->register_command(id, std::move(tx)));
    return std::move(rx);
  }
};

// Returns text for each outcome, so a missing reply shows as <no reply> and an error as its debug
// form in angle brackets instead of stopping the test.
std::string body_of(ReplyReceiver& rx) {
  auto got = rx.try_recv();
  if (!got) return "<no reply>";
  if (!*got) return "<" + got->error().debug() + ">";
  return std::string(got->value().view());
}

std::string failure_of(ReplyReceiver& rx) {
  auto got = rx.try_recv();
  if (!got) return "<no reply>";
  if (*got) return "<body>";
  return got->error().debug();
}

TEST(ResponseReader, HeaderSplitOverThreePieces) {
  Harness h;
  auto rx = h.wait_for(7);
  ScriptedSource s;
  Bytes r = response(1, 7, {'o', 'k'});
  // The frame is 12 header bytes and 2 body bytes, 14 = 5 + 4 + 3 + 2, so the header is complete
  // after the third piece and the body comes alone in the fourth.
  s.split(0, r, {5, 4, 3, 2});
  s.end();
  h.clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(run_response_reader(s, h.reader), std::nullopt);
  EXPECT_EQ(body_of(rx), "ok");
  // The stored time counts from the clock value given to the reader at its start, so advancing by
  // 1500 ms reads as 1500.
  EXPECT_EQ(h.last_receive->load(), 1500u);
}

TEST(ResponseReader, PiecesAheadWaitForTheBytesBeforeThem) {
  Harness h;
  auto first = h.wait_for(1);
  auto second = h.wait_for(2);
  Bytes a = response(1, 1, Bytes(88, 'a'));  // exactly 100 bytes
  ASSERT_EQ(a.size(), 100u);
  Bytes b = response(1, 2, {'b'});
  ScriptedSource s;
  // The later frame comes first, at offset 100. It has to be held until bytes 0 to 99 arrive,
  // after which both replies are delivered and position reaches the end of b.
  s.piece(100, b);
  s.piece(0, a);
  s.end();
  run_response_reader(s, h.reader);
  EXPECT_EQ(body_of(first), std::string(88, 'a'));
  EXPECT_EQ(body_of(second), "b");
  EXPECT_EQ(h.reader.position(), 100u + b.size());
}

TEST(ResponseReader, TwoRepliesInOnePieceAndStatusesAndEmptyBodies) {
  Harness h;
  auto a = h.wait_for(1);
  auto b = h.wait_for(2);
  auto c = h.wait_for(3);
  auto d = h.wait_for(4);
  ScriptedSource s;
  s.piece(0, concat({response(1, 1, {'x'}), response(1, 2, {'y', 'z'}),
                     response(10, 3, {}, true, 100), response(9, 4, {})}));
  s.end();
  run_response_reader(s, h.reader);
  EXPECT_EQ(body_of(a), "x");
  EXPECT_EQ(body_of(b), "yz");
  EXPECT_EQ(failure_of(c), "SlowDown");
  EXPECT_EQ(body_of(d), "");
}

TEST(ResponseReader, BodiesInsideOnePieceAreSlicesSpanningOnesOneCopy) {
  Harness h;
  auto whole = h.wait_for(1);
  auto spanning = h.wait_for(2);
  Bytes r1 = response(1, 1, Bytes(1000, 'w'));
  Bytes r2 = response(1, 2, Bytes(3000, 's'));
  // The first piece holds the 1012 bytes of r1 and 500 of r2, that is its header and 488 body
  // bytes. The next piece starts at 1512 and brings the other 2512.
  io::IoBytes first = io::IoBytes::copy_of(concat({r1, Bytes(r2.begin(), r2.begin() + 500)}));
  h.reader.on_data(0, first);
  h.reader.on_data(r1.size() + 500, io::IoBytes::copy_of(Bytes(r2.begin() + 500, r2.end())));
  auto w = whole.try_recv();
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(w->value().size(), 1000u);
  // A view into the received piece, not a copy.
  EXPECT_EQ(w->value().data(), first.data() + kLongHeaderSize);
  auto sp = spanning.try_recv();
  ASSERT_TRUE(sp && *sp);
  EXPECT_EQ(sp->value().view(), std::string(3000, 's'));
}

TEST(ResponseReader, LargestBodyAcceptedOneMoreRefused) {
  {
    Harness h;
    auto rx = h.wait_for(1);
    ScriptedSource s;
    s.piece(0, response(1, 1, Bytes(262224, 'm')));
    s.end();
    EXPECT_EQ(run_response_reader(s, h.reader), std::nullopt);
    auto got = rx.try_recv();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(got->value().size(), 262224u);
  }
  {
    Harness h;
    auto other = h.wait_for(2);
    ScriptedSource s;
    // Just the header is sent: the length 262225 is refused by itself, before any body byte
    // arrives. The refusal also ends the wait of command 2, which had nothing to do with it.
    auto head = encode_long_header({1, false, 262225, 1, 1, true});
    s.piece(0, Bytes(head.begin(), head.end()));
    auto failure = run_response_reader(s, h.reader);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), QuicErrorKind::InvalidResponse);
    EXPECT_EQ(failure->header().size_or_status, 262225u);
    EXPECT_EQ(failure_of(other), "Terminated");
  }
}

TEST(ResponseReader, EndingReasonsAndWhatWaitersGet) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSource&)> script;
    std::string reader_failure;  // empty: a normal end
    std::string waiter_failure;
  };
  // Codes 0x100 to 0x1FF carry TLS alerts in QUIC. The rows 0x128, 0x1FF and 0x200 check the
  // inside and the upper edge; just the alert kind is passed on to waiters, the other reasons
  // reach them as Terminated.
  const Case cases[] = {
      {"end of stream", [](ScriptedSource& s) { s.end(); }, "", "Terminated"},
      {"read error", [](ScriptedSource& s) { s.fail(std::nullopt); }, "Read", "Terminated"},
      {"application close", [](ScriptedSource& s) { s.fail(0x0A); }, "Read", "Terminated"},
      {"TLS alert", [](ScriptedSource& s) { s.fail(0x128); }, "CrytpoError", "CrytpoError"},
      {"last alert code", [](ScriptedSource& s) { s.fail(0x1FF); }, "CrytpoError", "CrytpoError"},
      {"past the alert range", [](ScriptedSource& s) { s.fail(0x200); }, "Read", "Terminated"},
      {"id 0", [](ScriptedSource& s) { s.piece(0, response(1, 0, {})); },
       "InvalidResponse(CommandHeader { cmd: 1, error: false, size_or_status: 0, command_id: 0, "
       "session_id: 1, v4: true })",
       "Terminated"},
      {"unknown id", [](ScriptedSource& s) { s.piece(0, response(1, 99, {'q'})); },
       "UnexpectedCommand(CommandHeader { cmd: 1, error: false, size_or_status: 1, command_id: 99, "
       "session_id: 1, v4: true })",
       "Terminated"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto waiting = h.wait_for(5);
    ScriptedSource s;
    c.script(s);
    auto failure = run_response_reader(s, h.reader);
    EXPECT_EQ(failure ? failure->debug() : "", c.reader_failure) << c.name;
    EXPECT_EQ(failure_of(waiting), c.waiter_failure) << c.name;
    EXPECT_TRUE(h.reader.done().is_cancelled()) << c.name;
    EXPECT_EQ(h.table->size(), 0u) << c.name;
  }
}

TEST(ResponseReader, ACommandRegisteringAfterTheEndIsRefused) {
  Harness h;
  h.reader.on_end();
  auto [tx, rx] = rt::oneshot<CommandReply>();
  EXPECT_FALSE(h.table->register_command(3, std::move(tx)));
  EXPECT_EQ(h.table->size(), 0u);
}

TEST(ResponseReader, AReplyForAGoneCommandIsDroppedAndReadingGoesOn) {
  Harness h;
  { auto gone = h.wait_for(1); }
  // The receiver of command 1 died with the block above. Its reply must be thrown away, unlike one
  // for an id never registered, which ends the reader.
  auto later = h.wait_for(2);
  h.reader.on_data(0, io::IoBytes::copy_of(concat({response(1, 1, {'a'}), response(1, 2, {'b'})})));
  EXPECT_FALSE(h.reader.ended());
  EXPECT_EQ(body_of(later), "b");
}

TEST(ResponseReader, ShortHeadersWhenTheLongFormIsOff) {
  rt::ManualClock clock;
  auto table = std::make_shared<PendingTable>();
  // The false selects 8-byte headers, and the null last_receive leaves no place to record the
  // time; the reader must accept both.
  ResponseReader reader(ReaderInputs{0, 262224, nullptr, clock.now(), &clock, false}, table);
  auto [tx, rx] = rt::oneshot<CommandReply>();
  ASSERT_TRUE(table->register_command(4, std::move(tx)));
  auto head = encode_short_header({1, false, 2, 4, 0, false});
  Bytes r(head.begin(), head.end());
  r.push_back('h');
  r.push_back('i');
  reader.on_data(0, io::IoBytes::copy_of(r));
  EXPECT_EQ(body_of(rx), "hi");
}

}  // namespace
}  // namespace vorn::transport::quic
