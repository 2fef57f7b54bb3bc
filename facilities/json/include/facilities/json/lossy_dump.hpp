#pragma once

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/text/utf8_lossy.hpp"

namespace facilities::json {

namespace detail {

// Appends `text` in quotes with the parser library's escapes when every byte of it is written
// as that library writes it without decoding: ASCII below 0x7F, and with `ascii_only` unset
// also valid UTF-8. Otherwise appends nothing and answers false.
bool append_plain_quoted(std::string& out, std::string_view text, bool ascii_only);

// Integers in decimal, as the library writes them.
template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

template <class Json>
void append_lossy_string(std::string& out, std::string_view text, const Json* node,
                         bool ascii_only) {
  if (append_plain_quoted(out, text, ascii_only)) return;
  // Escaped characters and replaced bytes are left to the library, which defines them.
  const auto dump = [&](const Json& j) {
    return j.dump(-1, ' ', ascii_only, Json::error_handler_t::replace);
  };
  out += node ? dump(*node) : dump(Json(std::string(text)));
}

}  // namespace detail

// Appends the JSON text of `value` to `out`, as `dump_lossy` gives it. Nesting is followed on
// a stack of its own, so a deep document from outside cannot exhaust the thread's stack.
template <class Json>
void append_lossy(std::string& out, const Json& value, bool ascii_only = false) {
  using Object = typename Json::object_t;
  using Array = typename Json::array_t;
  struct Open {
    bool object;
    bool started;
    typename Object::const_iterator member, members_end;
    typename Array::const_iterator element, elements_end;
  };
  std::vector<Open> open;
  const Json* next = &value;
  for (;;) {
    if (next) {
      const Json& v = *next;
      next = nullptr;
      switch (v.type()) {
        case nlohmann::json::value_t::object: {
          const auto& members = v.template get_ref<const Object&>();
          if (members.empty()) {
            out += "{}";
            break;
          }
          out += '{';
          open.push_back(Open{true, false, members.begin(), members.end(), {}, {}});
          break;
        }
        case nlohmann::json::value_t::array: {
          const auto& elements = v.template get_ref<const Array&>();
          if (elements.empty()) {
            out += "[]";
            break;
          }
          out += '[';
          open.push_back(Open{false, false, {}, {}, elements.begin(), elements.end()});
          break;
        }
        case nlohmann::json::value_t::string:
          detail::append_lossy_string(out, v.template get_ref<const std::string&>(), &v,
                                      ascii_only);
          break;
        case nlohmann::json::value_t::boolean:
          out += v.template get<bool>() ? std::string_view("true") : std::string_view("false");
          break;
        case nlohmann::json::value_t::null:
          out += std::string_view("null");
          break;
        case nlohmann::json::value_t::number_integer:
          detail::append_integer(out, v.template get<std::int64_t>());
          break;
        case nlohmann::json::value_t::number_unsigned:
          detail::append_integer(out, v.template get<std::uint64_t>());
          break;
        default:
          // Floating-point numbers, byte strings and the parser's discarded marker, written by
          // the library.
          out += v.dump(-1, ' ', ascii_only, Json::error_handler_t::replace);
          break;
      }
    }
    while (!open.empty()) {
      Open& top = open.back();
      const bool done =
          top.object ? top.member == top.members_end : top.element == top.elements_end;
      if (done) {
        out += top.object ? '}' : ']';
        open.pop_back();
        continue;
      }
      if (top.started) out += ',';
      top.started = true;
      if (top.object) {
        detail::append_lossy_string<Json>(out, top.member->first, nullptr, ascii_only);
        out += ':';
        next = &top.member->second;
        ++top.member;
      } else {
        next = &*top.element;
        ++top.element;
      }
      break;
    }
    if (!next) return;
  }
}

// The JSON text of `value` (compact; every non-ASCII character escaped when `ascii_only`), with
// each byte sequence of its strings that is not valid UTF-8 written as U+FFFD. Names, paths and
// texts from outside may hold such bytes, and the plain dump() throws on them: every JSON text
// the system writes from a document goes through here. The text is the library's
// dump(-1, ' ', ascii_only, replace) byte for byte; plain strings, names and structure are
// written here, which takes a fraction of the library's time for a large document.
template <class Json>
std::string dump_lossy(const Json& value, bool ascii_only = false) {
  std::string out;
  append_lossy(out, value, ascii_only);
  return out;
}

// Whether a string or member name in `value` is not valid UTF-8, which is when the plain dump()
// throws: a check of a document without writing its text.
template <class Json>
bool holds_invalid_utf8(const Json& value) {
  using facilities::text::is_valid_utf8;
  std::vector<const Json*> containers;
  // Answers whether `v` is a string that is not UTF-8; a container is kept for its turn.
  const auto bad = [&](const Json& v) {
    if (v.is_string()) return !is_valid_utf8(v.template get_ref<const std::string&>());
    if (v.is_object() || v.is_array()) containers.push_back(&v);
    return false;
  };
  if (bad(value)) return true;
  while (!containers.empty()) {
    const Json& c = *containers.back();
    containers.pop_back();
    if (c.is_object()) {
      for (const auto& [name, member] : c.template get_ref<const typename Json::object_t&>())
        if (!is_valid_utf8(name) || bad(member)) return true;
    } else {
      for (const auto& element : c.template get_ref<const typename Json::array_t&>())
        if (bad(element)) return true;
    }
  }
  return false;
}

}  // namespace facilities::json
