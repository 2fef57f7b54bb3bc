/*
 * Builds the error values of the I/O layer. An IoError joins a coarse kind, an optional errno
 * value and a message; from_errno derives all three from one code, while the other factories leave
 * the errno empty. Callers can branch on the kind and still print the exact system code.
 */
#include "vorn-io/io_error.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace vorn::io {

std::string_view io_error_kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "entity not found";
    case IoErrorKind::PermissionDenied:
      return "permission denied";
    case IoErrorKind::AlreadyExists:
      return "entity already exists";
    case IoErrorKind::WouldBlock:
      return "operation would block";
    case IoErrorKind::InvalidInput:
      return "invalid input parameter";
    case IoErrorKind::InvalidData:
      return "invalid data";
    case IoErrorKind::TimedOut:
      return "timed out";
    case IoErrorKind::WriteZero:
      return "write zero";
    case IoErrorKind::Interrupted:
      return "operation interrupted";
    case IoErrorKind::Unsupported:
      return "unsupported";
    case IoErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::OutOfMemory:
      return "out of memory";
    case IoErrorKind::Other:
      return "other error";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a text; this
  // line serves values outside the enum.
  return "other error";
}

IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
    case ENOTEMPTY:
      return IoErrorKind::AlreadyExists;
    // Where both names share one value, as on Linux, a second case label would not compile.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
      return IoErrorKind::WouldBlock;
    case EINVAL:
    case ENAMETOOLONG:
    case EBADF:
    case EISDIR:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  return IoError(io_error_kind_from_errno(err), err, std::strerror(err));
}

IoError IoError::other(std::string_view text) {
  return IoError(IoErrorKind::Other, std::nullopt, std::string(text));
}

IoError IoError::with_kind(IoErrorKind kind, std::string_view text) {
  return IoError(kind, std::nullopt, std::string(text));
}

// Both codes map to the kind Other, so the stored errno is the one way to recognise a full disk or
// an exhausted quota.
bool IoError::is_no_space() const {
  return os_error_ && (*os_error_ == ENOSPC || *os_error_ == EDQUOT);
}

std::string IoError::to_string() const {
  if (os_error_) return message_ + " (os error " + std::to_string(*os_error_) + ")";
  return message_;
}

// Kind and errno survive, so is_no_space still works on the copy. The newest context stands first:
// adding "a" and then "b" gives "b: a: message".
IoError IoError::with_context(std::string_view context) const {
  IoError copy = *this;
  copy.message_ = std::string(context) + ": " + message_;
  return copy;
}

}  // namespace vorn::io
