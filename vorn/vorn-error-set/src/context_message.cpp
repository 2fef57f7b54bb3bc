/*
 * Appends the display form of each supported argument type to a message and turns a finished
 * ContextMessage into shared text.
 */
#include "vorn-error-set/context_message.hpp"

#include "vorn-error-set/address_text.hpp"

namespace vorn::error_set {

void append_display(std::string& out, std::string_view text) { out += text; }
void append_display(std::string& out, const Hash& hash) { write_hash_hex(hash, out); }
void append_display(std::string& out, const Context& context) { write_context_hex(context, out); }
void append_display(std::string& out, const Address& address) { write_address(address, out); }
void append_display(std::string& out, const std::filesystem::path& path) { out += path.string(); }
void append_display(std::string& out, long long value) { out += std::to_string(value); }
void append_display(std::string& out, unsigned long long value) { out += std::to_string(value); }

// Without a render function the message is the plain text_. Otherwise formatting happens here, on
// each call, so a message that is never turned into text costs no formatting.
SharedText ContextMessage::make_text() const {
  if (render_ == nullptr) return SharedText::copy_of(text_);
  std::string formatted;
  render_(lazy_, formatted);
  return SharedText::copy_of(formatted);
}

}  // namespace vorn::error_set
