#pragma once

// The classifications a failed Vorn call attaches to a CommandFailed error.

#include <cstdint>
#include <map>
#include <string>

#include "qm2-vcs/vcs_error.hpp"

namespace qm2::vcs {

// Every Vorn failure: the call's status code and its most specific message.
class VornErrorClass final : public ErrorClassification {
 public:
  VornErrorClass(std::int32_t code, std::string message)
      : code_(code), message_(std::move(message)) {}
  std::int32_t code() const { return code_; }
  const std::string& message() const { return message_; }
  // "not_authorized" (7, 30), "not_authenticated" (12), "needs_sync_reconnect" (-2), else "vorn".
  std::string category() const override;
  // The status text of the code when the message is only the fallback "vorn op failed
  // (status N)"; otherwise the message.
  std::string user_message() const override;
  bool retriable() const override { return false; }
  std::map<std::string, std::string> metadata() const override;
  std::string debug_text() const override;

 private:
  std::int32_t code_;
  std::string message_;
};

// A refusal because of local changes; its message is shown as it is.
class UncommittedChanges final : public ErrorClassification {
 public:
  UncommittedChanges(std::int32_t code, std::string message)
      : code_(code), message_(std::move(message)) {}
  std::int32_t code() const { return code_; }
  std::string category() const override { return "uncommitted_changes"; }
  std::string user_message() const override { return message_; }
  bool retriable() const override { return false; }
  std::map<std::string, std::string> metadata() const override;
  std::string debug_text() const override;

 private:
  std::int32_t code_;
  std::string message_;
};

std::string vorn_class_category(std::int32_t code);
// {"vorn_code": code in decimal}
std::map<std::string, std::string> vorn_class_metadata(std::int32_t code);

}  // namespace qm2::vcs
