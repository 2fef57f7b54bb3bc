/*
 * Checks how an errno value or a plain message becomes an IoError, and what survives when context
 * is added.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "vorn-io/io_error.hpp"

namespace vorn::io {
namespace {

// EIO covers codes without a kind of their own: they become Other, and the raw code still tells
// them apart.
TEST(IoError, ErrnoMapsToKind) {
  struct Case {
    int err;
    IoErrorKind kind;
  } cases[] = {
      {ENOENT, IoErrorKind::NotFound},        {EACCES, IoErrorKind::PermissionDenied},
      {EEXIST, IoErrorKind::AlreadyExists},   {EAGAIN, IoErrorKind::WouldBlock},
      {EINVAL, IoErrorKind::InvalidInput},    {EINTR, IoErrorKind::Interrupted},
      {ENOMEM, IoErrorKind::OutOfMemory},     {ETIMEDOUT, IoErrorKind::TimedOut},
      {EOPNOTSUPP, IoErrorKind::Unsupported}, {EIO, IoErrorKind::Other},
  };
  for (const auto& c : cases) {
    IoError e = IoError::from_errno(c.err);
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    EXPECT_EQ(e.raw_os_error(), c.err);
  }
}

TEST(IoError, DisplayTextNamesTheCodeOnlyForSystemErrors) {
  IoError sys = IoError::from_errno(ENOENT);
  // ENOENT is 2 on Linux. The system's wording around the code is not compared.
  EXPECT_NE(sys.to_string().find("(os error 2)"), std::string::npos) << sys.to_string();
  IoError own = IoError::with_kind(IoErrorKind::UnexpectedEof, "file shrank while reading");
  EXPECT_EQ(own.to_string(), "file shrank while reading");
  EXPECT_FALSE(own.raw_os_error());
  EXPECT_EQ(IoError::other("x").kind(), IoErrorKind::Other);
  // Context goes in front of the message, while kind and raw code stay, so callers can still
  // branch on a wrapped error.
  IoError wrapped = sys.with_context("opening a.txt");
  EXPECT_EQ(wrapped.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(wrapped.raw_os_error(), ENOENT);
  EXPECT_EQ(wrapped.message().rfind("opening a.txt: ", 0), 0u);
}

}  // namespace
}  // namespace vorn::io
