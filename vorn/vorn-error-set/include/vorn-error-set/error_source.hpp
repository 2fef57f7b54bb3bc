#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vorn-error-set/kind.hpp"
#include "vorn-io/io_error.hpp"

namespace vorn::error_set {

// The dynamic error interface: what an Internal error's source (an error of any type) offers.
// Implementations are immutable once built, so a shared source may be read and released on
// any thread.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  // Appends the Display message.
  virtual void display(std::string& out) const = 0;
  // Appends the Debug text; `alternate` asks for the multi-line form.
  virtual void debug(std::string& out, bool alternate) const = 0;
  // The error this one wraps, if any.
  virtual const ErrorSource* source() const { return nullptr; }
  // Unique per concrete error type.
  virtual TypeId type_id() const = 0;

  std::string to_string() const {
    std::string out;
    display(out);
    return out;
  }
};

// The shared source of an Internal error (atomic reference count).
using SharedSource = std::shared_ptr<const ErrorSource>;

// An error made from a message text. Display is the text; Debug is StringError("text").
class StringError final : public ErrorSource {
 public:
  static constexpr TypeId kTypeId{0x766f726e2d657874ULL, 1};
  explicit StringError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  void display(std::string& out) const override { out += text_; }
  void debug(std::string& out, bool alternate) const override;
  TypeId type_id() const override { return kTypeId; }

 private:
  std::string text_;
};

// An I/O error of the library's I/O layer carried as a source. Display is the I/O error's
// display text.
class IoErrorSource final : public ErrorSource {
 public:
  static constexpr TypeId kTypeId{0x766f726e2d657874ULL, 2};
  explicit IoErrorSource(io::IoError error) : error_(std::move(error)) {}
  const io::IoError& error() const { return error_; }
  void display(std::string& out) const override { out += error_.to_string(); }
  void debug(std::string& out, bool alternate) const override;
  TypeId type_id() const override { return kTypeId; }

 private:
  io::IoError error_;
};

// Wraps a foreign value as a shared source. Overloads exist for the library's own foreign
// error types; another component adds an overload for its type next to that type.
inline SharedSource make_source(SharedSource source) { return source; }
inline SharedSource make_source(io::IoError error) {
  return std::make_shared<IoErrorSource>(std::move(error));
}
inline SharedSource make_source(StringError error) {
  return std::make_shared<StringError>(std::move(error));
}

}  // namespace vorn::error_set
