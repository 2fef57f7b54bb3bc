/*
 * Turns TOML nodes into typed values or into error texts that say what was found, what was
 * expected and where. The typed readers test the node's type first and build their message from
 * the shared helpers, so the wording stays the same across fields. Failures come back as the error
 * side of Read, and parse_document turns the parser's exceptions into that same form.
 */
#include "facilities/toml/fields.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace facilities::toml::fields {

std::string where(const ::toml::node& node) {
  const ::toml::source_region& src = node.source();
  if (src.begin.line == 0) return {};
  return " at line " + std::to_string(src.begin.line) + " column " +
         std::to_string(src.begin.column);
}

std::string found(const ::toml::node& node) {
  switch (node.type()) {
    case ::toml::node_type::string:
      return "string \"" + std::string(node.as_string()->get()) + "\"";
    case ::toml::node_type::integer:
      return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case ::toml::node_type::floating_point: {
      // std::to_string gives six decimals, so the loop strips trailing zeros but keeps one digit
      // after the point: 1.500000 becomes 1.5 and 2.000000 becomes 2.0.
      std::string text = std::to_string(node.as_floating_point()->get());
      while (text.size() > 1 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
      return "floating point `" + text + "`";
    }
    case ::toml::node_type::boolean:
      return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case ::toml::node_type::table:
      return "map";
    case ::toml::node_type::array:
      return "sequence";
    case ::toml::node_type::date:
    case ::toml::node_type::time:
    case ::toml::node_type::date_time:
      return "datetime";
    default:
      return "value";
  }
}

std::string invalid_type(const ::toml::node& node, std::string_view expected) {
  return "invalid type: " + found(node) + ", expected " + std::string(expected) + where(node);
}

std::string duplicate_field(std::string_view name, const ::toml::node& node) {
  return "duplicate field `" + std::string(name) + "`" + where(node);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

Read<std::string> as_string(const ::toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return std::unexpected(invalid_type(node, "a string"));
}

Read<bool> as_bool(const ::toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return std::unexpected(invalid_type(node, "a boolean"));
}

Read<std::uint64_t> as_u64(const ::toml::node& node) {
  if (const auto* i = node.as_integer()) {
    const std::int64_t v = i->get();
    // TOML integers are signed, so a negative one has the right type but a wrong value and gets
    // its own message. Without this test the cast would turn -1 into the largest 64-bit value.
    if (v < 0) {
      return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected u64" +
                             where(node));
    }
    return static_cast<std::uint64_t>(v);
  }
  return std::unexpected(invalid_type(node, "u64"));
}

namespace {
// Returns -1 for anything that is no hex digit, which callers must test before combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Decodes straight into the caller's buffer. When a bad character turns up, the bytes before it
// have already been written, so the buffer is meaningful only on success.
Read<void> as_hex(const ::toml::node& node, std::span<std::uint8_t> out) {
  const auto* s = node.as_string();
  if (s == nullptr) return std::unexpected(invalid_type(node, "a hex string or byte buffer"));
  const std::string& text = s->get();
  // Parity is tested before the exact length, so odd text gets the more specific message. The even
  // length also keeps text[i + 1] in range below.
  if (text.size() % 2 != 0) return std::unexpected("Odd number of digits" + where(node));
  if (text.size() != out.size() * 2) return std::unexpected("Invalid string length" + where(node));
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The earlier of two bad digits is named: for "0g" the high digit is fine, so the position
      // is 1.
      const std::size_t bad = hi < 0 ? i : i + 1;
      const auto c = static_cast<unsigned char>(text[bad]);
      char shown[8];
      if (c >= 0x20 && c < 0x7f) {
        std::snprintf(shown, sizeof shown, "%c", c);
      } else {
        // An unprintable byte is shown as four characters, for example \x0a, which fits the buffer
        // with its terminator.
        std::snprintf(shown, sizeof shown, "\\x%02x", c);
      }
      return std::unexpected("Invalid character '" + std::string(shown) + "' at position " +
                             std::to_string(bad) + where(node));
    }
    // For "a5" this stores 10 * 16 + 5 = 165.
    out[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return {};
}

std::vector<std::pair<std::string_view, const ::toml::node*>> in_text_order(const ::toml::table& t) {
  std::vector<std::pair<std::string_view, const ::toml::node*>> out;
  out.reserve(t.size());
  // The views and pointers refer into the table, so it must outlive the returned vector and stay
  // unchanged.
  for (const auto& [key, value] : t) out.emplace_back(key.str(), &value);
  // Compares line first, then column. Entries with equal places keep the table's key order because
  // the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& x = a.second->source().begin;
    const auto& y = b.second->source().begin;
    return std::pair(x.line, x.column) < std::pair(y.line, y.column);
  });
  return out;
}

Read<::toml::table> parse_document(std::string_view text) {
  try {
    // The parser reports bad syntax by throwing. Its parse_error is itself a std::exception, so it
    // has to be caught first or the place would be lost.
    return ::toml::parse(text);
  } catch (const ::toml::parse_error& e) {
    std::string message(e.description());
    const auto& begin = e.source().begin;
    if (begin.line != 0) {
      message +=
          " at line " + std::to_string(begin.line) + " column " + std::to_string(begin.column);
    }
    return std::unexpected(std::move(message));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace facilities::toml::fields
