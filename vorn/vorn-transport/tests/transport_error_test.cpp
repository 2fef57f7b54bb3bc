/*
 * Checks how a gRPC status becomes a transport error and how such an error is duplicated. The
 * status code picks the kind, and the kind decides whether the server's message shows in the text.
 * A duplicate has the same text and its own trace, and stays usable once the first error is gone.
 */
#include "vorn-transport/transport_error.hpp"

#include <gtest/gtest.h>

namespace vt = vorn::transport;
namespace es = vorn::error_set;

// Disconnected, NotFound, NotAuthorized and SlowDown drop the server's message; Oversized and
// NotSupported append it, even when empty. The Internal rows show the code's description and add
// the message, quoted and escaped, only if there is one.
TEST(TransportErrorFromStatus, KindsAndTexts) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    es::Kind kind;
    std::string display;
  } cases[] = {
      {grpc::StatusCode::UNKNOWN, "gone", es::Kind::Disconnected, "Disconnected from server"},
      {grpc::StatusCode::UNAVAILABLE, "", es::Kind::Disconnected, "Disconnected from server"},
      {grpc::StatusCode::NOT_FOUND, "x", es::Kind::NotFound, "Not found"},
      {grpc::StatusCode::PERMISSION_DENIED, "x", es::Kind::NotAuthorized,
       "Not authorized to access repository"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "x", es::Kind::SlowDown,
       "Store overloaded, slow down"},
      {grpc::StatusCode::OUT_OF_RANGE, "too big", es::Kind::Oversized, "Oversized: too big"},
      {grpc::StatusCode::OUT_OF_RANGE, "", es::Kind::Oversized, "Oversized: "},
      {grpc::StatusCode::UNIMPLEMENTED, "", es::Kind::NotSupported, "Operation not supported: "},
      {grpc::StatusCode::UNAUTHENTICATED, "who", es::Kind::Internal,
       "code: 'The request does not have valid authentication credentials', message: \"who\""},
      {grpc::StatusCode::OK, "", es::Kind::Internal,
       "code: 'The operation completed successfully'"},
      {grpc::StatusCode::INTERNAL, "say \"hi\"\nback\\slash", es::Kind::Internal,
       "code: 'Internal error', message: \"say \\\"hi\\\"\\nback\\\\slash\""},
      // C1 controls are escaped like the other control characters.
      {grpc::StatusCode::INTERNAL, "a\xC2\x85z\x01", es::Kind::Internal,
       "code: 'Internal error', message: \"a\\u{85}z\\u{1}\""},
      {grpc::StatusCode::FAILED_PRECONDITION, "", es::Kind::Internal,
       "code: 'The system is not in a state required for the operation's execution'"},
      {grpc::StatusCode::DATA_LOSS, "", es::Kind::Internal,
       "code: 'Unrecoverable data loss or corruption'"},
  };
  for (const auto& c : cases) {
    auto e = vt::transport_error_from_status(grpc::Status(c.code, c.message));
    EXPECT_EQ(e.kind(), c.kind) << c.display;
    EXPECT_EQ(e.to_string(), c.display);
    // The conversion records one location itself, before any caller adds its own.
    EXPECT_EQ(e.trace().locations().size(), 1u);
  }
}

// The conversion's location plus the added one make two in the copy. The source is compared by
// pointer, as it is shared.
TEST(TransportErrorFromStatus, DuplicatesShareTheSourceAndCopyTheTrace) {
  auto e = vt::transport_error_from_status(grpc::Status(grpc::StatusCode::ABORTED, "m"));
  vt::transport_error_add_trace(e, "passed on");
  auto copy = vt::duplicate_transport_error(e);
  EXPECT_EQ(copy.to_string(), e.to_string());
  EXPECT_EQ(copy.source().get(), e.source().get());
  EXPECT_EQ(copy.trace().locations().size(), 2u);
  { auto dropped = std::move(e); }
  // The first error was moved into a scope that has ended, so this text comes from what the copy
  // holds.
  EXPECT_EQ(copy.to_string(), "passed on: code: 'The operation was aborted', message: \"m\"");
  auto oversized =
      vt::transport_error_from_status(grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "c"));
  EXPECT_EQ(vt::duplicate_transport_error(oversized).to_string(), "Oversized: c");
}
