/*
 * Checks the wire form of a command header and the errors the QUIC client builds from failed
 * commands. The header tests turn bytes into records, records into bytes, and records into text.
 * The error tests follow a failure outward: a status number becomes an error kind, the kind gets
 * its user and debug texts, and the transport error adds a broader kind and, for some failures,
 * the command's name. The tests work on values alone, so no connection is needed and they share no
 * state.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vorn-transport/quic/client_error.hpp"
#include "vorn-transport/quic/command_header.hpp"

namespace vorn::transport::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte 0 is the command, bytes 1 to 3 hold a little-endian 23-bit number with the error bit above
// it, and bytes 4 to 7 the command id, little-endian too. The long form adds a session id in bytes
// 8 to 11.
TEST(CommandHeader, ParsesTheLongAndShortForms) {
  struct Case {
    Bytes bytes;
    bool long_form;
    CommandHeader want;
  };
  // The last row fills the number to its limit: FF FF 7F gives 8388607, which is 2^23 - 1, with
  // the error bit clear. Its session bytes 01 02 03 04 must come back as 0x04030201, so a
  // big-endian read would show.
  const Case cases[] = {
      {{0x01, 0x30, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
       true,
       {1, false, 48, 7, 3, true}},
      // The short form of the same bytes drops the session.
      {{0x01, 0x30, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
       false,
       {1, false, 48, 7, 0, false}},
      // Byte 3 = 0xFF: the error bit, and 127 * 65536 in the number, never more.
      {{0x02, 0x00, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x00},
       false,
       {2, true, 127u * 65536u, 1, 0, false}},
      // A slow-down status for command 5.
      {{0x0A, 0x64, 0x00, 0x80, 0x05, 0x00, 0x00, 0x00}, false, {10, true, 100, 5, 0, false}},
      {{0x0D, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04},
       true,
       {13, false, 8388607, 0xFFFFFFFF, 0x04030201, true}},
  };
  for (const auto& c : cases) {
    CommandHeader got =
        c.long_form ? parse_long_command_header(c.bytes) : parse_command_header(c.bytes);
    EXPECT_EQ(got, c.want) << header_text(got);
  }
}

TEST(CommandHeader, EncodesBothFormsAndCutsTheLengthTo23Bits) {
  CommandHeader h{1, false, 48, 7, 3, true};
  auto l = encode_long_header(h);
  EXPECT_EQ(Bytes(l.begin(), l.end()),
            (Bytes{0x01, 0x30, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));
  auto s = encode_short_header(h);
  EXPECT_EQ(Bytes(s.begin(), s.end()), (Bytes{0x01, 0x30, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}));

  CommandHeader largest{3, false, 8388607, 1, 0, true};
  auto big = encode_long_header(largest);
  // 8388607 sets the 23 number bits, so byte 3 stops at 0x7F and its high bit stays free for the
  // error flag.
  EXPECT_EQ(big[1], 0xFF);
  EXPECT_EQ(big[2], 0xFF);
  EXPECT_EQ(big[3], 0x7F);
  // Bit 23 of the value never becomes the error bit.
  CommandHeader over{3, false, 0x800000 | 5, 1, 0, true};
  auto cut = encode_long_header(over);
  // 0x800000 | 5 loses bit 23 and reads back as 5 with error false; without the cut the parser
  // would take an oversized length for a failure status.
  EXPECT_EQ(parse_long_command_header(cut), (CommandHeader{3, false, 5, 1, 0, true}));
  // The short writer never sets the error bit; the long one keeps the record's.
  CommandHeader failed{2, true, 4, 9, 1, true};
  EXPECT_EQ(encode_short_header(failed)[3] & 0x80, 0);
  EXPECT_EQ(encode_long_header(failed)[3] & 0x80, 0x80);
}

TEST(CommandHeader, NamesAndText) {
  // Numbers without a command, here 4, 5 and 14, give an empty name rather than a failure. Some
  // transport errors use these names as the prefix of their text.
  const std::pair<int, std::string_view> names[] = {{0, "authorize"},
                                                    {1, "get"},
                                                    {2, "put"},
                                                    {3, "query"},
                                                    {4, ""},
                                                    {5, ""},
                                                    {6, "verify"},
                                                    {7, "copy"},
                                                    {8, "mutable_load"},
                                                    {9, "mutable_store"},
                                                    {10, "mutable_cas"},
                                                    {11, "get_metadata"},
                                                    {12, "get_resolved"},
                                                    {13, "put_resolved"},
                                                    {14, ""}};
  // cmd is kept as int so that a failing check prints a number; a std::uint8_t would be streamed
  // as a character.
  for (auto [cmd, name] : names)
    EXPECT_EQ(command_name(static_cast<std::uint8_t>(cmd)), name) << cmd;
  EXPECT_EQ(header_text({1, false, 48, 7, 3, true}),
            "CommandHeader { cmd: 1, error: false, size_or_status: 48, command_id: 7, "
            "session_id: 3, v4: true }");
}

TEST(QuicClientError, KindsTextsAndDebugForms) {
  CommandHeader zero{1, false, 0, 0, 0, true};
  struct Case {
    QuicClientError error;
    std::string_view display;
    std::string_view debug;
  };
  // The rows stand in the numeric order of QuicErrorKind, since the loop below compares each row's
  // index with its kind. A kind added in the middle of the enum needs its row at the same place.
  const Case cases[] = {
      {QuicClientError(QuicErrorKind::StreamOpen), "Failed to open bidirectional stream",
       "StreamOpen"},
      {QuicClientError(QuicErrorKind::ClientMessageTooBig),
       "The client did not send the message because it is larger than the agreed chunk size",
       "ClientMessageTooBig"},
      {QuicClientError(QuicErrorKind::WriteChunks), "Failed to write chunks to stream",
       "WriteChunks"},
      {QuicClientError(QuicErrorKind::ReadChunks), "Failed to read chunks from stream",
       "ReadChunks"},
      {QuicClientError::server_error(7), "Server returned error code 7", "ServerError(7)"},
      {QuicClientError(QuicErrorKind::Write), "Failed writing command to stream", "Write"},
      {QuicClientError(QuicErrorKind::Read), "Failed reading response from stream", "Read"},
      {QuicClientError(QuicErrorKind::CrytpoError),
       "A cryptography error has occurred that cannot be retried", "CrytpoError"},
      {QuicClientError::invalid_response(zero),
       "Server sent an invalid response: CommandHeader { cmd: 1, error: false, size_or_status: 0, "
       "command_id: 0, session_id: 0, v4: true }",
       "InvalidResponse(CommandHeader { cmd: 1, error: false, size_or_status: 0, command_id: 0, "
       "session_id: 0, v4: true })"},
      {QuicClientError::unexpected_command(zero),
       "Server sent an unexpected response, command not pending: CommandHeader { cmd: 1, error: "
       "false, size_or_status: 0, command_id: 0, session_id: 0, v4: true }",
       "UnexpectedCommand(CommandHeader { cmd: 1, error: false, size_or_status: 0, command_id: 0, "
       "session_id: 0, v4: true })"},
      {QuicClientError(QuicErrorKind::Terminated), "Connection terminated", "Terminated"},
      {QuicClientError(QuicErrorKind::Permit), "Failed to acquire command permit", "Permit"},
      {QuicClientError(QuicErrorKind::SlowDown), "Slow down", "SlowDown"},
      {QuicClientError(QuicErrorKind::NotAuthorized), "Not authorized", "NotAuthorized"},
      {QuicClientError(QuicErrorKind::NotFound), "Not found", "NotFound"},
      {QuicClientError(QuicErrorKind::Oversized), "Oversized fragment rejected by server",
       "Oversized"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Row 4 is server_error(7), so ServerError must have the value 4. The check fails when the
    // enum is reordered even if the texts still match.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.display(), cases[i].display);
    EXPECT_EQ(cases[i].error.debug(), cases[i].debug);
  }
}

TEST(QuicClientError, StatusesBecomeKinds) {
  // Statuses 2, 4, 5 and 100 have a kind of their own. 3 stays ServerError and keeps its number
  // for the text, and so does 0, which is not treated as success here.
  const std::pair<std::uint32_t, QuicErrorKind> cases[] = {
      {2, QuicErrorKind::NotAuthorized}, {4, QuicErrorKind::NotFound},
      {5, QuicErrorKind::Oversized},     {100, QuicErrorKind::SlowDown},
      {3, QuicErrorKind::ServerError},   {0, QuicErrorKind::ServerError}};
  for (auto [status, kind] : cases)
    EXPECT_EQ(QuicClientError::from_status(status).kind(), kind) << status;
  EXPECT_EQ(QuicClientError::from_status(3).display(), "Server returned error code 3");
}

TEST(QuicClientError, ConvertsToTransportErrors) {
  namespace es = vorn::error_set;
  struct Case {
    std::uint8_t cmd;
    CommandFailure failure;
    es::Kind kind;
    std::string_view text;
  };
  // The command name appears in the text just for Oversized and the Internal send failures:
  // command 2 gives "Oversized: put: ...", while SlowDown for command 1 does not mention get.
  const Case cases[] = {
      {1, QuicClientError(QuicErrorKind::SlowDown), es::Kind::SlowDown,
       "Store overloaded, slow down"},
      {1, QuicClientError(QuicErrorKind::NotAuthorized), es::Kind::NotAuthorized,
       "Not authorized to access repository"},
      {11, QuicClientError(QuicErrorKind::NotFound), es::Kind::NotFound, "Not found"},
      {2, QuicClientError(QuicErrorKind::Oversized), es::Kind::Oversized,
       "Oversized: put: server rejected oversized fragment"},
      {11, QuicClientError(QuicErrorKind::WriteChunks), es::Kind::Internal,
       "get_metadata: Failed sending command: Failed to write chunks to stream"},
      {13, QuicClientError(QuicErrorKind::ClientMessageTooBig), es::Kind::Internal,
       "put_resolved: Failed sending command: The client did not send the message because it is "
       "larger than the agreed chunk size"},
      {1, RoundTripFailure::NoPermit, es::Kind::Internal, "permit acquire"},
      {1, RoundTripFailure::NoConnection, es::Kind::Disconnected, "Disconnected from server"},
      {1, RoundTripFailure::ReconnectFailed, es::Kind::Disconnected, "Disconnected from server"},
  };
  for (const auto& c : cases) {
    // marked counts the calls of the callback. It must run once for ReconnectFailed and not at all
    // for NoConnection, although both give the same kind and text.
    int marked = 0;
    TransportError e = transport_error_from_quic(c.cmd, c.failure, [&] { ++marked; });
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.to_string(), c.text);
    EXPECT_FALSE(e.trace().locations().empty());
    // holds_alternative comes first because std::get throws when the variant holds the
    // QuicClientError.
    const bool reconnect =
        std::holds_alternative<RoundTripFailure>(c.failure) &&
        std::get<RoundTripFailure>(c.failure) == RoundTripFailure::ReconnectFailed;
    EXPECT_EQ(marked, reconnect ? 1 : 0) << c.text;
  }
  // A connection that is gone: nothing to mark, still Disconnected.
  EXPECT_EQ(transport_error_from_quic(1, RoundTripFailure::ReconnectFailed).kind(),
            es::Kind::Disconnected);
}

}  // namespace
}  // namespace vorn::transport::quic
