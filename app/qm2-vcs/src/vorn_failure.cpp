/*
 * Turns numeric Vorn status codes into a category, a readable message, metadata and a debug text.
 * The free functions hold the mapping from code to category and metadata, and the members of
 * VornErrorClass and UncommittedChanges pass their stored code to them, so both types report a
 * code in the same way.
 */
#include "qm2-vcs/vorn_failure.hpp"

#include "qm2-logging/command_run.hpp"

namespace qm2::vcs {

namespace {
// Returns nullptr for a code without a text of its own, and the caller must test for it;
// user_message then keeps the original message.
const char* status_text(std::int32_t code) {
  switch (code) {
    case 2:
      return "Address not found";
    case 4:
      return "Payload not found";
    case 5:
      return "The Vorn server is overloaded \u2014 try again shortly";
    case 6:
      return "Disconnected from the Vorn server";
    case 7:
      return "Not authorized to access repository";
    case 8:
      return "That lock does not exist";
    case 9:
      return "Locked by somebody else";
    case 11:
      return "The Vorn server is in maintenance mode";
    case 12:
      return "Not authenticated";
    case 13:
      return "Not found";
    case 14:
      return "No remote configured";
    case 17:
      return "Not connected to the Vorn server";
    case 19:
      return "That repository is already used in a layer";
    case 20:
      return "Layer not found";
    case 21:
      return "Nothing staged for commit";
    case 22:
      return "Somebody else has pushed since you last synced \u2014 pull and try again";
    case 30:
      return "Operation requires write access";
    case 35:
      return "The new metadata was identical to the original";
    case 36:
      return "No Vorn sign-in stored for this server";
    case 39:
      return "Local modifications prevent synchronization";
    case 46:
      return "Branch history is divergent";
    default:
      return nullptr;
  }
}

std::string debug_form(const char* type, std::int32_t code, const std::string& message) {
  std::string out = std::string(type) + " { code: " + std::to_string(code) + ", message: ";
  logging::append_debug_quoted(out, message);
  return out + " }";
}
}  // namespace

// Codes 7 and 30 have different texts in status_text but share one category here. A code not
// listed falls into the general "vorn" category.
std::string vorn_class_category(std::int32_t code) {
  switch (code) {
    case 7:
    case 30:
      return "not_authorized";
    case 12:
      return "not_authenticated";
    case -2:
      return "needs_sync_reconnect";
    default:
      return "vorn";
  }
}

// The code travels as decimal text, so -2 becomes "-2".
std::map<std::string, std::string> vorn_class_metadata(std::int32_t code) {
  return {{"vorn_code", std::to_string(code)}};
}

std::string VornErrorClass::category() const { return vorn_class_category(code_); }

std::string VornErrorClass::user_message() const {
  // Only the generic message is replaced; a more specific one is kept even when its code has a
  // text. With code 9, "vorn op failed (status 9)" becomes "Locked by somebody else". With code 3
  // there is no text, so the same kind of message comes back as it was.
  if (message_.starts_with("vorn op failed (status")) {
    if (const char* t = status_text(code_)) return t;
  }
  return message_;
}

std::map<std::string, std::string> VornErrorClass::metadata() const {
  return vorn_class_metadata(code_);
}
std::string VornErrorClass::debug_text() const {
  return debug_form("VornErrorClass", code_, message_);
}

std::map<std::string, std::string> UncommittedChanges::metadata() const {
  return vorn_class_metadata(code_);
}
std::string UncommittedChanges::debug_text() const {
  return debug_form("UncommittedChanges", code_, message_);
}

}  // namespace qm2::vcs
