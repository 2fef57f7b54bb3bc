#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::io {

// The coarse class of an I/O failure; callers branch on it, the text is for people.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// Display name of a kind ("not found", "permission denied", ...).
std::string_view io_error_kind_text(IoErrorKind kind);

// The error of every file operation of this component. A value type: cheap to copy,
// safe to hand between threads.
class IoError {
 public:
  // An error from an operating-system error number; the kind is derived from it.
  static IoError from_errno(int err);
  // An error with kind Other and the given text.
  static IoError other(std::string_view text);
  // An error with the given kind and text and no operating-system code.
  static IoError with_kind(IoErrorKind kind, std::string_view text);

  IoErrorKind kind() const { return kind_; }
  // The errno value, when the error came from the operating system.
  std::optional<int> raw_os_error() const { return os_error_; }
  // True for a full disk or an exhausted quota: waiting does not make room, so callers answer
  // it at once instead of retrying.
  bool is_no_space() const;
  // The text alone, without the code.
  const std::string& message() const { return message_; }
  // Display text: "<message> (os error <n>)" for operating-system errors, else the message.
  std::string to_string() const;

  // Returns a copy whose text is "<context>: <text>"; kind and code stay.
  IoError with_context(std::string_view context) const;

  friend bool operator==(const IoError& a, const IoError& b) = default;

 private:
  IoError(IoErrorKind kind, std::optional<int> os_error, std::string message)
      : kind_(kind), os_error_(os_error), message_(std::move(message)) {}

  IoErrorKind kind_;
  std::optional<int> os_error_;
  std::string message_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The kind an errno value maps to.
IoErrorKind io_error_kind_from_errno(int err);

}  // namespace vorn::io
