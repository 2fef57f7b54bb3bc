/*
 * Flattens a traced error into a plain CallStatus and renders texts, alone or as bracketed lists,
 * after passing them through the lossy UTF-8 conversion.
 */
#include "vorn/call_status.hpp"

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-error-set/debug_text.hpp"

namespace vorn {

CallStatus call_status_of(const error_set::TracedError& e) {
  CallStatus s;
  s.code = static_cast<std::uint32_t>(e.code());
  s.message = e.to_string();
  for (const auto& l : e.trace().locations()) {
    // A null file becomes an empty string, while a location without context keeps its message
    // unset, so the two stay distinguishable.
    CallLocation c{l.file ? l.file : "", l.line, l.column, std::nullopt};
    if (l.context) c.message = std::string(l.context.view());
    s.trace.push_back(std::move(c));
  }
  return s;
}

std::string_view library_version() { return "0.1.0"; }

std::string debug_text(std::string_view text) {
  std::string out;
  error_set::append_debug_string(out, facilities::text::utf8_lossy(text));
  return out;
}

namespace {

template <class Render>
std::string text_list(const std::vector<std::string>& texts, Render render) {
  // With plain_text, the texts a and b give [a, b]; an empty vector gives [].
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += render(texts[i]);
  }
  return out + "]";
}

}  // namespace

std::string debug_text_list(const std::vector<std::string>& texts) {
  return text_list(texts, debug_text);
}

std::string plain_text(std::string_view text) { return facilities::text::utf8_lossy(text); }

std::string plain_text_list(const std::vector<std::string>& texts) {
  return text_list(texts, plain_text);
}

}  // namespace vorn
